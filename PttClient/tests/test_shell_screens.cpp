// The window and its start-up screens driven like a user, against the real engine, the test
// bed's kamailio and its XCAP server: logging in (also through proxy addresses with
// parameters, in IPv6, or by a name that a name server of the test's own is slow to answer or
// does not answer), a wrong password, the server lost and back, Cancel, the pass-code in
// front of the advanced settings, the about and partner screens, and the shell's overlay,
// notices and badge.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <thread>

#include "app_configuration.h"
#include "app_manager.h"
#include "app_resources.h"
#include "code_view_controller.h"
#include "code_view_model.h"
#include "location_service.h"
#include "navigation_controller.h"
#include "net_peers.h"
#include "progress_hud.h"
#include "reachability_monitor.h"
#include "ptt_service.h"
#include "screen_registry.h"
#include "services_support.h"
#include "settings_screens.h"
#include "settings_service.h"
#include "shell_test_support.h"
#include "startup_view_controller.h"
#include "startup_view_model.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "toast_banner.h"

using namespace ServicesTest;
using namespace ShellTest;

namespace {

class ShellScreens : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    }

    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        ASSERT_TRUE(xcap.start(kamailio.domain, kamailio.accounts, &error)) << error;
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        ScreenRegistry::shared().clear();
        service = PttService::sharedInstance();
        ASSERT_NE(service->core(), nullptr);
    }

    void TearDown() override
    {
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        manager.reset();
        setAppShell(nullptr);
        ScreenRegistry::shared().clear();
        drainMainQueue();
    }

    /* The server's addresses as the administrator set them; no user stored. */
    void configureServer(const Testbed::Kamailio& server)
    {
        SettingsService* settings = service->settings();
        settings->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, QString::fromStdString("sip:" + server.sipAddress()));
        settings->setString(VELK_SETTINGS_POC_DOMAIN, QString::fromStdString(server.domain));
        settings->setString(VELK_SETTINGS_XCAP_ROOT_URI, QString::fromStdString(xcap.root()));
        settings->setBool(VELK_SETTINGS_AUTOCONNECT, false);
        settings->sync();
    }

    /* The window on its login screen, as the program shows it at launch. */
    void launch()
    {
        manager.reset(new AppManager);
        setAppShell(manager.get());
        service->setStartupDelegate(manager.get());
        manager->displayStartupView();
        manager->resetStartup();
        ASSERT_TRUE(waitUntil([&] { return manager->isShowingStartup(); }));
        startup = manager->startupViewController();
        ASSERT_NE(startup->viewModel(), nullptr);
    }

    void typeCredentials(const std::string& user, const std::string& password)
    {
        startup->loginInput()->clear();
        startup->passwordInput()->clear();
        QTest::keyClicks(startup->loginInput(), QString::fromStdString(user));
        QTest::keyClicks(startup->passwordInput(), QString::fromStdString(password));
    }

    void logIn(const std::string& user, const std::string& password)
    {
        typeCredentials(user, password);
        QTest::mouseClick(startup->loginButton(), Qt::LeftButton);
    }

    bool statusShows(const QString& text)
    {
        return startup->statusLabel()->isVisible() && startup->statusLabel()->text().contains(text);
    }

    int sipState() { return service->sipService()->state(); }

    /* Whether the registrar holds a binding of this client's instance; its Contact lines. */
    bool registered(std::string* contacts)
    {
        const QString instance =
            service->settings()->string(VELK_SETTINGS_SIP_INSTANCE_ID).remove('{').remove('}').toLower();
        std::string error;
        if (!queryBindings(kamailio, "alice", contacts, &error))
            return false;
        return !instance.isEmpty() && QString::fromStdString(*contacts).toLower().contains(instance);
    }

    /* Alice logs in through the window with the proxy address as the administrator wrote it;
     * true once the main window shows and the registrar holds her binding. */
    void logInThroughProxy(const std::string& proxy, std::string* contacts)
    {
        configureServer(kamailio);
        service->settings()->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, QString::fromStdString(proxy));
        service->settings()->sync();
        ASSERT_NO_FATAL_FAILURE(launch());
        logIn("alice", kamailio.account("alice")->password);
        ASSERT_TRUE(waitUntil([&] { return manager->isShowingApp(); }))
            << "the login screen shows: " << startup->statusLabel()->text().toStdString();
        EXPECT_TRUE(service->isConnected());
        EXPECT_TRUE(waitUntil([&] { return registered(contacts); })) << *contacts;
    }

    WorkFolderReady workFolder;
    PrivateHome home;
    Testbed::Kamailio kamailio;
    XcapServer xcap;
    PttService* service = nullptr;
    std::unique_ptr<AppManager> manager;
    StartupViewController* startup = nullptr;
};

} // namespace

