// The group details' edit against the engine, kamailio and the XCAP test server: alice logs in
// through PttService, saves groups, and a second core on her account, with a cache of its own,
// reads the directory back. Bob and carol, engine drivers, receive group advertisements.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "driver_process.h"
#include "group_advertisement.h"
#include "group_details_edit.h"
#include "location_service.h"
#include "ptt_service.h"
#include "services_support.h"
#include "settings_service.h"
#include "string_table.h"
#include "testbed.h"
#include "text_limit.h"

using namespace ServicesTest;

namespace {

constexpr const char* kGroupsAuid = "org.openmobilealliance.poc-groups";

bool hasMember(const VelkGroup& group, const std::string& uri)
{
    for (const VelkUser& user : group.members().elements())
        if (uri == user.uri())
            return true;
    return false;
}

/* One POST to the XCAP test server's control interface; true on a 2xx answer. */
bool xcapControl(const std::string& root, const std::string& path, const std::string& body)
{
    const size_t colon = root.rfind(':');
    const int port = atoi(root.c_str() + colon + 1);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    std::string answer;
    char buffer[512];
    ssize_t n = 0;
    while (ok && (n = read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, size_t(n));
    close(fd);
    return answer.compare(0, 10, "HTTP/1.0 2") == 0 || answer.compare(0, 10, "HTTP/1.1 2") == 0;
}

TEST(GroupNameLimit, CutsAtACharacterBoundary)
{
    const QString forty(40, 'a');
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // two code units
    const QString eAcute = QString("e") + QChar(0x0301);         // a letter and its mark
    struct Case {
        const char* what;
        QString text;
        QString expected;
    } cases[] = {
        {"short", "Crew", "Crew"},
        {"exactly forty", forty, forty},
        {"a 41st character", forty + "b", forty},
        {"pasted sixty", QString(60, 'x'), QString(40, 'x')},
        {"pair across the limit", QString(39, 'a') + emoji, QString(39, 'a')},
        {"pair before the limit", QString(38, 'a') + emoji + "b", QString(38, 'a') + emoji},
        {"mark across the limit", QString(39, 'a') + eAcute, QString(39, 'a')},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TextLimit::cutToLength(c.text, GroupDetailsEdit::kNameMaxLength), c.expected);
    }
}

TEST(GroupDetailsChecks, NameThenUriOfAGroupThatIsNotOwned)
{
    StringTable::main().loadApplicationTexts();
    struct Case {
        const char* what;
        const char* uri;
        const char* name;
        bool owned;
        GroupDetailsEdit::Check expected;
    } cases[] = {
        {"no name", "sip:a@poc.test", "", false, GroupDetailsEdit::Check::InvalidName},
        {"no name, owned", "", "", true, GroupDetailsEdit::Check::InvalidName},
        {"owned, any URI", "not a uri", "Crew", true, GroupDetailsEdit::Check::Valid},
        {"owned, no URI", "", "Crew", true, GroupDetailsEdit::Check::Valid},
        {"invited, no URI", "", "Crew", false, GroupDetailsEdit::Check::InvalidUri},
        {"invited, not a SIP URI", "not a uri", "Crew", false, GroupDetailsEdit::Check::InvalidUri},
        {"invited, no host", "sip:crew@", "Crew", false, GroupDetailsEdit::Check::InvalidUri},
        {"invited, SIP URI", "sip:crew@poc.test", "Crew", false, GroupDetailsEdit::Check::Valid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelkGroup group(c.uri, c.name);
        group.setFlag(VELK_GROUP_FLAG_OWNED, c.owned);
        GroupDetailsEdit edit(group);
        EXPECT_EQ(edit.validate(), c.expected);
    }
}

TEST(GroupDetailsChecks, RowsIconAndTitleFollowTheEditGroup)
{
    StringTable::main().loadApplicationTexts();
    VelkGroup owned("sip:crew@poc.test", "Crew");
    owned.enableFlag(VELK_GROUP_FLAG_OWNED);
    owned.setType(VELK_GROUP_TYPE_PREARRANGED);
    GroupDetailsEdit edit(owned); // no service: a group to add
    EXPECT_TRUE(edit.isAddingNewContact());
    EXPECT_EQ(edit.generateTitle(true), localized("Groups_CreateGroup"));
    EXPECT_EQ(edit.groupIconName(), "group-large-prearranged");
    const QList<GroupDetailsRow> ownedRows = {{"GroupOwnership", 50}, {"GroupInputs", 50}, {"GroupType", 80},
                                              {"GroupMembers", 80},   {"GroupOptions", 100}, {"GroupDelete", 80}};
    EXPECT_EQ(edit.editItems(), ownedRows);
    const QList<GroupDetailsRow> viewRows = {{"GroupHeader", 100}, {"GroupInputs", 130}, {"GroupButtons", 140}};
    EXPECT_EQ(edit.normalItems(), viewRows);

    // Marked invited: chat icon, four rows, the other title.
    edit.group().disableFlag(VELK_GROUP_FLAG_OWNED);
    edit.group().setType(VELK_GROUP_TYPE_CHAT);
    EXPECT_EQ(edit.generateTitle(true), localized("Groups_AddGroup"));
    EXPECT_EQ(edit.groupIconName(), "group-large-chat");
    const QList<GroupDetailsRow> invitedRows = {
        {"GroupOwnership", 50}, {"GroupInputs", 130}, {"GroupOptions", 100}, {"GroupDelete", 80}};
    EXPECT_EQ(edit.editItems(), invitedRows);
    EXPECT_EQ(edit.storedGroup().flag(VELK_GROUP_FLAG_OWNED), true) << "the stored group is not the edit";
}

class GroupDetails : public ::testing::Test {
protected:
    void SetUp() override
    {
        StringTable::main().loadApplicationTexts();
        ASSERT_TRUE(home.isValid());
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        ASSERT_TRUE(xcap.start(kamailio.domain, kamailio.accounts, &error)) << error;
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        setAppShell(&shell);
        ASSERT_TRUE(logInAlice(&error)) << error;
    }
    void TearDown() override
    {
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        setAppShell(nullptr);
        drainMainQueue();
    }

    bool logInAlice(std::string* error)
    {
        service = PttService::sharedInstance();
        if (!service || !service->core()) {
            *error = "no engine core";
            return false;
        }
        service->setStartupDelegate(&shell);
        SettingsService* settings = service->settings();
        settings->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, QString::fromStdString("sip:" + kamailio.sipAddress()));
        settings->setString(VELK_SETTINGS_POC_DOMAIN, QString::fromStdString(kamailio.domain));
        settings->setString(VELK_SETTINGS_XCAP_ROOT_URI, QString::fromStdString(xcap.root()));
        settings->setBool(VELK_SETTINGS_AUTOCONNECT, false);
        settings->saveLogin("alice", QString::fromStdString(kamailio.account("alice")->password));
        const int shown = shell.count("displayAppView");
        if (!service->connect() || !waitUntil([&] { return shell.count("displayAppView") > shown; })) {
            *error = "alice did not log in";
            return false;
        }
        if (!waitUntil([&] { return service->xdmService()->isSynchronized(); })) {
            *error = "alice's directory did not synchronise";
            return false;
        }
        return true;
    }

    /* Alice's directory as a second core sees it: the program's core goes, and a new one with
     * an empty cache of its own logs in and synchronises. */
    PttService* readBack()
    {
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        drainMainQueue();
        readerHome.reset(new PrivateHome);
        std::string error;
        EXPECT_TRUE(logInAlice(&error)) << error;
        return service;
    }

    /* Saves and waits for the outcome: 1 saved, 0 failed, -1 nothing sent or no outcome. */
    int save(GroupDetailsEdit& edit)
    {
        int outcome = -1;
        if (!edit.save([&](bool saved) { outcome = saved ? 1 : 0; }))
            return -1;
        waitUntil([&] { return outcome >= 0; });
        return outcome;
    }

    /* Whether the contact list holds (or, with `present` false, has lost) the group: the
     * engine reports a change first and synchronises its lists after. */
    bool waitForGroup(const std::string& uri, bool present = true)
    {
        return waitUntil([&] { return service->findGroup(uri.c_str()).isNull() != present; });
    }

    /* A new owned group named `name`, saved and in the contact list; its URI, empty on failure. */
    std::string createOwnedGroup(const char* name)
    {
        GroupDetailsEdit edit{VelkGroup()};
        edit.group().setName(name);
        const std::string uri = save(edit) == 1 ? std::string(edit.storedGroup().uri()) : std::string();
        return !uri.empty() && waitForGroup(uri) ? uri : std::string();
    }

    /* The server answers the next write of a group document with 500. */
    bool failNextGroupWrite()
    {
        return xcapControl(xcap.root(), "/_control/fail",
                           std::string("{\"method\":\"PUT\",\"auid\":\"") + kGroupsAuid + "\",\"status\":500,\"count\":1}");
    }

    bool addUser(const std::string& user, const char* name)
    {
        int outcome = -1;
        service->addUser(VelkUser(kamailio.aor(user).c_str(), name), [&] { outcome = 1; },
                         [&](int) { outcome = 0; });
        const std::string uri = kamailio.aor(user);
        return waitUntil([&] { return outcome >= 0; }) && outcome == 1 &&
            waitUntil([&] { return !service->findUser(uri.c_str()).isNull(); });
    }

    bool startDriver(Testbed::DriverProcess& driver, const std::string& user, std::string* error)
    {
        const std::string base = home.path().toStdString() + "/" + user;
        if (!driver.start(VELK_DRIVER_PATH, base + ".ini", base + ".log", error))
            return false;
        const std::vector<std::pair<int, std::string>> settings = {
            {VELK_SETTINGS_POC_USER, user},
            {VELK_SETTINGS_POC_DOMAIN, kamailio.domain},
            {VELK_SETTINGS_POC_USER_PASSWORD, kamailio.account(user)->password},
            {VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:" + kamailio.sipAddress(true)},
            {VELK_SETTINGS_SIP_TRANSPORT, "2"},
        };
        for (const auto& setting : settings) {
            if (driver.command("set " + std::to_string(setting.first) + " " + setting.second) != "ok") {
                *error = user + " refused setting " + std::to_string(setting.first);
                return false;
            }
        }
        const size_t from = driver.lineCount();
        if (driver.command("connect") != "ok" || driver.waitFor("event SipRegistered", 10000, from) < 0) {
            *error = user + " did not register: " + driver.transcript();
            return false;
        }
        return true;
    }

    PrivateHome home;
    std::unique_ptr<PrivateHome> readerHome;
    LogLines log;
    Testbed::Kamailio kamailio;
    XcapServer xcap;
    RecordingShell shell;
    PttService* service = nullptr;
};

TEST_F(GroupDetails, ANewOwnedGroupIsCreatedByTheServerWithTheUserAsItsMember)
{
    GroupDetailsEdit edit{VelkGroup()};
    EXPECT_TRUE(edit.isAddingNewContact());
    EXPECT_TRUE(edit.group().flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_EQ(edit.group().type(), VELK_GROUP_TYPE_CHAT);
    EXPECT_EQ(edit.predefinedMembersCount(), 1);
    EXPECT_EQ(edit.uri(), "sip:");
    EXPECT_EQ(edit.editItems().size(), 6);
    EXPECT_EQ(edit.generateTitle(true), localized("Groups_CreateGroup"));
    EXPECT_EQ(edit.validate(), GroupDetailsEdit::Check::InvalidName);

    edit.group().setName("Crew");
    EXPECT_EQ(edit.pendingRequest(), GroupDetailsEdit::Request::Add);
    ASSERT_EQ(save(edit), 1);
    EXPECT_TRUE(log.contains("Saving contact: Crew <>")) << "sent without a URI";
    EXPECT_EQ(shell.count("showHUD"), 1);
    EXPECT_EQ(shell.count("hideHUD"), 1);
    EXPECT_TRUE(shell.notices().contains(localized("Messages_ContactSaved")));
    EXPECT_FALSE(edit.isAddingNewContact());
    EXPECT_FALSE(edit.hasChanged());
    const std::string uri = edit.storedGroup().uri();
    ASSERT_FALSE(uri.empty()) << "the server names an owned group";
    EXPECT_EQ(std::string(edit.group().uri()), uri) << "the edit group is made afresh from the saved one";
    EXPECT_EQ(edit.generateTitle(false), "Crew");

    const VelkGroup read = readBack()->findGroup(uri.c_str());
    ASSERT_FALSE(read.isNull());
    EXPECT_STREQ(read.name(), "Crew");
    EXPECT_TRUE(read.flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_TRUE(hasMember(read, kamailio.aor("alice")));
}

TEST_F(GroupDetails, AnAdvertisedGroupIsAddedByItsUriWithItsOptions)
{
    const std::string uri = "sip:squad@" + kamailio.domain;
    GroupDetailsEdit edit(VelkGroup(uri.c_str(), "Squad"));
    EXPECT_TRUE(edit.isAddingNewContact()) << "not in the contact list";
    EXPECT_FALSE(edit.group().flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_EQ(edit.generateTitle(true), localized("Groups_AddGroup"));
    EXPECT_EQ(edit.editItems().size(), 4);
    EXPECT_EQ(edit.uri().toStdString(), uri);

    edit.group().setUri("squad at the office");
    EXPECT_EQ(edit.validate(), GroupDetailsEdit::Check::InvalidUri);
    edit.group().setUri(uri.c_str());
    edit.group().enableFlag(VELK_GROUP_FLAG_AUTO_CONNECT);
    edit.group().setType(VELK_GROUP_TYPE_PREARRANGED);
    ASSERT_EQ(edit.validate(), GroupDetailsEdit::Check::Valid);
    ASSERT_EQ(save(edit), 1);
    ASSERT_TRUE(waitForGroup(uri));

    // The same group again is refused by the engine, and the edit says so.
    GroupDetailsEdit again{VelkGroup()};
    again.group().disableFlag(VELK_GROUP_FLAG_OWNED);
    again.group().setUri(uri.c_str());
    again.group().setName("Squad");
    ASSERT_EQ(save(again), 0);
    EXPECT_TRUE(shell.notices().contains(localized("Messages_ErrorSavingContact")));
    EXPECT_TRUE(again.isAddingNewContact()) << "a group being added is sent again";
    EXPECT_EQ(again.pendingRequest(), GroupDetailsEdit::Request::Add);

    const VelkGroup read = readBack()->findGroup(uri.c_str());
    ASSERT_FALSE(read.isNull());
    EXPECT_FALSE(read.flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_TRUE(read.flag(VELK_GROUP_FLAG_AUTO_CONNECT));
    EXPECT_EQ(read.type(), VELK_GROUP_TYPE_PREARRANGED);
}

TEST_F(GroupDetails, TypeOptionsAndMembersOfAnOwnedGroupAreSavedAndCancelRestoresThem)
{
    ASSERT_TRUE(addUser("bob", "Bob"));
    ASSERT_TRUE(addUser("carol", "Carol"));
    const std::string uri = createOwnedGroup("Crew");
    ASSERT_FALSE(uri.empty());

    GroupDetailsEdit edit(service->findGroup(uri.c_str()));
    EXPECT_FALSE(edit.isAddingNewContact());
    const int hudsBefore = shell.count("showHUD");
    EXPECT_EQ(edit.pendingRequest(), GroupDetailsEdit::Request::None);
    EXPECT_FALSE(edit.save({})) << "nothing changed";
    EXPECT_EQ(shell.count("showHUD"), hudsBefore);

    // Alice is a member already; bob and carol are offered.
    // The engine refills its lists while it synchronises after the group was made.
    ASSERT_TRUE(waitUntil([&] { return service->localUsers().size() == 2; }));
    const VelkList<VelkUser> candidates = edit.memberCandidates();
    ASSERT_EQ(candidates.size(), 2);
    edit.addMembers(candidates);
    EXPECT_EQ(edit.predefinedMembersCount(), 3);
    EXPECT_EQ(edit.memberCandidates().size(), 0);
    edit.group().setType(VELK_GROUP_TYPE_PREARRANGED);
    edit.group().enableFlag(VELK_GROUP_FLAG_KEY_PARTICIPANT);
    edit.group().enableFlag(VELK_GROUP_FLAG_PERMANENT);
    edit.setChanged(true);

    // Cancel puts every field of the stored group back, the member count with them.
    edit.group().setName("Renamed");
    edit.cancelEditing();
    EXPECT_STREQ(edit.group().name(), "Crew");
    EXPECT_EQ(edit.group().type(), VELK_GROUP_TYPE_CHAT);
    EXPECT_FALSE(edit.group().flag(VELK_GROUP_FLAG_PERMANENT));
    EXPECT_FALSE(edit.group().flag(VELK_GROUP_FLAG_KEY_PARTICIPANT));
    EXPECT_TRUE(edit.group().flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_EQ(edit.group().members().size(), 1);
    EXPECT_EQ(edit.predefinedMembersCount(), 1);

    edit.addMembers(edit.memberCandidates());
    edit.group().setType(VELK_GROUP_TYPE_PREARRANGED);
    edit.group().enableFlag(VELK_GROUP_FLAG_KEY_PARTICIPANT);
    edit.group().enableFlag(VELK_GROUP_FLAG_PERMANENT);
    EXPECT_EQ(edit.pendingRequest(), GroupDetailsEdit::Request::Update);
    ASSERT_EQ(save(edit), 1);
    EXPECT_EQ(edit.storedGroup().type(), VELK_GROUP_TYPE_PREARRANGED);
    EXPECT_EQ(edit.groupIconName(), "group-large-prearranged");

    // Bob leaves on the members screen.
    VelkList<VelkUser> members;
    for (const VelkUser& user : edit.group().members().elements())
        if (kamailio.aor("bob") != user.uri())
            members.append(user);
    edit.setMembers(members);
    edit.setChanged(true);
    EXPECT_EQ(edit.predefinedMembersCount(), 2);
    ASSERT_EQ(save(edit), 1);

    const VelkGroup read = readBack()->findGroup(uri.c_str());
    ASSERT_FALSE(read.isNull());
    EXPECT_EQ(read.type(), VELK_GROUP_TYPE_PREARRANGED);
    EXPECT_TRUE(read.flag(VELK_GROUP_FLAG_KEY_PARTICIPANT));
    EXPECT_TRUE(read.flag(VELK_GROUP_FLAG_PERMANENT));
    EXPECT_EQ(read.members().size(), 2);
    EXPECT_TRUE(hasMember(read, kamailio.aor("alice")));
    EXPECT_TRUE(hasMember(read, kamailio.aor("carol")));
    EXPECT_FALSE(hasMember(read, kamailio.aor("bob")));
}

TEST_F(GroupDetails, AFailedSaveStaysMarkedChangedAndARetrySavesIt)
{
    const std::string uri = createOwnedGroup("Crew");
    ASSERT_FALSE(uri.empty());
    GroupDetailsEdit edit(service->findGroup(uri.c_str()));
    edit.group().setName("Night crew");
    edit.setChanged(true);
    ASSERT_TRUE(failNextGroupWrite());
    ASSERT_EQ(save(edit), 0);
    EXPECT_TRUE(shell.notices().contains(localized("Messages_ErrorSavingContact")));
    EXPECT_TRUE(log.contains("Contact could not be saved: Night crew <" + QString::fromStdString(uri) + ">"));
    EXPECT_TRUE(edit.hasChanged()) << "the edit is not stored yet";
    EXPECT_STREQ(edit.group().name(), "Night crew") << "the edit is kept";
    EXPECT_STREQ(edit.storedGroup().name(), "Crew");

    EXPECT_EQ(edit.pendingRequest(), GroupDetailsEdit::Request::Update);
    ASSERT_EQ(save(edit), 1);
    EXPECT_FALSE(edit.hasChanged());
    EXPECT_STREQ(readBack()->findGroup(uri.c_str()).name(), "Night crew");
}

TEST_F(GroupDetails, AnEditMadeWhileASaveIsUnderWayStaysForTheNextSave)
{
    const std::string uri = createOwnedGroup("Crew");
    ASSERT_FALSE(uri.empty());
    GroupDetailsEdit edit(service->findGroup(uri.c_str()));
    edit.group().setName("First");
    edit.setChanged(true);
    int first = -1;
    ASSERT_TRUE(edit.save([&](bool saved) { first = saved; }));
    EXPECT_TRUE(edit.isSaving());
    // The result comes through the main thread's queue, so this edit is made before it.
    edit.group().setName("Second");
    edit.setChanged(true);
    ASSERT_TRUE(waitUntil([&] { return first >= 0; }));
    EXPECT_EQ(first, 1);
    EXPECT_STREQ(edit.storedGroup().name(), "First") << "what was sent is stored";
    EXPECT_STREQ(edit.group().name(), "Second") << "the newer edit is not thrown away";
    EXPECT_TRUE(edit.hasChanged());
    ASSERT_EQ(save(edit), 1);
    EXPECT_FALSE(edit.hasChanged());
    EXPECT_STREQ(readBack()->findGroup(uri.c_str()).name(), "Second");
}

TEST_F(GroupDetails, TwoOverlappingSavesEachGetTheirOwnOutcome)
{
    const std::string owned = createOwnedGroup("Crew");
    ASSERT_FALSE(owned.empty());
    const std::string invited = "sip:squad@" + kamailio.domain;
    {
        GroupDetailsEdit add(VelkGroup(invited.c_str(), "Squad"));
        ASSERT_EQ(save(add), 1);
        ASSERT_TRUE(waitForGroup(invited));
    }
    GroupDetailsEdit failing(service->findGroup(owned.c_str()));
    failing.group().setName("Crew two");
    failing.setChanged(true);
    // The invited group moves to a new URI: a replace in the usage list, which does not fail.
    GroupDetailsEdit moving(service->findGroup(invited.c_str()));
    const std::string moved = "sip:squad2@" + kamailio.domain;
    moving.group().setUri(moved.c_str());
    moving.setChanged(true);
    EXPECT_EQ(moving.pendingRequest(), GroupDetailsEdit::Request::Replace);
    ASSERT_TRUE(failNextGroupWrite());
    int failingOutcome = -1, movingOutcome = -1;
    ASSERT_TRUE(failing.save([&](bool saved) { failingOutcome = saved; }));
    ASSERT_TRUE(moving.save([&](bool saved) { movingOutcome = saved; }));
    ASSERT_TRUE(waitUntil([&] { return failingOutcome >= 0 && movingOutcome >= 0; }));
    EXPECT_EQ(failingOutcome, 0);
    EXPECT_EQ(movingOutcome, 1);
    EXPECT_TRUE(failing.hasChanged());
    EXPECT_FALSE(moving.hasChanged());
    EXPECT_EQ(std::string(moving.storedGroup().uri()), moved);
    EXPECT_EQ(service->pendingContactEdits(), 0);
    EXPECT_TRUE(waitForGroup(moved));
    EXPECT_TRUE(waitForGroup(invited, false));
}

TEST_F(GroupDetails, AGroupAdvertisementGoesToEachChosenUserInAMessageOfItsOwn)
{
    std::string error;
    Testbed::DriverProcess bob, carol;
    ASSERT_TRUE(startDriver(bob, "bob", &error)) << error;
    ASSERT_TRUE(startDriver(carol, "carol", &error)) << error;
    const std::string uri = createOwnedGroup("Crew");
    ASSERT_FALSE(uri.empty());
    GroupDetailsEdit edit(service->findGroup(uri.c_str()));

    VelkList<VelkUser> recipients;
    recipients.append(VelkUser(kamailio.aor("bob").c_str(), "Bob"));
    recipients.append(VelkUser(kamailio.aor("carol").c_str(), "Carol"));
    const size_t bobFrom = bob.lineCount(), carolFrom = carol.lineCount();
    bool closed = false;
    EXPECT_EQ(GroupAdvertisement::send(edit.group(), recipients, [&] { closed = true; }), 2);
    EXPECT_TRUE(closed);
    const std::string line = "received advert " + kamailio.aor("alice") + " " + uri + " Crew";
    EXPECT_GE(bob.waitFor(line, 10000, bobFrom), 0) << bob.transcript();
    EXPECT_GE(carol.waitFor(line, 10000, carolFrom), 0) << carol.transcript();
    EXPECT_TRUE(log.contains("Sending group advertisement for selected members (count: 2):"));
    EXPECT_TRUE(log.contains(" * Bob <" + QString::fromStdString(kamailio.aor("bob")) + ">"));
    EXPECT_TRUE(log.contains(" * Carol <" + QString::fromStdString(kamailio.aor("carol")) + ">"));
    EXPECT_TRUE(shell.notices().contains(localized("Groups_GroupsAdvertisementSent")));

    // Nobody chosen: nothing sent, the notice all the same.
    shell.clear();
    EXPECT_EQ(GroupAdvertisement::send(edit.group(), VelkList<VelkUser>()), 0);
    EXPECT_TRUE(shell.notices().contains(localized("Groups_GroupsAdvertisementSent")));
    EXPECT_TRUE(log.contains("Sending group advertisement for selected members (count: 0):"));
}

} // namespace
