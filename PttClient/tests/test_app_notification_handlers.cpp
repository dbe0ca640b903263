// The program-wide reactions with the real window's manager: a call ended for a reason worth
// telling gives one in-app notice naming the other party, others none; a change of the route
// to the server while not connected brings the start-up screen back; each kind of received
// message gives its notice.
#include <gtest/gtest.h>

#include <QEvent>
#include <QMainWindow>
#include <QTest>

#include "app_manager.h"
#include "app_notification_handlers.h"
#include "app_notifications.h"
#include "app_shell.h"
#include "message_service.h"
#include "notification_center.h"
#include "qstring_print.h"
#include "reachability_monitor.h"
#include "services_support.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "toast_banner.h"

namespace {

// This is a limit, not a delay: qWaitFor returns as soon as its condition holds, so only a failing
// wait takes the full time.
constexpr int kWaitMs = 30000;

/* The texts of the banners as each comes up (a banner goes by itself after two seconds). */
class BannerWatch : public QObject {
public:
    // Child events go to the parent, so the watch sees only banners that are direct children of
    // this host. Qt drops the filter by itself when the watch is destroyed.
    explicit BannerWatch(QWidget* host) { host->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        // ChildAdded would be too early: it is sent while the child is still under construction,
        // when the cast to ToastBanner fails and there is no text to read.
        if (event->type() == QEvent::ChildPolished)
            if (auto* banner = qobject_cast<ToastBanner*>(static_cast<QChildEvent*>(event)->child()))
                if (!seen.contains(banner)) {
                    seen.insert(banner);
                    texts << banner->text();
                }
        // Returning false lets the host handle its events as usual; the watch only listens.
        return false;
    }
    // The pointers serve only as identities and are not followed later, so it does not matter that
    // a banner has deleted itself by then.
    QSet<QObject*> seen;
    QStringList texts;
};

class AppNotificationHandlersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        manager.reset(new AppManager);
        setAppShell(manager.get());
    }
    // The registered shell is a plain pointer to the manager, so it is cleared before the
    // fixture's members are destroyed.
    void TearDown() override { setAppShell(nullptr); }
    void postCallStatus(int reason, const QString& peer)
    {
        NotificationCenter::defaultCenter().post(AppNotifications::kDidReceiveCallStatus, QVariant(),
                                                 {{"status", QVariant::fromValue<uint>(reason)}, {"peerName", peer}});
    }

    std::unique_ptr<AppManager> manager;
    // The handlers are built with the fixture, before SetUp creates the manager. They therefore
    // cannot be given it and depend on the shell that setAppShell registers later.
    AppNotificationHandlers handlers{{}};
};

TEST_F(AppNotificationHandlersTest, CallEndedNoticesOnlyForTheReasonsWorthTelling)
{
    manager->displayAppView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isShowingApp(); }, kWaitMs));
    // The filter is put on the central widget of this moment, which is why the wait for the
    // application view has to come first.
    BannerWatch watch(manager->window()->centralWidget());
    const QSet<int> told = {1, 2, 3, 7, 9, 11}; // not found, forbidden, unavailable, ended, timed out, declined
    QStringList expected;
    for (int reason = 0; reason <= 12; ++reason) {
        const QString peer = QString("Peer %1").arg(reason);
        postCallStatus(reason, peer);
        if (told.contains(reason))
            expected << localized(QString("VelkCallEndedReason_%1").arg(reason)).arg(peer);
    }
    // The notices come in order on the main queue: the last one seen means all were handled.
    postCallStatus(7, "Last");
    expected << "Last ended the call";
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.texts.contains("Last ended the call"); }, kWaitMs))
        << watch.texts.join(" | ").toStdString();
    // Comparing the complete lists checks the order too, and shows that the other reasons gave
    // nothing: a notice for reason 4, say, would stand between those for 3 and 7.
    EXPECT_EQ(watch.texts, expected);
    // The expected texts come from the same table as the banners, so a missing entry could match
    // on both sides. One text written out in full rules that out.
    EXPECT_EQ(expected.first(), "Peer 1 was not found");
    // Of the thirteen reasons from 0 to 12, six are told; the closing "Last" makes seven.
    EXPECT_EQ(expected.size(), 7);
}

TEST_F(AppNotificationHandlersTest, ARouteChangeWhileNotConnectedShowsTheStartupScreen)
{
    manager->displayAppView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isShowingApp(); }, kWaitMs));
    const std::unique_ptr<ReachabilityMonitor> monitor = ReachabilityMonitor::forHost("127.0.0.1");
    // The notification is posted by hand with the monitor as its object, so no real change of
    // network is needed. Nothing has logged in, so the service is not connected.
    NotificationCenter::defaultCenter().post(ReachabilityMonitor::kChangedNotification,
                                             notificationObject(monitor.get()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager->isShowingStartup(); }, kWaitMs));
}

