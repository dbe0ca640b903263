/*
 * Runs a thread that calls a handler over and over and can be started, told to end and joined from
 * outside. One mutex covers started and terminate as well as the handler's waits: the new thread
 * takes it, reports through start_cond and holds it between handler calls. To end, the terminate
 * flag is set and the wakeup function called under that same mutex, and stop then joins. The order
 * of use is init, start, stop, deinit.
 */
#include "velk_worker.h"

#include "velk_log.h"
#include "velk_utils.h"

static const char* velk_worker_name(const velk_worker* worker)
{
    return worker->name ? worker->name : "";
}

int velk_worker_init(velk_worker* worker, const char* name, void* user_data,
                     velk_worker_handler_f handler, velk_worker_wakeup_f wakeup)
{
    VELK_ASSUME(worker != NULL, 0);
    VELK_ASSUME(handler != NULL, 0);
    VELK_ASSUME(wakeup != NULL, 0);
    worker->name = name;
    worker->user_data = user_data;
    worker->handler = handler;
    worker->wakeup = wakeup;
    if (!velk_worker_init_thread(worker)) {
        velk_log(VELK_LOG_ERROR, "[worker]: (%s) velk_worker_new: Failed to initialize thread fields\n",
                 velk_worker_name(worker));
        return 0;
    }
    return 1;
}

int velk_worker_init_thread(velk_worker* worker)
{
    VELK_ASSUME(worker != NULL, 0);
    worker->started = false;
    worker->terminate = false;
    if (pthread_cond_init(&worker->start_cond, nullptr) != 0) {
        velk_log(VELK_LOG_ERROR,
                 "[worker]: (%s) velk_worker_init_thread: Failed to init thread start condition variable\n",
                 velk_worker_name(worker));
        return 0;
    }
    if (pthread_mutex_init(&worker->mutex, nullptr) != 0) {
        velk_log(VELK_LOG_ERROR, "[worker]: (%s) velk_worker_init_thread: Failed to init mutex\n",
                 velk_worker_name(worker));
        pthread_cond_destroy(&worker->start_cond);
        return 0;
    }
    return 1;
}

// A started worker must be stopped first: destroying a mutex or condition that a thread still uses
// is undefined.
void velk_worker_deinit(velk_worker* worker)
{
    VELK_ASSUME_VOID(worker != NULL);
    pthread_cond_destroy(&worker->start_cond);
    pthread_mutex_destroy(&worker->mutex);
}

static void* velk_worker_thread_f(void* argument)
{
    velk_worker* worker = static_cast<velk_worker*>(argument);
    VELK_ASSUME(worker != NULL, nullptr);
    // velk_worker_start holds the mutex until it waits on start_cond, so the thread blocks here
    // until the starter is able to receive the signal.
    if (pthread_mutex_lock(&worker->mutex) != 0) {
        velk_log(VELK_LOG_ERROR, "[worker]: (%s) velk_worker_thread_f: Failed to acquire lock\n",
                 velk_worker_name(worker));
        return nullptr;
    }
    worker->started = true;
    pthread_cond_signal(&worker->start_cond);
    // terminate is tested with the mutex held, and it stays held until the handler waits or
    // unlocks, so a request cannot fall between this test and the handler's wait. One made during
    // a handler call takes effect when that call returns.
    while (!worker->terminate)
        worker->handler(worker, worker->user_data);
    pthread_mutex_unlock(&worker->mutex);
    return nullptr;
}

static bool velk_worker_create_thread(velk_worker* worker)
{
    return pthread_create(&worker->thread, nullptr, velk_worker_thread_f, worker) == 0;
}

