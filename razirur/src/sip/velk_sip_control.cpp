/*
 * Drives the SIP connection from connect to disconnect and runs the periodic work in between.
 * Connecting opens the transport, starts the timer and begins the registration, whose callbacks
 * then set up or tear down what depends on it: subscriptions, publications and the session
 * snapshot. The timer first runs the transactions and, once the service is connected, renews
 * whatever falls due and sends keep-alives. Requests for a refresh, a new registration or a
 * transport error are posted to the events thread. A connect that comes during an un-REGISTER is
 * remembered in the registration's connect_pending and carried out when that ends.
 */
#include "velk_sip_control.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "velk_record.h"
#include "velk_callable.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_net.h"
#include "velk_presence.h"
#include "velk_publication.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_sip.h"
#include "velk_sip_reg.h"
#include "velk_sip_service.h"
#include "velk_subscription.h"
#include "velk_utils.h"

namespace {

// Serves as both the timer's period and its lookahead, so work that would fall due before the next
// tick is done in this one.
enum { SIP_TIMER_SECONDS = 3 };

void onSipTimer(evutil_socket_t, short, void* arg)
{
    velk_sip_timers(static_cast<velk*>(arg), SIP_TIMER_SECONDS);
}

/* Sends CR LF CR LF on an idle socket of one transport; the time moves on only when one
 * was due, so that a busy pass does not postpone the next keep-alive for ever. */
void keepAlive(velk* core, velk_transport_t transport, int* lastTime, int32_t deadline, int32_t now)
{
    int interval = velk_settings_get_int(core->settings.data(), VELK_SETTINGS_STILL_ALIVE_1);
    // The shared pointer keeps the socket object alive through the send. Its transport is compared
    // as well, so that one transport's keep-alive is not sent on, or stamped for, a socket of the
    // other. An interval of 0 or less turns keep-alives off.
    QSharedPointer<VelkNet::Socket> socket = core->net->socket(transport);
    if (!socket || !socket->isValid() || socket->transport() != transport || interval <= 0)
        return;
    // Senders on other threads stamp it too (velk_sip_transport_send).
    const int last = __atomic_load_n(lastTime, __ATOMIC_RELAXED);
    // A wall clock stepped back makes the last time lie ahead: send, rather than wait that long.
    if (deadline - last < interval && deadline >= last)
        return;
    // With an interval of 30, a last time of 1000 and a lookahead of 3, the tick at 1024 skips
    // (1027 - 1000 is 27) and the tick at 1027 sends (1030 - 1000 is 30).
    velk_log(VELK_LOG_DEBUG, transport == VELK_TRANSPORT_UDP ? "[sip]: Sending SIP UDP keepalive\n"
                                                             : "[sip]: Sending SIP TCP keepalive\n");
    if (velk_net_send(socket->fd(), "\r\n\r\n", 4) < 0 && errno != EINTR) {
        velk_log(VELK_LOG_ERROR, "[sip]: Send error: %s\n", strerror(errno));
        velk_sip_report_network_error(core, nullptr);
    }
    // Stamped after a failed send too, so a broken socket is reported once per interval and not on
    // every tick. The actual time is stored, not the deadline with its lookahead.
    __atomic_store_n(lastTime, now, __ATOMIC_RELAXED);
}

// This and the two functions below give posted calls a plain function to run on the events thread.
void reregister(velk* core)
{
    velk_sip_reg_refresh(core);
}

void raiseTransportError(velk* core)
{
    velk_sip_reg_transport_failed(core);
}

void runTimers(velk* core, uint16_t period)
{
    velk_sip_timers(core, period);
}

} // namespace

/* ---- the SIP timer ---- */

