// The map fed by real presence: bob, the engine's test driver, publishes his status and places
// to kamailio's presence server; alice, logged in through the window, holds bob among her
// contacts and subscribes to her contacts' presence as one resource list, which kamailio hands
// to the test bed's resource-list server, which watches bob at kamailio and tells alice.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QIcon>
#include <QMainWindow>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include "app_manager.h"
#include "app_resources.h"
#include "calls_window_bed.h"
#include "map_behavior.h"
#include "map_screens.h"
#include "map_view.h"
#include "map_view_controller.h"
#include "navigation_controller.h"
#include "ptt_service.h"
#include "screen_registry.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "testbed.h"
#include "velk.h"

namespace {

constexpr int kWaitMs = 60000;
const char* const kBob = "sip:bob@poc.test";

#if defined(__SANITIZE_ADDRESS__)
// The desktop tests' main asks the address checker for a full unwind on every allocation (to
// name the GL driver's leaks); with the engine's, the map's and the web engine's threads at
// once that unwinding was seen to deadlock in the unwinder's lock (one run in four), so this
// test runs in the plain build only.
constexpr bool kFullUnwindOnEveryAllocation = true;
#else
constexpr bool kFullUnwindOnEveryAllocation = false;
#endif

QImage presenceImage(const char* name)
{
    return QIcon(QString(":/images/") + name).pixmap(28, 40).toImage();
}

void saveScreenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    EXPECT_TRUE(widget->grab().save(QString(PTT_SCREENSHOT_DIR) + "/" + name + ".png"));
}

bool near(double a, double b)
{
    return std::abs(a - b) < 1e-6;
}

class MapPresence : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        std::string error;
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error, false)) << error;
    }
    static void TearDownTestSuite() { CallsTest::CallsWindowBed::stopDesktop(); }

    void TearDown() override
    {
        bed.stop();
        ScreenRegistry::shared().clear();
    }

    /* Bob's directory, PoC service and presence: online, places published as they come. */
    void connectBob()
    {
        Testbed::DriverProcess& bob = bed.bob();
        const std::vector<std::pair<int, std::string>> settings = {
            {VELK_SETTINGS_XCAP_ROOT_URI, bed.xcapRoot()},
            {VELK_SETTINGS_PRESENCE_SUPPORT, "1"},
            {VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, "1"},
            {VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, "0"},
            {VELK_SETTINGS_LOCATION_INTERVAL_MIN, "0"},
        };
        for (const auto& setting : settings)
            ASSERT_EQ(bob.command("set " + std::to_string(setting.first) + " " + setting.second), "ok");
        ASSERT_EQ(bob.command("presence 3"), "ok");
        const size_t from = bob.lineCount();
        ASSERT_EQ(bob.command("xdm-sync"), "ok");
        ASSERT_GE(bob.waitFor("event PocConnected", kWaitMs, from), 0) << bob.transcript();
    }

    void bobIsAt(int latitude, int longitude)
    {
        ASSERT_EQ(bed.bob().command("location " + std::to_string(latitude) + " " + std::to_string(longitude) + " 10"),
                  "ok");
    }

    /* Adds or removes bob among alice's contacts, through the service as the contacts tab does. */
    void editAlicesContacts(bool add)
    {
        bool done = false, failed = false;
        const VelkUser bob(kBob, "Bob");
        auto onSuccess = [&] { done = true; };
        auto onFailure = [&](int) { failed = true; };
        if (add)
            bed.service()->addUser(bob, onSuccess, onFailure);
        else
            bed.service()->removeUser(VelkUser::copyOf(bed.service()->findUser(kBob)), onSuccess, onFailure);
        ASSERT_TRUE(QTest::qWaitFor([&] { return done || failed; }, kWaitMs));
        ASSERT_TRUE(done);
    }

    MapViewController* showMapTab()
    {
        AppManager* manager = bed.manager();
        manager->window()->resize(900, 700);
        QTabBar* tabs = manager->tabBarController()->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(AppManager::MapTab).center());
        EXPECT_EQ(manager->tabBarController()->selectedIndex(), AppManager::MapTab);
        auto* map = qobject_cast<MapViewController*>(
            manager->tabBarController()->navigationControllerAt(AppManager::MapTab)->rootViewController());
        if (map) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return map->mapView()->isMapReady(); }, kWaitMs));
        }
        return map;
    }

    static bool pinAt(MapView* view, double latitude, double longitude)
    {
        const std::optional<MapPin> pin = view->pin(kBob);
        return pin && near(pin->latitude, latitude) && near(pin->longitude, longitude);
    }

    static void waitUntilPainted(MapView* view)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->isMapComplete(); }, kWaitMs));
    }

    CallsTest::CallsWindowBed bed;
    Testbed::ResourceListServer rls;
};

