// Incoming calls and message notices end to end: alice logged in through the window of this
// test, bob (and carol) the engine's test driver calling her through kamailio and the PoC test
// server's focus, dunst on the test's own desktop showing the notices, the test's own sound
// server playing the ringing. Each call is answered once, through the screen's buttons or the
// notice's (dunst's menu picks the action), and the focus records what alice answered.
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTabBar>
#include <QTest>

#include "app_manager.h"
#include "app_notification_handlers.h"
#include "audio_service.h"
#include "baresip.h"
#include "call_cell.h"
#include "calls_view_controller.h"
#include "calls_window_bed.h"
#include "chat_screens.h"
#include "conversation_list_screens.h"
#include "conversation_view_controller.h"
#include "conversation_view_model.h"
#include "desktop_notifications.h"
#include "desktop_session.h"
#include "incoming_call_view_controller.h"
#include "incoming_e2e_support.h"
#include "message_group_cell.h"
#include "messages_view_controller.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "pulse_test_server.h"
#include "qstring_print.h"
#include "screen_registry.h"
#include "string_table.h"
#include "tab_bar_controller.h"

using namespace IncomingTest;
using ServicesTest::waitUntil;
using ShellTest::saveScreenshot;

namespace {

constexpr int kWaitMs = 30000;
const std::string kAlice = "sip:alice@poc.test";
const std::string kBob = "sip:bob@poc.test";
const std::string kCarol = "sip:carol@poc.test";
const QString kAnswerLine = "[PttService] Answering incoming call with:";

bool ringingPlays()
{
    return CallsTest::CallsWindowBed::pulse().sinkInputs().find("media.name = \"PTT loop\"") != std::string::npos;
}

/* The driver's answer to a send: the message's call id. */
bool sent(const std::string& answer)
{
    return answer.rfind("value call-id ", 0) == 0;
}

class IncomingE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        std::string error;
        // The desktop's bus is the program's; the bed adds the sound server.
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error, false)) << error;
    }
    static void TearDownTestSuite() { CallsTest::CallsWindowBed::stopDesktop(); }

    void SetUp() override
    {
        ASSERT_TRUE(session.closeAllNotices());
        std::string error;
        // Alice's pre-established session, and two callers' sessions with an invitation each.
        ASSERT_TRUE(bed.start(&error, 6)) << error;
        // Bob's display name, which his INVITEs carry once he has connected again.
        ASSERT_EQ(bed.bob().command("set " + std::to_string(VELK_SETTINGS_POC_USER_NICKNAME) + " Bob"), "ok");
        ASSERT_EQ(bed.bob().command("disconnect"), "ok");
        const size_t from = bed.bob().lineCount();
        ASSERT_EQ(bed.bob().command("connect"), "ok");
        ASSERT_GE(bed.bob().waitFor("event SipRegistered", kWaitMs, from), 0);
        handlers.reset(new AppNotificationHandlers({}));
        // The messages tab and its chats, where a message can be read in front.
        registerConversationListScreens();
        registerChatScreens();
        ASSERT_TRUE(bed.logInAlice(&error)) << error;
        bed.manager()->window()->resize(360, 640);
    }
    void TearDown() override
    {
        if (carolStarted)
            stopDriverUser(carol);
        handlers.reset();
        bed.stop();
    }

    void startCarol()
    {
        std::string error;
        ASSERT_TRUE(startDriverUser(carol, bed.kamailio(), "carol", "Carol", bed.home().path().toStdString(), &error))
            << error;
        carolStarted = true;
    }
    /* `caller` calls alice one to one; the screen that rings for it, once its notice shows. */
    IncomingCallViewController* callFrom(Testbed::DriverProcess& caller, unsigned* serverId)
    {
        return ringsFor([&] { EXPECT_EQ(caller.command("call-user " + kAlice), "ok"); }, serverId);
    }
    /* The screen that rings for the call `dial` places, once its notice shows. */
    IncomingCallViewController* ringsFor(const std::function<void()>& dial, unsigned* serverId)
    {
        BaseViewController* before = bed.manager()->incomingCallViewController();
        dial();
        IncomingCallViewController* screen = nullptr;
        const bool shown = waitUntil([&] {
            screen = qobject_cast<IncomingCallViewController*>(bed.manager()->incomingCallViewController());
            // Shown and faded in.
            return screen && screen != before && screen->isVisible() && !screen->graphicsEffect();
        });
        EXPECT_TRUE(shown) << "no incoming-call screen shown: " << (screen ? "one" : "none") << " made, "
                           << (screen && screen->isVisible() ? "visible" : "not visible") << ", "
                           << (screen && screen->graphicsEffect() ? "fading" : "not fading");
        if (!shown)
            return nullptr;
        DesktopNotifications* notices = bed.manager()->desktopNotifications();
        const DesktopNotifications::Handle notice = bed.manager()->incomingCallNotice(screen);
        EXPECT_TRUE(waitUntil([&] { return notices->serverId(notice) != 0; })) << "the notice was not shown";
        *serverId = notices->serverId(notice);
        return screen;
    }
    /* The final answer the focus got from alice to `inviter`'s call; 0 while none. */
    int answerTo(const std::string& inviter)
    {
        for (const Invitation& invitation : invitations(bed.server()))
            if (invitation.uri == kAlice && invitation.inviter == inviter)
                return invitation.status;
        return -1;
    }
    bool waitAnswerTo(const std::string& inviter, int status)
    {
        return waitUntil([&] { return answerTo(inviter) == status; }, kWaitMs);
    }
    bool choose(unsigned serverId, const std::string& action)
    {
        std::string error;
        const bool chosen = session.chooseAction(serverId, action, &error);
        EXPECT_TRUE(chosen) << error;
        return chosen;
    }
    /* The body of a notice dunst showed, as its history quotes it. */
    bool noticeShowed(const QString& body)
    {
        std::string shown;
        EXPECT_TRUE(session.closeAllNotices());
        EXPECT_EQ(session.run({"dunstctl", "history"}, &shown), 0);
        return shown.find("\"" + body.toStdString() + "\"") != std::string::npos;
    }
    /* The first row of the calls tab while it lists one call. */
    CallCell* onlyRow()
    {
        auto* row = static_cast<CallCell*>(bed.screen()->callsTableView()->cellForRow(IndexPath{0, 0}));
        return bed.screen()->count() == 1 ? row : nullptr;
    }
    bool waitDisplayed(int count)
    {
        return waitUntil([&] { return session.displayedCount() == count; }, kWaitMs);
    }
    /* Waits for a line of a driver with the window's events going on. */
    bool waitLine(Testbed::DriverProcess& driver, const std::string& prefix, size_t from)
    {
        return waitUntil([&] { return driver.waitFor(prefix, 0, from) >= 0; }, kWaitMs);
    }
    std::string report() { return "bob:\n" + bed.bob().transcript() + "\ncarol:\n" + carol.transcript(); }

    DesktopSession& session = DesktopSession::shared();
    ServicesTest::LogLines log;
    CallsTest::CallsWindowBed bed;
    std::unique_ptr<AppNotificationHandlers> handlers;
    Testbed::DriverProcess carol;
    bool carolStarted = false;
};

