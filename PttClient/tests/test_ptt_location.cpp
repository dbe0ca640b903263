// The location service over Qt's NMEA source replaying a short walk, with the settings of a
// real PttService: what is posted, the distance filter, the publishing switch, and what a
// source that refuses access leads to. Then the settings tab's "Send my location" switch in
// the program's window, where no source, or one that never gives a fix, is told to the user.
#include <gtest/gtest.h>

#include <cmath>

#include <QBuffer>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QNmeaPositionInfoSource>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include "app_manager.h"
#include "app_notifications.h"
#include "app_resources.h"
#include "location_prompt.h"
#include "location_service.h"
#include "navigation_controller.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "qstring_print.h"
#include "screen_registry.h"
#include "services_support.h"
#include "settings_cells.h"
#include "settings_screens.h"
#include "settings_service.h"
#include "settings_view_controller.h"
#include "shell_test_support.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "table_view.h"
#include "toast_banner.h"

using namespace ServicesTest;

namespace {

// SimulationMode plays the recorded sentences back with the pauses their own timestamps call for,
// so fixes arrive over time and a test can act between two of them. The file is a child of the
// source and goes with it. If it cannot be opened, the source comes back without a device rather
// than as null, since null is how a factory says there is no source at all; a test then fails in
// its wait for a fix.
QGeoPositionInfoSource* walkReplay(QObject* parent)
{
    auto* source = new QNmeaPositionInfoSource(QNmeaPositionInfoSource::SimulationMode, parent);
    auto* file = new QFile(PTT_TEST_FIXTURES "/walk.nmea", source);
    if (!file->open(QIODevice::ReadOnly))
        return source;
    source->setDevice(file);
    source->setUserEquivalentRangeError(5.0); // Qt: horizontal accuracy = 2 x HDOP 0.9 x 5 m
    return source;
}

/* A receiver that is plugged in and says nothing: the NMEA source reads a device that never
 * has a sentence. */
QGeoPositionInfoSource* silentReceiver(QObject* parent)
{
    // RealTimeMode takes sentences as the device delivers them. The buffer is open but empty, so
    // there is a source with a readable device and still never a fix: what ends the updates is the
    // service's own fix timeout.
    auto* source = new QNmeaPositionInfoSource(QNmeaPositionInfoSource::RealTimeMode, parent);
    auto* device = new QBuffer(source);
    device->open(QIODevice::ReadOnly);
    source->setDevice(device);
    return source;
}

/* The desktop's own location service when its daemon is not running: Qt's geoclue2 source
 * with nobody on the bus. Null where the plugin is missing or a daemon answers. */
QGeoPositionInfoSource* geoclueWithoutDaemon(QObject* parent)
{
    // The bus is asked about the daemon only when it is connected. Without any system bus nobody
    // can answer either, so the source is created in that case too.
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected() && system.interface()->isServiceRegistered("org.freedesktop.GeoClue2"))
        return nullptr;
    return QGeoPositionInfoSource::createSource("geoclue2", parent);
}

/* A source that refuses access, as one does when the user has not allowed location. */
class RefusingSource : public QGeoPositionInfoSource {
public:
    // The parent passed by the service goes on to the base class, which gives this source the same
    // Qt ownership as the real ones.
    explicit RefusingSource(QObject* parent) : QGeoPositionInfoSource(parent) {}
    void setUpdateInterval(int) override {}
    // An invalid position, so that no earlier fix can be taken from a source that refuses access.
    QGeoPositionInfo lastKnownPosition(bool) const override { return QGeoPositionInfo(); }
    PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
    int minimumUpdateInterval() const override { return 1000; }
    Error error() const override { return AccessError; }
    // The signal is named through the base class because the error() getter above hides the
    // overload of the same name. It is emitted inside the call, so the refusal has been handled by
    // the time startUpdates() returns and a test can check the outcome without waiting.
    void startUpdates() override { Q_EMIT QGeoPositionInfoSource::error(AccessError); }
    void stopUpdates() override {}
    void requestUpdate(int) override { Q_EMIT QGeoPositionInfoSource::error(AccessError); }
};

