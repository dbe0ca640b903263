// Call information and talk-to-many on the calls screen against the real engine: alice
// through the window, bob and carol the engine's drivers joining and leaving a group call
// through the PoC test server's focus, whose conference-info NOTIFYs give alice's call its
// participants; and the picker's call action placing an ad-hoc call through the focus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <QRegularExpression>

#include "call_cell.h"
#include "call_info_header.h"
#include "call_info_view_controller.h"
#include "call_info_view_model.h"
#include "contact_details_view_controller.h"
#include "contact_details_view_model.h"
#include "user_detail_cells.h"
#include "user_details_view_model.h"
#include "app_manager.h"
#include "app_resources.h"
#include "calls_window_bed.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"
#include "calls_view_controller.h"
#include "calls_view_model.h"
#include "navigation_controller.h"
#include "user_list_action_footer_view.h"
#include "user_list_view_controller.h"
#include "qstring_print.h"
#include "shell_test_support.h"
#include "utils.h"

using namespace ServicesTest;
using namespace ShellTest;

namespace {

/* Alice logged in through the window; bob, and carol when a test starts her, in the wings.
 * The focus has a place for each of them and for alice's pre-established session. */
class CallInfo : public ::testing::Test {
protected:
    // Runs once for the suite, so the desktop services outlive the bed that each test starts and
    // stops. The texts are loaded here because the tests compare titles with localized strings.
    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        std::string error;
        // The program's sound server, before the first engine owner; no session bus.
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error, false)) << error;
    }
    static void TearDownTestSuite() { CallsTest::CallsWindowBed::stopDesktop(); }

    void SetUp() override
    {
        std::string error;
        // The 4 is the number of places at the focus: alice, bob and carol make three, and alice's
        // pre-established session takes the fourth. A test with one more driver would need a
        // higher number.
        ASSERT_TRUE(bed.start(&error, 4)) << error;
        bed.service()->settings()->setUseWired(false);
        ASSERT_TRUE(bed.logInAlice(&error)) << error;
        screen = bed.screen();
    }
    void TearDown() override
    {
        // Carol gets commands only if her driver was started, and before the bed stops, while the
        // servers she disconnects from still run. GoogleTest also calls TearDown after a fatal
        // failure in SetUp, so the flag cannot be taken for granted.
        if (carolStarted) {
            carol.command("disconnect");
            (void)carol.quit();
        }
        bed.stop();
    }

    void joinGroup()
    {
        std::string error;
        ASSERT_TRUE(bed.joinGroup(&error)) << error;
    }
    void carolJoinsGroup()
    {
        std::string error;
        ASSERT_TRUE(bed.startDriver(carol, "carol", &error)) << error;
        // Set as soon as the driver runs and before the call is tried, so that TearDown ends her
        // process even when joining the group fails.
        carolStarted = true;
        // The line count is taken before the command, and the wait looks only at what the driver
        // prints from there on. Taken afterwards, it could miss an event that came at once;
        // without it, an event of an earlier call could match.
        const size_t from = carol.lineCount();
        ASSERT_EQ(carol.command(std::string("call-group ") + CallsTest::kGroupUri + " Team"), "ok");
        ASSERT_GE(carol.waitFor("event CallEstablished", 10000, from), 0) << carol.transcript();
    }
    void carolLeaves()
    {
        const size_t from = carol.lineCount();
        ASSERT_EQ(carol.command("hangup"), "ok");
        ASSERT_GE(carol.waitFor("event CallEnded", 10000, from), 0) << carol.transcript();
    }

    /* Users in alice's contacts, added through the directory as the user would. */
    void addContacts(std::initializer_list<const char*> users = {"bob", "carol"})
    {
        PttService* service = bed.service();
        // Adding is asynchronous: each success raises this count, and each failure is reported
        // with its reason. The wait below needs both the count and the size of the local user list
        // to equal the number of users, two by default, so the contacts must be empty when this is
        // called.
        int added = 0;
        for (const char* user : users) {
            const QString uri = "sip:" + QString(user) + "@" + QString::fromStdString(bed.kamailio().domain);
            service->addUser(VelkUser(uri.toUtf8().constData(), user), [&] { ++added; },
                             [user](int reason) { ADD_FAILURE() << user << " not added: " << reason; });
        }
        const int count = int(users.size());
        ASSERT_TRUE(waitUntil([&] { return added == count && bed.service()->localUsers().size() == count; }));
    }
    CallInfoViewController* openCallInfo()
    {
        // Takes the first row of the first section, so the call must already be in the list. Null
        // comes back when there is no such row, or when the click put no call information screen
        // on top of the stack; callers check for it before going on.
        auto* row = static_cast<CallCell*>(screen->callsTableView()->cellForRow(IndexPath{0, 0}));
        EXPECT_NE(row, nullptr);
        if (!row)
            return nullptr;
        QTest::mouseClick(row->infoButton(), Qt::LeftButton);
        auto* info = qobject_cast<CallInfoViewController*>(screen->navigationController()->topViewController());
        EXPECT_NE(info, nullptr);
        return info;
    }
    static QStringList rowNames(CallInfoViewController* info)
    {
        QStringList names;
        for (int row = 0; row < info->callInfoViewModel()->count(); ++row)
            names << QString::fromUtf8(info->callInfoViewModel()->userForRow(row).name());
        return names;
    }
    static QStringList rowUris(CallInfoViewController* info)
    {
        QStringList uris;
        for (int row = 0; row < info->callInfoViewModel()->count(); ++row)
            uris << QString::fromUtf8(info->callInfoViewModel()->userForRow(row).uri());
        return uris;
    }
    /* The screen's own tick shows the header again, with the call as it is now. */
    static bool headerShows(CallInfoViewController* info, int participants)
    {
        // The header is fetched again at each poll instead of being kept, and a null one counts as
        // not yet shown. The expected text comes from the header's own formatter, so the check
        // does not depend on the wording.
        return waitUntil([&] {
            CallInfoHeader* header = info->callInfoHeader();
            return header && header->participants()->text() == CallInfoHeader::participantsText(participants);
        });
    }
    QString domainUri(const char* user) const
    {
        return "sip:" + QString(user) + "@" + QString::fromStdString(bed.kamailio().domain);
    }

    // Gives a null call while the list is empty, so it can be used in a wait before any call has
    // come up.
    VelkCall aliceCall() { return screen->count() > 0 ? screen->viewModel()->callAtRow(0) : VelkCall(); }
    CallsTest::CallsWindowBed bed;
    CallsViewController* screen = nullptr;
    Testbed::DriverProcess carol;
    bool carolStarted = false;
};

} // namespace

