/*
 * Carries out the call commands and supplies both ends of the audio: a capture source that paces a
 * WAV by the clock, and a thread that pulls playback every 20 ms. Commands come in through
 * velk_driver_call_command, while the engine calls velk_driver_capture for sound and the
 * notification callback passes new calls to velk_driver_call_event. They meet in globals: the
 * remembered calls under g_calls_mutex, the capture source under its own mutex. The printer has to
 * be set before audio runs, and velk_driver_calls_shutdown has to run before the core is freed.
 */
#include "velk_driver_calls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "velk.h"
#include "velk_call.h"
#include "velk_call_setup.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_session.h"
#include "velk_wav.h"
#include "lambda_runnable.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEmptyPullsBeforeReset = 5; // 100 ms without voice

std::function<void(const std::string&)> g_print;

long long monotonicMicros(Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

std::mutex g_calls_mutex;
VelkCall g_last_incoming;
// Incoming and outgoing calls both land here, incoming ones in g_last_incoming as well, so that
// "answer" does not pick up a call the user placed.
VelkCall g_last_call;

/* The capture source: all samples of a WAV, handed out as the wall clock allows. */
struct Capture {
    std::mutex mutex;
    std::condition_variable drained_changed;
    std::vector<int16_t> samples;
    size_t next = 0;
    Clock::time_point start;
    size_t delivered_at_start = 0;
    bool running = false;
    bool drained = false; // a pull found less than it asked for left: the clip is said
} g_capture;

struct Playback {
    std::thread thread;
    std::atomic<bool> stop{false};
    // Null while playback is discarded. The thread reads it without a lock, so it changes only
    // while no playback thread runs.
    velk_wav_t* wav = nullptr;
} g_playback;

/* The samples of a canonical 8 kHz mono 16-bit WAV; false for anything else. */
bool readWav(const std::string& path, std::vector<int16_t>* samples, std::string* error)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open " + path;
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    fclose(file);
    // Little-endian whatever the host: the bytes 40 1F (hex) give 0x1F40, which is 8000.
    auto u16 = [&](size_t at) { return static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 || memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        *error = "not a WAV file";
        return false;
    }
    bool format_ok = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const size_t size = u32(at + 4);
        const size_t body = at + 8;
        if (memcmp(bytes.data() + at, "fmt ", 4) == 0 && body + 16 <= bytes.size())
            format_ok = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == 8000 && u16(body + 14) == 16;
        if (memcmp(bytes.data() + at, "data", 4) == 0) {
            if (!format_ok) {
                *error = "WAV is not 8 kHz mono 16-bit PCM";
                return false;
            }
            const size_t end = std::min(bytes.size(), body + size);
            for (size_t i = body; i + 1 < end; i += 2)
                samples->push_back(static_cast<int16_t>(u16(i)));
            return true;
        }
        // Chunks are padded to an even length: one of 5 bytes that starts at 12 has its body at 20
        // and the next chunk at 26.
        at = body + size + (size & 1);
    }
    *error = "WAV without data";
    return false;
}

VelkCall activeCall(velk* core)
{
    VelkSessions sessions = velk_get_sessions(core);
    if (!sessions)
        return VelkCall();
    VelkCallData* data = velk_sessions_get_active_call(sessions);
    VelkCall call(data);
    velk_call_unref(data);
    return call;
}

void playbackLoop(velk* core, std::string callid)
{
    int16_t block[160];
    Clock::time_point next = Clock::now();
    if (g_print)
        g_print("playback-start " + std::to_string(monotonicMicros(next)));
    int emptyPulls = 0;
    while (!g_playback.stop.load()) {
        // Each deadline is counted from the one before, not from the present time, so delays do
        // not add up: after a late pull the loop catches up. 160 samples at 8000 Hz last these 20
        // ms.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        const int got = velk_audio_get(core, callid.c_str(), 160, block);
        if (got <= 0)
            memset(block, 0, sizeof(block)); // silence keeps the file on the wall clock
        if (g_playback.wav)
            velk_wav_write(g_playback.wav, block, 160);
        // As the application does: after a run of empty pulls the talkburst is over, and the
        // next one waits for its start delay again.
        emptyPulls = got <= 0 ? emptyPulls + 1 : 0;
        // Equality makes it one reset per silent run: the sixth empty pull and later ones pass by,
        // until a pull with sound sets the count to 0.
        if (emptyPulls == kEmptyPullsBeforeReset)
            velk_audio_reset(core, callid.c_str());
    }
}

