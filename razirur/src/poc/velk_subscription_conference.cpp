#include "velk_subscription_conference.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <osipparser2/osip_port.h>

#include "velk_call.h"
#include "velk_call_handle.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_log.h"
#include "velk_session.h"
#include "velk_sip.h"
#include "velk_sip_message.h"
#include "velk_subscription.h"
#include "velk_utils.h"
#include "velk_xml_sip.h"

namespace {

/* Whether a dialog's remote URI is the conference factory, with or without its user part. */
bool isConferenceFactory(velk* core, osip_uri_t* remote)
{
    if (!remote || velk_str_is_empty(core->conference_factory_uri))
        return false;
    osip_uri_t* factory = nullptr;
    if (osip_uri_init(&factory) != OSIP_SUCCESS)
        return false;
    bool same = false;
    if (osip_uri_parse(factory, core->conference_factory_uri) == OSIP_SUCCESS) {
        const bool hostMatches = remote->host && factory->host && osip_strcasecmp(remote->host, factory->host) == 0;
        const bool userMatches = !remote->username || (factory->username && strcmp(remote->username, factory->username) == 0);
        same = hostMatches && userMatches;
    }
    osip_uri_free(factory);
    return same;
}

/* Whom the SUBSCRIBE goes to: the dialog's peer, or its contact for an ad-hoc conference. */
QByteArray subscriptionTarget(velk* core, osip_dialog_t* dialog)
{
    osip_uri_t* remote = dialog->remote_uri ? dialog->remote_uri->url : nullptr;
    if (isConferenceFactory(core, remote) && dialog->remote_contact_uri)
        return velk_sip_uri_to_text(dialog->remote_contact_uri->url);
    return velk_sip_uri_to_text(remote);
}

void replaceFromTo(osip_message_t* sip, osip_dialog_t* dialog)
{
    osip_from_t* from = nullptr;
    osip_to_t* to = nullptr;
    if (osip_from_clone(dialog->local_uri, &from) == OSIP_SUCCESS) {
        osip_from_free(sip->from);
        sip->from = from;
    }
    if (osip_to_clone(dialog->remote_uri, &to) == OSIP_SUCCESS) {
        osip_to_free(sip->to);
        sip->to = to;
    }
}

void clearSubscriptionId(VelkCallData* call)
{
    free(call->conference_callid);
    call->conference_callid = nullptr;
}

/* The state token of a Subscription-State value: "terminated;reason=timeout" is terminated. */
bool isTerminated(const char* state)
{
    while (*state == ' ' || *state == '\t')
        ++state;
    const size_t length = strcspn(state, "; \t");
    return length == strlen("terminated") && osip_strncasecmp(state, "terminated", length) == 0;
}

/* The notifier ended the subscription: forget it, so that the next renewal subscribes anew
 * instead of refreshing a dialog that is gone. */
void forgetSubscription(VelkCallData* call)
{
    if (call->conference_dialog) {
        osip_dialog_free(call->conference_dialog);
        call->conference_dialog = nullptr;
    }
    call->subscription_refresh_time = 0;
    clearSubscriptionId(call);
}

} // namespace

int velk_conference_refresh_time(int now, int expires)
{
    // A grant shorter than the margin would be renewed on every timer tick.
    int ahead = expires - 100;
    if (ahead < expires / 2)
        ahead = expires / 2;
    return now + ahead;
}

int velk_sip_subscribe_conference(velk* core, VelkCallData* call, const char* expires)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(call != NULL, 0);
    VELK_ASSUME(expires != NULL, 0);
    velk_log(VELK_LOG_DEBUG, "[sip]: Subcribing to %s expires: %s\n",
             call->conference_callid ? call->conference_callid : "(null)", expires);
    if (call->type == VELK_CALL_TYPE_PRE_ESTABLISHED)
        return 0;
    const bool ending = strcmp(expires, "0") == 0;
    if (call->subscription_refresh_time > 0 && !ending)
        return 1;
    if (ending && !call->conference_callid)
        return 1; // never subscribed: nothing to end
    if (!call->dialog)
        return 0;
    const QByteArray target = subscriptionTarget(core, call->dialog);
    osip_message_t* subscribe = nullptr;
    if (target.isEmpty() || !velk_sip_new_request_message(core, &subscribe, "SUBSCRIBE", target.constData())) {
        velk_log(VELK_LOG_WARNING, "[sip] Failed to create SUBSCRIBE request!");
        return 0;
    }
    if (osip_dialog_t* dialog = call->conference_dialog) {
        velk_log(VELK_LOG_DEBUG, "[sip]: SUBSCRIBE in dialog\n");
        velk_log(VELK_LOG_DEBUG, "[sip]: Dialog to: %s\n",
                 dialog->remote_uri && dialog->remote_uri->url ? dialog->remote_uri->url->host : "");
        velk_log(VELK_LOG_DEBUG, "[sip]: Dialog from: %s\n",
                 dialog->local_uri && dialog->local_uri->url ? dialog->local_uri->url->host : "");
        velk_log(VELK_LOG_DEBUG, "[sip]: Call ID: %s\n", call->conference_callid ? call->conference_callid : "");
        replaceFromTo(subscribe, dialog);
        if (call->conference_callid)
            velk_sip_message_set_call_id(subscribe, call->conference_callid);
    } else {
        velk_sip_message_set_to(subscribe, target.constData(), nullptr);
        velk_call_set_conference_subscription_id(call, velk_sip_message_call_id(subscribe).constData());
    }
    osip_message_set_header(subscribe, "Event", "conference");
    osip_message_set_expires(subscribe, expires);
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending SUBSCRIBE transaction\n");
    return velk_sip_send_request(core, subscribe) == 1 ? 1 : 0;
}

