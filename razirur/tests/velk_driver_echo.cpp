#include "velk_driver_echo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "velk.h"
#include "velk_driver_calls.h"
#include "velk_event.h"

namespace {

// As a person draws breath before answering; a new talkburst in the meantime cancels the answer.
constexpr auto kPauseBeforeAnswer = std::chrono::milliseconds(400);
constexpr auto kFloorAnswerWait = std::chrono::seconds(5);
constexpr int kPhraseSlackMs = 5000;

struct Echo {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    std::function<void(const std::string&)> print;
    velk* core = nullptr;
    bool enabled = false;
    bool stopping = false;
    bool answering = false;   // our own request or talkburst: its floor events are ours
    bool heard_other = false; // someone else has had the floor since the last idle
    bool pending = false;     // an answer is due
    unsigned floor_events = 0;
    int last_floor = 0;
    std::atomic<bool> abandon{false}; // the phrase stops: floor lost or the driver ends
} g_echo;

bool isFloorEvent(int code)
{
    return code >= VELK_EVENT_TALKBURST_GRANTED && code <= VELK_EVENT_TALKBURST_REVOKED;
}

int phraseMs()
{
    return static_cast<int>(velk_driver_capture_samples() / 8);
}

/* Waits for the server's answer to our request: true when granted. Called with the lock held. */
bool awaitGrant(std::unique_lock<std::mutex>& lock, unsigned before)
{
    const bool answered = g_echo.changed.wait_for(lock, kFloorAnswerWait, [&] {
        return g_echo.stopping || (g_echo.floor_events != before && g_echo.last_floor != VELK_EVENT_TALKBURST_TAKEN);
    });
    return answered && !g_echo.stopping && g_echo.last_floor == VELK_EVENT_TALKBURST_GRANTED;
}

/* One answer: the floor, the phrase to its end, the release. Called with the lock held. */
void answerOnce(std::unique_lock<std::mutex>& lock)
{
    g_echo.answering = true;
    g_echo.abandon = false;
    const unsigned before = g_echo.floor_events;
    velk* core = g_echo.core;
    auto print = g_echo.print;
    lock.unlock();
    velk_driver_capture_rewind();
    print("echo talk");
    const bool asked = velk_talk_request(core) != 0;
    lock.lock();
    const bool granted = asked && awaitGrant(lock, before);
    lock.unlock();
    bool said = false;
    if (granted)
        said = velk_driver_capture_wait_drained(phraseMs() + kPhraseSlackMs, [] { return g_echo.abandon.load(); });
    lock.lock();
    // Cleared before the release, so that the idle our release brings starts no answer.
    g_echo.answering = false;
    lock.unlock();
    if (said)
        velk_talk_stop(core);
    print(!granted ? "echo floor-refused" : said ? "echo released" : "echo floor-lost");
    lock.lock();
}

void answerLoop()
{
    std::unique_lock<std::mutex> lock(g_echo.mutex);
    for (;;) {
        g_echo.changed.wait(lock, [] { return g_echo.stopping || (g_echo.pending && g_echo.enabled); });
        if (g_echo.stopping)
            return;
        g_echo.pending = false;
        if (g_echo.changed.wait_for(lock, kPauseBeforeAnswer, [] { return g_echo.stopping || g_echo.heard_other; }))
            continue; // someone talks again: their idle brings the answer
        answerOnce(lock);
    }
}

} // namespace

bool velk_driver_echo_command(velk* core, const std::string& command, std::istream& in,
                              const std::function<void(const std::string&)>& reply)
{
    if (command != "echo-talkbursts")
        return false;
    std::string argument, error;
    in >> argument;
    if (argument.empty()) {
        reply("error echo-talkbursts needs a WAV or off");
        return true;
    }
    if (argument == "off") {
        std::lock_guard<std::mutex> lock(g_echo.mutex);
        g_echo.enabled = false;
        g_echo.pending = false;
        reply("ok");
        return true;
    }
    if (!velk_driver_capture_load(argument, &error)) {
        reply("error " + error);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(g_echo.mutex);
        g_echo.core = core;
        g_echo.print = reply;
        g_echo.enabled = true;
        if (!g_echo.thread.joinable())
            g_echo.thread = std::thread(answerLoop);
    }
    reply("ok");
    return true;
}

void velk_driver_echo_event(int code)
{
    if (!isFloorEvent(code))
        return;
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(g_echo.mutex);
        ++g_echo.floor_events;
        g_echo.last_floor = code;
        // Taken is always someone else, also one who pre-empts our answer.
        if (code == VELK_EVENT_TALKBURST_TAKEN)
            g_echo.heard_other = true;
        if (g_echo.answering) {
            lost = code == VELK_EVENT_TALKBURST_REVOKED || code == VELK_EVENT_TALKBURST_IDLE;
        } else if (code == VELK_EVENT_TALKBURST_IDLE && g_echo.heard_other) {
            g_echo.heard_other = false;
            g_echo.pending = g_echo.enabled;
        }
        g_echo.changed.notify_all();
    }
    if (lost) {
        g_echo.abandon = true;
        velk_driver_capture_wake();
    }
}

void velk_driver_echo_shutdown()
{
    {
        std::lock_guard<std::mutex> lock(g_echo.mutex);
        g_echo.stopping = true;
        g_echo.changed.notify_all();
    }
    g_echo.abandon = true;
    velk_driver_capture_wake();
    if (g_echo.thread.joinable())
        g_echo.thread.join();
}
