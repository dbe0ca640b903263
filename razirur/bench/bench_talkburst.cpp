// Floor access time on loopback: from the talk press to the fast grant (event 21) and to the
// server's TBCP Granted, over many talkbursts against the floor-control test server.
// VELK_TALKBURST_BURSTS sets the number of talkbursts (1,000 by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "../tests/test_session_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_log.h"
#include "velk_session.h"

using namespace SessionTest;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int64_t> g_grantedAt{0};
std::mutex g_grantedMutex;
std::condition_variable g_grantedSeen;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

/* The server's Granted reaches the floor machine on the events thread; its log line is the
 * first sign of it. The waiting benchmark is woken at once rather than polling for it, so
 * that no polling interval is added to the figures. */
void watchLog(int, const char* text)
{
    if (!strstr(text, "[rtcp]: Received TB Granted"))
        return;
    {
        std::lock_guard<std::mutex> lock(g_grantedMutex);
        g_grantedAt = nowNs();
    }
    g_grantedSeen.notify_all();
}

bool waitForGranted(int ms)
{
    std::unique_lock<std::mutex> lock(g_grantedMutex);
    return g_grantedSeen.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_grantedAt.load() != 0; });
}

int bursts()
{
    const char* text = getenv("VELK_TALKBURST_BURSTS");
    int n = text ? atoi(text) : 1000;
    return n > 0 ? n : 1000;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * (values.size() - 1) + 0.5);
    return values[index];
}

void BM_TalkPressToGrant(benchmark::State& state)
{
    PocServer server;
    if (!server.start(2)) {
        state.SkipWithError("floor-control test server did not start");
        return;
    }
    velk* core = newConnectedCore();
    velk_log_set_callback(watchLog);
    VelkCallData* call = newCall(core, "bench@127.0.0.1", server.rtpPort(0));
    server.peer(0, velk_call_get_local_rtp_port(call));
    std::vector<double> fastGrant, serverGrant;
    for (auto _ : state) {
        clearEvents();
        {
            std::lock_guard<std::mutex> lock(g_grantedMutex);
            g_grantedAt = 0;
        }
        int64_t pressed = nowNs();
        velk_talk_request(core);
        int64_t granted = nowNs(); // event 21 is raised before the request returns
        if (countEvents(VELK_EVENT_TALKBURST_GRANTED, call) != 1) {
            state.SkipWithError("no fast grant");
            break;
        }
        if (!waitForGranted(2000)) {
            state.SkipWithError("no Granted from the server");
            break;
        }
        fastGrant.push_back((granted - pressed) / 1e6);
        serverGrant.push_back((g_grantedAt.load() - pressed) / 1e6);
        // The time column is the press to the server's Granted; the release is not timed.
        state.SetIterationTime(serverGrant.back() / 1e3);
        velk_talk_stop(core);
        waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 3000, call);
    }
    velk_log_set_callback(nullptr);
    velk_call_unref(call);
    velk_free(core);
    state.counters["fast_grant_median_ms"] = percentile(fastGrant, 0.5);
    state.counters["fast_grant_p95_ms"] = percentile(fastGrant, 0.95);
    state.counters["server_grant_median_ms"] = percentile(serverGrant, 0.5);
    state.counters["server_grant_p95_ms"] = percentile(serverGrant, 0.95);
    printf("\ntalk press to floor, %zu talkbursts on loopback (access-time target 300 ms):\n", fastGrant.size());
    printf("  fast grant (event 21):  median %.3f ms, 95th percentile %.3f ms\n", percentile(fastGrant, 0.5),
           percentile(fastGrant, 0.95));
    printf("  server's Granted:       median %.3f ms, 95th percentile %.3f ms\n", percentile(serverGrant, 0.5),
           percentile(serverGrant, 0.95));
}

} // namespace

BENCHMARK(BM_TalkPressToGrant)->Iterations(bursts())->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK_MAIN();
