#ifndef PTT_MAIN_QUEUE_H
#define PTT_MAIN_QUEUE_H

#include <functional>

/* Work for the main (GUI) thread. runOnMain always queues, also from the main thread, so the
 * caller never re-enters itself; tasks of one thread arrive in the order they were queued.
 * Without an application object the task is dropped and logged. */
void runOnMain(std::function<void()> task);
bool isMainThread();

#endif