TEST_F(ShellScreens, LoggingInShowsTheMainWindowWithItsFiveTabs)
{
    configureServer(kamailio);
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_FALSE(startup->statusLabel()->isVisible());
    EXPECT_TRUE(startup->loginButton()->isEnabled());
    EXPECT_TRUE(startup->subscribeButton()->isVisible()) << "the partner line shows while the status is hidden";
    EXPECT_EQ(startup->loginButton()->text(), localized("Initial_Connect"));
    saveScreenshot(manager->window(), "login-idle");

    logIn("alice", kamailio.account("alice")->password);
    EXPECT_FALSE(startup->loginButton()->isEnabled()) << "no second login while one is under way";
    ASSERT_TRUE(waitUntil([&] { return manager->isShowingApp(); }));
    TabBarController* tabs = manager->tabBarController();
    ASSERT_EQ(tabs->count(), 5);
    const char* titles[] = {"MainCall_Calls", "MainCall_Contacts", "Menu_Messages", "Menu_Tab_Map", "Menu_Settings"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tabs->titleAt(i), localized(titles[i]));
        EXPECT_EQ(tabs->navigationControllerAt(i)->rootViewController()->title(), localized(titles[i]))
            << "a tab whose area is not in the program shows an empty screen with its title";
    }
    EXPECT_EQ(tabs->selectedIndex(), 0);
    EXPECT_TRUE(tabs->isVisible());
    EXPECT_EQ(service->settings()->string(VELK_SETTINGS_POC_USER), QString("alice")) << "the login is stored";
    saveScreenshot(manager->window(), "main-window");

    // Picking a tab is the user's; a new connection brings the calls tab back.
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(3).center());
    EXPECT_EQ(tabs->selectedIndex(), 3);
    EXPECT_EQ(manager->activeTabViewController(), manager->messagesViewController())
        << "the map tab opens conversations on the messages tab";
    manager->displayAppView();
    ASSERT_TRUE(waitUntil([&] { return tabs->selectedIndex() == 0; }));
}

TEST_F(ShellScreens, AnIPv6ProxyAddressLogsIn)
{
    // kamailio listens on 127.0.0.1 alone: its side on ::1 is a relay of the test's own.
    NetTest::TcpRelay relay;
    std::string error;
    ASSERT_TRUE(relay.start("::1", 0, kamailio.host, kamailio.sipPort, &error)) << error;
    std::string contacts;
    ASSERT_NO_FATAL_FAILURE(logInThroughProxy("sip:[::1]:" + std::to_string(relay.port()), &contacts));
    EXPECT_GE(relay.connections(), 1);
    EXPECT_NE(contacts.find("[::1]"), std::string::npos) << "registered from the IPv6 side: " << contacts;
}

/* The proxy by a name that only the test's own name server knows, and a timer of the main
 * thread: what it counts is the window's life while a lookup is under way. */
class ProxyByName : public ShellScreens {
protected:
    static constexpr const char* kProxyName = "proxy.ptt-resolver.test";

