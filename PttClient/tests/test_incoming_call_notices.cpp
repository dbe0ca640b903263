// The shell's incoming calls against dunst on the test program's own desktop and real ringing
// calls of a core: each call gets its screen and a desktop notice with Accept and Reject; each
// notice's action answers the call it was raised for, once and only while that call rings;
// the notice is withdrawn once its call is settled or ended; a forged action does nothing.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include "app_manager.h"
#include "app_notification_handlers.h"
#include "app_shell.h"
#include "app_notifications.h"
#include "call_fixture.h"
#include "desktop_notifications.h"
#include "desktop_session.h"
#include "incoming_call_view_controller.h"
#include "notification_center.h"
#include "qstring_print.h"
#include "screen_registry.h"
#include "services_support.h"
#include "string_table.h"

using namespace CallFixture;

namespace {

constexpr int kWaitMs = 30000;
using Handle = DesktopNotifications::Handle;

struct Answer {
    VelkCall call;
    int code;
};

class IncomingCallNotices : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        ASSERT_TRUE(session.closeAllNotices());
        ASSERT_TRUE(waitDisplayed(0));
        core = newConnectedCore();
        ASSERT_NE(core, nullptr);
        ScreenRegistry::shared().registerFactory("IncomingCallViewController", [this](const QVariantMap& arguments) {
            IncomingCallViewController::Sources sources;
            sources.answer = [this](const VelkCall& call, int code) { answers.push_back({call, code}); };
            sources.startRinging = [this] { ++ringing; };
            sources.stopRinging = [this] { --ringing; };
            return new IncomingCallViewController(arguments.value("call").value<VelkCall>(), sources);
        });
        manager.reset(new AppManager);
        setAppShell(manager.get());
        manager->window()->resize(360, 640);
        manager->window()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(manager->window()));
    }
    void TearDown() override
    {
        setAppShell(nullptr);
        manager.reset();
        ScreenRegistry::shared().clear();
        for (const VelkCall& call : calls)
            endCall(core, call);
        calls.clear();
        answers.clear();
        velk_free(core);
    }
    VelkCall ringingCall(const char* callid, const char* uri, const char* name)
    {
        VelkCall made = newCall(core, callid);
        makeEarlyIncoming(core, made);
        setTypeAndDirection(core, made, VELK_CALL_TYPE_ONE_TO_ONE, 1);
        setUser(core, made, uri, name);
        calls.push_back(made);
        return made;
    }
    /* The call shown as the shell shows it; its screen and the server's id of its notice. */
    IncomingCallViewController* show(const VelkCall& call, unsigned* serverId)
    {
        manager->showIncomingCallView(call);
        auto* screen = qobject_cast<IncomingCallViewController*>(manager->incomingCallViewController());
        if (!screen)
            return nullptr;
        const Handle notice = manager->incomingCallNotice(screen);
        if (!notice || !QTest::qWaitFor([&] { return manager->desktopNotifications()->serverId(notice) != 0; }, kWaitMs))
            return nullptr;
        *serverId = manager->desktopNotifications()->serverId(notice);
        return screen;
    }
    bool choose(unsigned serverId, const std::string& action)
    {
        std::string error;
        const bool chosen = session.chooseAction(serverId, action, &error);
        EXPECT_TRUE(chosen) << error;
        return chosen;
    }
    bool waitDisplayed(int count)
    {
        return QTest::qWaitFor([&] { return session.displayedCount() == count; }, kWaitMs);
    }
    bool waitAnswers(size_t count)
    {
        return QTest::qWaitFor([&] { return answers.size() >= count; }, kWaitMs);
    }

    DesktopSession& session = DesktopSession::shared();
    ServicesTest::LogLines log;
    velk* core = nullptr;
    std::vector<VelkCall> calls;
    std::vector<Answer> answers;
    int ringing = 0; // the one ringing sound: started less stopped
    std::unique_ptr<AppManager> manager;
    AppNotificationHandlers handlers{{}}; // the notices' actions come to the shell through them
};

