// The program's life against kamailio: a user who quits, by closing the window or by a
// termination signal, leaves no binding behind on the registrar; minimising and restoring
// the window are the desktop's background and foreground.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

#include <QCoreApplication>
#include <QDir>
#include <QMainWindow>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include "app_delegate.h"
#include "app_manager.h"
#include "app_notifications.h"
#include "notification_center.h"
#include "app_resources.h"
#include "location_service.h"
#include "logger.h"
#include "map_module.h"
#include "ptt_service.h"
#include "services_support.h"
#include "settings_service.h"
#include "shell_test_support.h"
#include "string_table.h"
#include "navigation_controller.h"
#include "tab_bar_controller.h"

using namespace ServicesTest;
using namespace ShellTest;

namespace {

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program's name: its data folder is the one the settings are stored in here.
        QCoreApplication::setApplicationName("ptt-client");
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        ASSERT_TRUE(home.isValid());
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        ASSERT_TRUE(xcap.start(kamailio.domain, kamailio.accounts, &error)) << error;
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        MapModule::setPath(PTT_MAP_MODULE_PATH);
        storeAccount();
    }
    void TearDown() override
    {
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        setAppShell(nullptr);
        drainMainQueue();
    }

    /* The settings a user left behind: the server, the account, auto-connect on. */
    void storeAccount()
    {
        PttService* service = PttService::sharedInstance();
        SettingsService* settings = service->settings();
        settings->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, QString::fromStdString("sip:" + kamailio.sipAddress()));
        settings->setString(VELK_SETTINGS_POC_DOMAIN, QString::fromStdString(kamailio.domain));
        settings->setString(VELK_SETTINGS_XCAP_ROOT_URI, QString::fromStdString(xcap.root()));
        settings->setBool(VELK_SETTINGS_AUTOCONNECT, true);
        // Without a position source the location alert would hold the window.
        settings->setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, false);
        settings->saveLogin(kUser, QString::fromStdString(kamailio.account(kUser)->password));
        instance = settings->string(VELK_SETTINGS_SIP_INSTANCE_ID).remove('{').remove('}').toLower().toStdString();
        PttService::disposeSharedInstance();
        ASSERT_EQ(instance.size(), 36u);
    }

    /* Whether the registrar holds a binding of this client's instance. */
    bool registered(std::string* error)
    {
        std::string contacts;
        if (!queryBindings(kamailio, kUser, &contacts, error))
            return false;
        return QString::fromStdString(contacts).toLower().contains(QString::fromStdString(instance));
    }

    bool waitForBinding(bool present)
    {
        return waitUntil([&] {
            std::string error;
            const bool found = registered(&error);
            EXPECT_TRUE(error.empty()) << error;
            return found == present;
        });
    }

    static constexpr const char* kUser = "carol";
    WorkFolderReady workFolder;
    PrivateHome home;
    Testbed::Kamailio kamailio;
    XcapServer xcap;
    std::string instance;
};

} // namespace

TEST_F(Program, ATerminationSignalUnregistersBeforeTheProgramEnds)
{
#ifdef __SANITIZE_THREAD__
    // The whole program meets the D-Bus thread of Qt's positioning plugin, whose hand-overs
    // through Qt's uninstrumented locks the checker reports one after the other (measured:
    // posted events, strings, byte arrays, glib's wake-up). The same quit path runs in
    // process below, under the checker.
    GTEST_SKIP() << "the program as a child is not run under the thread checker";
#endif
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const std::string output = home.path().toStdString() + "/ptt_client-" + std::to_string(signal) + ".txt";
        Testbed::Process program;
        std::string error;
        ASSERT_TRUE(program.start({PTT_CLIENT_PATH}, output, &error)) << error;
        ASSERT_TRUE(waitForBinding(true)) << Testbed::readFile(output);

        ::kill(program.pid(), signal);
        int status = -1;
        ASSERT_TRUE(program.wait(20000, &status));
        EXPECT_EQ(status, 0) << Testbed::readFile(output);
        std::string contacts;
        ASSERT_TRUE(queryBindings(kamailio, kUser, &contacts, &error)) << error;
        EXPECT_FALSE(QString::fromStdString(contacts).toLower().contains(QString::fromStdString(instance)))
            << "left behind: " << contacts;

        // What the program told, on the console and in its log files.
        const QString console = QString::fromStdString(Testbed::readFile(output));
        EXPECT_TRUE(console.contains("[I] [AppDelegate] iOS Ptt Client startup")) << console.toStdString();
        EXPECT_TRUE(console.contains("[I] [AppDelegate] Ptt Client will terminate...")) << console.toStdString();
        EXPECT_TRUE(console.contains("[I] [codec]: Registered payload:  96 AMR/8000/1")) << "the engine's lines too";
        const QDir logs(home.dataHome() + "/ptt-client/Logs");
        QString files;
        for (const QString& name : logs.entryList({"ptt-client-*.log"}, QDir::Files))
            files += QString::fromStdString(Testbed::readFile(logs.filePath(name).toStdString()));
        EXPECT_TRUE(files.contains(QString("[AppDelegate] PTT UUID: {%1}").arg(QString::fromStdString(instance))))
            << files.toStdString();
        EXPECT_TRUE(files.contains("[AppDelegate] libvelk version: 3.2"));
        EXPECT_TRUE(files.contains("[AppDelegate] Un-registering before exit"));
        // kamailio drops a binding with its TCP connection anyway: that the registrar answered
        // the un-REGISTER is what shows the program un-registered itself.
        EXPECT_FALSE(files.contains("[AppDelegate] No answer to the un-registration"));
        EXPECT_TRUE(files.contains("[codec]: Registered payload:  96 AMR/8000/1")) << files.toStdString();
    }
}

