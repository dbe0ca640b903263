#ifndef VELK_EVENT_DELIVERY_H
#define VELK_EVENT_DELIVERY_H

#include <cstdint>
#include <memory>

#include "velk_event.h"

struct velk;
class VelkCore;

/* The engine's own look at every emitted event, before the handler sees it. */
class HooksEventVisitor : public NoopEventVisitor {
public:
    using NoopEventVisitor::visit;
    void visit(const VelkCallEndedEvent& event) override;
};

/* What an ended call's hook does (log its media statistics): the session layer registers it
 * at velk_new; until then the hook does nothing. */
typedef void (*velk_call_ended_hook_t)(const VelkCall& call);
void velk_event_register_call_ended_hook(velk_call_ended_hook_t hook);

/* Emit path: builds the event of the code (when it has a kind) for the hooks and the
 * installed handler, then calls the notification callback with the raw arguments. */
void velk_event_emit(velk* core, int code, intptr_t a, intptr_t b, void* data);
/* Post path: the event object to the given handler only; an event without data is dropped. */
void velk_event_post(const VelkEvent& event, VelkEventHandler* handler);
/* Installs the handler on the events thread (from another thread the call is posted there);
 * the core owns it from now on. Null installs a NoopEventHandler. */
void velk_set_event_handler(VelkCore* core, VelkEventHandler* handler);

/* The installed handler. Whoever delivers holds this share while `handle` runs, so a
 * replaced handler is deleted only after the last running delivery returns. */
std::shared_ptr<VelkEventHandler> velk_get_event_handler(velk* core);
/* Gives a new core its NoopEventHandler. */
void velk_event_handler_init(velk* core);

/* Steps of the emit path. */
VelkEvent velk_event_from_code(int code, intptr_t a, intptr_t b);
void velk_event_deliver(VelkEventHandler* handler, int code, intptr_t a, intptr_t b, void* data);
void velk_event_dispatch(VelkEventHandler* handler, const VelkEvent& event);

#endif
