#ifndef PTT_SERIAL_QUEUE_H
#define PTT_SERIAL_QUEUE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

/* Tasks run one at a time, in submission order, on one worker thread of the queue's own.
 * close() refuses new tasks, lets those already queued run, and joins the worker: after it
 * returns, nothing of the queue runs any more. */
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue(); // close()
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    /* False, and the task is dropped, once the queue is closed. */
    bool async(std::function<void()> task);
    /* Runs the task on the queue and waits for it. From the queue's own thread this would
     * wait for itself: the task is refused (false) and the re-entrance is logged instead. */
    bool sync(std::function<void()> task);
    /* Close and drain; safe to call more than once and from any thread but the queue's. */
    void close();

    bool isCurrent() const;
    /* Tasks queued and not yet started. */
    size_t pending() const;

private:
    void run();

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool closed_ = false;
    std::thread::id workerId_;
    std::thread worker_;
};

#endif