void stopPlayback()
{
    // The thread is joined before the file is closed, because it may still be writing a block. The
    // flag is cleared last, or the next playback loop would end at once. With nothing running this
    // does no harm.
    g_playback.stop = true;
    if (g_playback.thread.joinable())
        g_playback.thread.join();
    if (g_playback.wav)
        velk_wav_close(g_playback.wav);
    g_playback.wav = nullptr;
    g_playback.stop = false;
}

} // namespace

void velk_driver_call_event(int code, intptr_t a)
{
    if (code != VELK_EVENT_CALL_INCOMING && code != VELK_EVENT_CALL_OUTGOING)
        return;
    VelkCall call(reinterpret_cast<VelkCallData*>(a));
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    g_last_call = call;
    if (code == VELK_EVENT_CALL_INCOMING)
        g_last_incoming = call;
}

int velk_driver_capture(int state, int samples, int16_t* buffer)
{
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    // Ends the run but keeps the position: the next pull starts a new time base and goes on from
    // the same sample.
    if (state == 2) {
        g_capture.running = false;
        return 0;
    }
    if (samples <= 0)
        return 0;
    // Only whole blocks are handed out. With 1000 samples and blocks of 800, the first pull gets
    // 800 and the second finds 200 left, which marks the source as drained. An empty source is
    // drained at its first pull.
    if (g_capture.next + static_cast<size_t>(samples) > g_capture.samples.size()) {
        if (!g_capture.drained) {
            g_capture.drained = true;
            g_capture.drained_changed.notify_all();
        }
        return 0;
    }
    if (!g_capture.running) {
        // A talkburst starts: the microphone has a block ready at once, then one per 100 ms.
        g_capture.running = true;
        g_capture.start = Clock::now();
        g_capture.delivered_at_start = g_capture.next;
        if (g_print)
            g_print("capture-start " + std::to_string(monotonicMicros(g_capture.start)) + " "
                    + std::to_string(g_capture.next) + " " + std::to_string(samples));
    }
    // 8 samples fall due per millisecond, on top of the one block that is ready at the start. With
    // blocks of 800 from sample 0, the second needs 1600: at 99 ms 1592 are available and the pull
    // gets 0, at 100 ms it succeeds.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_capture.start);
    const size_t available = g_capture.delivered_at_start + static_cast<size_t>(samples)
        + static_cast<size_t>(elapsed.count()) * 8;
    if (g_capture.next + static_cast<size_t>(samples) > available)
        return 0;
    memcpy(buffer, g_capture.samples.data() + g_capture.next, static_cast<size_t>(samples) * sizeof(int16_t));
    g_capture.next += static_cast<size_t>(samples);
    return 1;
}

bool velk_driver_capture_load(const std::string& path, std::string* error)
{
    // Read into a local vector without the lock, so that file access does not hold up the capture
    // callback and a failed load leaves the earlier clip as it was.
    std::vector<int16_t> samples;
    if (!readWav(path, &samples, error))
        return false;
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    g_capture.samples.swap(samples);
    g_capture.next = 0;
    // Forces a new time base at the next pull. Against the old start, the time already passed
    // would count as available and the clip would leave in a burst.
    g_capture.running = false;
    g_capture.drained = false;
    return true;
}

size_t velk_driver_capture_samples()
{
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    return g_capture.samples.size();
}

void velk_driver_capture_rewind()
{
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    g_capture.next = 0;
    g_capture.running = false;
    g_capture.drained = false;
}

bool velk_driver_capture_wait_drained(int ms, const std::function<bool()>& give_up)
{
    // give_up runs with the capture mutex held, so it must not call the capture functions here,
    // which lock it again. The last test tells the reasons for waking apart: given up but not
    // drained returns false.
    std::unique_lock<std::mutex> lock(g_capture.mutex);
    return g_capture.drained_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                              [&] { return g_capture.drained || give_up(); })
        && g_capture.drained;
}

void velk_driver_capture_wake()
{
    // With the lock held, the notification cannot fall between a waiter's look at give_up and its
    // sleep, where it would be lost until the timeout.
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    g_capture.drained_changed.notify_all();
}

