// An incoming call, on loopback, with alice logged in through the window, kamailio, the PoC
// test server's focus, bob and carol as the engine's driver, dunst on a desktop of the bench's
// own and a sound server of its own, in one run. From the focus sending its INVITE (bob calls
// alice one to one) to:
//   event:   the program's incoming-call event logged ("Received incoming call from");
//   notice:  the desktop notice shown (dunst answered the Notify call with its id);
//   screen:  the incoming-call screen painted;
// beside the engine alone: the same INVITE (bob calls carol) to carol's driver reporting its
// incoming-call callback. Each ring is rejected before the next. PTT_INCOMING_RINGS sets the
// number of rings (5 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QPointer>

#include "app_manager.h"
#include "app_resources.h"
#include "calls_window_bed.h"
#include "desktop_notifications.h"
#include "desktop_session.h"
#include "incoming_call_view_controller.h"
#include "incoming_e2e_support.h"
#include "screen_registry.h"
#include "services_support.h"
#include "string_table.h"

namespace {

using CallsTest::CallsWindowBed;
using Clock = std::chrono::steady_clock;
const char kAlice[] = "sip:alice@poc.test";
const char kCarol[] = "sip:carol@poc.test";
const char kEventLine[] = "[PttServiceEvents] Received incoming call from";

int rings()
{
    const char* text = getenv("PTT_INCOMING_RINGS");
    const int n = text ? atoi(text) : 5;
    return n > 0 ? n : 5;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/* CLOCK_MONOTONIC seconds (the focus's clock, which is steady_clock's on Linux). */
double seconds(Clock::time_point at)
{
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

/* The first paint of each incoming-call screen. */
class ScreenPaintWatch : public QObject {
public:
    ScreenPaintWatch() { qApp->installEventFilter(this); }
    ~ScreenPaintWatch() override { qApp->removeEventFilter(this); }
    void arm() { paintedAt_ = Clock::time_point(); }
    bool painted() const { return paintedAt_ != Clock::time_point(); }
    Clock::time_point paintedAt() const { return paintedAt_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !painted() && qobject_cast<IncomingCallViewController*>(watched))
            paintedAt_ = Clock::now();
        return false;
    }

private:
    Clock::time_point paintedAt_;
};

struct Ring {
    double eventMs = 0;
    double noticeMs = 0;
    double screenMs = 0;
    double engineMs = 0;
};

/* The latest invitation to `uri`, once the focus has sent it. */
bool latestInvitation(SessionTest::PocServer& server, const std::string& uri, size_t count,
                      IncomingTest::Invitation* out)
{
    const std::vector<IncomingTest::Invitation> list = IncomingTest::invitations(server);
    if (list.size() < count || list[count - 1].uri != uri)
        return false;
    *out = list[count - 1];
    return true;
}

bool ringOnce(CallsWindowBed& bed, Testbed::DriverProcess& carol, ScreenPaintWatch& watch, Ring* ring,
              std::string* error)
{
    using ServicesTest::waitUntil;
    AppManager* manager = bed.manager();
    ServicesTest::LogLines log;
    Clock::time_point noticeAt;
    QMetaObject::Connection shown = QObject::connect(
        manager->desktopNotifications(), &DesktopNotifications::shown, manager,
        [&noticeAt](DesktopNotifications::Handle, uint) {
            if (noticeAt == Clock::time_point())
                noticeAt = Clock::now();
        });
    if (!bed.server().command("reset").value("ok").toBool()) {
        *error = "the PoC test server did not reset";
        return false;
    }
    watch.arm();
    if (bed.bob().command(std::string("call-user ") + kAlice) != "ok") {
        *error = "bob did not call";
        return false;
    }
    IncomingTest::Invitation invitation;
    const bool rang = waitUntil([&] {
        return watch.painted() && noticeAt != Clock::time_point() && log.contains(kEventLine) &&
               latestInvitation(bed.server(), kAlice, 1, &invitation);
    });
    QObject::disconnect(shown);
    auto* screen = qobject_cast<IncomingCallViewController*>(manager->incomingCallViewController());
    if (!rang || !screen) {
        *error = "alice's window did not ring";
        return false;
    }
    std::chrono::system_clock::time_point loggedAt;
    log.timeOf(kEventLine, &loggedAt);
    // The log's clock is the wall clock: taken over to the steady one at one moment.
    const double loggedSeconds =
        seconds(Clock::now()) - std::chrono::duration<double>(std::chrono::system_clock::now() - loggedAt).count();
    ring->eventMs = (loggedSeconds - invitation.invitedAt) * 1000;
    ring->noticeMs = (seconds(noticeAt) - invitation.invitedAt) * 1000;
    ring->screenMs = (seconds(watch.paintedAt()) - invitation.invitedAt) * 1000;
    const size_t bobFrom = bed.bob().lineCount();
    screen->cancel();
    if (bed.bob().waitFor("event CallEnded", 10000, bobFrom) < 0) {
        *error = "bob's call did not end after the reject";
        return false;
    }

    // The engine alone: the same INVITE of the focus, to carol's driver.
    const size_t carolFrom = carol.lineCount();
    if (bed.bob().command(std::string("call-user ") + kCarol) != "ok" ||
        carol.waitFor("code=4 ", 10000, carolFrom) < 0) { // the engine's incoming-call callback
        *error = "carol's driver did not ring";
        return false;
    }
    const Clock::time_point carolAt = Clock::now();
    if (!waitUntil([&] { return latestInvitation(bed.server(), kCarol, 2, &invitation); })) {
        *error = "no invitation to carol at the focus";
        return false;
    }
    ring->engineMs = (seconds(carolAt) - invitation.invitedAt) * 1000;
    const size_t endFrom = bed.bob().lineCount();
    carol.command("answer 1");
    bed.bob().waitFor("event CallEnded", 10000, endFrom);
    return true;
}

void BM_IncomingCall(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<Ring> rung;
        std::string error;
        if (!CallsWindowBed::startDesktop(&error, false)) {
            state.SkipWithError(error.c_str());
            return;
        }
        {
            CallsWindowBed bed;
            Testbed::DriverProcess carol;
            if (!bed.start(&error, 6) || !bed.logInAlice(&error) ||
                !IncomingTest::startDriverUser(carol, bed.kamailio(), "carol", "Carol",
                                               bed.home().path().toStdString(), &error)) {
                fprintf(stderr, "%s\n", error.c_str());
                state.SkipWithError(error.c_str());
                return;
            }
            ScreenPaintWatch watch;
            for (int i = 0; i < rings(); ++i) {
                Ring ring;
                if (!ringOnce(bed, carol, watch, &ring, &error)) {
                    fprintf(stderr, "%s\n", error.c_str());
                    state.SkipWithError(error.c_str());
                    return;
                }
                rung.push_back(ring);
            }
            IncomingTest::stopDriverUser(carol);
            bed.stop();
        }
        CallsWindowBed::stopDesktop();

        auto figure = [&](double Ring::*member) {
            std::vector<double> values;
            for (const Ring& ring : rung)
                values.push_back(ring.*member);
            return median(values);
        };
        const double event = figure(&Ring::eventMs), notice = figure(&Ring::noticeMs);
        const double screen = figure(&Ring::screenMs), engine = figure(&Ring::engineMs);
        state.counters["invite_to_event_ms"] = event;
        state.counters["invite_to_notice_ms"] = notice;
        state.counters["invite_to_screen_ms"] = screen;
        state.counters["engine_invite_to_event_ms"] = engine;
        printf("\nan incoming call, medians of %zu rings on loopback, from the focus's INVITE:\n", rung.size());
        printf("  %-48s %8s\n", "to", "ms");
        printf("  %-48s %8.1f\n", "the engine alone: its incoming-call event", engine);
        printf("  %-48s %8.1f\n", "the program's incoming-call event (logged)", event);
        printf("  %-48s %8.1f\n", "the desktop notice shown (Notify answered)", notice);
        printf("  %-48s %8.1f\n", "the incoming-call screen painted", screen);
    }
}

} // namespace

BENCHMARK(BM_IncomingCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    // The notices need a notification server: the bench's own desktop, before the application.
    DesktopSession& desktop = DesktopSession::shared();
    std::string error;
    if (!desktop.start(DesktopSession::Options{}, &error)) {
        fprintf(stderr, "desktop session: %s\n", error.c_str());
        desktop.stop();
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    {
        QApplication app(argc, argv);
        initApplicationResources();
        StringTable::main().loadApplicationTexts();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
    }
    desktop.stop();
    return 0;
}