TEST_F(IncomingE2E, BobsCallRingsWithItsNoticeAndTheScreensAcceptAnswersOnce)
{
    unsigned id = 0;
    QPointer<IncomingCallViewController> screen = callFrom(bed.bob(), &id);
    ASSERT_FALSE(screen.isNull()) << report();
    EXPECT_TRUE(screen->isRinging());
    EXPECT_EQ(screen->callerName->text(), "Bob"); // a one-to-one call names its caller alone
    EXPECT_TRUE(waitDisplayed(1));
    EXPECT_TRUE(CallsTest::CallsWindowBed::pulse().waitFor(ringingPlays))
        << CallsTest::CallsWindowBed::pulse().sinkInputs();
    EXPECT_EQ(answerTo(kBob), 0); // ringing at the focus too
    saveScreenshot(bed.manager()->window(), "incoming-call-ringing");
    const DesktopNotifications::Handle notice = bed.manager()->incomingCallNotice(screen);

    QTest::mouseClick(screen->acceptButton, Qt::LeftButton);
    EXPECT_TRUE(waitAnswerTo(kBob, 200)) << report();
    EXPECT_TRUE(waitDisplayed(0)) << "the notice of an answered call stays";
    EXPECT_TRUE(CallsTest::CallsWindowBed::pulse().waitFor([] { return !ringingPlays(); }));
    EXPECT_TRUE(waitUntil([&] { return bed.screen()->count() == 1; }));
    saveScreenshot(bed.manager()->window(), "incoming-call-accepted");

    // A second answer, from the notice's Accept and from the screen's, sends nothing more.
    bed.manager()->acceptIncomingCall(notice);
    bed.manager()->rejectIncomingCall(notice);
    bed.manager()->acceptIncomingCall();
    if (screen)
        screen->cancel();
    ServicesTest::drainMainQueue();
    EXPECT_TRUE(log.waitFor("Accept of a notice whose call is settled: ignored"));
    EXPECT_TRUE(log.waitFor("The incoming call is no longer ringing: nothing to answer"));
    EXPECT_EQ(log.count(kAnswerLine), 1) << log.lines().join("\n").toStdString();
    const std::vector<Invitation> list = invitations(bed.server());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, 200);
    EXPECT_TRUE(bed.screen()->count() == 1);

    // Bob hangs up; the focus ends alice's side too.
    const size_t from = bed.bob().lineCount();
    ASSERT_EQ(bed.bob().command("hangup"), "ok");
    EXPECT_TRUE(waitLine(bed.bob(), "event CallEnded", from));
    EXPECT_TRUE(waitUntil([&] { return bed.screen()->count() == 0; }));
}

