// The group details' edit against the engine, kamailio and the XCAP test server: alice logs in
// through PttService, saves groups, and a second core on her account, with a cache of its own,
// reads the directory back. Bob and carol, engine drivers, receive group advertisements.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QLabel>
#include <QPushButton>

#include "driver_process.h"
#include "group_details_bed.h"
#include "group_detail_cells.h"
#include "group_advertisement.h"
#include "group_details_view_model.h"
#include "location_service.h"
#include "ptt_service.h"
#include "services_support.h"
#include "settings_service.h"
#include "string_table.h"
#include "testbed.h"
#include "text_limit.h"

using namespace ServicesTest;

namespace {

/* "id height, ..." of a list of rows. */
std::string rows(const QVector<DetailsRow>& items)
{
    std::string text;
    for (const DetailsRow& row : items)
        text += (text.empty() ? "" : ", ") + row.id.toStdString() + " " + std::to_string(row.height);
    return text;
}

// Compares the URI text exactly and ignores the display name. An empty member list gives false.
bool hasMember(const VelkGroup& group, const std::string& uri)
{
    for (const VelkUser& user : group.members().elements())
        if (uri == user.uri())
            return true;
    return false;
}

TEST(GroupNameLimit, CutsAtACharacterBoundary)
{
    const QString forty(40, 'a');
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // two code units
    const QString eAcute = QString("e") + QChar(0x0301);         // a letter and its mark
    // Lengths are in UTF-16 code units and the limit is forty. With 39 letters and an emoji the
    // text has 41 units, and a cut at 40 would leave half a surrogate pair, so 39 remain. With 38
    // letters the emoji ends exactly at 40 and stays, and just the "b" goes. A letter with a
    // combining mark is dropped whole in the same way, rather than losing its mark.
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
        EXPECT_EQ(TextLimit::cutToLength(c.text, GroupDetailsViewModel::kNameMaxLength), c.expected);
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
        GroupDetailsViewModel::Check expected;
    } cases[] = {
        {"no name", "sip:a@poc.test", "", false, GroupDetailsViewModel::Check::InvalidName},
        {"no name, owned", "", "", true, GroupDetailsViewModel::Check::InvalidName},
        {"owned, any URI", "not a uri", "Crew", true, GroupDetailsViewModel::Check::Valid},
        {"owned, no URI", "", "Crew", true, GroupDetailsViewModel::Check::Valid},
        {"invited, no URI", "", "Crew", false, GroupDetailsViewModel::Check::InvalidUri},
        {"invited, not a SIP URI", "not a uri", "Crew", false, GroupDetailsViewModel::Check::InvalidUri},
        {"invited, no host", "sip:crew@", "Crew", false, GroupDetailsViewModel::Check::InvalidUri},
        {"invited, SIP URI", "sip:crew@poc.test", "Crew", false, GroupDetailsViewModel::Check::Valid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelkGroup group(c.uri, c.name);
        group.setFlag(VELK_GROUP_FLAG_OWNED, c.owned);
        GroupDetailsViewModel edit(group);
        EXPECT_EQ(edit.check(), c.expected);
    }
}

TEST(GroupDetailsChecks, RowsIconAndTitleFollowTheEditGroup)
{
    // The titles are compared with localized texts, so the string table is filled before the model
    // is made.
    StringTable::main().loadApplicationTexts();
    VelkGroup owned("sip:crew@poc.test", "Crew");
    owned.enableFlag(VELK_GROUP_FLAG_OWNED);
    owned.setType(VELK_GROUP_TYPE_PREARRANGED);
    GroupDetailsViewModel edit(owned); // no service: a group to add
    EXPECT_TRUE(edit.isAddingNewContact());
    EXPECT_EQ(edit.generateTitle(true), localized("Groups_CreateGroup"));
    EXPECT_EQ(edit.contactIcon(), "group-large-prearranged");
    // An owned group that is being edited has six rows. The inputs row is 50 high here, but 130 in
    // the normal list and for an invited group.
    EXPECT_EQ(rows(edit.editItems()), "GroupOwnership 50, GroupInputs 50, GroupType 80, GroupMembers 80, "
                                      "GroupOptions 100, GroupDelete 80");
    EXPECT_EQ(rows(edit.normalItems()), "GroupHeader 100, GroupInputs 130, GroupButtons 140");

    // Marked invited: chat icon, four rows, the other title.
    edit.group().disableFlag(VELK_GROUP_FLAG_OWNED);
    edit.group().setType(VELK_GROUP_TYPE_CHAT);
    // The group was changed directly through group(), so the model is told to work out its title,
    // icon and rows again. The type and members rows drop out, which takes the list from six rows
    // to four.
    edit.reload();
    EXPECT_EQ(edit.title(), localized("Groups_AddGroup"));
    EXPECT_EQ(edit.contactIcon(), "group-large-chat");
    EXPECT_EQ(rows(edit.editItems()), "GroupOwnership 50, GroupInputs 130, GroupOptions 100, GroupDelete 80");
    EXPECT_EQ(edit.storedGroup().flag(VELK_GROUP_FLAG_OWNED), true) << "the stored group is not the edit";
}

TEST(GroupDetailsChecks, HeaderAndTypeCellsReadTheGroup)
{
    StringTable::main().loadApplicationTexts();
    // The type label and the selected segment do not map one to one. A pre-arranged group with the
    // key participant flag counts as a third kind, with its own text and segment 2 instead of 1. A
    // group of type NEW has its own text but selects segment 0, the same as chat.
    struct Case {
        const char* what;
        int type;
        bool keyParticipant, owned, permanent, autoConnect;
        QString typeText;
        int segment;
    } cases[] = {
        {"chat", VELK_GROUP_TYPE_CHAT, false, true, false, false, localized("VelkGroupType_0"), 0},
        {"pre-arranged", VELK_GROUP_TYPE_PREARRANGED, false, false, true, false, localized("VelkGroupType_1"), 1},
        {"one to many to one", VELK_GROUP_TYPE_PREARRANGED, true, true, false, true, localized("Group_OneManyOne"), 2},
        {"made from nothing", VELK_GROUP_TYPE_NEW, false, false, true, true, localized("VelkGroupType_2"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VelkGroup group("sip:crew@poc.test", "Crew");
        group.setType(c.type);
        group.setFlag(VELK_GROUP_FLAG_KEY_PARTICIPANT, c.keyParticipant);
        group.setFlag(VELK_GROUP_FLAG_OWNED, c.owned);
        group.setFlag(VELK_GROUP_FLAG_PERMANENT, c.permanent);
        group.setFlag(VELK_GROUP_FLAG_AUTO_CONNECT, c.autoConnect);
        // Built after the type and flags are set, so that the cells below read a finished group.
        GroupDetailsViewModel model(group);
        GroupHeaderCell header;
        header.setViewModel(&model);
        EXPECT_EQ(header.typeLabel()->text(), c.typeText);
        EXPECT_EQ(header.ownershipLabel()->text(), localized(c.owned ? "Groups_Owned" : "Groups_Invited"));
        // A flag that is off leaves its label empty, whereas ownership has a text for both states.
        EXPECT_EQ(header.permanentLabel()->text(), c.permanent ? localized("Group_Permanent") : QString());
        EXPECT_EQ(header.autoconnectLabel()->text(), c.autoConnect ? localized("Groups_AutoConnect") : QString());
        GroupTypeCell type;
        type.setViewModel(&model);
        EXPECT_TRUE(type.segment(c.segment)->isChecked());
    }
}

// Each test gets a bed of its own, started in SetUp and stopped in TearDown, so groups, contacts
// and injected failures do not carry over. The helpers forward to the bed; service is the
// PttService the test is currently looking at.
class GroupDetails : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, so
        // stop() is also called after a start that did not succeed.
        ASSERT_TRUE(bed.start(&shell, &error)) << error;
        service = bed.service();
    }
    void TearDown() override { bed.stop(); }

    PttService* readBack()
    {
        std::string error;
        PttService* reader = bed.readBack(&error);
        EXPECT_NE(reader, nullptr) << error;
        // From here on service means the reader, not the one that made the edits. The tests
        // therefore call readBack() after their last save.
        service = reader;
        return reader;
    }
    // The tests compare the result with 1 for an edit that was saved and 0 for one that was
    // refused.
    int save(GroupDetailsViewModel& model) { return GroupsTest::GroupDetailsBed::save(model); }
    bool waitForGroup(const std::string& uri, bool present = true) { return bed.waitForGroup(uri, present); }
    std::string createOwnedGroup(const char* name) { return bed.createOwnedGroup(name); }
    bool addUser(const std::string& user, const char* name) { return bed.addUser(user, name); }
    bool failNextGroupWrite() { return bed.failNextGroupWrite(); }

    LogLines log;
    // The bed is given a pointer to this shell. Being declared before the bed, the shell is
    // destroyed after it.
    RecordingShell shell;
    GroupsTest::GroupDetailsBed bed;
    // Refers to what the bed returns, so it has to stay below bed in the declaration order.
    const Testbed::Kamailio& kamailio = bed.kamailio();
    PttService* service = nullptr;
};

TEST_F(GroupDetails, ANewOwnedGroupIsCreatedByTheServerWithTheUserAsItsMember)
{
    // The braces matter: with round brackets around VelkGroup() the line would declare a function.
    // A null group starts out as a new owned chat group with one member, and its URI field shows
    // "sip:".
    GroupDetailsViewModel edit{VelkGroup()};
    EXPECT_TRUE(edit.isAddingNewContact());
    EXPECT_TRUE(edit.group().flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_EQ(edit.group().type(), VELK_GROUP_TYPE_CHAT);
    EXPECT_EQ(edit.predefinedMembersCount(), 1);
    EXPECT_EQ(edit.uri(), "sip:");
    EXPECT_EQ(edit.editItems().size(), 6);
    EXPECT_EQ(edit.generateTitle(true), localized("Groups_CreateGroup"));
    // The name is still empty, and that alone stops an owned group: the bare "sip:" is not held
    // against it, as setting the name is enough for the save below.
    EXPECT_EQ(edit.check(), GroupDetailsViewModel::Check::InvalidName);

    edit.group().setName("Crew");
    EXPECT_EQ(edit.pendingRequest(), GroupDetailsViewModel::Request::Add);
    ASSERT_EQ(save(edit), 1);
    EXPECT_TRUE(log.contains("Saving contact: Crew <>")) << "sent without a URI";
    // One show and one hide: the progress display is taken down again when the result arrives.
    EXPECT_EQ(shell.count("showHUD"), 1);
    EXPECT_EQ(shell.count("hideHUD"), 1);
    EXPECT_TRUE(shell.notices().contains(localized("Messages_ContactSaved")));
    // After a successful add the same model goes on as the editor of a stored group, so another
    // save would not add the group a second time.
    EXPECT_FALSE(edit.isAddingNewContact());
    EXPECT_FALSE(edit.hasChanged());
    const std::string uri = edit.storedGroup().uri();
    ASSERT_FALSE(uri.empty()) << "the server names an owned group";
    EXPECT_EQ(std::string(edit.group().uri()), uri) << "the edit group is made afresh from the saved one";
    EXPECT_EQ(edit.title(), "Crew");
    EXPECT_FALSE(edit.isEditMode());

    // The reader has its own cache, so what it finds came from the server and not from the state
    // this model left in memory.
    const VelkGroup read = readBack()->findGroup(uri.c_str());
    ASSERT_FALSE(read.isNull());
    EXPECT_STREQ(read.name(), "Crew");
    EXPECT_TRUE(read.flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_TRUE(hasMember(read, kamailio.aor("alice")));
}

TEST_F(GroupDetails, AnAdvertisedGroupIsAddedByItsUriWithItsOptions)
{
    const std::string uri = "sip:squad@" + kamailio.domain;
    // Made from an existing group value, unlike the null group of the test before, so it is not
    // marked owned and shows the four rows of an invited group.
    GroupDetailsViewModel edit(VelkGroup(uri.c_str(), "Squad"));
    EXPECT_TRUE(edit.isAddingNewContact()) << "not in the contact list";
    EXPECT_FALSE(edit.group().flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_EQ(edit.generateTitle(true), localized("Groups_AddGroup"));
    EXPECT_EQ(edit.editItems().size(), 4);
    EXPECT_EQ(edit.uri().toStdString(), uri);

    // Text without a scheme fails the check for an invited group. The real URI is put back before
    // the options are set and saved.
    edit.group().setUri("squad at the office");
    EXPECT_EQ(edit.check(), GroupDetailsViewModel::Check::InvalidUri);
    edit.group().setUri(uri.c_str());
    edit.group().enableFlag(VELK_GROUP_FLAG_AUTO_CONNECT);
    edit.group().setType(VELK_GROUP_TYPE_PREARRANGED);
    ASSERT_EQ(edit.check(), GroupDetailsViewModel::Check::Valid);
    ASSERT_EQ(save(edit), 1);
    // The second add is meant to clash with a group the engine already lists, so the test first
    // waits until it does.
    ASSERT_TRUE(waitForGroup(uri));

    // The same group again is refused by the engine, and the edit says so.
    GroupDetailsViewModel again{VelkGroup()};
    // A model made from a null group starts as owned. Clearing the flag turns it into an invited
    // group, which is sent with the URI given here.
    again.group().disableFlag(VELK_GROUP_FLAG_OWNED);
    again.group().setUri(uri.c_str());
    again.group().setName("Squad");
    ASSERT_EQ(save(again), 0);
    EXPECT_TRUE(shell.notices().contains(localized("Messages_ErrorSavingContact")));
    EXPECT_TRUE(again.isAddingNewContact()) << "a group being added is sent again";
    EXPECT_EQ(again.pendingRequest(), GroupDetailsViewModel::Request::Add);

    // The type and the auto-connect flag were set on the edit group alone, so finding them here
    // shows that the options travelled with the add.
    const VelkGroup read = readBack()->findGroup(uri.c_str());
    ASSERT_FALSE(read.isNull());
    EXPECT_FALSE(read.flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_TRUE(read.flag(VELK_GROUP_FLAG_AUTO_CONNECT));
    EXPECT_EQ(read.type(), VELK_GROUP_TYPE_PREARRANGED);
}

TEST_F(GroupDetails, TypeOptionsAndMembersOfAnOwnedGroupAreSavedAndCancelRestoresThem)
{
    // The users have to be contacts first, because the member candidates are taken from the local
    // users.
    ASSERT_TRUE(addUser("bob", "Bob"));
    ASSERT_TRUE(addUser("carol", "Carol"));
    const std::string uri = createOwnedGroup("Crew");
    ASSERT_FALSE(uri.empty());

    GroupDetailsViewModel edit(service->findGroup(uri.c_str()));
    EXPECT_FALSE(edit.isAddingNewContact());
    const int hudsBefore = shell.count("showHUD");
    EXPECT_EQ(edit.pendingRequest(), GroupDetailsViewModel::Request::None);
    // With no request pending, save() returns without sending anything: no save is counted and no
    // progress display appears.
    edit.save();
    EXPECT_EQ(edit.pendingSaves(), 0) << "nothing changed";
    EXPECT_EQ(shell.count("showHUD"), hudsBefore);

    // Alice is a member already; bob and carol are offered.
    // The engine refills its lists while it synchronises after the group was made.
    ASSERT_TRUE(waitUntil([&] { return service->localUsers().size() == 2; }));
    const VelkList<VelkUser> candidates = edit.memberCandidates();
    ASSERT_EQ(candidates.size(), 2);
    edit.addMembers(candidates);
    // Alice plus the two added users makes three, and with both of them in the group no candidate
    // is left.
    EXPECT_EQ(edit.predefinedMembersCount(), 3);
    EXPECT_EQ(edit.memberCandidates().size(), 0);
    edit.group().setType(VELK_GROUP_TYPE_PREARRANGED);
    edit.group().enableFlag(VELK_GROUP_FLAG_KEY_PARTICIPANT);
    edit.group().enableFlag(VELK_GROUP_FLAG_PERMANENT);
    // Changes made directly through group() are reported to the model with this call.
    edit.setChanged(true);

    // Cancel puts every field of the stored group back, the member count with them.
    edit.group().setName("Renamed");
    // The name, type, flags and members go back to the stored values together. The predefined
    // count drops from 3 to 1, so it has to be worked out again from the restored members.
    edit.cancelEditing();
    EXPECT_STREQ(edit.group().name(), "Crew");
    EXPECT_EQ(edit.group().type(), VELK_GROUP_TYPE_CHAT);
    EXPECT_FALSE(edit.group().flag(VELK_GROUP_FLAG_PERMANENT));
    EXPECT_FALSE(edit.group().flag(VELK_GROUP_FLAG_KEY_PARTICIPANT));
    EXPECT_TRUE(edit.group().flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_EQ(edit.group().members().size(), 1);
    EXPECT_EQ(edit.predefinedMembersCount(), 1);

    // Cancelling took bob and carol out, so they are candidates again and the same edit can be
    // repeated, this time to be saved. The group is stored already, so the request is an Update
    // and not an Add.
    edit.addMembers(edit.memberCandidates());
    edit.group().setType(VELK_GROUP_TYPE_PREARRANGED);
    edit.group().enableFlag(VELK_GROUP_FLAG_KEY_PARTICIPANT);
    edit.group().enableFlag(VELK_GROUP_FLAG_PERMANENT);
    EXPECT_EQ(edit.pendingRequest(), GroupDetailsViewModel::Request::Update);
    ASSERT_EQ(save(edit), 1);
    EXPECT_EQ(edit.storedGroup().type(), VELK_GROUP_TYPE_PREARRANGED);
    EXPECT_EQ(edit.contactIcon(), "group-large-prearranged");

    // Bob leaves on the members screen.
    VelkList<VelkUser> members;
    // The list is built afresh without bob, and setMembers() replaces the whole membership with
    // it. Of three members two remain.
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
    // Two saves went out, one with three members and one with two. The reader must see the second,
    // with the type and flags of the first still in place.
    EXPECT_EQ(read.members().size(), 2);
    EXPECT_TRUE(hasMember(read, kamailio.aor("alice")));
    EXPECT_TRUE(hasMember(read, kamailio.aor("carol")));
    EXPECT_FALSE(hasMember(read, kamailio.aor("bob")));
}

TEST_F(GroupDetails, AFailedSaveStaysMarkedChangedAndARetrySavesIt)
{
    const std::string uri = createOwnedGroup("Crew");
    ASSERT_FALSE(uri.empty());
    GroupDetailsViewModel edit(service->findGroup(uri.c_str()));
    edit.group().setName("Night crew");
    edit.setChanged(true);
    // Set up after the group was created, since creating it is a group write too. It covers one
    // write, so the save below fails and the retry goes through.
    ASSERT_TRUE(failNextGroupWrite());
    ASSERT_EQ(save(edit), 0);
    EXPECT_TRUE(shell.notices().contains(localized("Messages_ErrorSavingContact")));
    EXPECT_TRUE(log.contains("Contact could not be saved: Night crew <" + QString::fromStdString(uri) + ">"));
    // The edit group keeps the new name while the stored group keeps the old one. That difference,
    // with the changed mark, is what lets the retry send an Update without the user typing
    // anything again.
    EXPECT_TRUE(edit.hasChanged()) << "the edit is not stored yet";
    EXPECT_STREQ(edit.group().name(), "Night crew") << "the edit is kept";
    EXPECT_STREQ(edit.storedGroup().name(), "Crew");

    EXPECT_EQ(edit.pendingRequest(), GroupDetailsViewModel::Request::Update);
    ASSERT_EQ(save(edit), 1);
    EXPECT_FALSE(edit.hasChanged());
    EXPECT_STREQ(readBack()->findGroup(uri.c_str()).name(), "Night crew");
}

TEST_F(GroupDetails, AnEditMadeWhileASaveIsUnderWayStaysForTheNextSave)
{
    const std::string uri = createOwnedGroup("Crew");
    ASSERT_FALSE(uri.empty());
    GroupDetailsViewModel edit(service->findGroup(uri.c_str()));
    edit.group().setName("First");
    edit.setChanged(true);
    // Starts at -1 so that "no result yet" differs from 0 for a failed save and 1 for a good one.
    int first = -1;
    // The second save further down emits this signal as well, so just the first outcome is kept.
    QObject::connect(&edit, &GroupDetailsViewModel::saveFinished, &edit, [&](bool saved) {
        if (first < 0)
            first = saved;
    });
    edit.save();
    // The save has been sent but its result has not been handled, as the event loop has not run
    // since. That is the window this test is about.
    EXPECT_EQ(edit.pendingSaves(), 1);
    // The result comes through the main thread's queue, so this edit is made before it.
    edit.group().setName("Second");
    edit.setChanged(true);
    ASSERT_TRUE(waitUntil([&] { return first >= 0; }));
    EXPECT_EQ(first, 1);
    // The result is applied to what was sent, not to what the edit holds by now. Storing "Second"
    // here would mark a name as saved that the server has not received.
    EXPECT_STREQ(edit.storedGroup().name(), "First") << "what was sent is stored";
    EXPECT_STREQ(edit.group().name(), "Second") << "the newer edit is not thrown away";
    EXPECT_TRUE(edit.hasChanged());
    // The changed mark survived the first result, so this save has something to send and the
    // server ends up with "Second".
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
        // The adding model lives just in this block. The moving model below is made from the group
        // as the engine lists it, hence the wait for it to appear.
        GroupDetailsViewModel add(VelkGroup(invited.c_str(), "Squad"));
        ASSERT_EQ(save(add), 1);
        ASSERT_TRUE(waitForGroup(invited));
    }
    GroupDetailsViewModel failing(service->findGroup(owned.c_str()));
    failing.group().setName("Crew two");
    failing.setChanged(true);
    // The invited group moves to a new URI: a replace in the usage list, which does not fail.
    GroupDetailsViewModel moving(service->findGroup(invited.c_str()));
    const std::string moved = "sip:squad2@" + kamailio.domain;
    // A changed URI cannot be an update in place, because the URI identifies the group. The model
    // therefore asks for a Replace.
    moving.group().setUri(moved.c_str());
    moving.setChanged(true);
    EXPECT_EQ(moving.pendingRequest(), GroupDetailsViewModel::Request::Replace);
    ASSERT_TRUE(failNextGroupWrite());
    int failingOutcome = -1, movingOutcome = -1;
    QObject::connect(&failing, &GroupDetailsViewModel::saveFinished, &failing, [&](bool saved) { failingOutcome = saved; });
    QObject::connect(&moving, &GroupDetailsViewModel::saveFinished, &moving, [&](bool saved) { movingOutcome = saved; });
    failing.save();
    moving.save();
    // Both saves are under way before either result is handled. If outcomes were matched by
    // arrival or shared between models, the failure could land on the wrong one.
    ASSERT_EQ(failing.pendingSaves() + moving.pendingSaves(), 2);
    ASSERT_TRUE(waitUntil([&] { return failingOutcome >= 0 && movingOutcome >= 0; }));
    EXPECT_EQ(failingOutcome, 0);
    EXPECT_EQ(movingOutcome, 1);
    EXPECT_TRUE(failing.hasChanged());
    EXPECT_FALSE(moving.hasChanged());
    EXPECT_EQ(std::string(moving.storedGroup().uri()), moved);
    // No request is left waiting for a result, neither the failed one nor the good one.
    EXPECT_EQ(service->pendingContactEdits(), 0);
    // A replace has two halves, so the new URI must appear and the old one must go.
    EXPECT_TRUE(waitForGroup(moved));
    EXPECT_TRUE(waitForGroup(invited, false));
}

TEST_F(GroupDetails, AGroupAdvertisementGoesToEachChosenUserInAMessageOfItsOwn)
{
    std::string error;
    // Each driver is a separate engine logged in as its user, so what it prints is what that
    // recipient really received.
    Testbed::DriverProcess bob, carol;
    ASSERT_TRUE(bed.startDriver(bob, "bob", &error)) << error;
    ASSERT_TRUE(bed.startDriver(carol, "carol", &error)) << error;
    const std::string uri = createOwnedGroup("Crew");
    ASSERT_FALSE(uri.empty());
    GroupDetailsViewModel edit(service->findGroup(uri.c_str()));

    VelkList<VelkUser> recipients;
    recipients.append(VelkUser(kamailio.aor("bob").c_str(), "Bob"));
    recipients.append(VelkUser(kamailio.aor("carol").c_str(), "Carol"));
    // Line counts are taken before sending, so that the waits look only at output printed after
    // this point.
    const size_t bobFrom = bob.lineCount(), carolFrom = carol.lineCount();
    bool closed = false;
    // The result is the number of recipients. The callback has already run when send() returns,
    // which is why closed is checked without waiting.
    EXPECT_EQ(GroupAdvertisement::send(edit.group(), recipients, [&] { closed = true; }), 2);
    EXPECT_TRUE(closed);
    // The expected line names the sender, the group's URI and its name. Both recipients must print
    // it, each for a message of their own.
    const std::string line = "received advert " + kamailio.aor("alice") + " " + uri + " Crew";
    EXPECT_GE(bob.waitFor(line, 10000, bobFrom), 0) << bob.transcript();
    EXPECT_GE(carol.waitFor(line, 10000, carolFrom), 0) << carol.transcript();
    EXPECT_TRUE(log.contains("Sending group advertisement for selected members (count: 2):"));
    EXPECT_TRUE(log.contains(" * Bob <" + QString::fromStdString(kamailio.aor("bob")) + ">"));
    EXPECT_TRUE(log.contains(" * Carol <" + QString::fromStdString(kamailio.aor("carol")) + ">"));
    EXPECT_TRUE(shell.notices().contains(localized("Groups_GroupsAdvertisementSent")));

    // Nobody chosen: nothing sent, the notice all the same.
    shell.clear();
    // The shell was cleared just before, since the notice of the first send would otherwise
    // satisfy the check below. An empty list returns 0, and the callback may be left out.
    EXPECT_EQ(GroupAdvertisement::send(edit.group(), VelkList<VelkUser>()), 0);
    EXPECT_TRUE(shell.notices().contains(localized("Groups_GroupsAdvertisementSent")));
    EXPECT_TRUE(log.contains("Sending group advertisement for selected members (count: 0):"));
}

} // namespace