TEST_F(CallInfo, ScreenTicksAndFollowsParticipantsAsTheyJoinAndLeave)
{
    joinGroup();
    CallInfoViewController* info = openCallInfo();
    ASSERT_NE(info, nullptr);
    // Watches the screen without owning it, so the end of the test can see whether it was
    // destroyed once it left the navigation stack.
    QPointer<CallInfoViewController> watched = info;
    NavigationController* navigation = screen->navigationController();
    EXPECT_EQ(navigation->titleLabel()->text(), localized("CallDetail_CallInformation"));
    EXPECT_FALSE(info->addButton()->isVisible());
    EXPECT_FALSE(info->refreshButton()->isVisible());
    EXPECT_FALSE(info->callInfoViewModel()->shouldHideCellButtons());

    // Alice herself is not counted: with bob alone in the group the header says 1, with carol 2,
    // and 1 again after she leaves. The wait also proves that there is a header before the lines
    // below use it.
    ASSERT_TRUE(headerShows(info, 1));
    const VelkCall call = aliceCall();
    CallInfoHeader* header = info->callInfoHeader();
    EXPECT_EQ(header->callName()->text(), Utils::callNameText(call));
    EXPECT_EQ(header->callTypeName()->text(), Utils::callTypeText(call));
    EXPECT_EQ(header->status()->text(), Utils::callStatusText(call));
    // A label left to Qt's default guesses whether its text is rich text. Plain text shows a name
    // that contains markup exactly as it is written.
    EXPECT_EQ(header->callName()->textFormat(), Qt::PlainText);
    ASSERT_TRUE(waitUntil([&] { return rowUris(info) == QStringList{domainUri("bob")}; }))
        << rowUris(info).join(",").toStdString();
    // Any change from this text proves the tick, so the test needs neither a fixed sleep nor a
    // known start time.
    const QString shown = info->callInfoHeader()->elapsedTime()->text();
    EXPECT_TRUE(waitUntil([&] { return info->callInfoHeader()->elapsedTime()->text() != shown; }))
        << "the header does not tick: " << shown.toStdString();
    saveScreenshot(bed.manager()->window(), "call-info-two-parties");

    carolJoinsGroup();
    EXPECT_TRUE(headerShows(info, 2));
    EXPECT_TRUE(waitUntil([&] { return rowUris(info).size() == 2 && rowUris(info).contains(domainUri("carol")); }))
        << rowUris(info).join(",").toStdString();
    EXPECT_EQ(rowNames(info), (QStringList{"bob", "carol"}));
    saveScreenshot(bed.manager()->window(), "call-info-three-parties");

    carolLeaves();
    EXPECT_TRUE(headerShows(info, 1));
    EXPECT_TRUE(waitUntil([&] { return rowUris(info) == QStringList{domainUri("bob")}; }))
        << rowUris(info).join(",").toStdString();
    saveScreenshot(bed.manager()->window(), "call-info-carol-left");

    // An object given to deleteLater goes only when its DeferredDelete event is delivered, which
    // ordinary event processing may put off. Each poll therefore delivers those events itself, and
    // the pointer turns null once the screen has been let go.
    QTest::mouseClick(navigation->backButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return watched.isNull();
    })) << "the screen outlives its place on the stack";
    EXPECT_EQ(navigation->topViewController(), screen);
}

