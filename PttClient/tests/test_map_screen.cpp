// The map screen and its contacts' pins, on the test program's own X server with the offline
// theme: users as the engine hands them over, in the engine's own values.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QIcon>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <marble/MarbleWidget.h>

#include "app_manager.h"
#include "app_notifications.h"
#include "app_resources.h"
#include "desktop_session.h"
#include "location_service.h"
#include "map_behavior.h"
#include "map_screens.h"
#include "map_view.h"
#include "map_view_controller.h"
#include "notification_center.h"
#include "screen_registry.h"
#include "string_table.h"
#include "user_map_pin.h"

namespace {

constexpr int kWaitMs = 30000;
const char* const kBob = "sip:bob@poc.test";
const char* const kCarol = "sip:carol@poc.test";
const char* const kDave = "sip:dave@poc.test";

VelkUser userAt(const char* uri, const char* name, int32_t latitude, int32_t longitude, int status = 3,
                int32_t radius = 10)
{
    VelkUser user(uri, name);
    user.setLocation(VelkPresenceLocation(latitude, longitude, radius, 1000));
    user.setPresence(VelkPresencePoc(status));
    return user;
}

VelkList<VelkUser> listOf(std::initializer_list<VelkUser> users)
{
    VelkList<VelkUser> list;
    for (const VelkUser& user : users)
        list.append(user);
    return list;
}

QImage presenceImage(const char* name)
{
    return QIcon(QString(":/images/") + name).pixmap(28, 40).toImage();
}

void saveScreenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    EXPECT_TRUE(widget->grab().save(QString(PTT_SCREENSHOT_DIR) + "/" + name + ".png"));
}

/* How many colours a frame has: a map of land and sea has many, a blank square few. */
size_t colourCount(const QImage& frame)
{
    std::set<QRgb> colours;
    for (int y = 0; y < frame.height(); y += 2)
        for (int x = 0; x < frame.width(); x += 2)
            colours.insert(frame.pixel(x, y));
    return colours.size();
}

/* The mouse's wheel turned one step at `point` of `widget`, away from the user to zoom in,
 * else toward, through the X server as a mouse turns it: no click before it. */
bool turnWheelAt(QWidget* widget, const QPoint& point, bool zoomIn, std::string* output)
{
    const QPoint at = widget->mapToGlobal(point);
    return DesktopSession::shared().run({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()),
                                         "click", zoomIn ? "4" : "5"},
                                        output) == 0;
}

class MapScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    }

    ~MapScreenTest() override
    {
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void show(MapViewController* made)
    {
        screen.reset(made);
        screen->resize(800, 600);
        screen->loadViewIfNeeded();
        screen->beginAppearance(true, false);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get(), kWaitMs));
        screen->endAppearance(true, false);
        ASSERT_TRUE(screen->mapView()->isMapReady());
    }

    void waitUntilSettled()
    {
        MapView* view = screen->mapView();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->grab().isNull() && view->isMapComplete(); }, kWaitMs));
    }

    MapView& map() { return *screen->mapView(); }
    MapBehavior& behavior() { return *screen->mapBehavior(); }

    std::unique_ptr<MapViewController> screen;
};

TEST_F(MapScreenTest, PinsFollowTheUsersPlacesAndPresenceAndGoWithThem)
{
    ASSERT_NO_FATAL_FAILURE(show(new MapViewController));
    EXPECT_EQ(screen->title().toStdString(), "Map");
    EXPECT_EQ(screen->closeButton(), nullptr);
    EXPECT_EQ(map().pinCount(), 0); // no contact has a location yet

    behavior().showUserPins(listOf({userAt(kBob, "Bob", 52520000, 13405000), userAt(kCarol, "Carol", 52530000, 13380000, 2),
                                    VelkUser(kDave, "Dave")}));
    ASSERT_EQ(map().pinCount(), 2);
    auto bob = map().pin(kBob);
    ASSERT_TRUE(bob.has_value());
    EXPECT_DOUBLE_EQ(bob->latitude, 52.52);
    EXPECT_DOUBLE_EQ(bob->longitude, 13.405);
    EXPECT_EQ(bob->title, "Bob");
    EXPECT_EQ(bob->image, presenceImage("contact-online"));
    EXPECT_EQ(map().pin(kCarol)->image, presenceImage("contact-dnd"));
    EXPECT_FALSE(map().pin(kDave).has_value());
    map().fitAllPins();
    waitUntilSettled();
    EXPECT_TRUE(map().pinPosition(kBob).has_value());
    saveScreenshot(screen.get(), "map-contacts-pins");

    // Bob moves and goes offline: his one pin is at the new place with the offline image.
    behavior().showUserPins(listOf({userAt(kBob, "Bob", 52500000, 13450000, 1), userAt(kCarol, "Carol", 52530000, 13380000, 2)}));
    ASSERT_EQ(map().pinCount(), 2);
    bob = map().pin(kBob);
    EXPECT_DOUBLE_EQ(bob->latitude, 52.5);
    EXPECT_DOUBLE_EQ(bob->longitude, 13.45);
    EXPECT_EQ(bob->image, presenceImage("contact-offline"));
    map().fitAllPins();
    waitUntilSettled();
    saveScreenshot(screen.get(), "map-contacts-pin-moved");

    // Carol leaves the list and bob loses his location: neither stays where last seen.
    VelkUser lost(kBob, "Bob");
    behavior().showUserPins(listOf({lost}));
    EXPECT_EQ(map().pinCount(), 0);
    EXPECT_TRUE(behavior().pins().empty());
}

