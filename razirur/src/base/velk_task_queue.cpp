/*
 * Runs typed tasks on one worker thread in the order they were added. Adders append to the pending
 * list under the worker mutex and signal; the handler, which the worker loop calls with that mutex
 * held, waits if nothing is flagged and then drains the list, letting go of the mutex around each
 * callback. The list and wakeup_pending are shared by adders, worker and terminator, so the mutex
 * guards both, except during creation and destruction, when no worker thread runs.
 */
#include "velk_task_queue.h"

#include <cstdlib>

#include "velk_log.h"
#include "velk_utils.h"

static const char* velk_task_queue_name(const velk_task_queue* task_queue)
{
    return task_queue->worker.name ? task_queue->worker.name : "";
}

static velk_task* velk_task_new(int type, void* data)
{
    velk_task* task = static_cast<velk_task*>(malloc(sizeof(velk_task)));
    if (task) {
        task->type = type;
        task->data = data;
    }
    return task;
}

/* Takes the first pending task off the list, or gives null when there is none. */
static velk_task* velk_task_queue_take_first(velk_task_queue* task_queue)
{
    velk_task* task = static_cast<velk_task*>(osip_list_get(&task_queue->pending, 0));
    if (task)
        osip_list_remove(&task_queue->pending, 0);
    return task;
}

velk_task_queue* velk_task_queue_new(const char* name, void* user_data, velk_task_callback_f callback)
{
    velk_task_queue* task_queue = static_cast<velk_task_queue*>(calloc(1, sizeof(velk_task_queue)));
    if (!task_queue)
        return nullptr;
    task_queue->wakeup_pending = false;
    task_queue->callback = callback;
    osip_list_init(&task_queue->pending);
    if (pthread_cond_init(&task_queue->pending_cond, nullptr) != 0) {
        velk_log(VELK_LOG_ERROR,
                 "[task_queue]: velk_task_queue_new: Failed to init task pending condition variable\n");
        free(task_queue);
        return nullptr;
    }
    if (!velk_worker_init(&task_queue->worker, name, user_data, velk_task_queue_handler_f,
                          velk_task_queue_wakeup_f)) {
        velk_log(VELK_LOG_ERROR, "[task_queue]: velk_task_queue_new: Failed to initialize worker\n");
        pthread_cond_destroy(&task_queue->pending_cond);
        free(task_queue);
        return nullptr;
    }
    return task_queue;
}

// The mutex is not recursive, so a caller that already holds it must use push or it would wait on
// itself. A task callback runs unlocked and may add to its own queue; the drain in progress then
// picks the new task up.
int velk_task_queue_add(velk_task_queue* task_queue, int type, void* data)
{
    VELK_ASSUME(task_queue != NULL, 0);
    if (pthread_mutex_lock(&task_queue->worker.mutex) != 0) {
        velk_log(VELK_LOG_ERROR, "[task_queue]: velk_task_queue_add: (%s) Failed to acquire lock\n",
                 velk_task_queue_name(task_queue));
        return 0;
    }
    int pushed = velk_task_queue_push(task_queue, type, data);
    pthread_mutex_unlock(&task_queue->worker.mutex);
    return pushed;
}

int velk_task_queue_push(velk_task_queue* task_queue, int type, void* data)
{
    VELK_ASSUME(task_queue != NULL, 0);
    velk_task* task = velk_task_new(type, data);
    if (!task || osip_list_add(&task_queue->pending, task, -1) < 0) {
        free(task);
        velk_log(VELK_LOG_ERROR, "[task_queue]: velk_task_queue_push: (%s) Failed create task\n",
                 velk_task_queue_name(task_queue));
        return 0;
    }
    // One signal serves a whole batch: if task A sets the flag and B arrives before the drain
    // ends, B sends no signal, because the loop in the handler takes it from the list anyway.
    if (!task_queue->wakeup_pending) {
        task_queue->wakeup_pending = true;
        if (pthread_cond_signal(&task_queue->pending_cond) != 0) {
            velk_log(VELK_LOG_ERROR,
                     "[task_queue]: velk_task_queue_push: (%s) Failed to notify worker about new task\n",
                     velk_task_queue_name(task_queue));
            return 0;
        }
    }
    return 1;
}

void velk_task_queue_handler_f(velk_worker* worker, void* user_data)
{
    velk_task_queue* task_queue = reinterpret_cast<velk_task_queue*>(worker);
    VELK_ASSUME_VOID(task_queue != NULL);
    // A task queued before the worker got here left the flag set, so the wait is skipped; its
    // signal is already gone and would not come again. A wake-up without a cause just finds an
    // empty list.
    if (!task_queue->wakeup_pending && !velk_worker_wait(worker, &task_queue->pending_cond))
        velk_log(VELK_LOG_ERROR,
                 "[task_queue]: velk_task_queue_handler_f: (%s) Failed to notify worker about new task\n",
                 velk_task_queue_name(task_queue));
    while (velk_task* task = velk_task_queue_take_first(task_queue)) {
        // Running the task unlocked keeps adders from waiting on it.
        velk_worker_unlock(worker);
        if (task_queue->callback)
            task_queue->callback(user_data, task->type, task->data);
        free(task);
        velk_worker_lock(worker);
    }
    // The mutex has been held since the list was seen empty, so no task can slip in between that
    // look and this reset.
    task_queue->wakeup_pending = false;
}

void velk_task_queue_wakeup_f(velk_worker* worker)
{
    velk_task_queue* task_queue = reinterpret_cast<velk_task_queue*>(worker);
    VELK_ASSUME_VOID(task_queue != NULL);
    // With the flag set a drain is due or under way, and the worker loop tests terminate right
    // after it.
    if (task_queue->wakeup_pending)
        return;
    task_queue->wakeup_pending = true;
    if (pthread_cond_signal(&task_queue->pending_cond) != 0)
        velk_log(VELK_LOG_ERROR, "[task_queue]: velk_task_wakeup_f: (%s) Failed to notify worker about new task\n",
                 velk_task_queue_name(task_queue));
}

void velk_task_queue_destroy(velk_task_queue* task_queue)
{
    VELK_ASSUME_VOID(task_queue != NULL);
    while (velk_task* task = velk_task_queue_take_first(task_queue))
        free(task);
    velk_worker_deinit(&task_queue->worker);
    pthread_cond_destroy(&task_queue->pending_cond);
    free(task_queue);
}
