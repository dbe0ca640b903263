// The floor machine: its transitions one by one, then whole talkbursts against the
// floor-control test server, each TBCP packet also read by an independent decoder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <string>

#include <QJsonArray>

#include "log_capture.h"
#include "test_session_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_log.h"
#include "velk_session.h"
#include "velk_sip_service.h"
#include "velk_talkburst.h"

using namespace SessionTest;

namespace {

// Writes the state alone, under the floor lock, without running a transition. Armed timers, stored
// reasons and the request priority stay as they were, which some tests below rely on.
void forceState(VelkCallData* call, int state)
{
    std::lock_guard<std::mutex> lock(call->talkburst->lock);
    call->talkburst->state = state;
}

// A deadline of zero means that T11 is not running. The field belongs to the call but is read
// under the floor lock, like the state.
bool t11Armed(VelkCallData* call)
{
    std::lock_guard<std::mutex> lock(call->talkburst->lock);
    return call->t11_deadline != 0;
}

class FloorMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = newConnectedCore();
        ASSERT_NE(core, nullptr);
        call = newCall(core, "floor-machine@127.0.0.1", 0);
        ASSERT_NE(call, nullptr);
        tb = call->talkburst;
        // Drops what connecting and creating the call raised, so that the tests count from zero.
        clearEvents();
    }
    void TearDown() override
    {
        velk_call_unref(call);
        velk_free(core);
    }
    velk* core = nullptr;
    VelkCallData* call = nullptr;
    velk_talkburst_t* tb = nullptr;
};

/* One stimulus from one state: the state it leaves and the event it raises (0: none). */
struct Transition {
    const char* name;
    int from;
    std::function<void(velk_talkburst_t*)> stimulus;
    int to;
    int event;
};

