// The map tab with 1,000 contacts' pins, on an X server of the bench's own (the map cannot run
// offscreen):
//   show:   the contact list's answer of 1,000 located users turned into pins on a shown map,
//           and the frame that draws them painted;
//   reload: a presence change of one user as the map takes it: the whole list again, one user
//           moved, every pin replaced, and the frame painted;
//   move:   the one moved pin replaced alone, and the frame painted.
// The map logs a line for every pin it adds or replaces, as the program does: the log goes to
// rolling files in the bench's folder, as the program's goes to its own, not to the console.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QTest>

#include "app_resources.h"
#include "desktop_session.h"
#include "logger.h"
#include "map_behavior.h"
#include "map_view.h"
#include "map_view_controller.h"
#include "string_table.h"
#include "user_map_pin.h"
#include "velk.h"

namespace {

constexpr int kPins = 1000;
constexpr int kWaitMs = 60000;

/* Users spread over a square of about 20 km around a city centre, all online. */
VelkList<VelkUser> locatedUsers(int count, int movedIndex = -1, int32_t step = 0)
{
    VelkList<VelkUser> users;
    for (int i = 0; i < count; ++i) {
        const std::string uri = "sip:user" + std::to_string(i) + "@poc.test";
        VelkUser user(uri.c_str(), ("User " + std::to_string(i)).c_str());
        int32_t latitude = 52420000 + (i / 32) * 6000;
        const int32_t longitude = 13300000 + (i % 32) * 9000;
        if (i == movedIndex)
            latitude += step;
        user.setLocation(VelkPresenceLocation(latitude, longitude, 10, 1000));
        user.setPresence(VelkPresencePoc(3));
        users.append(user);
    }
    return users;
}

/* The map tab's screen, shown once for all benchmarks, its map made and its data loaded. */
class ShownMap {
public:
    static ShownMap& shared()
    {
        if (!instance())
            instance().reset(new ShownMap);
        return *instance();
    }
    /* Before the application goes, which the map's widgets need. */
    static void release() { instance().reset(); }

    bool ready() const { return ready_; }
    MapBehavior& behavior() { return *screen_->mapBehavior(); }
    MapView& view() { return *screen_->mapView(); }

    /* One frame of the map with its pins, painted now. */
    void paint() { benchmark::DoNotOptimize(view().grab()); }

private:
    ShownMap() : screen_(new MapViewController)
    {
        screen_->resize(900, 700);
        screen_->loadViewIfNeeded();
        screen_->beginAppearance(true, false);
        screen_->show();
        ready_ = QTest::qWaitForWindowExposed(screen_.get(), kWaitMs);
        screen_->endAppearance(true, false);
        ready_ = ready_ && view().isMapReady();
        if (!ready_)
            return;
        view().showRegion(52.52, 13.45, 25000);
        ready_ = QTest::qWaitFor([&] { return view().isMapComplete(); }, kWaitMs);
    }

    static std::unique_ptr<ShownMap>& instance()
    {
        static std::unique_ptr<ShownMap> map;
        return map;
    }

    std::unique_ptr<MapViewController> screen_;
    bool ready_ = false;
};

bool mapOrSkip(benchmark::State& state)
{
    if (ShownMap::shared().ready())
        return true;
    state.SkipWithError("the map did not show");
    return false;
}

void BM_MapShowThousandPins(benchmark::State& state)
{
    if (!mapOrSkip(state))
        return;
    ShownMap& map = ShownMap::shared();
    const VelkList<VelkUser> users = locatedUsers(kPins);
    const VelkList<VelkUser> none;
    for (auto _ : state) {
        state.PauseTiming();
        map.behavior().showUserPins(none);
        map.paint();
        state.ResumeTiming();
        map.behavior().showUserPins(users);
        map.paint();
    }
    if (map.view().pinCount() != kPins)
        state.SkipWithError("the pins did not all show");
    state.counters["pins"] = kPins;
}
BENCHMARK(BM_MapShowThousandPins)->Unit(benchmark::kMillisecond);

/* With the 1,000 pins shown, each iteration moves the middle user there or back again
 * through `apply` (true: there) and paints the frame. */
void timeMoves(benchmark::State& state, const std::function<void(MapBehavior&, bool there)>& apply)
{
    if (!mapOrSkip(state))
        return;
    ShownMap& map = ShownMap::shared();
    map.behavior().showUserPins(locatedUsers(kPins));
    map.paint();
    bool there = true;
    for (auto _ : state) {
        apply(map.behavior(), there);
        map.paint();
        there = !there;
    }
    state.counters["pins"] = map.view().pinCount();
}

void BM_MapReloadWithOneMovedPin(benchmark::State& state)
{
    const VelkList<VelkUser> there = locatedUsers(kPins, kPins / 2, 3000);
    const VelkList<VelkUser> back = locatedUsers(kPins);
    timeMoves(state, [&](MapBehavior& behavior, bool moved) { behavior.showUserPins(moved ? there : back); });
}
BENCHMARK(BM_MapReloadWithOneMovedPin)->Unit(benchmark::kMillisecond);

void BM_MapReplaceOneMovedPin(benchmark::State& state)
{
    const UserMapPin there(locatedUsers(kPins, kPins / 2, 3000).at(kPins / 2));
    const UserMapPin back(locatedUsers(kPins).at(kPins / 2));
    timeMoves(state, [&](MapBehavior& behavior, bool moved) { behavior.addOrUpdateAnnotation(moved ? there : back); });
}
BENCHMARK(BM_MapReplaceOneMovedPin)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    DesktopSession::Options options;
    options.notificationServer = false;
    std::string error;
    if (!DesktopSession::shared().start(options, &error)) {
        std::fprintf(stderr, "desktop session: %s\n", error.c_str());
        DesktopSession::shared().stop();
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    {
        QApplication app(argc, argv);
        Logger log(Logger::Options{PTT_MAP_BENCH_LOGS, false, false, {}});
        log.configure();
        initApplicationResources();
        StringTable::main().loadApplicationTexts();
        benchmark::RunSpecifiedBenchmarks();
        ShownMap::release();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    DesktopSession::shared().stop();
    return 0;
}