// Records what the service tells the rest of the program: each posted fix in arrival order, and
// how many times the settings were asked to reload. No alert presenter is installed here, so a
// refusal has its outcome at once; the window tests further down wait for the user's answer
// instead.
class Location : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        service = PttService::sharedInstance();
        ASSERT_NE(service->settings(), nullptr);
        // Both observers are registered under the fixture's address, which lets TearDown remove
        // the two with a single call.
        NotificationCenter::defaultCenter().addObserver(AppNotifications::kDidReceiveNewLocation, this,
                                                        [this](const Notification& n) { fixes.push_back(n.userInfo); });
        NotificationCenter::defaultCenter().addObserver(AppNotifications::kSettingsReload, this,
                                                        [this](const Notification&) { ++reloads; });
    }
    void TearDown() override
    {
        // The observers go first, because their lambdas write to this fixture and must not be
        // called while the services are taken down. The location service then goes before the
        // PttService whose settings it follows.
        NotificationCenter::defaultCenter().removeObserver(this);
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        drainMainQueue();
    }
    // Call this with no location service alive. The settings and the factory are put in place
    // before sharedInstance() creates the service, so it finds them as its starting state and not
    // as changes to react to; a service left from before would be handed back as it is, with its
    // old source.
    LocationService* make(LocationService::SourceFactory factory, bool publishing, int threshold)
    {
        settings().setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, publishing);
        settings().setInt(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, threshold);
        LocationService::setSourceFactory(std::move(factory));
        return LocationService::sharedInstance();
    }
    SettingsService& settings() { return *service->settings(); }

    PrivateHome home;
    LogLines log;
    PttService* service = nullptr;
    std::vector<QVariantMap> fixes;
    int reloads = 0;
};

TEST_F(Location, WithPublishingOffNothingStarts)
{
    // With publishing off, each of the three ways to get updates going is tried in turn: the start
    // at connect, a refresh request and a newly granted authorization. None of them may override
    // the setting.
    LocationService* location = make(walkReplay, false, 0);
    location->startNotifications();
    NotificationCenter::defaultCenter().post(AppNotifications::kPresenceLocationRefresh);
    location->handleAuthorizationChange(LocationService::AuthorizedAlways);
    EXPECT_FALSE(location->isUpdating());
    EXPECT_FALSE(log.contains("[LocationService] User has enabled location services"));
}

TEST_F(Location, FixesArePostedInOrderAndThinnedByTheDistanceFilter)
{
    // A threshold in metres and the latitudes expected to pass it. The longitude stays the same,
    // so the distance follows from latitude alone, at about 111 km a degree: 0.000045 degrees is 5
    // m and is dropped at 20, while 0.001 degrees is about 111 m and passes.
    struct Case {
        int threshold;
        std::vector<double> latitudes;
    } cases[] = {
        {0, {48.1173, 48.117345, 48.1183}},
        {20, {48.1173, 48.1183}}, // the second fix is 5 m from the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        // The list is shared by both cases. Left as it was, it would still end in the last fix of
        // the first walk, and the wait below would succeed before the second walk had begun.
        fixes.clear();
        LocationService* location = make(walkReplay, true, c.threshold);
        location->startNotifications();
        EXPECT_TRUE(location->isUpdating());
        // The last fix of the walk is posted whatever the filter.
        ASSERT_TRUE(waitUntil([&] { return !fixes.empty() && std::fabs(fixes.back()["latitude"].toDouble() - 48.1183) < 1e-9; }));
        // The last fix has arrived by now, so the earlier ones have been either posted or dropped
        // and the count is final.
        ASSERT_EQ(fixes.size(), c.latitudes.size());
        for (size_t i = 0; i < fixes.size(); ++i) {
            EXPECT_NEAR(fixes[i]["latitude"].toDouble(), c.latitudes[i], 1e-9) << i;
            EXPECT_NEAR(fixes[i]["longitude"].toDouble(), 11.5167, 1e-9) << i;
        }
        // The posted timestamp is in whole seconds since the epoch, and the time in the sentences
        // is read as UTC.
        const QDateTime first(QDate(2026, 12, 26), QTime(12, 35, 19), Qt::UTC);
        EXPECT_EQ(fixes[0]["timestamp"].toLongLong(), first.toSecsSinceEpoch());
        EXPECT_NEAR(fixes[0]["horizontal-accuracy"].toDouble(), 9.0, 1e-9);
        // A value of -1 marks an accuracy the source did not give, as opposed to 0, which would
        // read as a perfect one.
        EXPECT_EQ(fixes[0]["vertical-accuracy"].toDouble(), -1.0); // the walk gives none
        // The next case needs a new service: it has to start with its own threshold, and with a
        // new source that replays the walk from the first sentence.
        LocationService::disposeSharedInstance();
    }
    EXPECT_TRUE(log.contains("Location at "));
}