TEST_F(MapScreenTest, OnlyValidLocationsGetPins)
{
    ASSERT_NO_FATAL_FAILURE(show(new MapViewController));
    struct Case {
        const char* uri;
        int32_t latitude, longitude, radius;
        bool pinned;
    } cases[] = {
        {"sip:north@poc.test", 90000000, 0, 0, true},       {"sip:beyond@poc.test", 90000001, 0, 0, false},
        {"sip:south@poc.test", -90000000, 180000000, 5, true}, {"sip:east@poc.test", 0, 180000001, 5, false},
        {"sip:radius@poc.test", 10, 10, -1, false},
    };
    VelkList<VelkUser> users;
    for (const Case& c : cases)
        users.append(userAt(c.uri, c.uri, c.latitude, c.longitude, 3, c.radius));
    behavior().showUserPins(users);
    for (const Case& c : cases)
        EXPECT_EQ(map().pin(c.uri).has_value(), c.pinned) << c.uri;
}

TEST_F(MapScreenTest, TheOneUserMapCentresOnItsUserAndSelectsThePinWhenItComes)
{
    ScreenRegistry::shared().clear();
    registerMapScreens();
    const VelkUser bob = userAt(kBob, "Bob <b>", 48858000, 2294000);
    BaseViewController* made = ScreenRegistry::shared().make("MapViewController", {{"user", QVariant::fromValue(bob)}});
    auto* oneUser = qobject_cast<MapViewController*>(made);
    ASSERT_NE(oneUser, nullptr);
    EXPECT_EQ(QByteArray(oneUser->focusUser().uri()), kBob);
    ASSERT_NO_FATAL_FAILURE(show(oneUser));
    ASSERT_NE(screen->closeButton(), nullptr);

    // Centred first, before any pin.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QByteArray(behavior().focusUser().uri()) == kBob; }, kWaitMs));
    ASSERT_TRUE(map().center().has_value());
    EXPECT_NEAR(map().center()->x(), 48.858, 1e-3);
    EXPECT_NEAR(map().center()->y(), 2.294, 1e-3);
    EXPECT_TRUE(map().selectedPin().isEmpty());

    behavior().showUserPins(listOf({bob, userAt(kCarol, "Carol", 48860000, 2300000)}));
    EXPECT_EQ(map().selectedPin(), kBob);
    EXPECT_EQ(map().pin(kBob)->title, "Bob <b>"); // drawn as the text it is
    waitUntilSettled();
    saveScreenshot(screen.get(), "map-one-user");

    std::unique_ptr<BaseViewController> tab(ScreenRegistry::shared().make("MapViewController"));
    auto* tabMap = qobject_cast<MapViewController*>(tab.get());
    ASSERT_NE(tabMap, nullptr);
    EXPECT_TRUE(tabMap->focusUser().isNull());
    ScreenRegistry::shared().clear();
}

TEST_F(MapScreenTest, AUserWithoutALocationLeavesTheRegionAlone)
{
    ASSERT_NO_FATAL_FAILURE(show(new MapViewController));
    map().showRegion(40, 10, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return map().center() && std::abs(map().center()->x() - 40) < 1e-3; }, kWaitMs));
    behavior().centerAtUser(VelkUser(kBob, "Bob"));
    QCoreApplication::processEvents();
    EXPECT_NEAR(map().center()->x(), 40, 1e-3);
    EXPECT_NEAR(map().center()->y(), 10, 1e-3);
}

// Fixes of the device come on the location service's thread; a map that has gone by then
// takes no harm from them.
TEST_F(MapScreenTest, TheOwnLocationShowsAndNotificationsAfterTheMapWentAreHarmless)
{
    ASSERT_NO_FATAL_FAILURE(show(new MapViewController));
    std::thread([] {
        NotificationCenter::defaultCenter().post(AppNotifications::kDidReceiveNewLocation, QVariant(),
                                                 {{"latitude", 50.0}, {"longitude", 8.5}});
    }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return map().pin(MapBehavior::kOwnLocationPinId).has_value(); }, kWaitMs));
    EXPECT_DOUBLE_EQ(map().pin(MapBehavior::kOwnLocationPinId)->latitude, 50.0);

    std::thread poster([] {
        for (int i = 0; i < 200; ++i) {
            NotificationCenter::defaultCenter().post(AppNotifications::kDidUpdateLocationStatus);
            NotificationCenter::defaultCenter().post(AppNotifications::kDidReceiveNewLocation, QVariant(),
                                                     {{"latitude", 1.0}, {"longitude", 2.0}});
        }
    });
    screen.reset();
    poster.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(NotificationCenter::defaultCenter().observerCount(AppNotifications::kDidUpdateLocationStatus), 0);
}

