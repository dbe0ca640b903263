// Events thread against a Qt queued call into a QThread's event loop: posts per second
// from another thread, and the latency from post to run.
#include <atomic>
#include <chrono>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QRunnable>
#include <QThread>

#include <event2/thread.h>

#include "support/bench_ratio.h"
#include "velk_async.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> g_ran{0};
std::atomic<long> g_latencyNs{0};

struct CountRun : QRunnable {
    void run() override { g_ran.fetch_add(1, std::memory_order_release); }
};

struct StampRun : QRunnable {
    Clock::time_point posted;
    explicit StampRun(Clock::time_point p) : posted(p) {}
    void run() override
    {
        g_latencyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - posted).count();
        g_ran.fetch_add(1, std::memory_order_release);
    }
};

void waitFor(long count)
{
    while (g_ran.load(std::memory_order_acquire) < count) {
    }
}

struct VelkLoop {
    VelkAsync::Loop loop;
    VelkLoop()
    {
        evthread_use_pthreads();
        loop.init();
        loop.start();
    }
    ~VelkLoop() { loop.stop(); }
};

struct QtLoop {
    QThread thread;
    QObject target;
    QtLoop()
    {
        target.moveToThread(&thread);
        thread.start();
    }
    ~QtLoop()
    {
        thread.quit();
        thread.wait();
    }
};

/* Posts per second counts a post once it has run: each iteration posts a batch from this
 * thread and waits until the loop has run all of it. */
const long BATCH = 1000;

void BM_Posts_Velk(benchmark::State& state)
{
    VelkLoop velk;
    g_ran = 0;
    long posted = 0;
    for (auto _ : state) {
        for (long i = 0; i < BATCH; ++i)
            velk.loop.post(new CountRun);
        posted += BATCH;
        waitFor(posted);
    }
    state.SetItemsProcessed(posted);
}

void BM_Posts_Qt(benchmark::State& state)
{
    QtLoop qt;
    g_ran = 0;
    long posted = 0;
    for (auto _ : state) {
        for (long i = 0; i < BATCH; ++i)
            QMetaObject::invokeMethod(&qt.target, [] { g_ran.fetch_add(1, std::memory_order_release); },
                                      Qt::QueuedConnection);
        posted += BATCH;
        waitFor(posted);
    }
    state.SetItemsProcessed(posted);
}

void BM_Latency_Velk(benchmark::State& state)
{
    VelkLoop velk;
    g_ran = 0;
    long posted = 0;
    for (auto _ : state) {
        velk.loop.post(new StampRun(Clock::now()));
        waitFor(++posted);
        state.SetIterationTime(g_latencyNs.load() / 1e9);
    }
}

void BM_Latency_Qt(benchmark::State& state)
{
    QtLoop qt;
    g_ran = 0;
    long posted = 0;
    for (auto _ : state) {
        Clock::time_point at = Clock::now();
        QMetaObject::invokeMethod(&qt.target, [at] {
            g_latencyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - at).count();
            g_ran.fetch_add(1, std::memory_order_release);
        }, Qt::QueuedConnection);
        waitFor(++posted);
        state.SetIterationTime(g_latencyNs.load() / 1e9);
    }
}

BENCHMARK(BM_Posts_Velk)->UseRealTime();
BENCHMARK(BM_Posts_Qt)->UseRealTime();
BENCHMARK(BM_Latency_Velk)->UseManualTime();
BENCHMARK(BM_Latency_Qt)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return runWithTargets(argc, argv,
                         std::vector<RatioTarget>{
                             {"BM_Posts_Velk/real_time", "BM_Posts_Qt/real_time",
                              "<= 0.667 (at least 1.5 x Qt's posts per second, each counted once it ran)"},
                             {"BM_Latency_Velk/manual_time", "BM_Latency_Qt/manual_time",
                              "no worse than 0.5 (post to run, against Qt's)"},
                         });
}