// GRANTED is entered on the client's own decision, before the server answers, so a denial or a
// request time-out arrives in GRANTED and takes the floor away again. Playback delays what the
// user is told: an idle in TAKEN_PLAYING leads to IDLE_PLAYING without an event, and the idle
// event follows when playback stops. Likewise a taken in GRANTED only leads to
// TAKEN_NOTIFY_PENDING, and the start of playback raises the taken event.
const Transition kTransitions[] = {
    {"deny 1 in GRANTED", VELK_TB_GRANTED, [](velk_talkburst_t* t) { velk_talkburst_received_denied(t, 1); },
     VELK_TB_DENIED, VELK_EVENT_TALKBURST_DENIED},
    {"deny 1 in IDLE_NOT_PLAYING is ignored", VELK_TB_IDLE_NOT_PLAYING,
     [](velk_talkburst_t* t) { velk_talkburst_received_denied(t, 1); }, VELK_TB_IDLE_NOT_PLAYING, 0},
    {"deny with an unknown reason still tells the user", VELK_TB_GRANTED,
     [](velk_talkburst_t* t) { velk_talkburst_received_denied(t, 9); }, VELK_TB_DENIED, VELK_EVENT_TALKBURST_DENIED},
    {"revoke 4 from TAKEN_PLAYING", VELK_TB_TAKEN_PLAYING,
     [](velk_talkburst_t* t) { velk_talkburst_received_revoked(t, 4); }, VELK_TB_REVOKED, VELK_EVENT_TALKBURST_REVOKED},
    {"revoke with an unknown reason still tells the user", VELK_TB_GRANTED,
     [](velk_talkburst_t* t) { velk_talkburst_received_revoked(t, 77); }, VELK_TB_REVOKED,
     VELK_EVENT_TALKBURST_REVOKED},
    {"idle in GRANTED is ignored", VELK_TB_GRANTED, velk_talkburst_received_idle, VELK_TB_GRANTED, 0},
    {"idle in TAKEN_PLAYING keeps playing", VELK_TB_TAKEN_PLAYING, velk_talkburst_received_idle, VELK_TB_IDLE_PLAYING, 0},
    {"idle in TAKEN_NOT_PLAYING", VELK_TB_TAKEN_NOT_PLAYING, velk_talkburst_received_idle, VELK_TB_IDLE_NOT_PLAYING,
     VELK_EVENT_TALKBURST_IDLE},
    {"idle in TAKEN_NOTIFY_PENDING", VELK_TB_TAKEN_NOTIFY_PENDING, velk_talkburst_received_idle,
     VELK_TB_IDLE_NOTIFY_PENDING, 0},
    {"taken in GRANTED", VELK_TB_GRANTED, velk_talkburst_received_taken, VELK_TB_TAKEN_NOTIFY_PENDING, 0},
    {"taken in IDLE_PLAYING", VELK_TB_IDLE_PLAYING, velk_talkburst_received_taken, VELK_TB_TAKEN_PLAYING, 0},
    {"release from DENIED sends nothing", VELK_TB_DENIED, velk_talkburst_release, VELK_TB_IDLE_NOT_PLAYING,
     VELK_EVENT_TALKBURST_IDLE},
    {"release from REVOKED", VELK_TB_REVOKED, velk_talkburst_release, VELK_TB_IDLE_NOT_PLAYING,
     VELK_EVENT_TALKBURST_IDLE},
    {"release from GRANTED waits for the send thread", VELK_TB_GRANTED, velk_talkburst_release, VELK_TB_RELEASING, 0},
    {"granted in GRANTING", VELK_TB_GRANTING, velk_talkburst_received_granted, VELK_TB_GRANTED,
     VELK_EVENT_TALKBURST_GRANTED},
    {"granted in TAKEN_NOT_PLAYING gives the floor back", VELK_TB_TAKEN_NOT_PLAYING, velk_talkburst_received_granted,
     VELK_TB_IDLE_NOT_PLAYING, VELK_EVENT_TALKBURST_IDLE},
    {"request time-out in GRANTED", VELK_TB_GRANTED, velk_talkburst_request_timeout, VELK_TB_DENIED,
     VELK_EVENT_TALKBURST_DENIED},
    {"request time-out in IDLE does nothing", VELK_TB_IDLE_NOT_PLAYING, velk_talkburst_request_timeout,
     VELK_TB_IDLE_NOT_PLAYING, 0},
    {"media time-out in TAKEN_PLAYING", VELK_TB_TAKEN_PLAYING, velk_talkburst_media_timeout, VELK_TB_IDLE_NOT_PLAYING,
     VELK_EVENT_TALKBURST_IDLE},
    {"playback start in IDLE_NOT_PLAYING", VELK_TB_IDLE_NOT_PLAYING,
     [](velk_talkburst_t* t) { velk_talkburst_play_start(t, 1234); }, VELK_TB_IDLE_PLAYING, VELK_EVENT_TALKBURST_TAKEN},
    {"playback start in TAKEN_NOT_PLAYING", VELK_TB_TAKEN_NOT_PLAYING,
     [](velk_talkburst_t* t) { velk_talkburst_play_start(t, 1234); }, VELK_TB_TAKEN_PLAYING, 0},
    {"playback start in TAKEN_NOTIFY_PENDING", VELK_TB_TAKEN_NOTIFY_PENDING,
     [](velk_talkburst_t* t) { velk_talkburst_play_start(t, 1234); }, VELK_TB_TAKEN_PLAYING,
     VELK_EVENT_TALKBURST_TAKEN},
    {"playback stop in IDLE_PLAYING", VELK_TB_IDLE_PLAYING, velk_talkburst_play_stop, VELK_TB_IDLE_NOT_PLAYING,
     VELK_EVENT_TALKBURST_IDLE},
    {"playback stop in TAKEN_PLAYING", VELK_TB_TAKEN_PLAYING, velk_talkburst_play_stop, VELK_TB_TAKEN_NOT_PLAYING, 0},
};

TEST_F(FloorMachine, TransitionsFromEachState)
{
    for (const Transition& t : kTransitions) {
        SCOPED_TRACE(t.name);
        forceState(call, t.from);
        // Cleared after the state is forced and right before the stimulus, because the same call
        // serves every row and events of the previous row would be counted again.
        clearEvents();
        onEventsThread(core, [&] { t.stimulus(tb); });
        EXPECT_EQ(floorState(call), t.to);
        // Relies on the talkburst event codes being contiguous from GRANTED to REVOKED. Every code
        // in that range is counted, so an unexpected extra event fails the row too; a row with
        // event 0 expects none of them.
        for (int code = VELK_EVENT_TALKBURST_GRANTED; code <= VELK_EVENT_TALKBURST_REVOKED; ++code)
            EXPECT_EQ(countEvents(code, call), code == t.event ? 1 : 0) << "event " << code;
    }
}