TEST_F(Location, TheSwitchStartsAndStopsUpdatesAndTheThresholdFollowsItsSetting)
{
    // startNotifications() is not called in this test: writing the setting is enough to start and
    // stop the updates. The checks follow each write directly, so the service must react within
    // the setBool() or setInt() call. The threshold is followed even while publishing is off.
    LocationService* location = make(walkReplay, false, 20);
    settings().setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, true);
    EXPECT_TRUE(location->isUpdating());
    EXPECT_TRUE(log.contains("[LocationService] Status changed to: Enabled"));
    settings().setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, false);
    EXPECT_FALSE(location->isUpdating());
    EXPECT_TRUE(log.contains("[LocationService] Status changed to: Disabled"));
    settings().setInt(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, 75);
    EXPECT_TRUE(log.contains("[LocationService] Updating threshold value to: 75"));
}

TEST_F(Location, ARefreshDeliversTheNextFixEvenWhereTheLastOneWas)
{
    // A filter of 1000 m is wider than the whole walk of about 111 m, so after the first fix
    // nothing more would be posted without a refresh.
    LocationService* location = make(walkReplay, true, 1000);
    location->startNotifications();
    ASSERT_TRUE(waitUntil([&] { return fixes.size() == 1; }));
    NotificationCenter::defaultCenter().post(AppNotifications::kPresenceLocationRefresh);
    // The next fix of the walk is 5 m from the first: the filter would drop it but for the refresh.
    ASSERT_TRUE(waitUntil([&] { return fixes.size() == 2; }));
    // The latitude shows that the refresh let the very next fix through, and not the last one of
    // the walk, 48.1183.
    EXPECT_NEAR(fixes[1]["latitude"].toDouble(), 48.117345, 1e-9);
}

TEST_F(Location, ASourceThatRefusesAccessTurnsPublishingOff)
{
    // Made with publishing off, so the source is not started yet and has had no occasion to
    // refuse. Until it does, the status of a source that exists is AuthorizedWhenInUse.
    LocationService* location = make([](QObject* parent) { return new RefusingSource(parent); }, false, 20);
    EXPECT_EQ(location->authorizationStatus(), LocationService::AuthorizedWhenInUse);
    settings().setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, true);
    // The write above started the source, which refused during the call. The service took that as
    // Denied, set publishing back to off and asked for one settings reload, so that a switch on
    // screen can follow.
    EXPECT_EQ(location->authorizationStatus(), LocationService::Denied);
    EXPECT_FALSE(settings().isSet(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));
    EXPECT_FALSE(location->isUpdating());
    EXPECT_EQ(reloads, 1);
    // Turned on again while denied: the alert's outcome at once, without starting.
    settings().setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, true);
    EXPECT_FALSE(settings().isSet(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));
    EXPECT_EQ(reloads, 2);
}

TEST_F(Location, AuthorizationChangesAsTheSwitchAndTheAlertExpect)
{
    LocationService* location = make(walkReplay, false, 20);
    // An undecided status is no refusal: it must not lead to the alert's outcome, so no reload is
    // counted.
    location->handleAuthorizationChange(LocationService::NotDetermined);
    EXPECT_EQ(reloads, 0);
    // Denied while publishing is off: the alert all the same, and publishing stays off.
    location->handleAuthorizationChange(LocationService::Denied);
    EXPECT_EQ(reloads, 1);
    EXPECT_FALSE(settings().isSet(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));
    EXPECT_TRUE(log.contains("[Location Manager] Authorization state changed to: Not authorized ('denied')"));

    settings().setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, true); // denied: turned off again
    EXPECT_EQ(reloads, 2);
    EXPECT_FALSE(settings().isSet(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED));
    // Being authorized again lifts the denial but does not bring back the setting that the denial
    // turned off. Updates start when the user turns the switch on once more, and this time no
    // reload follows.
    location->handleAuthorizationChange(LocationService::AuthorizedAlways);
    EXPECT_FALSE(location->isUpdating()); // the setting is off
    settings().setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, true);
    EXPECT_TRUE(location->isUpdating());
    EXPECT_EQ(reloads, 2);
}