    void SetUp() override
    {
        if (!NetTest::inOwnResolver())
            return; // the test runs again in its own namespace
        ShellScreens::SetUp();
        std::string error;
        ASSERT_TRUE(names.start(NetTest::ownNameServerAddress(), &error)) << error;
        names.setName(kProxyName, kamailio.host);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            ++ticks;
            if (answerFromTheMainLoop)
                names.answerHeld();
        });
        ticker.start(10);
        configureServer(kamailio);
        service->settings()->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS,
                                       QString("sip:%1:%2").arg(kProxyName).arg(kamailio.sipPort));
        service->settings()->sync();
    }
    void TearDown() override
    {
        if (!NetTest::inOwnResolver())
            return;
        ticker.stop();
        ShellScreens::TearDown();
        names.stop();
    }

    NetTest::NameServer names;
    QTimer ticker;
    int ticks = 0;
    // Each lookup is answered only by a turn of the main thread's loop that came after it: an
    // answer there is, only when the window went on while the lookup waited.
    bool answerFromTheMainLoop = false;
};

TEST_F(ProxyByName, AProxyAddressWithParametersAndNoPortLogsIn)
{
    RUN_WITH_OWN_RESOLVER();
    // Without a port the proxy is on SIP's own, 5060: there, on an address of this test's
    // own, a relay to kamailio.
    names.setAnswering(true);
    names.setName(kProxyName, NetTest::ownNameServerAddress());
    NetTest::TcpRelay relay;
    std::string error;
    ASSERT_TRUE(relay.start(NetTest::ownNameServerAddress(), 5060, kamailio.host, kamailio.sipPort, &error)) << error;
    std::string contacts;
    ASSERT_NO_FATAL_FAILURE(logInThroughProxy(std::string("sip:") + kProxyName + ";transport=tcp", &contacts));
    EXPECT_GE(relay.connections(), 1);
    EXPECT_TRUE(QString::fromStdString(contacts).contains("transport=tcp", Qt::CaseInsensitive)) << contacts;
    saveScreenshot(manager->window(), "main-window-proxy-with-parameters");
}

TEST_F(ProxyByName, TheWindowGoesOnWhileTheNameIsLookedUpAndLogsIn)
{
    RUN_WITH_OWN_RESOLVER();
    answerFromTheMainLoop = true;
    ASSERT_NO_FATAL_FAILURE(launch());
    logIn("alice", kamailio.account("alice")->password);
    ASSERT_TRUE(waitUntil([&] { return manager->isShowingApp(); }))
        << "the login screen shows: " << startup->statusLabel()->text().toStdString() << "; " << names.queries()
        << " lookups, " << names.answered() << " answered";
    EXPECT_TRUE(service->isConnected());
    EXPECT_GE(names.answered(), 1);
    std::string contacts;
    EXPECT_TRUE(waitUntil([&] { return registered(&contacts); })) << contacts;
}

TEST_F(ProxyByName, ANameServerThatDoesNotAnswerLeavesTheWindowLiveAndTheLoginGoesOnOnceItDoes)
{
    RUN_WITH_OWN_RESOLVER();
    ASSERT_NO_FATAL_FAILURE(launch());
    logIn("alice", kamailio.account("alice")->password);
    // The login is under way and the window lives on, lookup after lookup unanswered. Until
    // the name resolves, the way to the internet stands in for the way to the server: where
    // there is one, the engine's attempt fails for want of the server's address and is tried
    // again; where there is none, the network counts as lost until the name resolves.
    ASSERT_TRUE(waitUntil([&] { return names.held() >= 1; }));
    const int ticksAtFirstLookup = ticks;
    const bool internet = ReachabilityMonitor::forInternet()->currentStatus() != ReachabilityMonitor::NotReachable;
    const QString waiting = localized(internet ? "Initial_Reconnecting" : "Initial_NetworkError");
    ASSERT_TRUE(waitUntil([&] { return statusShows(waiting); }, 60000))
        << "the login screen shows: " << startup->statusLabel()->text().toStdString();
    EXPECT_GT(ticks, ticksAtFirstLookup);
    EXPECT_FALSE(startup->loginButton()->isEnabled()) << "the login goes on";
    EXPECT_EQ(names.answered(), 0);
    saveScreenshot(manager->window(), "login-name-server-silent");

    // The name server answers again: the next attempt finds the server.
    answerFromTheMainLoop = true;
    ASSERT_TRUE(waitUntil([&] { return manager->isShowingApp(); }, 90000))
        << "the login screen shows: " << startup->statusLabel()->text().toStdString();
    EXPECT_TRUE(service->isConnected());
}

