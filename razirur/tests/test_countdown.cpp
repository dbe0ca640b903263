/*
 * Runs the countdown timer on a real events loop and checks, against wall-clock time, which
 * remaining times it reports and how often it finishes. A test starts and stops the timer on the
 * loop's thread through onThread, which waits for the call, then sleeps or polls on its own thread
 * while ticks arrive. Recorder stores the callbacks under a mutex that both threads take. The
 * waits after an expected end are longer than one step, so a stray tick or a second finish would
 * show up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <event2/thread.h>

#include "lambda_runnable.h"
#include "velk_async.h"
#include "velk_countdown.h"

namespace {

using Clock = std::chrono::steady_clock;

/* An events loop of our own behind the core's loop interface. */
class TestLoop : public VelkEventLoop {
public:
    TestLoop()
    {
        // libevent's locking has to be on before an event base is created: a base made earlier has
        // no locks, and posting from the test's thread would race with the loop.
        evthread_use_pthreads();
        loop.init();
        loop.start();
    }
    ~TestLoop() { loop.stop(); }
    bool isLoopThread() override { return loop.isCurrentThread(); }
    bool post(QRunnable* r) override
    {
        loop.post(r);
        return true;
    }
    bool postDelayed(QRunnable* r, int ms) override
    {
        if (refuse)
            return false;
        // Splits milliseconds into seconds and microseconds: 1250 becomes 1 s and 250000 us, which
        // keeps the second field below one million.
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        loop.post(r, &tv);
        return true;
    }
    void onThread(std::function<void()> f) { loop.runOnThreadAndWait(new Lambda(std::move(f))); }

    VelkAsync::Loop loop;
    bool refuse = false;
};

struct Recorder : VelkCountDownTimer {
    std::mutex mutex;
    std::vector<int> ticks;
    std::vector<Clock::duration> tickTimes;
    int finishes = 0;
    // The length of a run is measured from here. Tests that check it set this again right before
    // start(), on the loop's thread.
    Clock::time_point started = Clock::now();
    Clock::duration finishedAfter{};

    Recorder(VelkEventLoop* loop, int total, int step) : VelkCountDownTimer(loop, total, step) {}
    void onTick(int left) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ticks.push_back(left);
    }
    void onFinish() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++finishes;
        finishedAfter = Clock::now() - started;
    }
    std::vector<int> seenTicks()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ticks;
    }
    int seenFinishes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return finishes;
    }
};

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct Case {
    const char* name;
    int total;
    int step;
    std::vector<int> ticks;
};

TEST(CountDown, TicksDownToFinish)
{
    // A tick reports what is left when a step begins, the full total included, and zero arrives as
    // onFinish instead of a tick: 125 in steps of 50 gives 125, 75, 25, then the finish.
    const Case cases[] = {
        {"even steps", 200, 50, {200, 150, 100, 50}},
        {"short last step", 125, 50, {125, 75, 25}},
        {"step longer than total", 60, 100, {60}},
        {"step equal to total", 60, 60, {60}},
    };
    TestLoop loop;
    for (const auto& c : cases) {
        Recorder timer(&loop, c.total, c.step);
        loop.onThread([&] {
            timer.started = Clock::now();
            timer.start();
        });
        for (int i = 0; i < 400 && timer.seenFinishes() == 0; ++i)
            sleepMs(5);
        sleepMs(c.step + 20); // nothing may follow the finish
        EXPECT_EQ(timer.seenTicks(), c.ticks) << c.name;
        EXPECT_EQ(timer.seenFinishes(), 1) << c.name;
        // The loop's timers may fire a little early; a countdown that ends a step early is off by far more.
        EXPECT_GE(timer.finishedAfter, std::chrono::milliseconds(c.total * 9 / 10)) << c.name;
    }
}

TEST(CountDown, StartWhileCountingChangesNothing)
{
    TestLoop loop;
    Recorder timer(&loop, 150, 50);
    loop.onThread([&] { timer.start(); });
    sleepMs(70);
    // 70 ms lies between the ticks due at 50 and 100. A start that took effect here would put
    // another 150 in the list.
    loop.onThread([&] { timer.start(); });
    for (int i = 0; i < 200 && timer.seenFinishes() == 0; ++i)
        sleepMs(5);
    sleepMs(80);
    EXPECT_EQ(timer.seenTicks(), (std::vector<int>{150, 100, 50}));
    EXPECT_EQ(timer.seenFinishes(), 1);
}

TEST(CountDown, StopThenStartRunsOneChainAndFinishesOnce)
{
    TestLoop loop;
    Recorder timer(&loop, 200, 100);
    loop.onThread([&] { timer.start(); });
    sleepMs(60);
    // Stop and restart before the first pending tick: that tick must not act on the new run.
    loop.onThread([&] {
        timer.stop();
        timer.started = Clock::now();
        timer.start();
    });
    for (int i = 0; i < 200 && timer.seenFinishes() == 0; ++i)
        sleepMs(5);
    // Longer than the 200 ms total, so a second chain left over from the first run would have
    // shown itself by now.
    sleepMs(250);
    EXPECT_EQ(timer.seenTicks(), (std::vector<int>{200, 200, 100}));
    EXPECT_EQ(timer.seenFinishes(), 1);
    EXPECT_GE(timer.finishedAfter, std::chrono::milliseconds(180)); // a full total after the second start
}

TEST(CountDown, StopEndsWithoutFinishAndRestartBeginsAgain)
{
    TestLoop loop;
    Recorder timer(&loop, 100, 50);
    loop.onThread([&] { timer.stop(); }); // idle stop only sets the flag
    loop.onThread([&] { timer.start(); });
    sleepMs(20);
    loop.onThread([&] { timer.stop(); });
    sleepMs(150);
    EXPECT_EQ(timer.seenFinishes(), 0);
    EXPECT_EQ(timer.seenTicks(), std::vector<int>{100});
    loop.onThread([&] { timer.start(); });
    for (int i = 0; i < 200 && timer.seenFinishes() == 0; ++i)
        sleepMs(5);
    EXPECT_EQ(timer.seenTicks(), (std::vector<int>{100, 100, 50}));
    EXPECT_EQ(timer.seenFinishes(), 1);
    // After the finish a start counts from the full total again.
    loop.onThread([&] { timer.start(); });
    // Read right after onThread returns, so start() has to report the full total before it
    // returns. The tick before this was 50, which tells the new run from the old.
    EXPECT_EQ(timer.seenTicks().back(), 100);
    loop.onThread([&] { timer.stop(); });
}

TEST(CountDown, RefusedPostEndsTheCountdownQuietly)
{
    TestLoop loop;
    // With delayed posts refused, start() still reports the total, but no later tick can be
    // scheduled and no finish comes.
    loop.refuse = true;
    Recorder timer(&loop, 100, 50);
    loop.onThread([&] { timer.start(); });
    sleepMs(150);
    EXPECT_EQ(timer.seenTicks(), std::vector<int>{100});
    EXPECT_EQ(timer.seenFinishes(), 0);
}

} // namespace