int velk_sip_add_timers(velk* core)
{
    VELK_ASSUME(core != NULL, 0);
    // Each connect comes through here, so an existing timer is kept; a second one would double
    // every pass.
    if (core->sip_timer_event) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Timeout event already exists\n");
        return 1;
    }
    // No descriptor is watched (-1); EV_PERSIST makes the timeout repeat without being added
    // again.
    core->sip_timer_event = velk_event_new(core, -1, EV_TIMEOUT | EV_PERSIST, onSipTimer, core);
    struct timeval interval = {SIP_TIMER_SECONDS, 0};
    if (core->sip_timer_event)
        velk_event_add(core, core->sip_timer_event, &interval);
    velk_log(VELK_LOG_DEBUG, "[sip]: Added sip timers callback\n");
    return 1;
}

void velk_sip_timers(velk* core, int lookahead)
{
    VELK_ASSUME_VOID(core != NULL);
    // Runs before the connection check because a REGISTER or un-REGISTER in progress needs its
    // retransmissions and time-outs while the service is not connected.
    velk_sip_run_transaction_timers(core);

    // Sessions and keep-alive times are kept on the wall clock, the rest on one that never steps.
    const int32_t now = static_cast<int32_t>(time(nullptr));
    const int32_t deadline = now + lookahead;
    const int32_t steadyDeadline = velk_sip_clock_seconds() + lookahead;
    if (!core->sip_service->isConnected()) {
        velk_log(VELK_LOG_DEBUG, "[sip]: timers: Finished because NOT CONNECTED (state: %s)\n",
                 core->sip_service->stateName());
        return;
    }
    velk_sip_reg_check_refresh(core, steadyDeadline);
    // Zero means that no refresh is scheduled. With a refresh time of 5000 and a lookahead of 3 it
    // is due from 4997 on. The time is cleared before subscribing, so that the next tick does not
    // send the same refresh again.
    if (core->reg_subscription_refresh > 0 && steadyDeadline >= core->reg_subscription_refresh) {
        core->reg_subscription_refresh = 0;
        velk_sip_subscribe_reg(core, "3600");
    }
    velk_presence_check_timers(core);
    velk_sip_publish_refresh_due(core, steadyDeadline);
    if (core->presence_subscription_refresh > 0 && steadyDeadline >= core->presence_subscription_refresh) {
        core->presence_subscription_refresh = 0;
        velk_sip_subscribe_presence(core, false);
    }
    core->session_hooks.refresh(core, deadline);
    // Reads and clears the flag in one atomic step, so a request made while the publication is
    // under way is kept for the next tick.
    if (core->republish_poc_settings.exchange(false))
        velk_sip_publish_poc_settings(core);
    keepAlive(core, VELK_TRANSPORT_UDP, &core->last_udp_keepalive, deadline, now);
    keepAlive(core, VELK_TRANSPORT_TCP, &core->last_tcp_keepalive, deadline, now);
}

void velk_core_refresh(velk* core, uint16_t period)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_log(VELK_LOG_DEBUG, "[velk] Refreshing Velk Core (next refresh in: %d secs)\n", period);
    // The period becomes the lookahead of the pass, so that whatever expires before the announced
    // next refresh is renewed now.
    velk_run_on_events_thread(core, VelkRunnable::func(runTimers, core, period), nullptr);
}

/* ---- connection control ---- */

void velk_sip_connect(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    if (!velk_check_settings(core)) {
        velk_log(VELK_LOG_ERROR, "[sip]: connect: Failed to load settings\n");
        core->sip_service->registrationFailed(0);
        return;
    }
    if (velk_sip_reg_get_state(core) == VELK_SIP_REG_STATE_UNREGISTERING) {
        // The transport still carries the un-REGISTER: register once it has settled.
        velk_log(VELK_LOG_DEBUG, "[sip]: connect: Waiting for the un-REGISTER to settle\n");
        // Picked up by velk_sip_on_unregistered, which connects again; velk_sip_disconnect
        // withdraws it.
        core->sip_reg->connect_pending = true;
        return;
    }
    if (!core->net->connect(core->sip_transport)) {
        velk_log(VELK_LOG_ERROR, "[sip]: Cannot connect to: %s\n", core->net->proxyUriString());
        return;
    }
    // The timer has to be in place before the REGISTER goes out, since its ticks drive libosip2's
    // retransmissions and time-outs.
    velk_sip_add_timers(core);
    velk_sip_reg_register(core, velk_sip_on_registered, velk_sip_on_unregistered, velk_sip_reg_error_callback);
}