TEST_F(ShellScreens, AWrongPasswordShowsWhyAndShakesThePasswordField)
{
    configureServer(kamailio);
    ASSERT_NO_FATAL_FAILURE(launch());
    ShakeWatcher shakes(startup->passwordInput());
    logIn("bob", "not-" + kamailio.account("bob")->password);
    ASSERT_TRUE(waitUntil([&] { return statusShows(localized("Initial_Unauthorized")); }));
    ASSERT_TRUE(waitUntil([&] { return shakes.shakes() >= 1; }));
    EXPECT_TRUE(startup->loginButton()->isEnabled()) << "the user may try again";
    EXPECT_FALSE(startup->cancelButton()->isVisible());
    EXPECT_TRUE(startup->progressIndicator()->isHidden());
    EXPECT_FALSE(startup->subscribeButton()->isVisible()) << "the status line takes the partner line's place";
    EXPECT_FALSE(manager->isShowingApp());
    ASSERT_TRUE(waitUntil([&] { return !startup->passwordInput()->findChild<QObject*>("shake"); }));
    EXPECT_EQ(startup->passwordInput()->x(), startup->loginInput()->x()) << "the field is back in its place";
    saveScreenshot(manager->window(), "login-wrong-password");
}

TEST_F(ShellScreens, EmptyFieldsShakeOneAtATimeAndNothingIsSent)
{
    configureServer(kamailio);
    ASSERT_NO_FATAL_FAILURE(launch());
    ShakeWatcher loginShakes(startup->loginInput());
    ShakeWatcher passwordShakes(startup->passwordInput());
    const struct {
        const char* user;
        const char* password;
        int loginShakes;
        int passwordShakes;
    } cases[] = {{"", "", 1, 0}, {"", "secret", 1, 0}, {"dave", "", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        loginShakes.reset();
        passwordShakes.reset();
        logIn(c.user, c.password);
        ASSERT_TRUE(waitUntil([&] { return loginShakes.shakes() + passwordShakes.shakes() >= 1; }));
        drainMainQueue();
        EXPECT_EQ(loginShakes.shakes(), c.loginShakes);
        EXPECT_EQ(passwordShakes.shakes(), c.passwordShakes);
        EXPECT_TRUE(startup->loginButton()->isEnabled());
        EXPECT_EQ(sipState(), VelkSipService::DISCONNECTED) << "nothing was sent";
        EXPECT_TRUE(service->settings()->string(VELK_SETTINGS_POC_USER).isEmpty()) << "nothing was stored";
        ASSERT_TRUE(waitUntil([&] {
            return !startup->loginInput()->findChild<QObject*>("shake") &&
                   !startup->passwordInput()->findChild<QObject*>("shake");
        }));
    }
}

TEST_F(ShellScreens, AutoConnectLogsInAtLaunchOnlyWithStoredCredentials)
{
    configureServer(kamailio);
    service->settings()->setBool(VELK_SETTINGS_AUTOCONNECT, true);
    service->settings()->saveLogin("carol", "");
    ASSERT_NO_FATAL_FAILURE(launch());
    drainMainQueue();
    EXPECT_EQ(sipState(), VelkSipService::DISCONNECTED) << "no password stored: no attempt";
    EXPECT_TRUE(startup->loginButton()->isEnabled());
    EXPECT_FALSE(startup->progressIndicator()->isVisible());

    // Stored credentials: the next launch connects by itself, with no click.
    manager.reset();
    service->settings()->saveLogin("carol", QString::fromStdString(kamailio.account("carol")->password));
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_FALSE(startup->loginButton()->isEnabled()) << "logging in";
    ASSERT_TRUE(waitUntil([&] { return manager->isShowingApp(); }));
}

TEST_F(ShellScreens, ThePassCodeGuardsTheAdvancedSettings)
{
    registerSettingsScreens();
    configureServer(kamailio);
    ASSERT_NO_FATAL_FAILURE(launch());
    const QString code = AppConfiguration::current().accessCode();
    ASSERT_FALSE(code.isEmpty());

    QTest::mouseClick(startup->advancedSettingsButton(), Qt::LeftButton);
    auto* passCode = qobject_cast<CodeViewController*>(startup->presentedViewController());
    ASSERT_NE(passCode, nullptr);
    ASSERT_TRUE(waitUntil([&] { return passCode->isVisible() && !passCode->graphicsEffect(); })) << "faded in";
    EXPECT_EQ(passCode->mainTitle()->text(), localized("SecurityCode_Title"));
    saveScreenshot(manager->window(), "passcode");

    // Wrong entries shake and empty the field; the right code followed by a space is wrong.
    passCode->viewModel()->setLockoutMs(300);
    ShakeWatcher shakes(passCode->codeInput());
    for (const QString& wrong : {QString("1234"), code + " "}) {
        SCOPED_TRACE(wrong.toStdString());
        shakes.reset();
        QTest::keyClicks(passCode->codeInput(), wrong);
        QTest::keyClick(passCode->codeInput(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return shakes.shakes() >= 1; }));
        EXPECT_TRUE(passCode->codeInput()->text().isEmpty());
        EXPECT_EQ(startup->presentedViewController(), passCode) << "the screen stays";
        ASSERT_TRUE(waitUntil([&] { return !passCode->codeInput()->findChild<QObject*>("shake"); }));
    }
    // The third wrong entry in a row closes the field for a moment.
    QTest::keyClicks(passCode->codeInput(), "0000");
    QTest::mouseClick(passCode->enterButton(), Qt::LeftButton);
    EXPECT_FALSE(passCode->codeInput()->isEnabled());
    EXPECT_TRUE(passCode->viewModel()->lockedOut());
    ASSERT_TRUE(waitUntil([&] { return passCode->codeInput()->isEnabled(); }));

    QTest::keyClicks(passCode->codeInput(), code);
    QTest::keyClick(passCode->codeInput(), Qt::Key_Return);
    NavigationController* navigation = manager->startupNavigationController();
    ASSERT_TRUE(waitUntil([&] { return navigation->topViewController() != startup; }));
    EXPECT_STREQ(navigation->topViewController()->metaObject()->className(), "SettingsViewController");
    EXPECT_EQ(startup->presentedViewController(), nullptr) << "the pass-code screen is gone";
    saveScreenshot(manager->window(), "advanced-settings");
}

