// The incoming-call screen over real ringing calls of a core: its texts, and that each way of
// settling the call (the buttons, the timeout, the caller's hang-up) answers at most once,
// closes the screen and stops the ringing.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app_notifications.h"
#include "base_view_controller.h"
#include "call_fixture.h"
#include "incoming_call_view_controller.h"
#include "incoming_call_view_model.h"
#include "notification_center.h"
#include "qstring_print.h"
#include "string_table.h"
#include "velk.h"

using namespace CallFixture;

namespace {

// Runs the incoming-call view controller against calls created in a connected core, with its
// answer and ringing callbacks replaced by recorders in the fixture. A test calls present() to
// show a screen for the fixture's current call, settles that call, then uses closed() to wait
// until the screen is destroyed and the ringing flag is off. The codes collected on the way show
// what was answered: 0 for accept, 1 for reject and 2 for the timeout. Since the recorders never
// answer in the core, one call can be presented again.
constexpr int kWaitMs = 10000;

void saveScreenshot(QWidget* widget, const QString& state)
{
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    EXPECT_TRUE(widget->grab().save(QString(PTT_SCREENSHOT_DIR) + "/incoming-call-" + state + ".png"));
}

class IncomingCallScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        core = newConnectedCore();
        ASSERT_NE(core, nullptr);
        call = ringingCall("incoming-1@127.0.0.1", VELK_CALL_TYPE_ONE_TO_ONE);
        host.resize(360, 640);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    // Each call is ended while the core still exists. The handles are dropped by hand because
    // fixture members are destroyed only after TearDown returns, which would be after velk_free.
    void TearDown() override
    {
        for (VelkCall& ringing : calls)
            endCall(core, ringing);
        calls.clear();
        call = VelkCall();
        velk_free(core);
    }
    // Every call made here is also kept in calls, the list TearDown ends, so tests can add calls
    // without cleaning up after them. All of them come from Bob, so two calls of one type differ
    // only in their id.
    VelkCall ringingCall(const char* callid, int type)
    {
        VelkCall made = newCall(core, callid);
        makeEarlyIncoming(core, made);
        setTypeAndDirection(core, made, type, 1);
        setUser(core, made, "sip:bob@poc.test", "Bob");
        calls.push_back(made);
        return made;
    }
    // The callbacks capture the fixture, so call is read when an answer arrives, not when the
    // screen is built. Changing call while a screen is still open would make that comparison fail.
    IncomingCallViewController::Sources sources()
    {
        IncomingCallViewController::Sources s;
        s.answer = [this](const VelkCall& answered, int code) {
            EXPECT_EQ(answered, call);
            answers.push_back(code);
        };
        s.startRinging = [this] { ++ringingStarts; ringing = true; };
        s.stopRinging = [this] { ringing = false; };
        return s;
    }
    /* Presented over the host as the shell does; true once shown. */
    IncomingCallViewController* present(int timeoutMs = IncomingCallViewController::kRingingTimeoutMs)
    {
        // Returns null instead of asserting, since gtest's ASSERT macros need a function returning
        // void; callers check the pointer themselves.
        auto* screen = new IncomingCallViewController(call, sources(), timeoutMs);
        host.presentViewController(screen, false);
        shown = screen;
        if (!QTest::qWaitFor([&] { return screen->isVisible() && ringing; }, kWaitMs))
            return nullptr;
        return screen;
    }
    // The QPointer becomes null only when the screen is deleted, so a screen that is merely hidden
    // does not count as closed.
    bool closed() { return QTest::qWaitFor([&] { return shown.isNull() && !ringing; }, kWaitMs); }

    velk* core = nullptr;
    VelkCall call;
    std::vector<VelkCall> calls;
    BaseViewController host;
    QPointer<IncomingCallViewController> shown;
    std::vector<int> answers;
    int ringingStarts = 0;
    bool ringing = false;
};

TEST_F(IncomingCallScreen, ButtonsAnswerOnceCloseAndStopTheRinging)
{
    struct Case {
        const char* button;
        int code;
    } cases[] = {{"acceptButton", 0}, {"rejectButton", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        answers.clear();
        IncomingCallViewController* screen = present();
        ASSERT_NE(screen, nullptr);
        saveScreenshot(screen, "ringing");
        QPushButton* button = screen->findChild<QPushButton*>(c.button);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_FALSE(screen->isTimerRunning());
        // The notification's actions after the touch, and a second touch, send nothing.
        screen->accept();
        screen->cancel();
        ASSERT_TRUE(closed());
        EXPECT_EQ(answers, std::vector<int>{c.code});
    }
}

TEST_F(IncomingCallScreen, NoAnswerWithinTheTimeoutAnswersTwoOnce)
{
    // The short timeout of 300 ms expires well within the 10 seconds closed() waits.
    IncomingCallViewController* screen = present(300);
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(closed());
    EXPECT_EQ(answers, std::vector<int>{2});
}

TEST_F(IncomingCallScreen, TheCallersHangupClosesWithoutAnswerAnotherCallsLeavesItRinging)
{
    IncomingCallViewController* screen = present();
    ASSERT_NE(screen, nullptr);
    // Same type and same user as the presented call, so the screen has to tell the two apart by
    // the call itself.
    const VelkCall other = ringingCall("incoming-2@127.0.0.1", VELK_CALL_TYPE_ONE_TO_ONE);
    NotificationCenter::defaultCenter().post(AppNotifications::kDidHangupCall, QVariant::fromValue(other));
    EXPECT_TRUE(screen->isRinging());
    EXPECT_TRUE(screen->isTimerRunning());
    EXPECT_TRUE(ringing);

    NotificationCenter::defaultCenter().post(AppNotifications::kDidHangupCall, QVariant::fromValue(VelkCall(call)));
    ASSERT_TRUE(closed());
    EXPECT_TRUE(answers.empty());
    // A closed screen must leave no observer behind, or later hang-up posts would still be
    // delivered for it.
    EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(AppNotifications::kDidHangupCall), 0);
}

TEST_F(IncomingCallScreen, TextsNameTheCallerAndTheCallType)
{
    struct Case {
        int type;
        QString caller;
        QString kind;
    } cases[] = {
        {VELK_CALL_TYPE_ONE_TO_ONE, "", "Private call"},
        {VELK_CALL_TYPE_ADHOC, "From: Bob", "Ad-hoc call"},
        {VELK_CALL_TYPE_PREARRANGED, "From: Bob", "Group call"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The counter gives each call its own id: texts-1, texts-2 and texts-3.
        const std::string id = "texts-" + std::to_string(++n) + "@127.0.0.1";
        const VelkCall made = ringingCall(id.c_str(), c.type);
        IncomingCallViewModel model(made);
        const QString expected =
            c.caller.isEmpty() ? QString::fromUtf8(made.contact().name()) : c.caller;
        EXPECT_EQ(model.callerName(), expected);
        EXPECT_EQ(model.callType(), c.kind);
        EXPECT_EQ(model.title(), "Incoming call");
    }
    IncomingCallViewController* screen = present();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->titleLabel->text(), "Incoming call");
    EXPECT_EQ(screen->callType->text(), "Private call");
    EXPECT_EQ(screen->callerName->text(), screen->viewModel()->callerName());
    screen->accept();
    ASSERT_TRUE(closed());

    // Switched only once the first screen has closed, because the answer callback compares against
    // the current value of call.
    call = calls[2]; // the pre-arranged group call
    answers.clear();
    screen = present();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->callerName->text(), "From: Bob");
    saveScreenshot(screen, "group");
}

} // namespace