TEST_F(IncomingE2E, TheNoticesActionAnswersAndTheOtherAnswersAfterItSendNothing)
{
    struct Case {
        const char* action;
        int status;
    } cases[] = {{"IncomingCallReject", 480}, {"IncomingCallAccept", 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        ASSERT_TRUE(bed.server().command("reset").value("ok").toBool());
        const int answersBefore = log.count(kAnswerLine);
        bed.manager()->window()->show();
        unsigned id = 0;
        QPointer<IncomingCallViewController> screen = callFrom(bed.bob(), &id);
        ASSERT_FALSE(screen.isNull()) << report();
        const DesktopNotifications::Handle notice = bed.manager()->incomingCallNotice(screen);
        const size_t bobFrom = bed.bob().lineCount();
        // The user is elsewhere: Accept brings the window to the front, Reject leaves it.
        bed.manager()->window()->hide();
        ASSERT_TRUE(choose(id, c.action));
        EXPECT_TRUE(waitAnswerTo(kBob, c.status)) << report();
        EXPECT_EQ(bed.manager()->isInBackground(), c.status != 200);
        EXPECT_TRUE(waitUntil([&] { return screen.isNull() || !screen->isVisible(); }));
        EXPECT_TRUE(waitDisplayed(0));
        EXPECT_TRUE(CallsTest::CallsWindowBed::pulse().waitFor([] { return !ringingPlays(); }));

        // The screen's answers and the notice's other one come too late.
        if (screen) {
            screen->accept();
            screen->cancel();
        }
        bed.manager()->acceptIncomingCall(notice);
        bed.manager()->rejectIncomingCall(notice);
        ServicesTest::drainMainQueue();
        EXPECT_EQ(log.count(kAnswerLine), answersBefore + 1);
        EXPECT_EQ(invitations(bed.server()).size(), 1u);
        EXPECT_EQ(answerTo(kBob), c.status);

        if (c.status != 200) {
            // A refused one-to-one call ends for bob.
            EXPECT_TRUE(waitLine(bed.bob(), "event CallEnded", bobFrom)) << report();
            continue;
        }
        EXPECT_TRUE(waitUntil([&] { return bed.screen()->count() == 1; }));
        const size_t from = bed.bob().lineCount();
        ASSERT_EQ(bed.bob().command("hangup"), "ok");
        EXPECT_TRUE(waitLine(bed.bob(), "event CallEnded", from));
        EXPECT_TRUE(waitUntil([&] { return bed.screen()->count() == 0; }));
    }
}

TEST_F(IncomingE2E, ACallerWithoutADisplayNameIsNamedByTheUserPartOfTheAddress)
{
    // Carol's client sends no display name: her INVITE names her by her address alone.
    std::string error;
    ASSERT_TRUE(startDriverUser(carol, bed.kamailio(), "carol", "", bed.home().path().toStdString(), &error))
        << error;
    carolStarted = true;
    unsigned id = 0;
    QPointer<IncomingCallViewController> screen = callFrom(carol, &id);
    ASSERT_FALSE(screen.isNull()) << report();
    EXPECT_EQ(screen->callerName->text(), "carol");
    EXPECT_EQ(screen->callType->text(), localized("VelkCallType_2"));
    saveScreenshot(bed.manager()->window(), "incoming-call-no-display-name");
    EXPECT_TRUE(noticeShowed(localized("IncomingCall_IncomingCallNotification").arg("carol")))
        << "the notice names her alike";

    // Answered, her call's row names her the same way.
    ASSERT_FALSE(screen.isNull());
    QTest::mouseClick(screen->acceptButton, Qt::LeftButton);
    EXPECT_TRUE(waitAnswerTo(kCarol, 200)) << report();
    auto rowName = [&] {
        CallCell* row = onlyRow();
        return row ? row->callName()->text() : QString();
    };
    EXPECT_TRUE(waitUntil([&] { return rowName() == "carol"; })) << rowName().toStdString();
    saveScreenshot(bed.manager()->window(), "incoming-call-no-display-name-answered");
    const size_t from = carol.lineCount();
    ASSERT_EQ(carol.command("hangup"), "ok");
    EXPECT_TRUE(waitLine(carol, "event CallEnded", from));
    EXPECT_TRUE(waitUntil([&] { return bed.screen()->count() == 0; }));
}

/* An ordinary call from a standard SIP client (baresip, whose account sends no display name)
 * through kamailio: no PoC session type, a private call to the user all the same. The screen,
 * the notice and the answered call's row name the caller by the user part of the address; the
 * call ends from the row, and when the caller hangs up. The call is one-way by design of the
 * floor (any RTP received takes it); baresip here has no sound to send. */
TEST_F(IncomingE2E, AnOrdinarySipCallWithoutADisplayNameIsAPrivateCallNamedByTheUserPart)
{
    Testbed::Baresip client;
    Testbed::Baresip::Options options;
    options.user = "carol";
    options.modules = {"opus.so"};
    options.control = true;
    std::string error;
    ASSERT_TRUE(client.start(bed.kamailio(), bed.home().path().toStdString() + "/baresip", options, &error)) << error;
    const QString privateCall = localized("VelkCallType_2");
    auto rowShowsCarol = [&] {
        CallCell* row = onlyRow();
        return row && row->callName()->text() == "carol" && row->callTypeName()->text() == privateCall;
    };
    auto rowText = [&] {
        CallCell* row = onlyRow();
        return row ? (row->callName()->text() + " / " + row->callTypeName()->text()).toStdString() : "no row";
    };
    struct Case {
        const char* name;
        bool aliceHangsUp;
    } cases[] = {{"alice hangs up on her row", true}, {"the caller hangs up", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned id = 0;
        QPointer<IncomingCallViewController> screen =
            ringsFor([&] { ASSERT_TRUE(client.command("dial", kAlice)) << client.output(); }, &id);
        ASSERT_FALSE(screen.isNull()) << client.output();
        EXPECT_EQ(screen->callerName->text(), "carol");
        EXPECT_EQ(screen->callType->text(), privateCall);
        if (c.aliceHangsUp)
            saveScreenshot(bed.manager()->window(), "incoming-call-ordinary-sip");
        EXPECT_TRUE(noticeShowed(localized("IncomingCall_IncomingCallNotification").arg("carol")));

        const size_t events = client.eventCount();
        QTest::mouseClick(screen->acceptButton, Qt::LeftButton);
        EXPECT_GE(client.waitForEvent("CALL_ESTABLISHED", kWaitMs, events), 0) << client.output();
        EXPECT_TRUE(waitUntil(rowShowsCarol)) << rowText();
        if (c.aliceHangsUp)
            saveScreenshot(bed.manager()->window(), "incoming-call-ordinary-sip-answered");

        const size_t established = client.eventCount();
        if (c.aliceHangsUp) {
            CallCell* row = onlyRow();
            ASSERT_NE(row, nullptr);
            QTest::mouseClick(row->finishCallButton(), Qt::LeftButton);
            EXPECT_GE(client.waitForEvent("CALL_CLOSED", kWaitMs, established), 0) << client.output();
        } else {
            ASSERT_TRUE(client.command("hangup")) << client.output();
        }
        EXPECT_TRUE(waitUntil([&] { return bed.screen()->count() == 0; })) << rowText();
    }
}

TEST_F(IncomingE2E, NoAnswerWithinTheRingingTimeoutAnswers408AndWithdrawsTheNotice)
{
    // The screen as the program makes it, with a ringing timeout a test can wait for.
    ScreenRegistry::shared().registerFactory("IncomingCallViewController", [](const QVariantMap& arguments) {
        return new IncomingCallViewController(arguments.value("call").value<VelkCall>(),
                                              IncomingCallViewController::applicationSources(), 2000);
    });
    unsigned id = 0;
    QPointer<IncomingCallViewController> screen = callFrom(bed.bob(), &id);
    ASSERT_FALSE(screen.isNull()) << report();
    const size_t from = bed.bob().lineCount();
    EXPECT_TRUE(waitAnswerTo(kBob, 408)) << report();
    EXPECT_TRUE(waitUntil([&] { return screen.isNull() || !screen->isVisible(); }));
    EXPECT_TRUE(waitDisplayed(0));
    EXPECT_TRUE(CallsTest::CallsWindowBed::pulse().waitFor([] { return !ringingPlays(); }));
    EXPECT_TRUE(waitLine(bed.bob(), "event CallEnded", from)) << report();
    EXPECT_EQ(log.count(kAnswerLine), 1);
    saveScreenshot(bed.manager()->window(), "incoming-call-timed-out");
}

TEST_F(IncomingE2E, TheCallerGivingUpClosesTheScreenAndTheNoticeWithoutAnAnswer)
{
    unsigned id = 0;
    QPointer<IncomingCallViewController> screen = callFrom(bed.bob(), &id);
    ASSERT_FALSE(screen.isNull()) << report();
    ASSERT_EQ(bed.bob().command("hangup"), "ok");
    EXPECT_TRUE(waitAnswerTo(kBob, 487)) << report();
    EXPECT_TRUE(waitUntil([&] { return screen.isNull() || !screen->isVisible(); }));
    EXPECT_TRUE(waitDisplayed(0));
    EXPECT_TRUE(CallsTest::CallsWindowBed::pulse().waitFor([] { return !ringingPlays(); }));
    EXPECT_TRUE(log.waitFor("[IncomingCallViewController] Managed call hangup"));
    EXPECT_EQ(log.count(kAnswerLine), 0);
}

TEST_F(IncomingE2E, TwoCallsRingAtOnceAndEachNoticeAnswersItsOwn)
{
    startCarol();
    unsigned bobsId = 0, carolsId = 0;
    QPointer<IncomingCallViewController> bobsScreen = callFrom(bed.bob(), &bobsId);
    ASSERT_FALSE(bobsScreen.isNull()) << report();
    QPointer<IncomingCallViewController> carolsScreen = callFrom(carol, &carolsId);
    ASSERT_FALSE(carolsScreen.isNull()) << report();
    EXPECT_TRUE(waitDisplayed(2));
    saveScreenshot(bed.manager()->window(), "incoming-call-two-ringing");

    // Bob's notice, though carol's screen is the one shown last, rejects bob's call only.
    ASSERT_TRUE(choose(bobsId, "IncomingCallReject"));
    EXPECT_TRUE(waitAnswerTo(kBob, 480)) << report();
    EXPECT_TRUE(waitDisplayed(1));
    EXPECT_EQ(answerTo(kCarol), 0);
    ASSERT_FALSE(carolsScreen.isNull());
    EXPECT_TRUE(carolsScreen->isRinging());
    EXPECT_TRUE(ringingPlays()); // carol's call still rings
    saveScreenshot(bed.manager()->window(), "incoming-call-second-ringing");

    ASSERT_TRUE(choose(carolsId, "IncomingCallAccept"));
    EXPECT_TRUE(waitAnswerTo(kCarol, 200)) << report();
    EXPECT_TRUE(waitDisplayed(0));
    EXPECT_TRUE(CallsTest::CallsWindowBed::pulse().waitFor([] { return !ringingPlays(); }));
    EXPECT_EQ(answerTo(kBob), 480);
    EXPECT_EQ(log.count(kAnswerLine), 2);
    EXPECT_TRUE(waitUntil([&] { return bed.screen()->count() == 1; }));
}

TEST_F(IncomingE2E, AReceivedMessageGivesANoticeUnlessItsConversationIsTheActiveScreen)
{
    QMainWindow* window = bed.manager()->window();
    AudioService* audio = bed.service()->audio();
    ASSERT_NE(audio, nullptr);
    TabBarController* tabs = bed.manager()->tabBarController();
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    int texts = 0;
    // Bob's text; true once alice's window has counted it (the badge, or her chat's rows).
    auto bobSends = [&](const std::string& text, const std::function<bool()>& arrived) {
        EXPECT_TRUE(sent(bed.bob().command("send-text " + kAlice + " " + text))) << report();
        ++texts;
        return waitUntil(arrived);
    };
    auto badgeIs = [&](int count) {
        return [&, count] { return tabs->badgeValue(AppManager::MessagesTab) == QString::number(count); };
    };
    auto noticeShows = [&](const std::string& text) {
        std::string shown;
        EXPECT_TRUE(session.closeAllNotices());
        EXPECT_EQ(session.run({"dunstctl", "history"}, &shown), 0);
        return shown.find(text) != std::string::npos;
    };

    // The window in front, on the calls tab: the message is nowhere on screen but the badge.
    ASSERT_TRUE(bobSends("Hello alice", badgeIs(1)));
    EXPECT_TRUE(waitUntil([&] {
        const AudioService::EventSoundState state = audio->eventSoundState();
        return state.index == EventSoundMessageReceived && state.stream != 0xffffffffu;
    })) << "the message-received sound did not play";
    EXPECT_TRUE(waitDisplayed(1));
    EXPECT_TRUE(noticeShows("\"Bob: Hello alice\""));
    EXPECT_TRUE(noticeShows("\"Message from Bob\""));

    // Bob's conversation in front of the active window: the user reads it there, no notice.
    QTabBar* bar = tabs->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(AppManager::MessagesTab).center());
    auto* list = qobject_cast<MessagesViewController*>(bed.manager()->messagesViewController());
    ASSERT_NE(list, nullptr);
    MessageGroupCell* bobRow = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        const bool shown = list->tableView()->numberOfRows(0) > 0;
        bobRow = shown ? static_cast<MessageGroupCell*>(list->tableView()->cellForRow({0, 0})) : nullptr;
        return bobRow != nullptr;
    }));
    QTest::mouseClick(bobRow, Qt::LeftButton, {}, bobRow->rect().center());
    NavigationController* navigation = list->navigationController();
    ConversationViewController* chat = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        chat = qobject_cast<ConversationViewController*>(navigation->topViewController());
        return chat && chat->viewModel()->count() == 1;
    }));
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    ASSERT_TRUE(bobSends("Are you there?", [&] { return chat->viewModel()->count() == 2; }));
    ServicesTest::drainMainQueue();
    EXPECT_EQ(session.displayedCount(), 0) << "a notice of the conversation the user reads";
    saveScreenshot(window, "message-in-front");

    // The same screen in a window behind another one: the user sees nothing of it.
    QWidget other;
    other.setWindowTitle("another program");
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return other.isActiveWindow() && !window->isActiveWindow(); }));
    ASSERT_TRUE(bobSends("<b>Back</b> & forth", [&] { return chat->viewModel()->count() == 3; }));
    EXPECT_TRUE(waitDisplayed(1));
    // The server takes markup: the message's own is escaped, so it shows as typed.
    EXPECT_TRUE(noticeShows("\"Bob: &lt;b&gt;Back&lt;/b&gt; &amp; forth\""));
    EXPECT_FALSE(noticeShows("Are you there?")) << "the message read in front gave a notice";

    // Hidden, the window shows nothing either.
    other.hide();
    window->hide();
    ASSERT_TRUE(bed.manager()->isInBackground());
    ASSERT_TRUE(bobSends("Hidden", [&] { return chat->viewModel()->count() == 4; }));
    EXPECT_TRUE(waitDisplayed(1));
    EXPECT_TRUE(noticeShows("\"Bob: Hidden\""));
    EXPECT_EQ(texts, 4);
}

