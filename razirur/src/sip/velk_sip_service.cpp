/*
 * Turns user requests, network changes and registration results into one connection state, and
 * lets setState() act on each change: it drives the client, emits events, tells the observers and
 * runs the retry countdown. Requests that may come from another thread are first posted to the
 * event loop and run again there, while registered(), unregistered() and the failure reports
 * change the state on the thread that calls them. A retry state starts the countdown, whose end
 * calls connect(ONLINE) for the next attempt.
 */
#include "velk_sip_service.h"

#include "velk_callable.h"
#include "velk_log.h"

namespace {
// The registration codes carry the new state as their first argument; the reconnect tick carries
// the seconds left instead, and the end of the countdown carries 0.
enum {
    CODE_REGISTERED = 0,
    CODE_UNREGISTERED = 1,
    CODE_REGISTERING = 2,
    CODE_REGISTRATION_FAILED = 3,
    CODE_RECONNECT_TICK = 33,
    CODE_RECONNECT_DONE = 34,
};

// Indexed by VelkSipService::State, so the order has to follow that enum and a new state needs its
// name at the same place.
const char* const kStateNames[] = {
    "UNKNOWN", "DISCONNECTED", "CONNECTING", "CONNECTED", "DISCONNECTING", "NETWORK_LOST", "NETWORK_ERROR",
    "SERVER_ERROR", "TIMEOUT", "UNAUTHORIZED", "CONFLICT", "CANCELED", "DISCONNECTED_BY_SERVER",
};
}

const char* VelkSipService::nameOf(int state)
{
    // Index 0 is left out along with everything past the table: 0, -1 and 13 all give "(unknown)",
    // while 12 gives the last name.
    if (state < 1 || state >= static_cast<int>(sizeof kStateNames / sizeof kStateNames[0]))
        return "(unknown)";
    return kStateNames[state];
}

VelkSipServiceImpl::VelkSipServiceImpl(VelkEventEmitter* emitter, VelkEventLoop* loop, VelkSipClient* client)
    : reconnectTimer_(loop, this), emitter_(emitter), loop_(loop), client_(client)
{
}

template <typename M, typename... A>
bool VelkSipServiceImpl::postedElsewhere(M method, A... args)
{
    // The posted call enters the same public method again, finds itself on the loop thread, gets
    // false here and goes on to the real work.
    if (loop_->isLoopThread())
        return false;
    // The method is named through the base class, so the virtual call still lands in this class's
    // override.
    QRunnable* call = VelkRunnable::method(this, method, args...);
    if (!loop_->post(call))
        delete call; // the core is going down: the call has no effect
    return true;
}

void VelkSipServiceImpl::connect(int connectivity)
{
    if (postedElsewhere(&VelkSipService::connect, connectivity))
        return;
    if (state_ == CONNECTED) {
        velk_log(VELK_LOG_WARNING, "[sip_service]: connect: Already connected\n");
        return;
    }
    if (connectivity == ONLINE)
        setState(CONNECTING);
    else if (connectivity == OFFLINE)
        setState(NETWORK_LOST);
}

void VelkSipServiceImpl::disconnect()
{
    if (postedElsewhere(&VelkSipService::disconnect))
        return;
    // Only a live connection has to be wound down: DISCONNECTING lasts until unregistered()
    // reports the outcome. From CONNECTING or a retry state the end is immediate.
    setState(state_ == CONNECTED ? DISCONNECTING : DISCONNECTED);
}

void VelkSipServiceImpl::registrationFailed(int statusCode)
{
    // A failure counts only while an attempt is running. A 409 gives CONFLICT and a 403 gives
    // UNAUTHORIZED; neither is a retry state, so no countdown starts.
    if (state_ == CONNECTING)
        setState(statusCode == 409 ? CONFLICT : UNAUTHORIZED);
}

void VelkSipServiceImpl::networkError()
{
    if (state_ == CONNECTING)
        setState(NETWORK_ERROR);
}

void VelkSipServiceImpl::unregistered(int reason)
{
    int current = state_;
    // The numbers are those of velk_sip_reg_reason: 0 terminated, 1 disconnected, 2 timeout, 3
    // canceled, 4 connection lost.
    switch (reason) {
    case 4:
        return;
    case 2:
    case 3:
        // A user's disconnect ends disconnected, whatever became of its un-REGISTER.
        if (current == DISCONNECTING) {
            setState(DISCONNECTED);
            return;
        }
        // Only an attempt or a connection can fail into a retry state: a refusal, the user's
        // or the server's end stay what they are, and offline the service waits for the
        // network, which starts the next attempt.
        if (reason == 2 && current != CONNECTING && current != CONNECTED && !isRetryState(current))
            return;
        // A refusal explains more than the cancel that follows it, so UNAUTHORIZED and CONFLICT
        // are kept.
        if (reason == 3 && (current == UNAUTHORIZED || current == CONFLICT))
            return;
        setState(reason == 2 ? TIMEOUT : CANCELED);
        return;
    default:
        if (current == CONNECTED || current == DISCONNECTING)
            setState(reason == 0 ? DISCONNECTED_BY_SERVER : DISCONNECTED);
        return;
    }
}

