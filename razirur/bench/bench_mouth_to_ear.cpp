// Mouth-to-ear delay through the whole client path on loopback: alice's capture callback, her
// encoder and send thread, the PoC test server's relay, bob's jitter buffer, decoder and
// playback pull. Two engine drivers talk through kamailio and the test server; each talkburst
// carries the same second of speech, and cross-correlating bob's playback file with it finds
// when bob heard it. VELK_MOUTH_TO_EAR_BURSTS sets the number of talkbursts (50 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../tests/calls_e2e_support.h"
#include "../tests/test_codec_speech.h"

using namespace CallsE2E;

namespace {

constexpr int kJitterDelayMs = 300; // the engine's default
constexpr int kRate = 8000;
constexpr long kPullBlock = 160;

int bursts()
{
    const char* text = getenv("VELK_MOUTH_TO_EAR_BURSTS");
    const int n = text ? atoi(text) : 50;
    return n > 0 ? n : 50;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * (values.size() - 1) + 0.5)];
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

struct Burst {
    long long captureStartUs; // the first block, `size` samples, left the microphone here
    long size;
};

/* Talks one burst of the clip; false when the floor or the capture did not come. */
bool talkOnce(GroupCallBed& bed, const std::string& clip, long clipSamples, Burst* burst)
{
    Testbed::DriverProcess& alice = bed.alice().driver;
    Testbed::DriverProcess& bob = bed.bob().driver;
    if (alice.command("capture-wav " + clip) != "ok")
        return false;
    const size_t aliceFrom = alice.lineCount(), bobFrom = bob.lineCount();
    if (alice.command("talk") != "ok")
        return false;
    const int start = alice.waitFor("capture-start ", 5000, aliceFrom);
    if (start < 0 || bob.waitFor("event TalkburstTaken", 5000, bobFrom) < 0)
        return false;
    const std::string line = alice.lines().at(static_cast<size_t>(start));
    burst->captureStartUs = field(line, 1);
    burst->size = static_cast<long>(field(line, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(clipSamples * 1000 / kRate + 200));
    if (alice.command("release") != "ok" || bob.waitFor("event TalkburstIdle", 5000, bobFrom) < 0)
        return false;
    // Bob's jitter buffer plays out what it still holds before the next burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(kJitterDelayMs + 200));
    return true;
}

void BM_MouthToEar(benchmark::State& state)
{
    const std::vector<int16_t> clip = clipOfSpeech();
    if (clip.empty()) {
        state.SkipWithError("espeak-ng and sox are needed to make speech");
        return;
    }
    for (auto _ : state) {
        GroupCallBed bed;
        std::string error;
        if (!bed.start(&error, kJitterDelayMs) || !bed.joinGroup(&error)) {
            state.SkipWithError(error.c_str());
            fprintf(stderr, "%s\n%s\n", error.c_str(), bed.report().c_str());
            return;
        }
        const std::string clipPath = bed.scratch() + "/clip.wav", heard = bed.scratch() + "/heard.wav";
        writeWav(clipPath, clip);
        const size_t bobFrom = bed.bob().driver.lineCount();
        bed.bob().driver.command("playback-wav " + heard);
        const int playbackLine = bed.bob().driver.waitFor("playback-start ", 2000, bobFrom);
        if (playbackLine < 0) {
            state.SkipWithError("bob's playback did not start");
            return;
        }
        const long long playbackStartUs = field(bed.bob().driver.lines().at(static_cast<size_t>(playbackLine)), 1);

        std::vector<Burst> talked;
        for (int i = 0; i < bursts(); ++i) {
            Burst burst{};
            if (!talkOnce(bed, clipPath, static_cast<long>(clip.size()), &burst)) {
                state.SkipWithError("a talkburst failed");
                fprintf(stderr, "%s\n", bed.report().c_str());
                return;
            }
            talked.push_back(burst);
        }
        bed.bob().driver.command("playback-stop");
        bed.leaveGroup(&error);
        bed.stop();

        const std::vector<int16_t> recording = readWav(heard);
        std::vector<double> delays;
        int unheard = 0;
        for (const Burst& burst : talked) {
            // Sample 0 of the clip was spoken `size` samples before the first block was taken.
            const double mouthUs = burst.captureStartUs - burst.size * 1e6 / kRate;
            // Block k of bob's file was pulled at playbackStart + 20 ms * (k + 1).
            const long spokenAt = static_cast<long>((mouthUs - playbackStartUs) * kRate / 1e6);
            const Match match = bestMatch(clip, recording, spokenAt - kPullBlock, spokenAt + kRate);
            if (match.correlation < 0.5) {
                ++unheard;
                continue;
            }
            const double earUs = playbackStartUs + 20000.0 * (match.lag / kPullBlock + 1);
            delays.push_back((earUs - mouthUs) / 1000.0);
            if (getenv("VELK_MOUTH_TO_EAR_VERBOSE"))
                printf("  burst: expected at %ld, heard at %ld (correlation %.2f): %.1f ms\n", spokenAt, match.lag,
                       match.correlation, delays.back());
        }
        const double median = percentile(delays, 0.5), p95 = percentile(delays, 0.95);
        state.counters["median_ms"] = median;
        state.counters["p95_ms"] = p95;
        state.counters["unheard"] = unheard;
        printf("\nmouth to ear, %zu of %zu talkbursts heard, through kamailio and the PoC test server on loopback:\n",
               delays.size(), talked.size());
        printf("  all of it:                          median %.1f ms, 95th percentile %.1f ms\n", median, p95);
        printf("  less the %d ms jitter-buffer delay: median %.1f ms, 95th percentile %.1f ms\n", kJitterDelayMs,
               median - kJitterDelayMs, p95 - kJitterDelayMs);
        printf("  objectives: 150 ms (terminal mouth to ear), 300 ms (MCPTT mouth to ear)\n");
        if (unheard > 0)
            state.SkipWithError("some talkbursts were not heard");
    }
}

} // namespace

BENCHMARK(BM_MouthToEar)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
