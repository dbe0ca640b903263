#ifndef VELK_TASK_QUEUE_H
#define VELK_TASK_QUEUE_H

#include <osipparser2/osip_list.h>

#include "velk_worker.h"

/* A first-in first-out queue of typed tasks served by its own worker thread.
 * Order of use: velk_task_queue_new, velk_worker_start(&queue->worker), any number of
 * velk_task_queue_add from any thread, velk_worker_stop(&queue->worker) (runs the tasks
 * already queued), velk_task_queue_destroy (frees what is left without running it). */
typedef void (*velk_task_callback_f)(void* user_data, int type, void* data);

struct velk_task {
    int type;
    void* data; /* belongs to the task callback */
};

struct velk_task_queue {
    velk_worker worker; /* first member: the queue is handed to the worker functions as its worker */
    osip_list_t pending;
    pthread_cond_t pending_cond;
    bool wakeup_pending; /* a signal was sent and not yet consumed by a drain */
    velk_task_callback_f callback;
};

/* The worker is initialised, not started; null on failure. `name` is not copied. */
velk_task_queue* velk_task_queue_new(const char* name, void* user_data, velk_task_callback_f callback);
/* 1 when queued, 0 when refused. May be called from any thread. */
int velk_task_queue_add(velk_task_queue* task_queue, int type, void* data);
/* As add, for a caller that already holds the worker mutex. */
int velk_task_queue_push(velk_task_queue* task_queue, int type, void* data);
/* The worker must have been stopped. Tasks still queued are dropped unrun. */
void velk_task_queue_destroy(velk_task_queue* task_queue);

void velk_task_queue_handler_f(velk_worker* worker, void* user_data);
void velk_task_queue_wakeup_f(velk_worker* worker);

#endif