void velk_sip_handle_response_subscribe_conference(velk* core, osip_message_t* response, int expires)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(response != NULL);
    const QByteArray callid = velk_sip_message_call_id(response);
    VelkCallData* call = velk_call_get_by_conference_state_callid(core, callid.constData());
    if (!call)
        return;
    VelkCall handle(call);
    velk_call_unref(call);
    // A 202 accepts as a 200 does (RFC 6665, section 4.1.2.1).
    if (response->status_code >= 200 && response->status_code < 300) {
        call->subscription_refresh_time =
            expires > 0 ? velk_conference_refresh_time(static_cast<int>(time(nullptr)), expires) : 0;
        osip_dialog_t* dialog = nullptr;
        if (osip_dialog_init_as_uac(&dialog, response) != OSIP_SUCCESS)
            dialog = nullptr;
        if (call->conference_dialog) {
            velk_log(VELK_LOG_DEBUG, "[velk]: Subscription refreshed\n");
            if (dialog) {
                osip_dialog_free(call->conference_dialog);
                call->conference_dialog = dialog;
            }
        } else {
            call->conference_dialog = dialog;
            velk_log(VELK_LOG_DEBUG, "[velk]: Subcribtion OK\n");
            velk_event_emit(core, VELK_EVENT_CONFERENCE_SUBSCRIBED, reinterpret_cast<intptr_t>(call), 0, nullptr);
        }
        return;
    }
    if (response->status_code < 200)
        return; // a provisional answer settles nothing
    velk_log(VELK_LOG_DEBUG, "[velk]: Subscription failed (TODO: remove callid)\n");
    if (!call->conference_dialog)
        clearSubscriptionId(call);
}

void velk_sip_handle_notify_conference(velk* core, osip_transaction_t* transaction, osip_message_t* notify)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(notify != NULL);
    velk_log(VELK_LOG_DEBUG, "[sip]: Received Notify for conference state!!\n");
    const QByteArray callid = velk_sip_message_call_id(notify);
    VelkCall call = getCallForConferenceSubscription(velk_get_sessions(core), callid.constData());
    if (call.isNull()) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Conference_callid not found, ignoring\n");
        // Tell the notifier the subscription is gone, or it keeps repeating.
        (void)velk_sip_answer(core, transaction, notify, 481, "Subscription does not exist");
        return;
    }
    if (const char* state = velk_sip_message_header(notify, "Subscription-State")) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Got subscription_state: %s\n", state);
        if (isTerminated(state)) {
            velk_log(VELK_LOG_DEBUG, "[sip]: Conference subscription terminated by the server\n");
            (void)velk_sip_answer(core, transaction, notify, 200, "OK");
            forgetSubscription(call.data());
            return;
        }
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending Response to NOTIFY transaction: %d\n",
             transaction ? transaction->transactionid : -1);
    (void)velk_sip_answer(core, transaction, notify, 200, "OK");
    size_t length = 0;
    char* body = velk_sip_message_get_body(notify, 0, &length);
    if (!body) {
        velk_log(VELK_LOG_DEBUG, "[sip]: No body for notification\n");
        return;
    }
    VelkConferenceInfo info(body);
    osip_free(body);
    if (info.isValid())
        velk_call_update_participants(call.data(), info);
    else
        velk_log(VELK_LOG_DEBUG, "[sip]: Error parsing notify!!!\n");
}

void velk_sip_register_conference_package(velk* core)
{
    velk_sip_register_subscription_package(
        core, {"conference", velk_sip_handle_notify_conference, velk_sip_handle_response_subscribe_conference});
}