TEST_F(IncomingE2E, ACallbackRequestsNoticeCallsTheSenderBack)
{
    bed.manager()->window()->hide();
    unsigned id = 0;
    QObject::connect(bed.manager()->desktopNotifications(), &DesktopNotifications::shown, bed.manager(),
                     [&id](DesktopNotifications::Handle, uint serverId) { id = serverId; });
    ASSERT_TRUE(sent(bed.bob().command("send-callback " + kAlice))) << report();
    ASSERT_TRUE(waitUntil([&] { return id != 0; }));
    ASSERT_TRUE(waitDisplayed(1));
    const size_t from = bed.bob().lineCount();
    ASSERT_TRUE(choose(id, "CallbackCall"));
    // Alice's call to bob goes through the focus, which invites bob.
    EXPECT_TRUE(waitLine(bed.bob(), "code=4 ", from)) << report(); // the engine's incoming-call callback
    EXPECT_TRUE(waitUntil([&] {
        for (const Invitation& invitation : invitations(bed.server()))
            if (invitation.uri == kBob && invitation.inviter == kAlice)
                return true;
        return false;
    }));
    EXPECT_EQ(bed.manager()->tabBarController()->selectedIndex(), int(AppManager::CallsTab));
    EXPECT_FALSE(bed.manager()->isInBackground()); // calling back brings the window to the front
    bed.bob().command("answer 1");
}

} // namespace
