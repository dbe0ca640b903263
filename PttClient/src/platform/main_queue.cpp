#include "main_queue.h"

#include <QCoreApplication>
#include <QThread>

#include "app_log.h"

void runOnMain(std::function<void()> task)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        appLog(AppLog::Warning, "[MainQueue] No application: task dropped");
        return;
    }
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

bool isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