TEST_F(MapPresence, BobsPublishedPlacesMoveHisPinTheOneUserMapCentresOnHimAndHisRemovalTakesItAway)
{
    if (kFullUnwindOnEveryAllocation)
        GTEST_SKIP() << "the address checker's full unwinding deadlocks with the map's threads";
    std::string error;
    ASSERT_TRUE(bed.start(&error)) << error;
    registerMapScreens();
    // The server sends the list's states as RFC 4662 bodies, each member's document a part.
    QDir().mkpath(PTT_TEST_WORK_DIR);
    ASSERT_TRUE(rls.start(bed.kamailio(), bed.xcapRoot(), "multipart",
                          std::string(PTT_TEST_WORK_DIR) + "/rls-" + std::to_string(getpid()), &error))
        << error;
    ASSERT_TRUE(bed.logInAlice(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(editAlicesContacts(true));
    ASSERT_NO_FATAL_FAILURE(connectBob());
    ASSERT_NO_FATAL_FAILURE(bobIsAt(52520000, 13405000));

    MapViewController* map = showMapTab();
    ASSERT_NE(map, nullptr);
    MapView* view = map->mapView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinAt(view, 52.52, 13.405); }, kWaitMs)) << rls.trace();
    EXPECT_EQ(view->pin(kBob)->image, presenceImage("contact-online"));
    EXPECT_EQ(view->pin(kBob)->title, "Bob");
    view->fitAllPins();
    waitUntilPainted(view);
    saveScreenshot(bed.manager()->window(), "map-presence-pin");

    // A move replaces the pin: one pin, at the new place.
    ASSERT_NO_FATAL_FAILURE(bobIsAt(52530000, 13420000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pinAt(view, 52.53, 13.42); }, kWaitMs)) << rls.trace();
    EXPECT_EQ(view->pinCount(), 1);
    view->centerOnPin(kBob);
    waitUntilPainted(view);
    saveScreenshot(bed.manager()->window(), "map-presence-pin-moved");

    // Bob asks not to be disturbed: his pin, where it was, turns to that image.
    ASSERT_EQ(bed.bob().command("presence 2"), "ok");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->pin(kBob) && view->pin(kBob)->image == presenceImage("contact-dnd"); },
                                kWaitMs)) << rls.trace();
    EXPECT_TRUE(pinAt(view, 52.53, 13.42));

    // The one-user map, as a contact's details open it, centres on bob and selects his pin.
    bed.manager()->showModalMapForUser(bed.service()->findUser(kBob));
    auto* oneUser = qobject_cast<MapViewController*>(
        bed.manager()->tabBarController()->selectedNavigationController()->presentedViewController());
    ASSERT_NE(oneUser, nullptr);
    MapView* oneUserView = oneUser->mapView();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return oneUserView->isMapReady() && oneUserView->center() && near(oneUserView->center()->x(), 52.53) &&
            near(oneUserView->center()->y(), 13.42) && oneUserView->selectedPin() == kBob;
    }, kWaitMs));
    // Closed once it has faded in: a dismissal that starts during the fade-in stays unfinished.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !oneUser->graphicsEffect(); }, kWaitMs));
    waitUntilPainted(oneUserView);
    saveScreenshot(bed.manager()->window(), "map-presence-one-user");
    QTest::mouseClick(oneUser->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return !bed.manager()->tabBarController()->selectedNavigationController()->presentedViewController();
    }, kWaitMs));

    // Bob leaves alice's contacts: his pin goes with him.
    ASSERT_NO_FATAL_FAILURE(editAlicesContacts(false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->pin(kBob).has_value(); }, kWaitMs));
    waitUntilPainted(view);
    saveScreenshot(bed.manager()->window(), "map-presence-removed");

    // What crossed the wire: alice's list subscription and bob's documents in its dialog, as
    // parts of the list's bodies.
    const std::string trace = rls.trace();
    EXPECT_NE(trace.find("SUBSCRIBE sip:poccontacts_alice@poc.test;pres-list=oma_pocbuddylist"), std::string::npos);
    EXPECT_NE(trace.find("Content-Type: multipart/related;type=\"application/rlmi+xml\""), std::string::npos);
    EXPECT_NE(trace.find("Content-Type: application/pidf+xml"), std::string::npos);
    EXPECT_NE(trace.find("entity="), std::string::npos);
}

} // namespace
