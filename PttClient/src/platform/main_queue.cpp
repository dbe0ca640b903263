#include "main_queue.h"

#include <deque>
#include <mutex>

#include <QCoreApplication>
#include <QThread>

#include "app_log.h"

namespace {

/* The tasks wait in a queue of ours, under a std::mutex, and Qt's posted call only wakes the
 * main thread to run them: the hand-over is then one the thread checker sees (Qt's own
 * event queue is locked inside the uninstrumented Qt library). One wake-up per task keeps
 * the order of the tasks of one thread. */
std::mutex g_mutex;
std::deque<std::function<void()>> g_tasks;

void runNext()
{
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_tasks.empty())
            return;
        task = std::move(g_tasks.front());
        g_tasks.pop_front();
    }
    task();
}

/* The main thread's receiver of the wake-up calls. The call is made by name, so Qt allocates
 * and reads it inside its own library: a functor call built in our code would be allocated
 * on the posting thread and read on the main thread through Qt's uninstrumented queue, which
 * the thread checker reports as a race (measured in test_ptt_calls_screen). */
class MainQueueWaker : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void runNextTask() { runNext(); }
};

MainQueueWaker* waker(QCoreApplication* app)
{
    // Made once, by whichever thread wakes first, and handed to the main thread.
    static MainQueueWaker* made = [app] {
        auto* object = new MainQueueWaker;
        object->moveToThread(app->thread());
        return object;
    }();
    return made;
}

/* Tasks still waiting when the application object goes are dropped with it, as Qt drops its
 * own posted events then, not at the end of the process. */
void dropWaitingTasks()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        dropped.swap(g_tasks);
    }
}

} // namespace

void runOnMain(std::function<void()> task)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        appLog(AppLog::Warning, "[MainQueue] No application: task dropped");
        return;
    }
    static const bool dropRegistered = (qAddPostRoutine(dropWaitingTasks), true);
    (void)dropRegistered;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_tasks.push_back(std::move(task));
    }
    QMetaObject::invokeMethod(waker(app), "runNextTask", Qt::QueuedConnection);
}

bool isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

#include "main_queue.moc"
