#ifndef VELK_WORKER_H
#define VELK_WORKER_H

#include <pthread.h>

/* One thread that calls its handler in a loop, with the worker mutex held, until it is told
 * to terminate. A handler that waits uses velk_worker_wait (which releases the mutex while it
 * waits) and unlocks explicitly around work that must not hold it. */
struct velk_worker;
typedef void (*velk_worker_handler_f)(velk_worker* worker, void* user_data);
/* Called under the worker mutex by velk_worker_terminate; must make a waiting handler return. */
typedef void (*velk_worker_wakeup_f)(velk_worker* worker);

struct velk_worker {
    const char* name; /* not owned; for log lines */
    void* user_data;
    velk_worker_handler_f handler;
    velk_worker_wakeup_f wakeup;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t start_cond;
    bool started;
    bool terminate;
};

/* Each returns 1 when done, 0 when refused or failed (after a log line). */
int velk_worker_init(velk_worker* worker, const char* name, void* user_data,
                     velk_worker_handler_f handler, velk_worker_wakeup_f wakeup);
int velk_worker_init_thread(velk_worker* worker);
void velk_worker_deinit(velk_worker* worker);
/* Returns once the thread has begun its loop. */
int velk_worker_start(velk_worker* worker);
/* Terminates and joins the thread. */
int velk_worker_stop(velk_worker* worker);
int velk_worker_terminate(velk_worker* worker);
int velk_worker_lock(velk_worker* worker);
int velk_worker_unlock(velk_worker* worker);
int velk_worker_wait(velk_worker* worker, pthread_cond_t* condition);
int velk_worker_signal(velk_worker* worker, pthread_cond_t* condition);

#endif
