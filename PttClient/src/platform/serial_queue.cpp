/*
 * Runs submitted tasks one after another on a dedicated thread. async() appends to a deque under
 * the mutex and wakes run(), which takes tasks from the front until the queue is both closed and
 * empty. sync() is built on async() and blocks its caller until the task has run.
 */
#include "serial_queue.h"

#include "app_log.h"

SerialQueue::SerialQueue(std::string label) : label_(std::move(label))
{
    worker_ = std::thread([this] { run(); });
    // isCurrent() reads workerId_ under the same mutex, so this write is guarded too.
    std::lock_guard<std::mutex> lock(mutex_);
    workerId_ = worker_.get_id();
}

SerialQueue::~SerialQueue()
{
    close();
}

bool SerialQueue::async(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

bool SerialQueue::sync(std::function<void()> task)
{
    if (isCurrent()) {
        appLog(AppLog::Error, QString("[SerialQueue] %1: sync from its own thread refused").arg(label_.c_str()));
        return false;
    }
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    const bool queued = async([&] {
        task();
        // The flag is set and signalled under doneMutex, so the waiting caller can't return and
        // destroy these locals while the worker still uses them.
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneChanged.notify_one();
    });
    if (!queued)
        return false;
    std::unique_lock<std::mutex> lock(doneMutex);
    doneChanged.wait(lock, [&] { return done; });
    return true;
}

void SerialQueue::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    wake_.notify_one();
    // A thread can't join itself, so a call from one of the queue's tasks only marks it closed.
    if (worker_.joinable() && !isCurrent())
        worker_.join();
}

bool SerialQueue::isCurrent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::this_thread::get_id() == workerId_;
}

size_t SerialQueue::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

void SerialQueue::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
            if (tasks_.empty())
                return; // closed and drained
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs outside the lock, so a task may itself call async().
        task();
    }
}