TEST_F(FloorMachine, RequestGrantsAtOnceAndRefusesWhereItMust)
{
    EXPECT_EQ(velk_talk_request(core), 1);
    EXPECT_EQ(floorState(call), VELK_TB_GRANTED);
    EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_GRANTED, call), 1); // before any server answer
    EXPECT_TRUE(t11Armed(call));
    EXPECT_EQ(velk_talk_request(core), 1); // already granted: nothing more
    EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_GRANTED, call), 1);

    LogCapture log;
    // A refusal returns 0 and must leave the state alone. DENIED is refused although nobody else
    // need hold the floor: it has to be released first, while REVOKED may be requested from
    // directly, as the logged text says.
    for (int refused : {VELK_TB_DENIED, VELK_TB_TAKEN_PLAYING, VELK_TB_RELEASING}) {
        forceState(call, refused);
        EXPECT_EQ(velk_talk_request(core), 0);
        EXPECT_EQ(floorState(call), refused);
    }
    EXPECT_TRUE(log.contains("Floor can be requested only in IDLE/GRANTED/REVOKED state (current state: DENIED)"));

    // The same state that refused the plain request above lets the pre-emptive one through, which
    // is sent with priority 3.
    forceState(call, VELK_TB_TAKEN_PLAYING);
    clearEvents();
    EXPECT_EQ(velk_talk_preempt(core), 1);
    EXPECT_EQ(floorState(call), VELK_TB_GRANTED);
    EXPECT_EQ(call->last_request_priority, 3u);
    EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_GRANTED, call), 1);
}

TEST_F(FloorMachine, ReasonsAreKept)
{
    forceState(call, VELK_TB_GRANTED);
    velk_talkburst_received_denied(tb, 3);
    EXPECT_EQ(velk_talkburst_get_deny_reason(tb), 3u);
    forceState(call, VELK_TB_GRANTED);
    velk_talkburst_received_denied(tb, 9);
    // An unknown reason is stored as 0, so the 3 of the denial before it does not linger.
    EXPECT_EQ(velk_talkburst_get_deny_reason(tb), 0u);
    velk_talkburst_received_revoked(tb, 2);
    EXPECT_EQ(velk_talkburst_get_revoke_reason(tb), 2u);
    forceState(call, VELK_TB_GRANTED);
    onEventsThread(core, [&] { velk_talkburst_request_timeout(tb); });
    // A request time-out is no message from the server; the client records it as deny reason 6
    // itself, the same value the scenario without any answer ends with.
    EXPECT_EQ(velk_talkburst_get_deny_reason(tb), 6u);
}

TEST_F(FloorMachine, ReceivedVoiceTakesTheFloorAfterTheIdleGuard)
{
    forceState(call, VELK_TB_TAKEN_NOT_PLAYING);
    onEventsThread(core, [&] { velk_talkburst_received_idle(tb); }); // arms the 100 ms guard
    ASSERT_EQ(floorState(call), VELK_TB_IDLE_NOT_PLAYING);
    // Voice that arrives within the guard time is taken for the tail of the burst that has just
    // ended and must not take the floor again.
    onEventsThread(core, [&] { velk_talkburst_received_media(tb); });
    EXPECT_EQ(floorState(call), VELK_TB_IDLE_NOT_PLAYING);

    // 120 ms outlasts the 100 ms guard, so the next voice packet counts as a new burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    clearEvents();
    onEventsThread(core, [&] { velk_talkburst_received_media(tb); });
    // Received voice announces only that playback starts. The talkburst event waits for
    // velk_talkburst_play_start, which also brings the talker's SSRC.
    EXPECT_EQ(floorState(call), VELK_TB_TAKEN_NOTIFY_PENDING);
    std::vector<RecordedEvent> seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, VELK_EVENT_PLAYBACK_STARTED);
    EXPECT_EQ(seen[0].text, "floor-machine@127.0.0.1");

    velk_talkburst_play_start(tb, 0xabcd);
    EXPECT_EQ(floorState(call), VELK_TB_TAKEN_PLAYING);
    EXPECT_EQ(velk_talkburst_get_talker_ssrc(tb), 0xabcdu);
    EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_TAKEN, call), 1);
}

