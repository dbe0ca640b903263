// The core's record and its events-thread access for the modules above.
#include "velk_core.h"

#include <cerrno>

#include "velk_log.h"
#include "velk_user_factory.h"
#include "velk_utils.h"

// Defined here, where velk_user_factory.h is included, because the unique_ptr to VelkUserFactory
// needs the complete class to delete it.
velk::~velk() = default;

/* ---- events-thread access ---- */

void velk_run_on_events_thread(velk* velk, QRunnable* runnable, const struct timeval* timeout)
{
    VELK_ASSUME_VOID(velk != NULL);
    VELK_ASSUME_VOID(runnable != NULL);
    velk->loop->post(runnable, timeout);
}

bool velk_is_events_thread(velk* velk)
{
    VELK_ASSUME(velk != NULL, false);
    return velk->loop && velk->loop->isCurrentThread();
}

bool velk_is_event_loop_stopped(velk* velk)
{
    VELK_ASSUME(velk != NULL, true);
    // A record without a loop counts as stopped.
    return !velk->loop || velk->loop->isStopped();
}

struct event* velk_event_new_timer(velk* velk, event_callback_fn callback, void* arg)
{
    // No descriptor and no EV_PERSIST: the timer fires once per velk_event_add and must be added
    // again to repeat.
    return velk_event_new(velk, -1, EV_TIMEOUT, callback, arg);
}

struct event* velk_event_new(velk* velk, int fd, short flags, event_callback_fn callback, void* arg)
{
    VELK_ASSUME(velk != NULL, nullptr);
    // Without a loop base there is nothing to attach the event to, so callers must be ready for
    // null.
    if (!velk->loop || !velk->loop->base())
        return nullptr;
    return event_new(velk->loop->base(), fd, flags, callback, arg);
}

bool velk_event_add(velk* velk, struct event* ev, const struct timeval* timeout)
{
    VELK_ASSUME(velk != NULL, false);
    VELK_ASSUME(ev != NULL, false);
    return velk->loop->add(ev, timeout) != -1;
}

void velk_event_free_and_null(struct event** ev)
{
    VELK_ASSUME_VOID(ev != NULL);
    // The caller's pointer is cleared before the event is freed, so it does not point at a freed
    // event at any moment.
    struct event* taken = *ev;
    *ev = nullptr;
    if (taken)
        event_free(taken);
}

int set_republish_poc_settings(VelkCore* velk)
{
    VELK_ASSUME(velk != NULL, 0);
    velk->republish_poc_settings = true;
    return 1;
}