TEST_F(CallInfo, AParticipantsRowOpensTheirUserDetails)
{
    addContacts({"bob"});
    joinGroup();
    carolJoinsGroup();
    CallInfoViewController* info = openCallInfo();
    ASSERT_NE(info, nullptr);
    // The order matters as well as the names, since the cases below reach the participants by row
    // number: 0 for bob, 1 for carol.
    ASSERT_TRUE(waitUntil([&] { return rowNames(info) == QStringList({"bob", "carol"}); }))
        << rowNames(info).join(",").toStdString();
    NavigationController* navigation = screen->navigationController();
    const QString domain = QString::fromStdString(bed.kamailio().domain);

    // Bob, a contact: his details as the contacts tab shows them, ready for editing. Carol, no
    // contact yet: her details as a new contact to add, filled in from the call.
    const struct {
        int row;
        const char* user;
        QString title;
        bool editing;
    } cases[] = {
        {0, "bob", "bob", false},
        {1, "carol", localized("ContactList_AddContact"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        TableViewCell* row = info->tableView()->cellForRow({0, c.row});
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 3, row->height() / 2));
        auto* details = qobject_cast<ContactDetailsViewController*>(navigation->topViewController());
        ASSERT_NE(details, nullptr);
        // Looked for among the visible cells at each poll, and null until the table has laid out
        // its rows. The assertion stops the test if it is still null, so the fields can be read
        // afterwards.
        UserInputsCell* inputs = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            for (TableViewCell* visible : details->tableView()->visibleCells())
                if (auto* cell = qobject_cast<UserInputsCell*>(visible))
                    inputs = cell;
            return inputs && details->isVisible();
        })) << "the details show no user";
        EXPECT_EQ(navigation->titleLabel()->text(), c.title);
        EXPECT_EQ(inputs->nameInput()->text(), c.user);
        EXPECT_EQ(inputs->userInput()->text(), c.user);
        EXPECT_EQ(inputs->domainInput()->text(), domain);
        EXPECT_EQ(details->isEditing(), c.editing);
        EXPECT_TRUE(details->editButton()->isVisible()) << "ready for editing";
        saveScreenshot(bed.manager()->window(), QString("call-info-participant-") + c.user);
        // Each case has to return to the call information before the next one, which takes its row
        // from that screen's table and clicks it there.
        QTest::mouseClick(navigation->backButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return navigation->topViewController() == info; }));
    }
    carolLeaves();
}