// Received voice leaves a pre-emptive grant standing, but makes a plain request give way: the
// state goes to taken and T11 stops, so that the request is not repeated.
TEST_F(FloorMachine, VoiceDuringAGrantDependsOnThePriority)
{
    velk_talk_preempt(core);
    onEventsThread(core, [&] { velk_talkburst_received_media(tb); });
    EXPECT_EQ(floorState(call), VELK_TB_GRANTED);

    // Back to idle first, because a request made in GRANTED returns 1 without doing anything more,
    // and the priority of the pre-empt would still stand.
    forceState(call, VELK_TB_IDLE_NOT_PLAYING);
    velk_talk_request(core);
    onEventsThread(core, [&] { velk_talkburst_received_media(tb); });
    EXPECT_EQ(floorState(call), VELK_TB_TAKEN_NOTIFY_PENDING);
    EXPECT_FALSE(t11Armed(call));
}

// A taken floor arms T13 even when no voice follows it, so the floor falls idle without playback
// ever starting. The wait of five seconds leaves two to spare over the three-second timer.
TEST_F(FloorMachine, EndOfMediaAfterThreeSecondsOfSilence)
{
    forceState(call, VELK_TB_IDLE_NOT_PLAYING);
    onEventsThread(core, [&] { velk_talkburst_received_taken(tb); });
    ASSERT_EQ(floorState(call), VELK_TB_TAKEN_NOTIFY_PENDING);
    EXPECT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 5000, call));
    EXPECT_EQ(floorState(call), VELK_TB_IDLE_NOT_PLAYING);
}

TEST_F(FloorMachine, SemanticStatesAndNames)
{
    // Indexed by the raw state value, 0 to 10. The numbers repeat the engine's own map, so adding
    // or reordering states needs a change here as well.
    const int expected[] = {1, 3, 1, 2, 2, 2, 1, 3, 1, 4, 5};
    for (int s = 0; s <= 10; ++s)
        EXPECT_EQ(to_semantic_state(s), expected[s]) << s;
    LogCapture log;
    EXPECT_EQ(to_semantic_state(11), 0);
    EXPECT_TRUE(log.contains("Assumption '0 <= s && s < VELK_N_ELEMS(semantic_state_map)' failed"));
    // One past the last state: every predicate has to answer false, and the name falls back to a
    // fixed text instead of reading beyond a table.
    forceState(call, 11);
    EXPECT_FALSE(velk_talkburst_idle_p(tb) || velk_talkburst_granted_p(tb) || velk_talkburst_taken_p(tb) ||
                 velk_talkburst_revoked_p(tb) || velk_talkburst_denied_p(tb));
    EXPECT_STREQ(velk_talkburst_to_str(tb), "(unknown)");
    EXPECT_STREQ(velk_talkburst_to_str(nullptr), "(null)");
    EXPECT_EQ(velk_talkburst_request(nullptr), 0);
}

/* ---- a talk operation against a timer that expires meanwhile ---- */

/* Holds the thread that logs a line with `pauseAt` until some thread has logged a line with
 * `until` (then `extraMs` more): two threads meet in the order a race needs, on every run.
 * Bounded, so that a meeting that does not come only loses the reproduction. */
class LogGate {
public:
    LogGate(std::string pauseAt, std::string until, int extraMs = 0)
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Filled in under the mutex before the callback is installed, so that the first line
        // logged already meets this gate's patterns and cleared flags.
        state() = {std::move(pauseAt), std::move(until), extraMs, false, false};
        velk_log_set_callback(onLine);
    }
    ~LogGate() { velk_log_set_callback(nullptr); }
    bool paused() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return state().paused;
    }

private:
    struct State {
        std::string pauseAt, until;
        int extraMs;
        bool seen, paused;
    };
    // Static because the log callback has no argument to carry an object, and because a thread may
    // still be inside onLine when the gate is destroyed. The state is shared, so only one gate can
    // be in use at a time.
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& changed()
    {
        static std::condition_variable c;
        return c;
    }
    static State& state()
    {
        static State s;
        return s;
    }
    // Runs on whichever thread logs. `until` is looked for first and remembered, so if that line
    // came before the pause, the wait below ends at once instead of using up its five seconds.
    static void onLine(int, const char* text)
    {
        std::unique_lock<std::mutex> lock(mutex());
        State& s = state();
        if (std::strstr(text, s.until.c_str())) {
            s.seen = true;
            changed().notify_all();
        }
        if (s.paused || !std::strstr(text, s.pauseAt.c_str()))
            return;
        s.paused = true; // the first such line only
        // Waiting releases the mutex, which lets the other thread's lines enter onLine and set
        // `seen`.
        changed().wait_for(lock, std::chrono::seconds(5), [&] { return s.seen; });
        // Unlocked before the extra sleep; otherwise every other thread that logs would be held up
        // here as well, and the race would not unfold.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(s.extraMs));
    }
};