TEST_F(AppNotificationHandlersTest, CallbackActionOpensTheCallsTabOnlyWithASender)
{
    manager->displayAppView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isShowingApp(); }, kWaitMs));
    // Each try starts on the map tab, so a move to the calls tab cannot be left over from the one
    // before. The index is read right after the post without running the event loop, so the
    // handler has to act before post returns.
    auto chooseOnMapTab = [&](const QString& action, const QVariantMap& info) {
        manager->tabBarController()->setSelectedIndex(AppManager::MapTab);
        NotificationCenter::defaultCenter().post(AppNotifications::kDidReceiveLocalNotification, action, info);
        return manager->tabBarController()->selectedIndex();
    };
    // This try has the right action but no address to call, and the next has an address but
    // another action. Either one missing has to leave the tab alone.
    EXPECT_EQ(chooseOnMapTab("CallbackCall", {{"name", "Bob"}, {"category", "CallbackCategory"}}), AppManager::MapTab);
    EXPECT_EQ(chooseOnMapTab("SomethingElse", {{"uri", "sip:bob@poc.test"}}), AppManager::MapTab);
    // A notice of an incoming call this shell never raised answers nothing and moves nothing.
    EXPECT_EQ(chooseOnMapTab("IncomingCallAccept", {{"notice", 12345ull}}), AppManager::MapTab);
    EXPECT_EQ(chooseOnMapTab("CallbackCall", {{"uri", "sip:bob@poc.test"}, {"name", "Bob"}}), AppManager::CallsTab);
}

} // namespace

namespace {

/* The shell's part of a message notice, written down. */
class NoticeShell : public ServicesTest::RecordingShell {
public:
    // Notifications are kept whole so that their fields can be compared later; the badge updates
    // still arrive in the base class's entries.
    void scheduleLocalNotification(const LocalNotification& notification) override
    {
        notifications.push_back(notification);
    }
    std::vector<LocalNotification> notifications;
};

TEST(AppNotificationHandlersMessages, EachKindOfMessageGivesItsNoticeAndABadgeUpdate)
{
    ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    NoticeShell shell;
    setAppShell(&shell);
    AppNotificationHandlers handlers({});
    // The test calls the observer interface directly, in the place of the message service, so it
    // needs no core and no server.
    MessageServiceObserver& notices = handlers.messageNotices();
    const VelkContact bob("sip:bob@poc.test", "Bob");
    const VelkContact nameless("sip:anon@poc.test", "");

    notices.receivedTextMessage(VelkTextMessage(bob, "Hi <b>there</b>"));
    notices.receivedTextMessage(VelkTextMessage(nameless, "Hi"));
    notices.receivedCallbackRequest(VelkCallbackRequest(bob));
    notices.receivedGroupAdvert(VelkGroupAdvert(bob, VelkGroup("sip:team@poc.test", "Team")));
    notices.receivedMediaAdvert(VelkMediaMessage(bob, "/tmp/none.jpg", "image/jpeg"));
    // A text sent to a group is still titled with its sender, but its conversation is the group's:
    // context 2 and the team's address instead of context 1 and Bob's.
    notices.receivedTextMessage(VelkTextMessage(bob, VelkGroup("sip:team@poc.test", "Team"), "To all"));
    notices.receivedGroupAdvert(VelkGroupAdvert(VelkGroup("sip:team@poc.test", "Team")));
    // The shell is a local of this test, so it is unregistered once the last message is in. No
    // event loop runs before the checks, so the notices must have been scheduled during the calls.
    setAppShell(nullptr);

    struct Expected {
        QString action;
        QString body;
        bool callback;
        int context; // the conversation the notice is of, as the chat screens name theirs
        QString uri;
    };
    const QString groupAdvert = localized("PTTService_GroupAdvertisementReceived");
    const Expected expected[] = {
        {"Message from Bob", "Bob: Hi <b>there</b>", false, 1, "sip:bob@poc.test"},
        {"Message from ", ": Hi", false, 1, "sip:anon@poc.test"}, // no display name: nothing before the colon
        {localized("MessagesViewer_CallbackRequest"), "Bob asks you to call back", true, 1, "sip:bob@poc.test"},
        {QString(), groupAdvert, false, 1, "sip:bob@poc.test"},
        {"Message from Bob", "Bob: " + localized("MessagesNotification_MediaMessage"), false, 1, "sip:bob@poc.test"},
        {"Message from Bob", "Bob: To all", false, 2, "sip:team@poc.test"},
        {QString(), groupAdvert, false, 3, QString()}, // the service's own conversation
    };
    // This has to be an ASSERT, because the loop below uses the index on both lists and would read
    // past the end of a shorter one.
    ASSERT_EQ(shell.notifications.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const LocalNotification& notice = shell.notifications[i];
        EXPECT_EQ(notice.alertAction, expected[i].action);
        EXPECT_EQ(notice.alertBody, expected[i].body);
        EXPECT_EQ(notice.conversation.context, expected[i].context);
        EXPECT_EQ(notice.conversation.uri, expected[i].uri);
        if (!expected[i].callback) {
            EXPECT_TRUE(notice.userInfo.isEmpty());
            EXPECT_TRUE(notice.actions.empty());
            continue;
        }
        // The address is what the callback action needs later: without "uri" in this map, choosing
        // it does not open the calls tab.
        EXPECT_EQ(notice.userInfo.value("uri").toString(), "sip:bob@poc.test");
        EXPECT_EQ(notice.userInfo.value("name").toString(), "Bob");
        EXPECT_EQ(notice.userInfo.value("category").toString(), "CallbackCategory");
        ASSERT_EQ(notice.actions.size(), 1u);
        EXPECT_EQ(notice.actions[0].first, "CallbackCall");
        EXPECT_EQ(notice.actions[0].second, localized("ContactDialog_Call"));
    }
    int badges = 0;
    for (const auto& entry : shell.entries())
        badges += entry.what == "updateMessageTabBadge";
    // There is one update for each of the seven messages, including the adverts and the one
    // without a sender.
    EXPECT_EQ(badges, 7);
}

} // namespace
