// Talking through the window, on loopback, with a sound server of the bench's own (null sinks
// "speaker" and "mic"), kamailio, the PoC test server with its focus and bob as the engine's
// driver, in one run:
//   press:  Space pressed on the talk button to the granted look painted, beside the engine's
//           own press-to-grant (its grant event, logged on the engine thread as it happens) and
//           to alice's first voice packet at the PoC test server;
//   voice:  mouth to ear from the "mic" sink through the program, the test bed and bob's engine,
//           beside the engine alone (the engine's own mouth-to-ear benchmark, run as a child);
//   cpu:    the process's CPU time during a talkburst, as a share of one core (the process is
//           the program; the bench's own writer into "mic" is a small part of it).
// PTT_TALK_BURSTS sets the number of talkbursts (5 by default).
#include <benchmark/benchmark.h>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QJsonArray>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTest>

#include "app_resources.h"
#include "calls_e2e_support.h"
#include "calls_view_controller.h"
#include "calls_window_bed.h"
#include "pulse_test_server.h"
#include "services_support.h"
#include "sonar_button_behavior.h"
#include "string_table.h"
#include "talk_button.h"
#include "test_codec_speech.h"

namespace {

using CallsTest::CallsWindowBed;
using namespace CallsE2E;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 8000;
constexpr long kPullBlock = 160;
constexpr int kJitterDelayMs = 300; // the engine's default
const char kEngineGrantLine[] = "[PttServiceEvents] Floor granted";

int bursts()
{
    const char* text = getenv("PTT_TALK_BURSTS");
    const int n = text ? atoi(text) : 5;
    return n > 0 ? n : 5;
}

long long microseconds(Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/* One second of speech from its first loud block on: what every talkburst says. */
std::vector<int16_t> clipOfSpeech()
{
    const std::vector<int16_t> speech = speech_samples();
    if (speech.empty())
        return speech;
    const long onset = std::max(0L, firstLoudBlock(speech, 0.1 * rms(speech)));
    const long end = std::min<long>(speech.size(), onset + kRate);
    return std::vector<int16_t>(speech.begin() + onset, speech.begin() + end);
}

/* The moment the granted look is first painted: the talk button held in its granted state with
 * the sonar's rings around it. The floor state alone would not do: it stays granted after a
 * release, so a second press shows it before any grant. */
class GrantedPaintWatch : public QObject {
public:
    explicit GrantedPaintWatch(CallsViewController* screen) : screen_(screen) { qApp->installEventFilter(this); }
    ~GrantedPaintWatch() override { qApp->removeEventFilter(this); }
    void arm() { paintedAt_ = Clock::time_point(); }
    bool painted() const { return paintedAt_ != Clock::time_point(); }
    Clock::time_point paintedAt() const { return paintedAt_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !painted() && looksGranted())
            paintedAt_ = Clock::now();
        return false;
    }

private:
    bool looksGranted() const
    {
        TalkButton* button = screen_->talkButton();
        return button->floorState() == TalkButton::Granted && button->isDown()
               && screen_->sonarButtonBehavior()->ringCount(button) > 0;
    }

    CallsViewController* screen_;
    Clock::time_point paintedAt_;
};

/* Speech into the "mic" sink as a microphone would give it, on a thread of its own so that the
 * window goes on; the moment its first sample entered the sink is kept. */
class MicWriter {
public:
    bool start(const std::vector<int16_t>& clip, std::string* error)
    {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = 2 * kPullBlock * 2; // two 20 ms blocks ahead: a microphone's pace
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        int failure = 0;
        stream_ = pa_simple_new(nullptr, "ptt_client_bench", PA_STREAM_PLAYBACK, "mic", "mouth", &spec, nullptr,
                                &attr, &failure);
        if (!stream_) {
            *error = std::string("cannot play into \"mic\": ") + pa_strerror(failure);
            return false;
        }
        done_ = false;
        thread_ = std::thread([this, clip] { write(clip); });
        return true;
    }
    bool done() const { return done_; }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
        if (stream_)
            pa_simple_free(stream_);
        stream_ = nullptr;
    }
    long long firstSampleUs() const { return firstSampleUs_; }
    ~MicWriter() { join(); }

private:
    void write(const std::vector<int16_t>& clip)
    {
        int failure = 0;
        for (size_t at = 0; at < clip.size(); at += kPullBlock) {
            const size_t count = std::min<size_t>(kPullBlock, clip.size() - at);
            if (pa_simple_write(stream_, clip.data() + at, count * 2, &failure) < 0)
                break;
            if (at == 0) {
                // The latency now covers the block just written: its first sample plays then.
                const pa_usec_t latency = pa_simple_get_latency(stream_, &failure);
                firstSampleUs_ = microseconds(Clock::now()) + static_cast<long long>(latency)
                                 - static_cast<long long>(count * 1000000 / kRate);
            }
        }
        pa_simple_drain(stream_, &failure);
        done_ = true;
    }