TEST_F(IncomingCallNotices, EachNoticeAnswersItsOwnCallOnceAndIsWithdrawn)
{
    const VelkCall bobs = ringingCall("bob-1@127.0.0.1", "sip:bob@poc.test", "Bob");
    const VelkCall carols = ringingCall("carol-1@127.0.0.1", "sip:carol@poc.test", "Carol");
    unsigned bobsId = 0, carolsId = 0;
    QPointer<IncomingCallViewController> bobsScreen = show(bobs, &bobsId);
    ASSERT_FALSE(bobsScreen.isNull());
    QPointer<IncomingCallViewController> carolsScreen = show(carols, &carolsId);
    ASSERT_FALSE(carolsScreen.isNull());
    ASSERT_TRUE(waitDisplayed(2));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ringing == 1; }, kWaitMs));

    // Bob's notice, though Carol's screen is the last one shown, rejects Bob's call.
    ASSERT_TRUE(choose(bobsId, "IncomingCallReject"));
    ASSERT_TRUE(waitAnswers(1));
    EXPECT_EQ(answers[0].call, bobs);
    EXPECT_EQ(answers[0].code, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return bobsScreen.isNull(); }, kWaitMs));
    EXPECT_FALSE(carolsScreen.isNull());
    EXPECT_TRUE(carolsScreen->isRinging());
    EXPECT_EQ(ringing, 1); // Carol's call still rings
    ASSERT_TRUE(waitDisplayed(1));

    // Carol's screen accepts; her notice goes, and the shell's accept afterwards sends nothing.
    QTest::mouseClick(carolsScreen->acceptButton, Qt::LeftButton);
    ASSERT_TRUE(waitAnswers(2));
    EXPECT_EQ(answers[1].call, carols);
    EXPECT_EQ(answers[1].code, 0);
    ASSERT_TRUE(waitDisplayed(0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ringing == 0; }, kWaitMs));
    manager->acceptIncomingCall();
    manager->rejectIncomingCall();
    QCoreApplication::processEvents();
    EXPECT_EQ(answers.size(), 2u);
}

TEST_F(IncomingCallNotices, TheCallersHangupWithdrawsTheNoticeWhoseActionThenDoesNothing)
{
    const VelkCall bobs = ringingCall("bob-2@127.0.0.1", "sip:bob@poc.test", "Bob");
    unsigned id = 0;
    QPointer<IncomingCallViewController> screen = show(bobs, &id);
    ASSERT_FALSE(screen.isNull());
    ASSERT_TRUE(waitDisplayed(1));
    const Handle notice = manager->incomingCallNotice(screen);

    NotificationCenter::defaultCenter().post(AppNotifications::kDidHangupCall, QVariant::fromValue(VelkCall(bobs)));
    ASSERT_TRUE(waitDisplayed(0));
    EXPECT_EQ(manager->incomingCallNotice(screen), 0u);
    manager->acceptIncomingCall(notice);
    EXPECT_TRUE(log.waitFor("Accept of a notice whose call is settled: ignored"));
    EXPECT_TRUE(answers.empty());
}

TEST_F(IncomingCallNotices, AForgedActionIsIgnoredAndTheServersCounts)
{
    const VelkCall bobs = ringingCall("bob-3@127.0.0.1", "sip:bob@poc.test", "Bob");
    unsigned id = 0;
    QPointer<IncomingCallViewController> screen = show(bobs, &id);
    ASSERT_FALSE(screen.isNull());
    std::string out;
    ASSERT_EQ(session.run({"gdbus", "emit", "--session", "--object-path", DesktopNotifications::kPath, "--signal",
                           std::string(DesktopNotifications::kInterface) + ".ActionInvoked", std::to_string(id),
                           "'IncomingCallAccept'"},
                          &out),
              0)
        << out;
    EXPECT_TRUE(log.waitFor("which is not the notification server"));
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(screen->isRinging());

    ASSERT_TRUE(choose(id, "IncomingCallAccept"));
    ASSERT_TRUE(waitAnswers(1));
    EXPECT_EQ(answers[0].code, 0);
    // The notice offered both answers, under the incoming call's summary.
    const std::string menu = session.lastMenu();
    EXPECT_NE(menu.find("Accept (Incoming call) [" + std::to_string(id) + ",IncomingCallAccept]"), std::string::npos)
        << menu;
    EXPECT_NE(menu.find("Reject (Incoming call) [" + std::to_string(id) + ",IncomingCallReject]"), std::string::npos)
        << menu;
}

} // namespace