TEST_F(ShellScreens, DismissingThePassCodeShowsNoSettings)
{
    registerSettingsScreens();
    configureServer(kamailio);
    ASSERT_NO_FATAL_FAILURE(launch());
    QTest::mouseClick(startup->advancedSettingsButton(), Qt::LeftButton);
    auto* passCode = qobject_cast<CodeViewController*>(startup->presentedViewController());
    ASSERT_NE(passCode, nullptr);
    QTest::mouseClick(passCode->dismissButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return startup->presentedViewController() == nullptr; }));
    EXPECT_EQ(manager->startupNavigationController()->topViewController(), startup);
}

TEST_F(ShellScreens, ThePassCodesLockOutOutlivesItsScreen)
{
    registerSettingsScreens();
    configureServer(kamailio);
    ASSERT_NO_FATAL_FAILURE(launch());
    CodeViewModel::setLockoutMs(1500);
    CodeViewController* passCode = nullptr;
    auto open = [&] {
        QTest::mouseClick(startup->advancedSettingsButton(), Qt::LeftButton);
        passCode = qobject_cast<CodeViewController*>(startup->presentedViewController());
        ASSERT_NE(passCode, nullptr);
        ASSERT_TRUE(waitUntil([&] { return passCode->isVisible() && !passCode->graphicsEffect(); })) << "faded in";
    };
    auto close = [&] {
        QTest::mouseClick(passCode->dismissButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return startup->presentedViewController() == nullptr; }));
    };
    auto enter = [&](const QString& entry) {
        QTest::keyClicks(passCode->codeInput(), entry);
        QTest::keyClick(passCode->codeInput(), Qt::Key_Return);
    };

    // Two wrong entries, the screen closed and opened again: the next wrong entry is the third.
    ASSERT_NO_FATAL_FAILURE(open());
    enter("1111");
    enter("2222");
    EXPECT_TRUE(passCode->codeInput()->isEnabled());
    ASSERT_NO_FATAL_FAILURE(close());
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_TRUE(passCode->codeInput()->isEnabled());
    enter("3333");
    EXPECT_FALSE(passCode->codeInput()->isEnabled()) << "the third wrong entry in a row locks the entry";

    // Nor does closing and opening again end the lock-out.
    ASSERT_NO_FATAL_FAILURE(close());
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_FALSE(passCode->codeInput()->isEnabled());
    EXPECT_FALSE(passCode->enterButton()->isEnabled());
    saveScreenshot(manager->window(), "passcode-locked");

    // Once it has run out, the right code opens the settings.
    ASSERT_TRUE(waitUntil([&] { return passCode->codeInput()->isEnabled(); }));
    enter(AppConfiguration::current().accessCode());
    NavigationController* navigation = manager->startupNavigationController();
    ASSERT_TRUE(waitUntil([&] { return navigation->topViewController() != startup; }));
    EXPECT_EQ(CodeViewModel::wrongEntriesInARow(), 0);
}

