/*
 * Carries engine events to the application along two paths. Emitting turns a code and two raw
 * arguments into an event object, shows it to the engine's own hook visitor, passes it to the
 * installed handler and last calls the process-wide notification callback. Posting hands a ready
 * event to one given handler and skips the hooks and the callback. The installed handler sits in
 * the record as a shared pointer that is read and written atomically, so a delivery can run on
 * another thread while the events thread replaces it.
 */
#include "velk_event_delivery.h"

#include <atomic>

#include "velk_record.h"
#include "velk_core.h"
#include "velk_utils.h"

namespace {

// The session layer, which knows a call's media, registers what an ended call logs.
std::atomic<velk_call_ended_hook_t> g_call_ended_hook{nullptr};

} // namespace

void velk_event_register_call_ended_hook(velk_call_ended_hook_t hook)
{
    g_call_ended_hook = hook;
}

void HooksEventVisitor::visit(const VelkCallEndedEvent& event)
{
    // One load serves both the test and the call, so a change of hook in between cannot leave a
    // null pointer to call.
    if (velk_call_ended_hook_t hook = g_call_ended_hook.load())
        hook(event.call());
}

namespace {

HooksEventVisitor& hooksVisitor()
{
    static HooksEventVisitor visitor; // made once, thread-safely, on first use
    return visitor;
}

VelkCall callOf(intptr_t a)
{
    // The emitter of a call code must pass a VelkCallData pointer in `a`, since the cast takes the
    // value as it is.
    return VelkCall(reinterpret_cast<VelkCallData*>(a));
}

int intOf(intptr_t a)
{
    return static_cast<int>(a);
}

} // namespace

// The code alone decides how `a` is read: VELK_EVENT_RECONNECT_TIMER_TICK with a = 5 becomes a
// tick event made with 5, while the call codes take `a` as a pointer. `b` matters just for
// VELK_EVENT_CALL_ENDED.
VelkEvent velk_event_from_code(int code, intptr_t a, intptr_t b)
{
    switch (code) {
    case VELK_EVENT_SIP_REGISTERED: return VelkSipRegisteredEvent(intOf(a));
    case VELK_EVENT_SIP_UNREGISTERED: return VelkSipUnregisteredEvent(intOf(a));
    case VELK_EVENT_SIP_REGISTERING: return VelkSipRegisteringEvent(intOf(a));
    case VELK_EVENT_SIP_REGISTRATION_FAILED: return VelkSipRegistrationFailedEvent(intOf(a));
    case VELK_EVENT_CALL_INCOMING: return VelkCallIncomingEvent(callOf(a));
    case VELK_EVENT_CALL_OUTGOING: return VelkCallOutgoingEvent(callOf(a));
    case VELK_EVENT_CALL_ESTABLISHED: return VelkCallEstablishedEvent(callOf(a));
    case VELK_EVENT_CALL_ENDED: return VelkCallEndedEvent(callOf(a), intOf(b));
    case VELK_EVENT_CALL_USER_STATUS: return VelkCallUserStatusEvent(callOf(a));
    case VELK_EVENT_STATUS_PUBLISHED: return VelkStatusPublishedEvent(intOf(a));
    case VELK_EVENT_LOCATION_PUBLISHED: return VelkLocationPublishedEvent();
    case VELK_EVENT_TALKBURST_GRANTED: return VelkTalkburstGrantedEvent(callOf(a));
    case VELK_EVENT_TALKBURST_IDLE: return VelkTalkburstIdleEvent(callOf(a));
    case VELK_EVENT_TALKBURST_TAKEN: return VelkTalkburstTakenEvent(callOf(a));
    case VELK_EVENT_TALKBURST_DENIED: return VelkTalkburstDeniedEvent(callOf(a));
    case VELK_EVENT_TALKBURST_REVOKED: return VelkTalkburstRevokedEvent(callOf(a));
    case VELK_EVENT_ACTIVE_CALL: return VelkActiveCallEvent(callOf(a));
    case VELK_EVENT_RECONNECT_TIMER_TICK: return VelkReconnectTimerTickEvent(intOf(a));
    case VELK_EVENT_RECONNECT_TIMER_DONE: return VelkReconnectTimerDoneEvent();
    case VELK_EVENT_STATUS_LOCATION_REFRESH: return VelkStatusLocationRefreshEvent();
    default: return VelkEvent(); // no kind, or a kind that only travels by post
    }
}