    pa_simple* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> done_{true};
    std::atomic<long long> firstSampleUs_{0};
};

struct Burst {
    double pressToLookMs = 0;
    double pressToEngineGrantMs = 0;
    double pressToWireMs = 0;
    long long mouthUs = 0;
    double cpuShare = 0;
};

void sendSpace(CallsViewController* screen, QEvent::Type type)
{
    QKeyEvent event(type, Qt::Key_Space, Qt::NoModifier, " ");
    QCoreApplication::sendEvent(screen, &event);
}

/* The engine's grant line of this burst, as the system clock saw it, from the captured log. */
bool engineGrantAt(const ServicesTest::LogLines& log, std::chrono::system_clock::time_point* at)
{
    return log.timeOf(QString::fromLatin1(kEngineGrantLine), at);
}

/* One talkburst of the clip through the window. */
bool talkOnce(CallsWindowBed& bed, GrantedPaintWatch& watch, const std::vector<int16_t>& clip, Burst* burst,
              std::string* error)
{
    CallsViewController* screen = bed.screen();
    const size_t bobFrom = bed.bob().lineCount();
    bed.server().command("reset");
    ServicesTest::LogLines log;
    watch.arm();
    const double cpuBefore = cpuSeconds();
    const Clock::time_point pressed = Clock::now();
    const auto pressedWall = std::chrono::system_clock::now();
    sendSpace(screen, QEvent::KeyPress);
    if (!ServicesTest::waitUntil([&] { return watch.painted(); }, 5000)) {
        *error = "the granted look was not shown";
        return false;
    }
    burst->pressToLookMs = millisecondsBetween(pressed, watch.paintedAt());
    std::chrono::system_clock::time_point granted;
    if (!log.waitFor(QString::fromLatin1(kEngineGrantLine), 5000) || !engineGrantAt(log, &granted)) {
        *error = "the engine's grant was not logged";
        return false;
    }
    burst->pressToEngineGrantMs = std::chrono::duration<double, std::milli>(granted - pressedWall).count();

    MicWriter mic;
    if (!mic.start(clip, error))
        return false;
    if (!ServicesTest::waitUntil([&] { return mic.done(); }, 10000)) {
        *error = "the speech did not play into \"mic\"";
        return false;
    }
    mic.join();
    burst->mouthUs = mic.firstSampleUs();
    // The last block still travels: the engine sends what its pulls took, then the release.
    QTest::qWait(200);
    const Clock::time_point released = Clock::now();
    sendSpace(screen, QEvent::KeyRelease);
    burst->cpuShare = (cpuSeconds() - cpuBefore) / std::chrono::duration<double>(released - pressed).count();
    if (bed.bob().waitFor("event TalkburstIdle", 5000, bobFrom) < 0) {
        *error = "bob did not see the floor idle";
        return false;
    }
    const QJsonArray firsts = bed.server().command("stats").value("rtp_first").toArray();
    if (getenv("PTT_TALK_VERBOSE"))
        for (int i = 0; i < firsts.size(); ++i)
            printf("  participant %d: first voice %.1f ms after the press (alice is %d)\n", i,
                   firsts.at(i).toDouble() * 1000.0 - microseconds(pressed) / 1000.0, bed.aliceIndex());
    const QJsonValue first = firsts.at(bed.aliceIndex());
    if (!first.isDouble()) {
        *error = "alice's voice never reached the PoC test server";
        return false;
    }
    burst->pressToWireMs = first.toDouble() * 1000.0 - microseconds(pressed) / 1000.0;
    // Bob's jitter buffer plays out what it still holds before the next burst.
    QTest::qWait(kJitterDelayMs + 200);
    return true;
}

/* Mouth to ear of each burst, from bob's recording of the whole run. */
std::vector<double> mouthToEar(const std::vector<Burst>& talked, const std::vector<int16_t>& clip,
                               const std::string& heard, long long playbackStartUs, int* unheard)
{
    const std::vector<int16_t> recording = readWav(heard);
    std::vector<double> delays;
    for (const Burst& burst : talked) {
        const long spokenAt = static_cast<long>((burst.mouthUs - playbackStartUs) * kRate / 1000000);
        const Match match = bestMatch(clip, recording, spokenAt - kPullBlock, spokenAt + kRate);
        if (match.correlation < 0.5) {
            ++*unheard;
            continue;
        }
        // Block k of bob's file was pulled at playbackStart + 20 ms * (k + 1).
        const double earUs = playbackStartUs + 20000.0 * (match.lag / kPullBlock + 1);
        delays.push_back((earUs - burst.mouthUs) / 1000.0);
    }
    return delays;
}