TEST_F(CallInfo, TalkToManyCallsThePickedUsersThroughTheFocus)
{
    addContacts();
    std::string error;
    ASSERT_TRUE(bed.startDriver(carol, "carol", &error)) << error;
    carolStarted = true;
    NavigationController* navigation = screen->navigationController();
    // Made before the picker is used, so the lines logged during the click on the action button
    // are collected.
    LogLines log;

    QTest::mouseClick(screen->addButton(), Qt::LeftButton);
    auto* picker = qobject_cast<UserListViewController*>(navigation->topViewController());
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(navigation->titleLabel()->text(), localized("PTTService_One2Many"));
    ASSERT_TRUE(waitUntil([&] { return picker->userListViewModel()->count() == 2; }));
    for (int row = 0; row < 2; ++row) {
        TableViewCell* cell = picker->tableView()->cellForRow({0, row});
        ASSERT_NE(cell, nullptr);
        QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() / 2, cell->height() / 2));
    }
    ASSERT_EQ(picker->selectedIndices().size(), 2u);
    saveScreenshot(bed.manager()->window(), "call-info-talk-to-many-picked");
    // Both counts are taken before the click, because an incoming call may reach a driver while
    // the test is still checking the screen and the log.
    const size_t bobFrom = bed.bob().lineCount();
    const size_t carolFrom = carol.lineCount();
    QTest::mouseClick(picker->footerView()->actionButton(), Qt::LeftButton);

    EXPECT_EQ(navigation->topViewController(), screen);
    EXPECT_TRUE(log.contains("Calling adhoc selected members (count: 2):"));
    // The string list matches a pattern against the whole line, so the leading wildcard takes up
    // whatever precedes the star. The address is escaped because its dots would otherwise match
    // any character; indexOf gives -1 when no line fits.
    EXPECT_GE(log.lines().indexOf(QRegularExpression(".*\\* bob <" + QRegularExpression::escape(domainUri("bob")) + ">$")), 0);
    EXPECT_GE(log.lines().indexOf(QRegularExpression(".*\\* carol <" + QRegularExpression::escape(domainUri("carol")) + ">$")), 0);
    EXPECT_GE(bed.bob().waitFor("event CallIncoming", 15000, bobFrom), 0) << bed.bob().transcript();
    EXPECT_GE(carol.waitFor("event CallIncoming", 15000, carolFrom), 0) << carol.transcript();
    // Two users were called, yet alice has one row: a single ad-hoc call holds them both.
    ASSERT_TRUE(waitUntil([&] { return screen->count() == 1; }));
    EXPECT_EQ(aliceCall().type(), VELK_CALL_TYPE_ADHOC);
    saveScreenshot(bed.manager()->window(), "call-info-talk-to-many-called");
}

TEST_F(CallInfo, TalkToManyWithNobodyPickedPassesTheEmptyList)
{
    LogLines log;
    QTest::mouseClick(screen->addButton(), Qt::LeftButton);
    auto* picker = qobject_cast<UserListViewController*>(screen->navigationController()->topViewController());
    ASSERT_NE(picker, nullptr);
    // No row was clicked, so the selection is empty. The action still closes the picker and goes
    // through to the call step, which logs a count of 0.
    QTest::mouseClick(picker->footerView()->actionButton(), Qt::LeftButton);
    EXPECT_EQ(screen->navigationController()->topViewController(), screen);
    EXPECT_TRUE(log.contains("Calling adhoc selected members (count: 0):"));
}

TEST(CallInfoHeaderAlone, NullCallShowsNoParticipants)
{
    // This test does not use the fixture, so the suite's setup is not run for it. It loads the
    // texts itself, and can then run alone, without servers or a login.
    ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    CallInfoHeader header;
    header.loadContent(VelkCall());
    EXPECT_EQ(header.participants()->text(), "Participants (0)");
    EXPECT_TRUE(header.callName()->text().isEmpty() || header.callName()->text() == Utils::callNameText(VelkCall()));
}