// Meant for one start per initialisation: terminate is cleared only in velk_worker_init_thread, so
// a thread started after a stop would leave its loop at once.
int velk_worker_start(velk_worker* worker)
{
    VELK_ASSUME(worker != NULL, 0);
    if (pthread_mutex_lock(&worker->mutex) != 0) {
        velk_log(VELK_LOG_ERROR, "[worker]: velk_worker_start: (%s) Failed to acquire lock\n",
                 velk_worker_name(worker));
        return 0;
    }
    bool created = velk_worker_create_thread(worker);
    if (!created)
        velk_log(VELK_LOG_ERROR, "[worker]: (%s) velk_worker_start: Failed to create thread\n",
                 velk_worker_name(worker));
    // The wait is repeated because it may end without a signal. If no thread was created nobody
    // would set started, so there is no waiting at all.
    while (created && !worker->started)
        pthread_cond_wait(&worker->start_cond, &worker->mutex);
    pthread_mutex_unlock(&worker->mutex);
    return created ? 1 : 0;
}

// Asks the thread to end but does not wait for it. The caller must not hold the mutex, which is
// not recursive.
int velk_worker_terminate(velk_worker* worker)
{
    VELK_ASSUME(worker != NULL, 0);
    if (pthread_mutex_lock(&worker->mutex) != 0) {
        velk_log(VELK_LOG_ERROR, "[worker]: (%s) velk_worker_terminate: Failed to acquire lock\n",
                 velk_worker_name(worker));
        return 0;
    }
    worker->terminate = true;
    worker->wakeup(worker);
    pthread_mutex_unlock(&worker->mutex);
    return 1;
}

/* Only a thread that was started, and not yet joined, may be joined: joining any other
 * handle is undefined. */
static bool velk_worker_take_joinable(velk_worker* worker)
{
    pthread_mutex_lock(&worker->mutex);
    // Reading and clearing in one locked step means that of two competing stops only one goes on
    // to join.
    bool joinable = worker->started;
    worker->started = false;
    pthread_mutex_unlock(&worker->mutex);
    return joinable;
}

int velk_worker_stop(velk_worker* worker)
{
    VELK_ASSUME(worker != NULL, 0);
    velk_worker_terminate(worker);
    // The join runs without the mutex, because the thread needs it to leave its loop. A worker
    // that was never started ends here with 0.
    if (!velk_worker_take_joinable(worker) || pthread_join(worker->thread, nullptr) != 0) {
        velk_log(VELK_LOG_ERROR, "[worker]: (%s) velk_worker_stop: Error in thread join\n",
                 velk_worker_name(worker));
        return 0;
    }
    return 1;
}

int velk_worker_lock(velk_worker* worker)
{
    VELK_ASSUME(worker != NULL, 0);
    if (pthread_mutex_lock(&worker->mutex) != 0) {
        velk_log(VELK_LOG_ERROR, "[worker]: (%s) velk_worker_lock: Could not lock mutex\n",
                 velk_worker_name(worker));
        return 0;
    }
    return 1;
}

int velk_worker_unlock(velk_worker* worker)
{
    VELK_ASSUME(worker != NULL, 0);
    if (pthread_mutex_unlock(&worker->mutex) != 0) {
        velk_log(VELK_LOG_ERROR, "[worker]: (%s) velk_worker_unlock: Could not unlock mutex\n",
                 velk_worker_name(worker));
        return 0;
    }
    return 1;
}

// The caller must hold the mutex, which is held again on return. Success does not prove that the
// awaited state came about, so the caller has to test it again.
int velk_worker_wait(velk_worker* worker, pthread_cond_t* condition)
{
    VELK_ASSUME(worker != NULL, 0);
    VELK_ASSUME(condition != NULL, 0);
    if (pthread_cond_wait(condition, &worker->mutex) != 0) {
        velk_log(VELK_LOG_ERROR, "[worker]: (%s) velk_worker_wait: Could not wait on condition\n",
                 velk_worker_name(worker));
        return 0;
    }
    return 1;
}

// The mutex is not taken here. Change the state the waiter tests under the mutex before
// signalling, or the waiter may miss it.
int velk_worker_signal(velk_worker* worker, pthread_cond_t* condition)
{
    VELK_ASSUME(worker != NULL, 0);
    VELK_ASSUME(condition != NULL, 0);
    if (pthread_cond_signal(condition) != 0) {
        velk_log(VELK_LOG_ERROR, "[worker]: (%s) velk_worker_signal: Could not signal condition\n",
                 velk_worker_name(worker));
        return 0;
    }
    return 1;
}