/* The engine's own mouth-to-ear benchmark, as a child, with as many talkbursts: its median. */
double engineMouthToEarMs(int count)
{
    const std::string command = "VELK_MOUTH_TO_EAR_BURSTS=" + std::to_string(count) + " '" VELK_MOUTH_TO_EAR_PATH
                                "' --benchmark_min_time=0.01 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    std::string output;
    char chunk[512];
    while (fgets(chunk, sizeof chunk, pipe))
        output += chunk;
    pclose(pipe);
    std::smatch found;
    if (std::regex_search(output, found, std::regex("all of it: +median ([0-9.]+) ms")))
        return std::stod(found[1]);
    fprintf(stderr, "the engine's mouth-to-ear benchmark printed:\n%s\n", output.c_str());
    return 0;
}

void BM_TalkThroughTheWindow(benchmark::State& state)
{
    const std::vector<int16_t> clip = clipOfSpeech();
    if (clip.empty()) {
        state.SkipWithError("espeak-ng and sox are needed to make speech");
        return;
    }
    for (auto _ : state) {
        std::vector<Burst> talked;
        std::vector<double> delays;
        int unheard = 0;
        {
            std::string error;
            if (!CallsWindowBed::startDesktop(&error)) {
                fprintf(stderr, "%s\n", error.c_str());
                state.SkipWithError(error.c_str());
                return;
            }
            CallsWindowBed bed;
            if (!bed.start(&error) || !bed.logInAlice(&error) || !bed.joinGroup(&error)) {
                fprintf(stderr, "%s\n", error.c_str());
                state.SkipWithError(error.c_str());
                return;
            }
            QTemporaryDir scratch;
            const std::string heard = scratch.path().toStdString() + "/heard.wav";
            const size_t bobFrom = bed.bob().lineCount();
            bed.bob().command("playback-wav " + heard);
            const int playbackLine = bed.bob().waitFor("playback-start ", 2000, bobFrom);
            if (playbackLine < 0) {
                state.SkipWithError("bob's playback did not start");
                return;
            }
            const long long playbackStartUs = field(bed.bob().lines().at(static_cast<size_t>(playbackLine)), 1);
            GrantedPaintWatch watch(bed.screen());
            // The test sound server's null sink hands its monitor's first reader nothing for up
            // to its two-second block (parec alone shows it); one talkburst first, not counted,
            // so that the figures are the program's and not the rig's.
            Burst warmUp;
            if (!talkOnce(bed, watch, clip, &warmUp, &error)) {
                fprintf(stderr, "%s\n", error.c_str());
                state.SkipWithError(error.c_str());
                return;
            }
            for (int i = 0; i < bursts(); ++i) {
                Burst burst;
                if (!talkOnce(bed, watch, clip, &burst, &error)) {
                    fprintf(stderr, "%s\n", error.c_str());
                    state.SkipWithError(error.c_str());
                    return;
                }
                talked.push_back(burst);
            }
            bed.bob().command("playback-stop");
            delays = mouthToEar(talked, clip, heard, playbackStartUs, &unheard);
            bed.stop();
        }
        CallsWindowBed::stopDesktop();
        // The engine alone, on the same machine right after, with the program gone.
        const double engineMs = engineMouthToEarMs(bursts());

        auto figure = [&](double Burst::*member) {
            std::vector<double> values;
            for (const Burst& burst : talked)
                values.push_back(burst.*member);
            return median(values);
        };
        const double look = figure(&Burst::pressToLookMs), grant = figure(&Burst::pressToEngineGrantMs);
        const double wire = figure(&Burst::pressToWireMs), cpu = figure(&Burst::cpuShare);
        const double ear = median(delays);
        state.counters["press_to_look_ms"] = look;
        state.counters["press_to_engine_grant_ms"] = grant;
        state.counters["press_to_wire_ms"] = wire;
        state.counters["mouth_to_ear_ms"] = ear;
        state.counters["engine_mouth_to_ear_ms"] = engineMs;
        state.counters["cpu_share"] = cpu;
        printf("\ntalking through the window, medians of %zu talkbursts on loopback:\n", talked.size());
        printf("  Space to the granted look shown:     %7.1f ms   engine's own press to grant: %7.1f ms"
               "   difference %+.1f ms (goal: within 50 ms)\n",
               look, grant, look - grant);
        printf("  Space to the first voice packet on the wire: %7.1f ms\n", wire);
        printf("  mouth to ear through the program:    %7.1f ms   engine alone: %7.1f ms"
               "   the program adds %+.1f ms (goal: at most 40 ms)\n",
               ear, engineMs, engineMs > 0 ? ear - engineMs : 0.0);
        printf("  CPU during a talkburst:              %7.1f %% of one core\n", cpu * 100);
        if (unheard > 0)
            state.SkipWithError("some talkbursts were not heard");
    }
}

} // namespace

BENCHMARK(BM_TalkThroughTheWindow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    initApplicationResources();
    StringTable::main().loadApplicationTexts();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