void velk_event_dispatch(VelkEventHandler* handler, const VelkEvent& event)
{
    // The hooks run even when there is no handler.
    event.accept(hooksVisitor());
    if (!handler)
        return;
    const VelkEvent copy(event);
    handler->handle(copy);
}

void velk_event_deliver(VelkEventHandler* handler, int code, intptr_t a, intptr_t b, void*)
{
    const VelkEvent event = velk_event_from_code(code, a, b);
    if (!event.isNull())
        velk_event_dispatch(handler, event);
}

void velk_event_emit(velk* velk, int code, intptr_t a, intptr_t b, void* data)
{
    VELK_ASSUME_VOID(velk != NULL);
    {
        // The share is held for this block alone, so it is dropped before the notification
        // callback runs. That callback also gets the codes that have no event object.
        std::shared_ptr<VelkEventHandler> handler = velk_get_event_handler(velk);
        velk_event_deliver(handler.get(), code, a, b, data);
    }
    velk_event_notify(code, a, b, data);
}

void velk_event_post(const VelkEvent& event, VelkEventHandler* handler)
{
    VELK_ASSUME_VOID(handler != NULL);
    if (event.isNull())
        return;
    const VelkEvent copy(event);
    handler->handle(copy);
}

std::shared_ptr<VelkEventHandler> velk_get_event_handler(velk* core)
{
    VELK_ASSUME(core != NULL, nullptr);
    return std::atomic_load(&core->event_handler);
}

void velk_event_handler_init(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    std::atomic_store(&core->event_handler, std::shared_ptr<VelkEventHandler>(new NoopEventHandler));
}

namespace {

/* Carries a handler to the events thread. It owns the handler until it is installed, so a
 * post that is refused, or dropped because the loop stopped first, loses nothing. */
class InstallHandler : public QRunnable {
public:
    InstallHandler(VelkCore* core, VelkEventHandler* handler) : core_(core), handler_(handler) {}
    // run empties handler_, so a filled one means this install did not happen. The handler is then
    // deleted, unless another call installed the same object, when deleting it would leave the
    // record's shared pointer dangling.
    ~InstallHandler() override
    {
        if (handler_ && velk_get_event_handler(core_).get() == handler_.get())
            (void)handler_.release(); // already installed: the core owns it
    }
    InstallHandler(const InstallHandler&) = delete;
    InstallHandler& operator=(const InstallHandler&) = delete;
    void run() override { velk_set_event_handler(core_, handler_.release()); }

private:
    VelkCore* core_;
    std::unique_ptr<VelkEventHandler> handler_;
};

} // namespace

void velk_set_event_handler(VelkCore* core, VelkEventHandler* handler)
{
    VELK_ASSUME_VOID(core != NULL);
    // Off the events thread the work is posted, so the old handler can still be the installed one
    // when this returns.
    if (!core->isLoopThread()) {
        auto* runnable = new InstallHandler(core, handler);
        if (!core->post(runnable))
            delete runnable; // the loop has stopped: nothing is installed
        return;
    }
    std::shared_ptr<VelkEventHandler> previous = std::atomic_load(&core->event_handler);
    // Installing the same handler again would make a second shared pointer with its own count, and
    // the object would be deleted twice.
    if (handler && previous.get() == handler)
        return;
    if (!handler)
        handler = new NoopEventHandler;
    std::atomic_store(&core->event_handler, std::shared_ptr<VelkEventHandler>(handler));
    // `previous` goes here; a delivery still running on another thread keeps it until it returns.
}