bool velk_driver_call_command(velk* core, const std::string& command, std::istream& in,
                              const std::function<void(const std::string&)>& reply)
{
    if (command == "call-group") {
        std::string uri, name;
        in >> uri;
        std::getline(in >> std::ws, name);
        velk_sessions_call_group_async(velk_get_sessions(core), VelkGroup(uri.c_str(), name.c_str()));
        reply("ok");
    } else if (command == "call-adhoc") {
        VelkList<VelkUser> users;
        std::string uri;
        while (in >> uri)
            users.append(VelkUser(uri.c_str(), ""));
        if (users.size() == 0) {
            reply("error call-adhoc needs a URI");
            return true;
        }
        velk_sessions_call_adhoc_async(velk_get_sessions(core), users);
        reply("ok");
    } else if (command == "answer") {
        int code = -1;
        in >> code;
        VelkCall call;
        {
            std::lock_guard<std::mutex> lock(g_calls_mutex);
            // Copied under the lock but answered outside it: a notification that comes during the
            // answer needs the same mutex in velk_driver_call_event.
            call = g_last_incoming;
        }
        reply(call.answer(code) ? "ok" : "error no call to answer");
    } else if (command == "hangup") {
        VelkCall call = activeCall(core);
        if (call.isNull()) {
            std::lock_guard<std::mutex> lock(g_calls_mutex);
            call = g_last_call;
        }
        if (call.isNull()) {
            reply("error no call");
            return true;
        }
        call.hangup();
        reply("ok");
    } else if (command == "talk") {
        reply(velk_talk_request(core) ? "ok" : "error talk refused");
    } else if (command == "release") {
        reply(velk_talk_stop(core) ? "ok" : "error release refused");
    } else if (command == "capture-wav") {
        std::string path, error;
        in >> path;
        reply(velk_driver_capture_load(path, &error) ? std::string("ok") : "error " + error);
    } else if (command == "capture-wait") {
        int ms = 0;
        in >> ms;
        reply(velk_driver_capture_wait_drained(ms, [] { return false; }) ? "ok" : "error the WAV is not said yet");
    } else if (command == "playback-wav") {
        std::string path;
        in >> path;
        VelkCall call = activeCall(core);
        if (call.isNull()) {
            reply("error no active call");
            return true;
        }
        // Comes after the check for a call, so that a refused command leaves a running playback
        // alone, and before the open, because it closes and clears wav. The thread starts last,
        // when wav is set.
        stopPlayback();
        g_playback.wav = velk_wav_open(path.c_str(), 8000);
        if (!g_playback.wav) {
            reply("error cannot write " + path);
            return true;
        }
        g_playback.thread = std::thread(playbackLoop, core, std::string(call.callId().constData()));
        reply("ok");
    } else if (command == "playback-discard") {
        VelkCall call = activeCall(core);
        if (call.isNull()) {
            reply("error no active call");
            return true;
        }
        stopPlayback();
        g_playback.thread = std::thread(playbackLoop, core, std::string(call.callId().constData()));
        reply("ok");
    } else if (command == "playback-stop") {
        stopPlayback();
        reply("ok");
    } else if (command == "participants") {
        VelkCall call = activeCall(core);
        // Filled by reference from the other thread, which works only because this one waits for
        // the lambda to finish.
        std::string uris;
        // Conference information is applied on the events thread: read it there.
        core->loop->runOnThreadAndWait(new Lambda([&] {
            const VelkList<VelkUser> users = call.participantUris();
            for (int i = 0; i < users.size(); ++i)
                uris += std::string(" ") + users.at(i).uri();
        }));
        reply("value participants" + uris);
    } else if (command == "jitter-delay") {
        int ms = -1;
        in >> ms;
        if (ms < 0) {
            reply("error jitter-delay needs milliseconds");
            return true;
        }
        velk_set_jitter_delay(core, ms);
        reply("ok");
    } else {
        return false;
    }
    return true;
}

void velk_driver_calls_set_printer(const std::function<void(const std::string&)>& print)
{
    g_print = print;
}

void velk_driver_calls_shutdown()
{
    // Joined first, since the loop still pulls audio from the core. The stored calls are then let
    // go while the core exists.
    stopPlayback();
    std::lock_guard<std::mutex> lock(g_calls_mutex);
    g_last_call = VelkCall();
    g_last_incoming = VelkCall();
}