TEST_F(Location, StatusNamesAndWhichCountAsAuthorized)
{
    // The statuses go in as plain numbers, which pins the values of the enumeration as well as the
    // names. The 9 lies outside it and must give an empty name and count as not authorized.
    struct Case {
        int status;
        const char* name;
        bool authorized;
    } cases[] = {{0, "not yet determined", false}, {1, "restricted", false}, {2, "denied", false},
                 {3, "always authorized", true},   {4, "authorized when in use", true}, {9, "", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(LocationService::authorizationStatusToString(c.status), c.name);
        EXPECT_EQ(LocationService::isStatusAuthorized(c.status), c.authorized);
    }
}

TEST_F(Location, PublishedFixesKeepDoublePrecisionUpToTheRounding)
{
    // Degrees become whole millionths, with halves rounded away from zero: -122.4194155 is
    // -122419415.5 millionths and becomes -122419416, and 0.0000005 becomes 1. The radius is
    // rounded to whole metres, 4.5 to 5 and 0.49 to 0, and an unknown accuracy stays -1. In the
    // last row, values too large for 32 bits stop at the limits, a radius that is not a number
    // becomes 0, and so does a negative time.
    struct Case {
        double latitude, longitude, accuracy;
        qint64 timestamp;
        int32_t microLatitude, microLongitude, radius, time;
    } cases[] = {
        // Single precision would give 48117300 and -122419416 for the first row.
        {48.117301, -122.4194155, 4.5, 764426119, 48117301, -122419416, 5, 764426119},
        {-33.8688197, 151.2092955, 0.49, 1, -33868820, 151209296, 0, 1},
        {0.0000005, -0.0000005, -1.0, 0, 1, -1, -1, 0},
        {1e300, -1e300, std::nan(""), -5, INT32_MAX, INT32_MIN, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latitude);
        const VelkPresenceLocation fix = PttService::locationFromFix({{"latitude", c.latitude},
                                                                      {"longitude", c.longitude},
                                                                      {"horizontal-accuracy", c.accuracy},
                                                                      {"timestamp", c.timestamp}});
        EXPECT_EQ(fix.latitude, c.microLatitude);
        EXPECT_EQ(fix.longitude, c.microLongitude);
        EXPECT_EQ(fix.radius, c.radius);
        EXPECT_EQ(fix.time, c.time);
    }
}

/* The program's window with its settings tab, the location alert installed as the program
 * installs it, and no engine connection: the switch is all that is used. */
class LocationInTheWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The texts must be loaded before a window is built, and the tests compare what is shown
        // with localized(). One load serves the whole suite.
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    }
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        service = PttService::sharedInstance();
        ASSERT_NE(service->settings(), nullptr);
        // Turned off before the window and the location service exist, so the switch starts
        // unchecked and turning it on is a real change.
        service->settings()->setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, false);
        // The registry is shared by the whole process, so screens registered by an earlier test
        // are dropped. The settings screens must be registered before displayAppView() builds the
        // tabs.
        ScreenRegistry::shared().clear();
        registerSettingsScreens();
        manager.reset(new AppManager);
        setAppShell(manager.get());
        installLocationPermissionAlert(manager.get());
        // Shortened before useSource() creates the service, so that giving up on a silent source
        // falls well within a test's wait.
        LocationService::setFixTimeout(kFixTimeoutMs);
        manager->window()->resize(420, 720);
        manager->displayAppView();
        ASSERT_TRUE(waitUntil([&] { return manager->isShowingApp(); }));
    }
    void TearDown() override
    {
        // The service goes first, so that nothing is left to raise an alert or a notice. The
        // presenter and the application shell both refer to the manager and are cleared before it
        // is destroyed. The timeout is static and would otherwise stay short for later tests.
        LocationService::disposeSharedInstance();
        LocationService::setPermissionAlertPresenter(nullptr);
        LocationService::setFixTimeout(LocationService::kDefaultFixTimeoutMs);
        PttService::disposeSharedInstance();
        setAppShell(nullptr);
        manager.reset();
        ScreenRegistry::shared().clear();
        drainMainQueue();
    }

    // The service is created here and not on first use, because it has to exist to notice the
    // switch being turned on. An instance that is already alive must be disposed of first, or the
    // new factory has no effect.
    void useSource(LocationService::SourceFactory factory)
    {
        LocationService::setSourceFactory(std::move(factory));
        LocationService::sharedInstance();
    }

    void clickTab(int tab)
    {
        QTabBar* bar = manager->tabBarController()->tabBar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(tab).center());
    }

    /* The settings tab, then its Location row: the screen with the switch. */
    SettingsViewController* openLocationSettings()
    {
        clickTab(AppManager::SettingsTab);
        NavigationController* navigation = manager->tabBarController()->navigationControllerAt(AppManager::SettingsTab);
        auto* root = qobject_cast<SettingsViewController*>(navigation->rootViewController());
        EXPECT_NE(root, nullptr);
        // The ASSERT macros cannot be used in a function that returns a value. The helper records
        // the failure and returns null, and the calling test asserts on that.
        if (!root)
            return nullptr;
        TableViewCell* row = root->tableView()->cellForRow({0, 1});
        EXPECT_NE(row, nullptr);
        if (!row)
            return nullptr;
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, row->height() / 2));
        // The click counts as done once another screen lies on top of the root. This requires the
        // tab to be at its root when the helper is called, or the wait would be over before
        // anything had opened.
        EXPECT_TRUE(waitUntil([&] { return navigation->topViewController() != root; }));
        return qobject_cast<SettingsViewController*>(navigation->topViewController());
    }

    // Looks the cell up in the table on each call. After a settings reload the tests call it again
    // instead of keeping the old pointer, so they read the switch that is shown now. The label is
    // checked to make sure the first row is still the one meant.
    static QCheckBox* sendLocationSwitch(SettingsViewController* screen)
    {
        auto* cell = qobject_cast<SettingsSwitchedCell*>(screen->tableView()->cellForRow({0, 0}));
        EXPECT_NE(cell, nullptr);
        if (cell) {
            EXPECT_EQ(cell->name()->text(), localized("SettingsPresence_SendLocation"));
        }
        return cell ? cell->switchButton() : nullptr;
    }

    // A dismissed alert may still be a child of the window for a while, so a hidden one counts as
    // none.
    QMessageBox* shownAlert() const
    {
        auto* alert = manager->window()->findChild<QMessageBox*>("locationNotAvailableAlert");
        return alert && alert->isVisible() ? alert : nullptr;
    }

    // Looks for the text among the visible banners, since the window can hold other banners or
    // ones already hidden.
    ToastBanner* shownNotice(const QString& text) const
    {
        for (ToastBanner* banner : manager->window()->findChildren<ToastBanner*>())
            if (banner->isVisible() && banner->text() == text)
                return banner;
        return nullptr;
    }

    bool publishing() { return service->settings()->isSet(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED); }

    static constexpr int kFixTimeoutMs = 400;
    PrivateHome home;
    LogLines log;
    PttService* service = nullptr;
    std::unique_ptr<AppManager> manager;
};