void velk_sip_reconnect(velk* core)
{
    velk_sip_connect(core);
}

int velk_sip_disconnect(velk* core)
{
    VELK_ASSUME(core != NULL, 1);
    velk_log(VELK_LOG_DEBUG, "[sip]: Disconnect\n");
    // Calls and presence are ended first, while the registration and its transport are still there
    // to carry their messages.
    core->session_hooks.end_all_calls(core);
    velk_presence_disconnect(core);
    // A disconnect overrides a connect still waiting; otherwise the end of the un-REGISTER would
    // start a new connection.
    if (core->sip_reg)
        core->sip_reg->connect_pending = false;
    int state = velk_sip_reg_get_state(core);
    // A refresh under way is no registration in progress: its binding is un-registered.
    if ((state == VELK_SIP_REG_STATE_REGISTERING || state == VELK_SIP_REG_STATE_AUTHORIZING) &&
        !velk_sip_reg_holds_binding(core))
        velk_sip_reg_cancel(core);
    else
        velk_sip_reg_unregister(core);
    return 1;
}

void velk_sip_network_lost(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    // Saved before the transport closes and before the registration learns of the loss;
    // velk_sip_on_registered restores it after the next successful registration. Unlike a
    // disconnect, this path does not ask for the calls to be ended.
    core->session_hooks.save_snapshot(core);
    core->net->close();
    velk_sip_presence_subscription_free(core);
    velk_sip_reg_connection_lost(core);
}

void velk_sip_terminate(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_log(VELK_LOG_DEBUG, "[sip]: Terminate\n");
    core->session_hooks.end_all_calls(core);
    velk_presence_disconnect(core);
    // Unlike velk_sip_disconnect, which picks cancel or un-REGISTER itself, this leaves the ending
    // to the registration module in every state.
    velk_sip_reg_terminate(core);
}

void velk_sip_on_registered(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    // Refreshes report here too, so this check limits the subscriptions, publications and snapshot
    // restore below to the start of a connection.
    if (core->sip_service->isConnected())
        return; // a refreshed registration
    core->sip_service->registered();
    velk_sip_subscribe_after_register(core);
    velk_sip_publish_poc_settings(core);
    core->session_hooks.restore_snapshot(core);
    velk_presence_publish_current_status(core);
}

void velk_sip_subscribe_after_register(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_sip_subscribe_reg(core, "3600");
    // Presence is subscribed again only if it was wanted before; the registration subscription is
    // renewed in any case.
    if (core->presence_subscribed)
        velk_sip_subscribe_presence(core, false);
}

void velk_sip_on_unregistered(velk* core, int reason)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_publish_map_clean(core->publish_map);
    velk_sip_reg_subscription_free(core);
    // Zero keeps velk_sip_timers from renewing a subscription that ended with the registration.
    core->reg_subscription_refresh = 0;
    core->net->close();
    // Copied and cleared before velk_sip_connect runs, as that function may set the flag anew. The
    // transport is already closed by now, so the waiting connect opens a fresh one.
    const bool connectPending = core->sip_reg && core->sip_reg->connect_pending;
    if (core->sip_reg)
        core->sip_reg->connect_pending = false;
    if (connectPending && core->sip_service->state() == VelkSipService::CONNECTING) {
        // The old registration's end is no news to the connect that waited for it.
        core->session_hooks.clear(core);
        velk_sip_connect(core);
        return;
    }
    // Also reached when a connect was pending but the service has since left CONNECTING; the end
    // is then reported like any other.
    core->sip_service->unregistered(reason);
    core->session_hooks.clear(core);
}

void velk_sip_on_net_reregister(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_run_on_events_thread(core, VelkRunnable::func(reregister, core), nullptr);
}

void velk_sip_post_transport_error(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    struct timeval now = {0, 0};
    // Only posts the error; the registration is told on the events thread.
    velk_run_on_events_thread(core, VelkRunnable::func(raiseTransportError, core), &now);
}
