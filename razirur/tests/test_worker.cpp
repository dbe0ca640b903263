/*
 * Drives a worker thread on its own, then a task queue that runs its tasks on such a worker. The
 * worker tests use a handler that sleeps on a condition, so starting, waking and stopping can be
 * checked without a queue. In the queue tests the callback appends each task's type to a
 * mutex-guarded list, which is compared with the order of adding. One task can be held inside its
 * callback, so that a test can add more tasks or ask for a stop while it is known to be running.
 */
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "velk_task_queue.h"
#include "velk_worker.h"

namespace {

/* A plain worker whose handler sleeps on a condition until woken; it counts its turns. */
struct Sleeper {
    // Must stay the first member: the handler and the wakeup get a velk_worker pointer and cast it
    // back to the Sleeper around it.
    velk_worker worker;
    pthread_cond_t wake;
    // A plain int is enough, as the worker thread writes it and the test reads it only after the
    // stop has joined that thread.
    int turns = 0;
};

void sleeperHandler(velk_worker* worker, void*)
{
    Sleeper* sleeper = reinterpret_cast<Sleeper*>(worker);
    ++sleeper->turns;
    // There is no condition of its own to recheck, so a stray wake merely ends this turn early.
    velk_worker_wait(worker, &sleeper->wake);
}

// Gets the thread out of the wait in sleeperHandler; left asleep there, it could not notice that
// it should end, and the join would not return.
void sleeperWakeup(velk_worker* worker)
{
    velk_worker_signal(worker, &reinterpret_cast<Sleeper*>(worker)->wake);
}

TEST(VelkWorker, StartRunsTheHandlerAndStopJoins)
{
    Sleeper sleeper;
    pthread_cond_init(&sleeper.wake, nullptr);
    ASSERT_EQ(velk_worker_init(&sleeper.worker, "sleeper", nullptr, sleeperHandler, sleeperWakeup), 1);
    ASSERT_EQ(velk_worker_start(&sleeper.worker), 1);
    EXPECT_TRUE(sleeper.worker.started);
    EXPECT_EQ(velk_worker_stop(&sleeper.worker), 1);
    EXPECT_TRUE(sleeper.worker.terminate);
    // The stop follows the start at once, so this asks for one turn of the handler even then. How
    // many more there are depends on timing.
    EXPECT_GE(sleeper.turns, 1);
    velk_worker_deinit(&sleeper.worker);
    pthread_cond_destroy(&sleeper.wake);
}

TEST(VelkWorker, StopWithoutARunningThreadFailsInsteadOfJoiningGarbage)
{
    LogCapture log;
    Sleeper sleeper;
    pthread_cond_init(&sleeper.wake, nullptr);
    ASSERT_EQ(velk_worker_init(&sleeper.worker, "idle", nullptr, sleeperHandler, sleeperWakeup), 1);
    // The worker is initialised but has no thread yet. The failed stop must also leave it fit for
    // the start that follows.
    EXPECT_EQ(velk_worker_stop(&sleeper.worker), 0);
    EXPECT_TRUE(log.contains("[worker]: (idle) velk_worker_stop: Error in thread join\n"));

    ASSERT_EQ(velk_worker_start(&sleeper.worker), 1);
    EXPECT_EQ(velk_worker_stop(&sleeper.worker), 1);
    EXPECT_EQ(velk_worker_stop(&sleeper.worker), 0); // the thread is already joined
    velk_worker_deinit(&sleeper.worker);
    pthread_cond_destroy(&sleeper.wake);
}

TEST(VelkWorker, InitChecksItsArgumentsInOrder)
{
    struct Case {
        bool worker, handler, wakeup;
        const char* line;
    } cases[] = {
        {false, true, true, "Assumption 'worker != NULL' failed"},
        {true, false, false, "Assumption 'handler != NULL' failed"},
        {true, true, false, "Assumption 'wakeup != NULL' failed"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        velk_worker worker;
        EXPECT_EQ(velk_worker_init(c.worker ? &worker : nullptr, "w", nullptr,
                                   c.handler ? sleeperHandler : nullptr, c.wakeup ? sleeperWakeup : nullptr),
                  0);
        ASSERT_EQ(log.lines().size(), 1u) << c.line;
        EXPECT_EQ(log.find(c.line), 0) << c.line;
    }
}

/* Records the tasks a queue runs; task type 0 holds its callback until released. */
struct Recorder {
    // Guards the list and the released flag, since run() is called on the worker thread while the
    // other methods are called from the test's.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> ran;
    // Set before the worker starts, so the new thread sees it without the lock being taken for the
    // write.
    bool blocking = false;
    bool released = false;

    void run(int type)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (type == 0 && blocking) {
            // Recorded before the wait, so that waitForCount(1) returning means task 0 is inside
            // its callback. The wait gives up the mutex, which lets release() and snapshot() in.
            ran.push_back(type);
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            return;
        }
        ran.push_back(type);
        changed.notify_all();
    }
    void waitForCount(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // There is no time limit, so a task that is never run makes the test hang instead of fail.
        changed.wait(lock, [&] { return ran.size() >= count; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::vector<int> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
};

void recordTask(void* user_data, int type, void* data)
{
    static_cast<Recorder*>(user_data)->run(type);
    // The callback owns the task's data and frees it; the queue does not. The value checked by the
    // tests travels in the type.
    delete static_cast<int*>(data);
}

class TaskQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The queue's worker is not started here. Each test starts it itself, after setting up the
        // recorder, and stops it before TearDown destroys the queue.
        queue = velk_task_queue_new("recorder", &recorder, recordTask);
        ASSERT_NE(queue, nullptr);
    }
    void TearDown() override { velk_task_queue_destroy(queue); }
    int add(int type) { return velk_task_queue_add(queue, type, new int(type)); }

    Recorder recorder;
    velk_task_queue* queue = nullptr;
};

TEST_F(TaskQueue, TasksRunInTheOrderTheyWereAdded)
{
    ASSERT_EQ(velk_worker_start(&queue->worker), 1);
    for (int type = 1; type <= 20; ++type)
        ASSERT_EQ(add(type), 1);
    // Waiting for all twenty before the stop shows that the running worker handles them, not just
    // the final run at stopping.
    recorder.waitForCount(20);
    EXPECT_EQ(velk_worker_stop(&queue->worker), 1);
    std::vector<int> expected;
    for (int type = 1; type <= 20; ++type)
        expected.push_back(type);
    EXPECT_EQ(recorder.snapshot(), expected);
}

TEST_F(TaskQueue, TaskAddedWhileAnotherRunsFollowsItAndAddingDoesNotWait)
{
    recorder.blocking = true;
    ASSERT_EQ(velk_worker_start(&queue->worker), 1);
    ASSERT_EQ(add(0), 1);
    recorder.waitForCount(1); // task 0 is now inside its callback, which holds no worker lock
    // The release comes only after both adds, so an add that waited for the running callback would
    // block the test for good.
    ASSERT_EQ(add(1), 1);
    ASSERT_EQ(add(2), 1);
    recorder.release();
    recorder.waitForCount(3);
    EXPECT_EQ(velk_worker_stop(&queue->worker), 1);
    EXPECT_EQ(recorder.snapshot(), (std::vector<int>{0, 1, 2}));
}

TEST_F(TaskQueue, StopRunsTheTasksStillPending)
{
    recorder.blocking = true;
    ASSERT_EQ(velk_worker_start(&queue->worker), 1);
    ASSERT_EQ(add(0), 1);
    recorder.waitForCount(1);
    ASSERT_EQ(add(1), 1);
    ASSERT_EQ(add(2), 1);
    // The stop can't return while task 0 is held, so it needs a thread of its own to leave this
    // one free to release the task.
    std::thread stopper([this] { EXPECT_EQ(velk_worker_stop(&queue->worker), 1); });
    // Let the stop reach the terminate flag before the blocked task returns.
    while (true) {
        // The worker's lock is needed to read terminate, which the stopper thread sets at the same
        // time.
        velk_worker_lock(&queue->worker);
        bool told = queue->worker.terminate;
        velk_worker_unlock(&queue->worker);
        if (told)
            break;
        std::this_thread::yield();
    }
    recorder.release();
    // Once joined, the stop has finished and the list is final, so tasks 1 and 2 must have run
    // after terminate was set.
    stopper.join();
    EXPECT_EQ(recorder.snapshot(), (std::vector<int>{0, 1, 2}));
}

TEST_F(TaskQueue, AddsFromSeveralThreadsAllRunKeepingEachThreadsOrder)
{
    ASSERT_EQ(velk_worker_start(&queue->worker), 1);
    const int perThread = 200;
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t)
        adders.emplace_back([this, t] {
            // Each thread has its own range of types: thread 1 adds 201 to 400, and (201 - 1) /
            // 200 and (400 - 1) / 200 both lead back to 1.
            for (int i = 0; i < perThread; ++i)
                add(1 + t * perThread + i);
        });
    for (auto& adder : adders)
        adder.join();
    // No wait is needed before this, because stopping runs whatever is still pending.
    EXPECT_EQ(velk_worker_stop(&queue->worker), 1);
    std::vector<int> ran = recorder.snapshot();
    ASSERT_EQ(ran.size(), 4u * perThread);
    std::vector<int> last(4, 0);
    for (int type : ran) {
        int t = (type - 1) / perThread;
        // Strictly rising types within a range of 200, together with the total of 800, also prove
        // that each task ran exactly once.
        EXPECT_GT(type, last[t]);
        last[t] = type;
    }
}

TEST(TaskQueueDestroy, DropsQueuedTasksWithoutRunningThem)
{
    Recorder recorder;
    velk_task_queue* queue = velk_task_queue_new("recorder", &recorder, recordTask);
    ASSERT_NE(queue, nullptr);
    // These live on the stack, so recordTask, which deletes its data, must never be called with
    // them.
    int data[2] = {1, 2}; // not freed by the queue: it belongs to the callback
    EXPECT_EQ(velk_task_queue_add(queue, 1, &data[0]), 1);
    EXPECT_EQ(velk_task_queue_add(queue, 2, &data[1]), 1);
    // The worker was never started, so both tasks are still waiting when the queue is destroyed.
    EXPECT_EQ(osip_list_size(&queue->pending), 2);
    velk_task_queue_destroy(queue);
    EXPECT_TRUE(recorder.snapshot().empty());
}

TEST(TaskQueueDestroy, NullQueueIsRefused)
{
    LogCapture log;
    EXPECT_EQ(velk_task_queue_add(nullptr, 1, nullptr), 0);
    velk_task_queue_destroy(nullptr);
    // Index 0 ties the message to the add, the first call made; the destroy after it need only
    // return.
    EXPECT_EQ(log.find("Assumption 'task_queue != NULL' failed"), 0);
}

} // namespace