/* Runs the work on a thread of its own; a work that has not returned in 30 s is a deadlock,
 * and the process ends then so that the test fails instead of hanging. */
void runUnderWatchdog(const char* what, const std::function<void()>& work)
{
    std::promise<void> finished;
    // A future is used because a plain join() cannot time out.
    std::future<void> done = finished.get_future();
    std::thread worker([&] {
        work();
        finished.set_value();
    });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "watchdog: %s never returned: a lock and a timer callback wait for each other\n", what);
        std::fflush(stderr);
        // A stuck worker cannot be cancelled, and it still refers to `work` and `finished` in this
        // frame, so returning from here is not an option.
        std::abort();
    }
    worker.join();
}

class FloorAgainstExpiringTimer : public FloorMachine {
protected:
    /* T13 armed by a taken floor, to expire in 20 ms. */
    void armShortT13()
    {
        onEventsThread(core, [&] {
            // Seconds and microseconds: {0, 20000} is 20 ms. It is set before the taken is
            // handled, because that call arms T13 with it, and both happen in one piece of work on
            // the events thread.
            core->sessions->t13_interval = {0, 20000};
            velk_talkburst_received_taken(tb);
        });
    }
};

// The pre-empting thread halts at its "Timestamp" line until the events thread has logged the
// expiry of T13. Were stopping the timer to wait for the running callback while the floor lock is
// held, neither thread could go on, and the watchdog would end the process.
TEST_F(FloorAgainstExpiringTimer, PreemptStopsTheEndOfMediaTimerWhileItExpires)
{
    armShortT13();
    {
        // The pre-empt holds the floor lock when it stops T13; the expiry waits for that lock.
        LogGate gate("[rtcp]: Timestamp:", "[call]: T13 (end of media) timer expired");
        runUnderWatchdog("velk_talk_preempt", [&] { EXPECT_EQ(velk_talk_preempt(core), 1); });
        // Shows that the gate really held a thread; without this the test could pass although the
        // race never took place.
        EXPECT_TRUE(gate.paused());
    }
    onEventsThread(core, [] {}); // the expiry has run by now
    EXPECT_EQ(floorState(call), VELK_TB_GRANTED) << "a stopped timer's expiry changes nothing";
    EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_GRANTED, call), 1);
    EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_IDLE, call), 0);
}

TEST_F(FloorAgainstExpiringTimer, ReleaseFromRevokedStopsTheEndOfMediaTimerWhileItExpires)
{
    armShortT13();
    // Only the state changes, so the T13 armed by the taken floor keeps running and can expire
    // during the release.
    forceState(call, VELK_TB_REVOKED);
    {
        LogGate gate("[rtcp]: Talkburst release for call", "[call]: T13 (end of media) timer expired");
        runUnderWatchdog("velk_talk_stop", [&] { EXPECT_EQ(velk_talk_stop(core), 1); });
        EXPECT_TRUE(gate.paused());
    }
    // An empty piece of work returns only after the events thread has got to it, so an expiry in
    // progress there has finished before the counts are read.
    onEventsThread(core, [] {});
    EXPECT_EQ(floorState(call), VELK_TB_IDLE_NOT_PLAYING);
    EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_IDLE, call), 1) << "one idle: the release's, not the expiry's too";
}

TEST_F(FloorAgainstExpiringTimer, EndingTheCallOffTheEventsThreadWhileTheTimerExpires)
{
    armShortT13();
    {
        // A refused answer ends the call on the application's thread. Its timers are freed
        // while the expiry runs; the expiry waits here until the ending is well under way.
        LogGate gate("[call]: T13 (end of media) timer expired", "[call]: stats: peer=", 200);
        // Here the gate holds the events thread, at the start of the expiry. The removal must not
        // begin before that, or it could free the timer before it fires and there would be nothing
        // to race with.
        ASSERT_TRUE(waitUntil([&] { return gate.paused(); }, 5000));
        runUnderWatchdog("velk_sessions_remove_call",
                         [&] { velk_sessions_remove_call(core->sessions, call, VELK_CALL_END_REJECTED); });
    }
    // The call can still be examined after its removal because the fixture keeps its own reference
    // until TearDown.
    EXPECT_EQ(velk_call_core(call), nullptr) << "detached";
    EXPECT_EQ(countEvents(VELK_EVENT_CALL_ENDED, call), 1);
}

