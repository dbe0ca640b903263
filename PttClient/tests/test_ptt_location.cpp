// The location service over Qt's NMEA source replaying a short walk, with the settings of a
// real PttService: what is posted, the distance filter, the publishing switch, and what a
// source that refuses access leads to.
#include <gtest/gtest.h>

#include <cmath>

#include <QDateTime>
#include <QFile>
#include <QNmeaPositionInfoSource>

#include "app_notifications.h"
#include "location_service.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "qstring_print.h"
#include "services_support.h"
#include "settings_service.h"

using namespace ServicesTest;

namespace {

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

/* A source that refuses access, as one does when the user has not allowed location. */
class RefusingSource : public QGeoPositionInfoSource {
public:
    explicit RefusingSource(QObject* parent) : QGeoPositionInfoSource(parent) {}
    void setUpdateInterval(int) override {}
    QGeoPositionInfo lastKnownPosition(bool) const override { return QGeoPositionInfo(); }
    PositioningMethods supportedPositioningMethods() const override { return AllPositioningMethods; }
    int minimumUpdateInterval() const override { return 1000; }
    Error error() const override { return AccessError; }
    void startUpdates() override { Q_EMIT QGeoPositionInfoSource::error(AccessError); }
    void stopUpdates() override {}
    void requestUpdate(int) override { Q_EMIT QGeoPositionInfoSource::error(AccessError); }
};

class Location : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        service = PttService::sharedInstance();
        ASSERT_NE(service->settings(), nullptr);
        NotificationCenter::defaultCenter().addObserver(AppNotifications::kDidReceiveNewLocation, this,
                                                        [this](const Notification& n) { fixes.push_back(n.userInfo); });
        NotificationCenter::defaultCenter().addObserver(AppNotifications::kSettingsReload, this,
                                                        [this](const Notification&) { ++reloads; });
    }
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(this);
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        drainMainQueue();
    }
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
    LocationService* location = make(walkReplay, false, 0);
    location->startNotifications();
    NotificationCenter::defaultCenter().post(AppNotifications::kPresenceLocationRefresh);
    location->handleAuthorizationChange(LocationService::AuthorizedAlways);
    EXPECT_FALSE(location->isUpdating());
    EXPECT_FALSE(log.contains("[LocationService] User has enabled location services"));
}

TEST_F(Location, FixesArePostedInOrderAndThinnedByTheDistanceFilter)
{
    struct Case {
        int threshold;
        std::vector<double> latitudes;
    } cases[] = {
        {0, {48.1173, 48.117345, 48.1183}},
        {20, {48.1173, 48.1183}}, // the second fix is 5 m from the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        fixes.clear();
        LocationService* location = make(walkReplay, true, c.threshold);
        location->startNotifications();
        EXPECT_TRUE(location->isUpdating());
        // The last fix of the walk is posted whatever the filter.
        ASSERT_TRUE(waitUntil([&] { return !fixes.empty() && std::fabs(fixes.back()["latitude"].toDouble() - 48.1183) < 1e-9; }));
        ASSERT_EQ(fixes.size(), c.latitudes.size());
        for (size_t i = 0; i < fixes.size(); ++i) {
            EXPECT_NEAR(fixes[i]["latitude"].toDouble(), c.latitudes[i], 1e-9) << i;
            EXPECT_NEAR(fixes[i]["longitude"].toDouble(), 11.5167, 1e-9) << i;
        }
        const QDateTime first(QDate(2026, 12, 26), QTime(12, 35, 19), Qt::UTC);
        EXPECT_EQ(fixes[0]["timestamp"].toLongLong(), first.toSecsSinceEpoch());
        EXPECT_NEAR(fixes[0]["horizontal-accuracy"].toDouble(), 9.0, 1e-9);
        EXPECT_EQ(fixes[0]["vertical-accuracy"].toDouble(), -1.0); // the walk gives none
        LocationService::disposeSharedInstance();
    }
    EXPECT_TRUE(log.contains("Location at "));
}

TEST_F(Location, TheSwitchStartsAndStopsUpdatesAndTheThresholdFollowsItsSetting)
{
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
    LocationService* location = make(walkReplay, true, 1000);
    location->startNotifications();
    ASSERT_TRUE(waitUntil([&] { return fixes.size() == 1; }));
    NotificationCenter::defaultCenter().post(AppNotifications::kPresenceLocationRefresh);
    // The next fix of the walk is 5 m from the first: the filter would drop it but for the refresh.
    ASSERT_TRUE(waitUntil([&] { return fixes.size() == 2; }));
    EXPECT_NEAR(fixes[1]["latitude"].toDouble(), 48.117345, 1e-9);
}

TEST_F(Location, ASourceThatRefusesAccessTurnsPublishingOff)
{
    LocationService* location = make([](QObject* parent) { return new RefusingSource(parent); }, false, 20);
    EXPECT_EQ(location->authorizationStatus(), LocationService::AuthorizedWhenInUse);
    settings().setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, true);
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
    location->handleAuthorizationChange(LocationService::AuthorizedAlways);
    EXPECT_FALSE(location->isUpdating()); // the setting is off
    settings().setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, true);
    EXPECT_TRUE(location->isUpdating());
    EXPECT_EQ(reloads, 2);
}

TEST_F(Location, StatusNamesAndWhichCountAsAuthorized)
{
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

} // namespace
