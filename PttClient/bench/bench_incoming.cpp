// An incoming call, on loopback, with alice logged in through the window, kamailio, the PoC
// test server's focus, bob and carol as the engine's driver, dunst on a desktop of the bench's
// own and a sound server of its own, in one run. From the focus sending its INVITE (bob calls
// alice one to one) to:
//   event:   the program's incoming-call event logged ("Received incoming call from");
//   notice:  the desktop notice shown (dunst answered the Notify call with its id);
//   screen:  the incoming-call screen of that call first painted;
// beside the engine alone: the same INVITE (bob calls carol) to carol's driver reporting its
// incoming-call callback. Each ring is rejected before the next. PTT_INCOMING_RINGS sets the
// number of rings (5 by default). Each figure is the median of the rings, with their range and
// its ratio to the engine alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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

/* The median and the range of the rings' figures. */
struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;

    static Spread of(std::vector<double> values)
    {
        Spread spread;
        if (values.empty())
            return spread;
        std::sort(values.begin(), values.end());
        spread.median = values[values.size() / 2];
        spread.min = values.front();
        spread.max = values.back();
        return spread;
    }
};

/* CLOCK_MONOTONIC seconds (the focus's clock, which is steady_clock's on Linux). */
double seconds(Clock::time_point at)
{
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

/* The first paint of each incoming-call screen, by the Call-ID of its call: the screen of the
 * ring before may still paint (it fades out) while the next call comes in. */
class ScreenPaintWatch : public QObject {
public:
    ScreenPaintWatch() { qApp->installEventFilter(this); }
    ~ScreenPaintWatch() override { qApp->removeEventFilter(this); }
    /* When the screen of that call was first painted; false while it has not been. */
    bool paintedAt(const QByteArray& callId, Clock::time_point* at) const
    {
        const auto found = paints_.find(callId);
        if (found == paints_.end())
            return false;
        *at = found->second;
        return true;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        if (auto* screen = qobject_cast<IncomingCallViewController*>(watched))
            paints_.emplace(screen->managedCall().callId(), Clock::now()); // the first one stays
        return false;
    }

private:
    std::map<QByteArray, Clock::time_point> paints_;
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
    if (bed.bob().command(std::string("call-user ") + kAlice) != "ok") {
        *error = "bob did not call";
        return false;
    }
    IncomingTest::Invitation invitation;
    IncomingCallViewController* screen = nullptr;
    Clock::time_point paintedAt;
    // The screen of this call: the one before is settled, and may still be the shell's.
    const bool rang = waitUntil([&] {
        screen = qobject_cast<IncomingCallViewController*>(manager->incomingCallViewController());
        return screen && screen->isRinging() && watch.paintedAt(screen->managedCall().callId(), &paintedAt) &&
               noticeAt != Clock::time_point() && log.contains(kEventLine) &&
               latestInvitation(bed.server(), kAlice, 1, &invitation);
    });
    QObject::disconnect(shown);
    if (!rang) {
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
    ring->screenMs = (seconds(paintedAt) - invitation.invitedAt) * 1000;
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

        auto spread = [&](double Ring::*member) {
            std::vector<double> values;
            for (const Ring& ring : rung)
                values.push_back(ring.*member);
            return Spread::of(values);
        };
        const Spread event = spread(&Ring::eventMs), notice = spread(&Ring::noticeMs);
        const Spread screen = spread(&Ring::screenMs), engine = spread(&Ring::engineMs);
        state.counters["invite_to_event_ms"] = event.median;
        state.counters["invite_to_notice_ms"] = notice.median;
        state.counters["invite_to_screen_ms"] = screen.median;
        state.counters["engine_invite_to_event_ms"] = engine.median;
        printf("\nan incoming call, %zu rings on loopback, from the focus's INVITE (ms; the ratio of the\n"
               "medians to the engine alone's):\n",
               rung.size());
        printf("  %-46s %8s %8s %8s %7s\n", "to", "median", "min", "max", "ratio");
        auto line = [&](const char* what, const Spread& figure) {
            printf("  %-46s %8.1f %8.1f %8.1f %7.1f\n", what, figure.median, figure.min, figure.max,
                   engine.median > 0 ? figure.median / engine.median : 0.0);
        };
        line("the engine alone: its incoming-call event", engine);
        line("the program's incoming-call event (logged)", event);
        line("the desktop notice shown (Notify answered)", notice);
        line("the incoming-call screen painted", screen);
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