TEST_F(LocationInTheWindow, WithoutAPositionSourceTurningTheSwitchOnShowsTheAlertAndDismissTurnsItOff)
{
    // A null source means that the machine has no way at all to find its position. This leads to
    // the alert, while a source that exists but stays silent leads to the notice.
    useSource([](QObject*) { return nullptr; });
    SettingsViewController* location = openLocationSettings();
    ASSERT_NE(location, nullptr);
    QCheckBox* sendLocation = sendLocationSwitch(location);
    ASSERT_NE(sendLocation, nullptr);
    ASSERT_FALSE(sendLocation->isChecked());

    QTest::mouseClick(sendLocation, Qt::LeftButton, {}, sendLocation->rect().center());
    ASSERT_TRUE(waitUntil([&] { return shownAlert() != nullptr; })) << "no alert in the window";
    QMessageBox* alert = shownAlert();
    EXPECT_EQ(alert->text(), localized("SettingsPresence_LocationNotAvailableTitle"));
    EXPECT_EQ(alert->informativeText(), localized("SettingsPresence_LocationNotAvailable"));
    auto* dismiss = alert->findChild<QPushButton*>("locationAlertDismiss");
    auto* settings = alert->findChild<QPushButton*>("locationAlertSettings");
    ASSERT_NE(dismiss, nullptr);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(dismiss->text(), localized("SettingsPresence_Dimiss"));
    EXPECT_EQ(settings->text(), localized("SettingsPresence_Settings"));
    ShellTest::saveScreenshot(alert, "location-not-available-alert");

    QTest::mouseClick(dismiss, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !shownAlert(); }));
    EXPECT_FALSE(publishing());
    // The setting is off as soon as the alert is answered, but the switch on screen may follow
    // later, so it is polled.
    ASSERT_TRUE(waitUntil([&] { return !sendLocationSwitch(location)->isChecked(); })) << "the switch still reads on";
    EXPECT_TRUE(log.contains("[LocationService] Status changed to: Disabled"));
}