TEST_F(Program, ClosingTheWindowUnregistersAndFreesTheEngine)
{
    qApp->setApplicationVersion("9.8.7");
    // The log as the program writes it: read back from its file, never shared in memory with
    // the engine's threads that write it.
    Logger logger(Logger::Options{home.path() + "/Logs", false, false, {}});
    logger.configure();
    auto logText = [&] {
        logger.flush(); // the lines logged so far, not only those of the last batch
        QString text;
        for (const std::string& file : logger.fileLogger()->logFiles())
            text += QString::fromStdString(Testbed::readFile(file));
        return text;
    };
    struct {
        std::function<QString()> text;
        bool contains(const QString& line) const { return text().contains(line); }
        int count(const QString& line) const { return text().count(line); }
    } log{logText};
    auto* delegate = new AppDelegate;
    ASSERT_TRUE(delegate->didFinishLaunching());
    EXPECT_TRUE(log.contains("[AppDelegate] App version: 9.8.7 build time: "));
    EXPECT_TRUE(log.contains("[AppDelegate] Carrier: "));
    ASSERT_TRUE(waitUntil([&] { return delegate->manager()->isShowingApp(); })) << "auto-connect";
    ASSERT_TRUE(waitForBinding(true));

    // Minimised is the background, restored the foreground: each told once.
    QMainWindow* window = delegate->manager()->window();
    window->showMinimized();
    ASSERT_TRUE(waitUntil([&] { return log.contains("[AppDelegate] Ptt Client entered background..."); }));
    window->showNormal();
    ASSERT_TRUE(waitUntil([&] { return log.contains("[AppDelegate] Ptt Client will enter foreground..."); }));
    EXPECT_EQ(log.count("[AppDelegate] Ptt Client entered background..."), 1);

    // An action on a desktop notification reaches the app-wide handlers by name.
    Notification received;
    NotificationCenter::defaultCenter().addObserver(AppNotifications::kDidReceiveLocalNotification, this,
                                                    [&](const Notification& n) { received = n; });
    delegate->handleActionForLocalNotification("ACCEPT", {{"callId", "abc"}});
    NotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_EQ(received.object.toString(), QString("ACCEPT"));
    EXPECT_EQ(received.userInfo.value("callId").toString(), QString("abc"));

    QTimer::singleShot(0, window, [window] { window->close(); });
    qApp->exec(); // the last window closed quits the application, as in the program
    EXPECT_TRUE(log.contains("[AppDelegate] Ptt Client will terminate..."));
    EXPECT_TRUE(log.contains("[AppDelegate] Un-registering before exit"));
    EXPECT_FALSE(log.contains("[AppDelegate] No answer to the un-registration")) << "the registrar answered it";
    EXPECT_EQ(PttService::existingInstance(), nullptr) << "the engine is gone";
    EXPECT_EQ(appShell(), nullptr);
    std::string error;
    EXPECT_FALSE(registered(&error)) << error;
    delete delegate;
}

TEST_F(Program, EachOfTheFiveTabsShowsItsAreasScreenAfterStartUp)
{
    // The program's own delegate, as `make run` starts it: every area registers its screens
    // and the stored account connects at launch.
    auto* delegate = new AppDelegate;
    ASSERT_TRUE(delegate->didFinishLaunching());
    ASSERT_TRUE(waitUntil([&] { return delegate->manager()->isShowingApp(); })) << "auto-connect";
    QMainWindow* window = delegate->manager()->window();
    window->resize(420, 720);
    const struct {
        AppManager::Tab tab;
        const char* screen;
        const char* name;
    } tabs[] = {
        {AppManager::CallsTab, "CallsViewController", "calls"},
        {AppManager::ContactsTab, "ContactsViewController", "contacts"},
        {AppManager::MessagesTab, "MessagesViewController", "messages"},
        {AppManager::MapTab, "MapViewController", "map"},
        {AppManager::SettingsTab, "SettingsViewController", "settings"},
    };
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    EXPECT_FALSE(MapModule::isLoaded()) << "the map is loaded only when it is first shown";
    QTabBar* bar = delegate->manager()->tabBarController()->tabBar();
    for (const auto& t : tabs) {
        SCOPED_TRACE(t.name);
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(t.tab).center());
        NavigationController* navigation = delegate->manager()->tabBarController()->navigationControllerAt(t.tab);
        ASSERT_NE(navigation, nullptr);
        ASSERT_TRUE(waitUntil([&] { return navigation->rootViewController() && navigation->isVisible(); }));
        // The area's own screen, not the empty stand-in of a tab whose area is missing; the
        // map's comes from its module once the tab is shown.
        BaseViewController* root = navigation->rootViewController();
        if (t.tab == AppManager::MapTab) {
            ASSERT_TRUE(root->inherits("MapTabScreen")) << root->metaObject()->className();
            root = static_cast<MapTabScreen*>(root)->mapScreen();
            ASSERT_NE(root, nullptr) << "the map module did not load";
            EXPECT_TRUE(MapModule::isLoaded());
        }
        EXPECT_TRUE(root->inherits(t.screen)) << root->metaObject()->className();
        QCoreApplication::processEvents();
        window->grab().save(QString(PTT_SCREENSHOT_DIR) + "/program-tab-" + t.name + ".png");
    }
    QTimer::singleShot(0, window, [window] { window->close(); });
    qApp->exec();
    EXPECT_EQ(PttService::existingInstance(), nullptr);
    delete delegate;
}