// What the map shows first: where the device last was, else the contacts that have a place,
// else the whole world, never a blank square of sea; with buttons to zoom, and a wheel that
// zooms at once, before any click.
TEST_F(MapScreenTest, TheFirstViewIsTheOwnPlaceElseTheContactsElseTheWorldAndZoomsAtOnce)
{
    const struct Case {
        const char* name;
        bool ownFix;
        bool locatedContacts;
    } cases[] = {
        {"world", false, false},
        {"contacts", false, true},
        {"own-place", true, true},
    };
    const double ownLatitude = 48.1173, ownLongitude = 11.5167;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        if (c.ownFix) {
            const QGeoPositionInfo fix(QGeoCoordinate(ownLatitude, ownLongitude), QDateTime::currentDateTimeUtc());
            LocationService::sharedInstance()->handleNewLocations({fix});
        }
        ASSERT_NO_FATAL_FAILURE(show(new MapViewController));
        if (c.locatedContacts) // the contact list's answer
            behavior().showUserPins(listOf({userAt(kBob, "Bob", 52520000, 13405000), userAt(kCarol, "Carol", 52530000, 13380000)}));
        waitUntilSettled();
        const MapRegion shown = *map().visibleRegion();
        const QPointF centre = *map().center();
        if (!c.locatedContacts) {
            EXPECT_GE(shown.east - shown.west, 300) << "not the whole world";
            EXPECT_NEAR(centre.x(), 0, 1);
        } else if (!c.ownFix) {
            EXPECT_TRUE(map().pinPosition(kBob).has_value());
            EXPECT_TRUE(map().pinPosition(kCarol).has_value());
            EXPECT_LT(shown.north - shown.south, 1.0) << "the contacts are not brought near";
            EXPECT_NEAR(centre.x(), 52.525, 0.05);
            EXPECT_NEAR(centre.y(), 13.39, 0.05);
        } else {
            EXPECT_NEAR(centre.x(), ownLatitude, 1e-3);
            EXPECT_NEAR(centre.y(), ownLongitude, 1e-3);
            EXPECT_LT(shown.north - shown.south, 1.5); // the map's closest view
            EXPECT_TRUE(map().pinPosition(MapBehavior::kOwnLocationPinId).has_value());
            EXPECT_FALSE(map().pinPosition(kBob).has_value()) << "the own place comes before the contacts";
        }
        EXPECT_GT(colourCount(map().grab().toImage()), 40u) << "a blank map";
        QToolButton* zoomIn = map().zoomInButton();
        QToolButton* zoomOut = map().zoomOutButton();
        ASSERT_NE(zoomIn, nullptr);
        ASSERT_NE(zoomOut, nullptr);
        EXPECT_TRUE(zoomIn->isVisible() && zoomOut->isVisible());
        EXPECT_TRUE(map().rect().contains(zoomIn->geometry()));
        saveScreenshot(screen.get(), QString("map-first-view-%1").arg(c.name));

        // The wheel, with nothing clicked before: in, unless the map's closest view is shown.
        const int before = *map().zoom();
        const bool wheelIn = before < map().marbleWidget()->maximumZoom();
        std::string output;
        ASSERT_TRUE(turnWheelAt(map().marbleWidget(), map().marbleWidget()->rect().center(), wheelIn, &output)) << output;
        EXPECT_TRUE(QTest::qWaitFor([&] { return wheelIn ? *map().zoom() > before : *map().zoom() < before; }, kWaitMs))
            << "the wheel did not zoom";
        // The buttons, out and in again.
        const int wheeled = *map().zoom();
        QTest::mouseClick(zoomOut, Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return *map().zoom() < wheeled; }, kWaitMs)) << "zoom out did nothing";
        const int out = *map().zoom();
        QTest::mouseClick(zoomIn, Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return *map().zoom() > out; }, kWaitMs)) << "zoom in did nothing";

        // Pins that come later leave the view the user has.
        const QPointF kept = *map().center();
        behavior().showUserPins(listOf({userAt(kDave, "Dave", -33868800, 151209300)}));
        QCoreApplication::processEvents();
        EXPECT_NEAR(map().center()->x(), kept.x(), 1e-6);
        screen.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        LocationService::disposeSharedInstance();
    }
}

} // namespace