TEST_F(ShellScreens, AboutIsPushedAndPartnerPresentedFromTheLoginScreen)
{
    registerSettingsScreens();
    configureServer(kamailio);
    ASSERT_NO_FATAL_FAILURE(launch());
    NavigationController* navigation = manager->startupNavigationController();

    QTest::mouseClick(startup->aboutButton(), Qt::LeftButton);
    ASSERT_STREQ(navigation->topViewController()->metaObject()->className(), "AboutViewController");
    saveScreenshot(manager->window(), "about");
    QTest::mouseClick(navigation->backButton(), Qt::LeftButton);
    ASSERT_EQ(navigation->topViewController(), startup);

    QTest::mouseClick(startup->subscribeButton(), Qt::LeftButton);
    ASSERT_NE(navigation->presentedViewController(), nullptr);
    EXPECT_STREQ(navigation->presentedViewController()->metaObject()->className(), "PartnerViewController");
    BaseViewController* partner = navigation->presentedViewController();
    ASSERT_TRUE(waitUntil([&] { return !partner->graphicsEffect(); })) << "faded in";
    saveScreenshot(manager->window(), "partner");
}

TEST_F(ShellScreens, TheOverlayTheNoticeAndTheBadge)
{
    configureServer(kamailio);
    ASSERT_NO_FATAL_FAILURE(launch());
    manager->displayAppView();
    ASSERT_TRUE(waitUntil([&] { return manager->isShowingApp(); }));

    manager->showHUD("Disconnecting...");
    EXPECT_TRUE(manager->connectionHud()->isVisible());
    EXPECT_EQ(manager->connectionHud()->caption(), QString("Disconnecting..."));
    manager->displayStartupView();
    ASSERT_TRUE(waitUntil([&] { return manager->isShowingStartup(); }));
    EXPECT_FALSE(manager->connectionHud()->isVisible()) << "the start-up screens never show the overlay";
    manager->displayStartupView(); // already shown: only the overlay is hidden
    drainMainQueue();
    EXPECT_TRUE(manager->isShowingStartup());

    // A notice from another thread shows on the main one, then goes by itself.
    std::thread([&] { manager->showInAppNotification("<b>Callback sent to bob</b>"); }).join();
    ToastBanner* toast = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (toast = manager->window()->findChild<ToastBanner*>()) != nullptr; }));
    EXPECT_EQ(toast->textLabel()->textFormat(), Qt::PlainText) << "names from peers are plain text";
    EXPECT_EQ(toast->text(), QString("<b>Callback sent to bob</b>"));
    QPointer<ToastBanner> alive(toast);
    ASSERT_TRUE(waitUntil([&] { return alive && alive->x() == 0; })) << "it comes in from the left";
    ASSERT_TRUE(waitUntil([&] { return alive.isNull(); }, 15000)) << "it leaves by itself";

    // Counted from the message store: nothing unread, no badge.
    manager->setMessageTabBadgeCount(5);
    manager->updateMessageTabBadge();
    ASSERT_TRUE(waitUntil([&] { return !manager->tabBarController()->isBadgeShown(AppManager::MessagesTab); }));

    const struct {
        long count;
        const char* badge;
    } badges[] = {{12, "12"}, {0, ""}, {1, "1"}, {-3, ""}};
    for (const auto& b : badges) {
        SCOPED_TRACE(b.count);
        manager->setMessageTabBadgeCount(b.count);
        EXPECT_EQ(manager->tabBarController()->badgeValue(AppManager::MessagesTab), QString(b.badge));
        EXPECT_EQ(manager->tabBarController()->isBadgeShown(AppManager::MessagesTab), b.count >= 1);
    }
}