// A release from GRANTED normally goes to RELEASING and leaves the rest to the send thread. Here
// that thread has already left its loop while the state still says GRANTED, so the release has to
// finish the transition without it.
TEST_F(FloorMachine, ReleaseAfterTheSendThreadStoppedWhileGrantedGivesTheFloorBack)
{
    setCapture(pacedTone());
    clearCaptureStates();
    ASSERT_EQ(velk_talk_request(core), 1);
    ASSERT_TRUE(waitUntil([] { return !captureStates().empty(); }, 3000)) << "the send thread pulls audio";
    // The server ends the registration while the user talks: the send thread leaves its loop.
    onEventsThread(core, [&] { core->sip_service->unregistered(0); });
    // back() needs an entry, which the wait above has seen. A last entry of 2 is the sign that
    // sending has ended, as in the time-limit scenario below.
    ASSERT_TRUE(waitUntil([] { return captureStates().back() == 2; }, 3000));
    EXPECT_EQ(floorState(call), VELK_TB_GRANTED);
    EXPECT_EQ(velk_talk_stop(core), 1);
    EXPECT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 3000, call)) << "the release is not left to a stopped thread";
    EXPECT_EQ(floorState(call), VELK_TB_IDLE_NOT_PLAYING);
    // The capture source outlives this core, so it is reset for the tests that follow.
    setCapture(nullptr);
}

TEST(TalkOperations, WithoutAnActiveCallWarnAndReturnZero)
{
    velk* core = newConnectedCore();
    ASSERT_NE(core, nullptr);
    LogCapture log;
    EXPECT_EQ(velk_talk_request(core), 0);
    EXPECT_EQ(velk_talk_preempt(core), 0);
    EXPECT_EQ(velk_talk_stop(core), 0);
    EXPECT_TRUE(log.contains("[velk]: Could not request talkburst (no active call)"));
    EXPECT_TRUE(log.contains("[velk]: Could not preempt talkburst (no active call)"));
    EXPECT_TRUE(log.contains("[velk]: Could not stop talkburst (no active call)"));
    int16_t samples[160];
    EXPECT_EQ(velk_audio_get(core, "nobody@127.0.0.1", 160, samples), 0);
    EXPECT_TRUE(log.contains("[velk]: Tried to get audio for invalid call: nobody@127.0.0.1"));
    // A size of zero is reported as a failed assumption, and the result is 0 as for the unknown
    // call.
    EXPECT_EQ(velk_audio_get(core, "nobody@127.0.0.1", 0, samples), 0);
    EXPECT_TRUE(log.contains("Assumption 'size > 0' failed"));
    velk_audio_reset(core, "nobody@127.0.0.1");
    EXPECT_TRUE(log.contains("[velk]: Tried to reset audio for invalid call: nobody@127.0.0.1"));
    velk_free(core);
}

/* ---- against the floor-control server ---- */

struct FloorContext {
    velk* core;
    VelkCallData* call;
    PocServer* server;
};