TEST_F(LocationInTheWindow, PublishingLeftOnWithoutASourceIsToldAtConnectAndSettingsShowsTheSwitch)
{
    // Written before the service exists, as a value stored by an earlier run would be. No change
    // is seen, so it is startNotifications() that discovers there is no source.
    service->settings()->setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, true);
    useSource([](QObject*) { return nullptr; });
    // As the event bridge does once connected, with the calls tab in front.
    LocationService::sharedInstance()->startNotifications();
    ASSERT_TRUE(waitUntil([&] { return shownAlert() != nullptr; })) << "no alert in the window";
    EXPECT_TRUE(publishing()) << "the alert is not answered yet";
    // The settings button turns publishing off just as dismissing does, and in addition brings the
    // settings tab to the front.
    QTest::mouseClick(shownAlert()->findChild<QPushButton*>("locationAlertSettings"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !shownAlert(); }));
    EXPECT_EQ(manager->tabBarController()->selectedIndex(), AppManager::SettingsTab);
    EXPECT_FALSE(publishing());
    // Once answered, another start tells nothing more: publishing is off.
    LocationService::sharedInstance()->startNotifications();
    // There is no event to wait for when nothing should happen, so the loop is run once to let a
    // queued alert appear before its absence is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(shownAlert(), nullptr);
}

TEST_F(LocationInTheWindow, ASourceThatGivesNoFixIsGivenUpWithANoticeAndTheSwitchTurnsOff)
{
    const struct {
        const char* name;
        LocationService::SourceFactory source;
    } sources[] = {
        {"a receiver that says nothing", silentReceiver},
        {"geoclue without its daemon", geoclueWithoutDaemon},
    };
    for (const auto& c : sources) {
        SCOPED_TRACE(c.name);
        // A trial call to learn whether this machine can provide the source. Null is reported as a
        // failure, because the service would take it for no source and show the alert instead of
        // the notice; the loop still goes on to the next case.
        std::unique_ptr<QGeoPositionInfoSource> probe(c.source(nullptr));
        if (!probe) {
            ADD_FAILURE() << "no such source here";
            continue;
        }
        // The trial source is released so that it does not exist beside the one the service
        // creates for itself.
        probe.reset();
        const QString notice = localized("SettingsPresence_LocationNoFix");
        // Both cases show the same text, so a banner left from the first would end the second
        // one's wait before its own source had been given up.
        ASSERT_TRUE(waitUntil([&] { return !shownNotice(notice); })) << "the notice of the case before stays";
        LocationService::disposeSharedInstance();
        useSource(c.source);
        SettingsViewController* location = openLocationSettings();
        ASSERT_NE(location, nullptr);
        QCheckBox* sendLocation = sendLocationSwitch(location);
        ASSERT_NE(sendLocation, nullptr);
        QTest::mouseClick(sendLocation, Qt::LeftButton, {}, sendLocation->rect().center());
        // Checked straight after the click, before the timeout of 400 ms can pass: publishing is
        // on and the source is running, which shows that the later change comes from giving up.
        ASSERT_TRUE(publishing());
        EXPECT_TRUE(LocationService::existingInstance()->isUpdating());

        ASSERT_TRUE(waitUntil([&] { return shownNotice(notice) != nullptr; })) << "no notice in the window";
        // The reference points into the array, so the subtraction gives the case's index, 0 or 1,
        // and each case saves its picture under its own name.
        ShellTest::saveScreenshot(manager->window(), QString("location-no-fix-notice-%1").arg(&c - sources));
        EXPECT_FALSE(publishing());
        EXPECT_FALSE(LocationService::existingInstance()->isUpdating());
        EXPECT_TRUE(waitUntil([&] { return !sendLocationSwitch(location)->isChecked(); })) << "the switch still reads on";
        EXPECT_EQ(shownAlert(), nullptr) << "a source that is there gets the notice, not the alert";
        EXPECT_TRUE(log.contains("[LocationService] No location: "));
        // Back to the root of the settings tab, where the next case's openLocationSettings()
        // expects to find the Location row.
        manager->tabBarController()->navigationControllerAt(AppManager::SettingsTab)->popToRootViewController(false);
    }
}

} // namespace