void VelkSipServiceImpl::serverError()
{
    if (state_ == CONNECTING)
        setState(SERVER_ERROR);
}

void VelkSipServiceImpl::registered()
{
    setState(CONNECTED);
}

void VelkSipServiceImpl::networkConnectionAvailable()
{
    if (postedElsewhere(&VelkSipService::networkConnectionAvailable))
        return;
    if (state_ == NETWORK_LOST)
        setState(CONNECTING);
}

void VelkSipServiceImpl::reconnect()
{
    if (postedElsewhere(&VelkSipService::reconnect))
        return;
    // The detour through NETWORK_LOST makes setState() call client_->reconnect() instead of
    // connect(). A connected service thereby also drops its old connection and tells its observers
    // before the new attempt starts.
    if (state_ == CONNECTING || state_ == CONNECTED)
        setState(NETWORK_LOST);
    if (state_ == NETWORK_LOST)
        setState(CONNECTING);
}

void VelkSipServiceImpl::NetworkConnectionLost()
{
    if (postedElsewhere(&VelkSipService::NetworkConnectionLost))
        return;
    if (state_ == CONNECTED || isRetryState(state_))
        setState(NETWORK_LOST);
    else
        velk_log(VELK_LOG_WARNING, "[sip_service]: NetworkConnectionLost: Not yet connected\n");
}

void VelkSipServiceImpl::emitState(int code, int state)
{
    emitter_->emit(code, state, 0, nullptr);
}

void VelkSipServiceImpl::tellConnected()
{
    observersConnected_ = true;
    for (VelkSipObserver* observer : observers())
        observer->onSipConnected();
}

void VelkSipServiceImpl::tellDisconnected()
{
    // Told once per connection, however many of the rules below apply.
    if (!observersConnected_)
        return;
    observersConnected_ = false;
    for (VelkSipObserver* observer : observers())
        observer->onSipDisconnected();
}

void VelkSipServiceImpl::setState(int next)
{
    // The new state is stored before any rule runs, so whoever is called from here already reads
    // it. The rules are independent and several can match; they test old and next, which a nested
    // state change cannot alter. A user's disconnect takes two passes: CONNECTED to DISCONNECTING
    // calls the client, and DISCONNECTING to DISCONNECTED emits CODE_UNREGISTERED.
    const int old = state_;
    velk_log(VELK_LOG_DEBUG, "[sip_service]: State change from %s  to %s\n", nameOf(old), nameOf(next));
    state_ = next;

    if (old != CONNECTING && next == CONNECTING) {
        emitState(CODE_REGISTERING, next);
        reconnectTimer_.stop();
        if (old == NETWORK_LOST)
            client_->reconnect();
        else
            client_->connect();
    }
    if (old != CONNECTED && next == CONNECTED) {
        emitState(CODE_REGISTERED, next);
        reconnectTimer_.stop();
        tellConnected();
    }
    if (old == CONNECTED && next != CONNECTED) {
        if (next == NETWORK_LOST || isRetryState(next)) {
            emitState(CODE_UNREGISTERED, next);
            client_->connectionLost();
            tellDisconnected();
            if (isRetryState(next))
                reconnectTimer_.start();
        } else if (next == DISCONNECTED_BY_SERVER) {
            emitState(CODE_UNREGISTERED, next);
            tellDisconnected();
        } else {
            // For DISCONNECTING no event goes out yet; it follows when the state reaches
            // DISCONNECTED or TIMEOUT.
            client_->disconnect();
            tellDisconnected(); // whoever believed SIP connected learns at once that it is not
        }
    }
    if (old == CONNECTING && next != CONNECTING) {
        if (next == DISCONNECTED) {
            client_->disconnect();
        } else if (next != CONNECTED) {
            emitState(CODE_REGISTRATION_FAILED, next);
            if (isRetryState(next))
                reconnectTimer_.start();
        }
    }
    if (old != CONNECTED && next == NETWORK_LOST) {
        reconnectTimer_.stop();
        emitState(CODE_REGISTRATION_FAILED, next);
    }
    if (old == DISCONNECTING && next != DISCONNECTING)
        tellDisconnected();
    // A countdown left running would connect again after the user had disconnected.
    if (isRetryState(old) && next == DISCONNECTED)
        reconnectTimer_.stop();
    if (next == DISCONNECTED)
        emitState(CODE_UNREGISTERED, next);
    if (old == DISCONNECTING && next == TIMEOUT)
        emitState(CODE_UNREGISTERED, next);
}

void VelkSipServiceImpl::ReconnectTimer::onTick(int millisecondsLeft)
{
    // Whole seconds, rounded down: 9990 ms left is reported as 9.
    long seconds = millisecondsLeft / 1000;
    velk_log(VELK_LOG_INFO, "[sip_service]: ReconnecTimer: Reconnecting in %ld seconds\n", seconds);
    service_->emitter_->emit(CODE_RECONNECT_TICK, seconds, 0, nullptr);
}

void VelkSipServiceImpl::ReconnectTimer::onFinish()
{
    service_->emitter_->emit(CODE_RECONNECT_DONE, 0, 0, nullptr);
    // The state is normally still the retry state here, so this enters CONNECTING and calls
    // client_->connect().
    service_->connect(ONLINE);
}