struct FloorScenario {
    const char* name;
    std::vector<std::string> setup; // server commands before the press
    std::function<void(FloorContext&)> run;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FloorScenario. Failures then show the scenario's name instead of its raw bytes.
void PrintTo(const FloorScenario& scenario, std::ostream* os)
{
    *os << scenario.name;
}

// In received() and waitReceived() the first number is the server's peer and the second the TBCP
// subtype: 0 is a request and 4 a release. waitReceived adds the count and the time limit, so (0,
// 4, 4, 2000) waits up to two seconds for four releases. Each message goes out in four copies,
// hence the multiples of four throughout.
const FloorScenario kScenarios[] = {
    {"request while idle is granted",
     {},
     [](FloorContext& c) {
         EXPECT_EQ(velk_talk_request(c.core), 1);
         EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_GRANTED, c.call), 1);
         EXPECT_TRUE(c.server->waitReceived(0, 0, 4, 2000)); // four copies
         EXPECT_TRUE(waitUntil([&] { return !t11Armed(c.call); }, 2000)) << "the server's granted stops T11";
         // Granting is not the end of it: at least two voice packets have to reach the server
         // before the floor is released.
         EXPECT_TRUE(waitUntil([&] { return c.server->command("stats").value("rtp_received").toArray()[0].toInt() >= 2; },
                               3000));
         EXPECT_EQ(velk_talk_stop(c.core), 1);
         EXPECT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 3000, c.call));
         EXPECT_TRUE(c.server->waitReceived(0, 4, 4, 2000));
         EXPECT_EQ(floorState(c.call), VELK_TB_IDLE_NOT_PLAYING);
         EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_DENIED, c.call), 0);
     }},
    {"request while taken is denied",
     {"drop 2 1", "take"},
     [](FloorContext& c) {
         // Returns 1 because the client has not yet learnt that the floor is taken; a client that
         // knew would refuse by itself, as in the next scenario. The server's answer then turns
         // the local grant into a denial with reason 1.
         EXPECT_EQ(velk_talk_request(c.core), 1);
         EXPECT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_DENIED, 1, 3000, c.call));
         EXPECT_EQ(floorState(c.call), VELK_TB_DENIED);
         EXPECT_EQ(velk_talkburst_get_deny_reason(c.call->talkburst), 1u);
         EXPECT_EQ(velk_talk_stop(c.core), 1);
         EXPECT_EQ(floorState(c.call), VELK_TB_IDLE_NOT_PLAYING);
         EXPECT_EQ(c.server->received(0, 4), 0) << "a denied floor is not released";
     }},
    {"a plain request while taken is refused here",
     {"take"},
     [](FloorContext& c) {
         // The server speaks first here; on a loaded machine its Taken may take a while.
         ASSERT_TRUE(waitUntil([&] { return floorState(c.call) == VELK_TB_TAKEN_NOTIFY_PENDING; }, 10000));
         EXPECT_EQ(velk_talk_request(c.core), 0);
         // The refusal is made locally, so no request may reach the server.
         EXPECT_EQ(c.server->received(0, 0), 0);
     }},
    {"pre-emptive request takes the floor",
     {"take"},
     [](FloorContext& c) {
         // The server speaks first here; on a loaded machine its Taken may take a while.
         ASSERT_TRUE(waitUntil([&] { return floorState(c.call) == VELK_TB_TAKEN_NOTIFY_PENDING; }, 10000));
         EXPECT_EQ(velk_talk_preempt(c.core), 1);
         EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_GRANTED, c.call), 1);
         EXPECT_TRUE(waitUntil([&] { return !t11Armed(c.call); }, 2000));
         EXPECT_EQ(floorState(c.call), VELK_TB_GRANTED);
         // The server has to agree that peer 0, the one that pre-empted, now holds the floor.
         EXPECT_EQ(c.server->command("stats").value("holder").toInt(), 0);
         velk_talk_stop(c.core);
         EXPECT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 3000, c.call));
     }},
    {"revoke at the time limit",
     {"talk_limit 0.5"},
     [](FloorContext& c) {
         EXPECT_EQ(velk_talk_request(c.core), 1);
         EXPECT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_REVOKED, 1, 3000, c.call));
         EXPECT_EQ(floorState(c.call), VELK_TB_REVOKED);
         EXPECT_EQ(velk_talkburst_get_revoke_reason(c.call->talkburst), 2u);
         EXPECT_TRUE(waitUntil([] { auto s = captureStates(); return !s.empty() && s.back() == 2; }, 3000))
             << "sending stops once the floor is gone";
         // Unlike a denied floor, a revoked one is given back with a release message: the client
         // goes idle at once and the four copies still reach the server.
         EXPECT_EQ(velk_talk_stop(c.core), 1);
         EXPECT_EQ(floorState(c.call), VELK_TB_IDLE_NOT_PLAYING);
         EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_IDLE, c.call), 1);
         EXPECT_TRUE(c.server->waitReceived(0, 4, 4, 2000));
     }},
    {"release while the request is pending",
     {"silent on"},
     [](FloorContext& c) {
         EXPECT_EQ(velk_talk_request(c.core), 1);
         // Stopping has to disarm T11 along with the release, since the silent server will never
         // answer and stop it.
         EXPECT_EQ(velk_talk_stop(c.core), 1);
         EXPECT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 3000, c.call));
         EXPECT_TRUE(c.server->waitReceived(0, 4, 4, 2000));
         EXPECT_FALSE(t11Armed(c.call));
         // Gives a T11 left running the chance to repeat the request; the count has to stay at the
         // first four copies.
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         EXPECT_EQ(c.server->received(0, 0), 4) << "no request repeated after the release";
         EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_DENIED, c.call), 0);
     }},
    {"a lost granted is recovered by T11",
     {"drop 1 1"},
     [](FloorContext& c) {
         // The first granted is lost, so T11 expires and the request goes out again: 4 + 4 = 8
         // copies. The answer to the repeat stops T11, and the user notices nothing, because the
         // state has been GRANTED since the press.
         EXPECT_EQ(velk_talk_request(c.core), 1);
         EXPECT_TRUE(waitUntil([&] { return !t11Armed(c.call); }, 4000));
         EXPECT_EQ(c.server->received(0, 0), 8) << "one repeat of the four copies";
         EXPECT_EQ(floorState(c.call), VELK_TB_GRANTED);
         EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_DENIED, c.call), 0);
         velk_talk_stop(c.core);
         EXPECT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 3000, c.call));
     }},
    {"no answer at all is denied after the retries",
     {"silent on"},
     [](FloorContext& c) {
         EXPECT_EQ(velk_talk_request(c.core), 1);
         EXPECT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_DENIED, 1, 10000, c.call));
         EXPECT_EQ(velk_talkburst_get_deny_reason(c.call->talkburst), 6u);
         // The first request and five repeats make 6 x 4 = 24 copies before the client gives up
         // with reason 6.
         EXPECT_EQ(c.server->received(0, 0), 24) << "six requests of four copies";
     }},
};