/* The server goes away under a logged-in client and comes back. */
class ServerLost : public ShellScreens {
protected:
    static void SetUpTestSuite()
    {
        ShellScreens::SetUpTestSuite();
        std::string error;
        server = new PrivateKamailio;
        ASSERT_TRUE(server->start(&error)) << error;
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ShellScreens::SetUp();
        ASSERT_NE(server, nullptr);
        std::string error;
        ASSERT_TRUE(xcapPrivate.start(server->kamailio().domain, server->kamailio().accounts, &error)) << error;
        SettingsService* settings = service->settings();
        configureServer(server->kamailio());
        settings->setString(VELK_SETTINGS_XCAP_ROOT_URI, QString::fromStdString(xcapPrivate.root()));
        ASSERT_NO_FATAL_FAILURE(launch());
        logIn("alice", server->kamailio().account("alice")->password);
        ASSERT_TRUE(waitUntil([&] { return manager->isShowingApp(); }));
        ASSERT_TRUE(server->pause());
        paused = true;
    }
    void TearDown() override
    {
        if (paused)
            server->resume();
        ShellScreens::TearDown();
    }
    bool countdownShown()
    {
        return manager->isShowingStartup() && startup->cancelButton()->isVisible() &&
               statusShows(localized("Initial_Reconnecting"));
    }

    static PrivateKamailio* server;
    XcapServer xcapPrivate;
    bool paused = false;
};

PrivateKamailio* ServerLost::server = nullptr;

TEST_F(ServerLost, TheLoginScreenCountsDownAndTheClientComesBackWithTheServer)
{
    // Reconnecting counts as logging in. The countdown, a new attempt and its failure follow
    // each other on the engine's thread: the whole state is waited for at once.
    ASSERT_TRUE(waitUntil([&] {
        return countdownShown() && !startup->loginButton()->isEnabled() && startup->progressIndicator()->isVisible();
    }, 60000));
    saveScreenshot(manager->window(), "login-countdown");

    ASSERT_TRUE(server->resume());
    paused = false;
    ASSERT_TRUE(waitUntil([&] { return manager->isShowingApp(); }, 60000));
    EXPECT_TRUE(service->isConnected());
}

TEST_F(ServerLost, CancelStopsReconnecting)
{
    ASSERT_TRUE(waitUntil([&] { return countdownShown(); }, 60000));
    QTest::mouseClick(startup->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sipState() == VelkSipService::DISCONNECTED; }));
    drainMainQueue();
    EXPECT_FALSE(startup->statusLabel()->isVisible());
    EXPECT_FALSE(startup->cancelButton()->isVisible());
    EXPECT_TRUE(startup->loginButton()->isEnabled());
    EXPECT_TRUE(manager->isShowingStartup());
}