class FloorAgainstServer : public ::testing::TestWithParam<FloorScenario> {};

TEST_P(FloorAgainstServer, Scenario)
{
    const FloorScenario& scenario = GetParam();
    PocServer server;
    ASSERT_TRUE(server.start(2));
    velk* core = newConnectedCore();
    ASSERT_NE(core, nullptr);
    setCapture(pacedTone());
    clearCaptureStates();
    VelkCallData* call = newCall(core, "floor-server@127.0.0.1", server.rtpPort(0));
    ASSERT_NE(call, nullptr);
    // The server has to know the client's port before the setup commands run, since a command such
    // as "take" makes it send to that client.
    server.peer(0, velk_call_get_local_rtp_port(call));
    for (const std::string& command : scenario.setup)
        ASSERT_TRUE(server.command(command).value("ok").toBool()) << command;
    // Comes after the setup commands, so that a scenario counts the events from its own actions
    // on.
    clearEvents();

    FloorContext context{core, call, &server};
    scenario.run(context);

    // Every floor message the engine sent, as an independent decoder reads it.
    std::set<std::string> expectedSubtypes = {"subtype 0", "subtype 4", "subtype 7", "subtype 16"};
    // Floor messages travel over RTCP, on the port after the RTP port.
    std::vector<std::string> decoded = decodeWithTshark(server.pcapPath(), server.rtpPort(0) + 1);
    int tbcp = 0;
    for (const std::string& line : decoded) {
        EXPECT_NE(line, "MALFORMED");
        EXPECT_NE(line, "NOT POC1");
        if (line.rfind("subtype", 0) == 0 && expectedSubtypes.count(line))
            ++tbcp;
    }
    // The decoder's count has to match the server's own. In the scenario without any answer, for
    // example, the 24 requests and no release are part of both sums. A message that only the
    // server's parser accepts makes the two differ.
    EXPECT_EQ(tbcp, server.received(0, 0) + server.received(0, 4) + server.received(0, 7) + server.received(0, 16));
    velk_call_unref(call);
    velk_free(core);
    setCapture(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FloorAgainstServer, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<FloorScenario>& info) {
                             std::string name;
                             // googletest allows no spaces or punctuation in the name, so
                             // "pre-emptive request takes the floor" becomes
                             // "pre_emptive_request_takes_the_floor". Scenario names must still
                             // differ after this replacement. The cast is needed because isalnum
                             // is undefined for negative char values.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace
