/*
 * Keeps the SIP event subscriptions alive and acts on their notifications. The SUBSCRIBE functions
 * build and send requests, the response handler settles them by event package, and the NOTIFY
 * handler checks the dialog, answers and passes the content on. A presence subscription moves from
 * pending, known by Call-ID and tag, to a followed dialog, and on withdrawal to an ending one.
 * These stages live in core->subscriptions and the refresh times in the core, so
 * velk_sip_subscriptions_init() has to run first. The timer pass renews what is due, and a change
 * of the local list replaces the presence subscription with a new one.
 */
#include "velk_subscription.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include <osipparser2/osip_port.h>

#include <libxml/xmlmemory.h>

#include "velk_record.h"
#include "velk_callable.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_log.h"
#include "velk_sip_reg.h"
#include "velk_sip_auth.h"
#include "velk_notifier.h"
#include "velk_presence.h"
#include "velk_sip.h"
#include "velk_sip_control.h"
#include "velk_sip_message.h"
#include "velk_user.h"
#include "velk_utils.h"
#include "velk_xml_sip.h"

namespace {

// Seconds before the end of a grant at which it is renewed. A 3600 s grant is due after 3500 s
// with this margin and after 3570 s with the presence margin.
const int32_t kRegRefreshMargin = 100;
const int32_t kPresenceRefreshMargin = 30;

int32_t systemClock()
{
    return velk_sip_clock_seconds();
}

// Refresh times are computed from this clock and later compared with the time given to
// velk_sip_subscriptions_refresh_due(), so both have to count on the same scale.
velk_subscription_clock_t g_clock = systemClock;

velk* coreOf(osip_transaction_t* transaction)
{
    // The core travels in the transaction's first reserved slot. Without a transaction or a stored
    // core the result is null, which the two handlers check before doing anything.
    return transaction ? static_cast<velk*>(osip_transaction_get_reserved1(transaction)) : nullptr;
}

VelkSubscriptions* subscriptionsOf(velk* core)
{
    return core ? core->subscriptions : nullptr;
}

/* The package token of an Event header, without its parameters. */
QByteArray eventPackage(const char* value)
{
    // "presence;id=7" gives "presence", and a missing header gives a null array that equals no
    // package name. The same cut serves Subscription-State, where "terminated;reason=timeout"
    // gives "terminated".
    if (!value)
        return QByteArray();
    QByteArray text(value);
    const int semicolon = text.indexOf(';');
    if (semicolon >= 0)
        text.truncate(semicolon);
    return text.trimmed();
}

QByteArray callIdOf(osip_message_t* message)
{
    char* text = nullptr;
    // A null array means that there is no usable Call-ID. The text osip allocates is copied and
    // released here, so callers own nothing.
    if (!message || !message->call_id || osip_call_id_to_str(message->call_id, &text) != OSIP_SUCCESS || !text)
        return QByteArray();
    QByteArray result(text);
    osip_free(text);
    return result;
}

QByteArray tagOf(osip_from_t* header)
{
    osip_generic_param_t* tag = nullptr;
    if (!header || osip_from_get_tag(header, &tag) != OSIP_SUCCESS || !tag || !tag->gvalue)
        return QByteArray();
    return QByteArray(tag->gvalue);
}

bool sameText(const char* a, const QByteArray& b)
{
    // A missing value on either side never matches, so two absent tags do not make a request part
    // of a dialog.
    return a && !b.isNull() && b == a;
}

/* A NOTIFY of the dialog comes from the remote side (From tag) to us (To tag). */
bool belongsToDialog(osip_dialog_t* dialog, osip_message_t* request)
{
    return dialog && sameText(dialog->call_id, callIdOf(request)) &&
           sameText(dialog->remote_tag, tagOf(request->from)) && sameText(dialog->local_tag, tagOf(request->to));
}

/* The request joins the dialog: From, To and Call-ID are the dialog's. */
bool joinDialog(osip_message_t* request, osip_dialog_t* dialog)
{
    // The old headers are freed first because the clones overwrite the pointers. A failure
    // part-way leaves the request half changed, so the callers free it instead of sending it.
    osip_from_free(request->from);
    request->from = nullptr;
    if (request->to) {
        osip_to_free(request->to);
        request->to = nullptr;
    }
    return osip_from_clone(dialog->local_uri, &request->from) == OSIP_SUCCESS &&
           osip_to_clone(dialog->remote_uri, &request->to) == OSIP_SUCCESS && dialog->call_id &&
           velk_sip_message_set_call_id(request, dialog->call_id) == 0;
}

// Frees the old dialog before building the new one from the response. When that fails the slot is
// left null, so callers test it again before using the dialog.
void replaceDialog(osip_dialog_t** slot, osip_message_t* response)
{
    if (*slot)
        osip_dialog_free(*slot);
    *slot = nullptr;
    osip_dialog_t* dialog = nullptr;
    if (osip_dialog_init_as_uac(&dialog, response) == OSIP_SUCCESS)
        *slot = dialog;
}

void replaceText(char** slot, const QByteArray& text)
{
    // The slot owns a malloc copy. A null array clears it to null, which for the pending Call-ID
    // means that no SUBSCRIBE is waiting.
    free(*slot);
    *slot = text.isNull() ? nullptr : strdup(text.constData());
}

void callNotificationCallback(int code, intptr_t a, intptr_t b)
{
    velk_event_notify(code, a, b, nullptr);
}

long readExpires(osip_message_t* message, bool* found)
{
    // Returns 0 both for a real "0" and for no usable value, and only `found` tells them apart.
    // "3600" gives 3600 with found true; "60s", "-1" and a number too large for a long give 0 with
    // found false.
    osip_header_t* header = nullptr;
    *found = message && osip_message_get_expires(message, 0, &header) >= 0 && header && header->hvalue;
    if (!*found)
        return 0;
    char* end = nullptr;
    errno = 0;
    const long value = strtol(header->hvalue, &end, 10);
    if (errno != 0 || !end || *end != '\0' || value < 0) {
        *found = false;
        return 0;
    }
    return value;
}

int send(velk* core, osip_message_t* request)
{
    return velk_sip_send(core, request, NICT, nullptr);
}

bool isSuccess(int status)
{
    // A 202 accepts a subscription as a 200 does (RFC 6665).
    return status >= 200 && status < 300;
}

void answer(velk* core, osip_transaction_t* transaction, osip_message_t* request, int status, const char* reason)
{
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending Response to NOTIFY transaction: %d\n", transaction->transactionid);
    (void)velk_sip_answer(core, transaction, request, status, reason);
}

void refuseUnknownSubscription(velk* core, osip_transaction_t* transaction, osip_message_t* request)
{
    // A 481 tells the sender that the subscription is unknown here, which ends it on the sender's
    // side.
    answer(core, transaction, request, 481, "Subscription Does Not Exist");
}

/* ---- responses ---- */

void handleResponseReg(velk* core, osip_message_t* response, long expiry)
{
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    if (!isSuccess(response->status_code)) {
        velk_log(VELK_LOG_DEBUG, "[velk]: Subscription to reg event failed\n");
        // Without the dialog the next velk_sip_subscribe_reg() starts a new subscription instead
        // of refreshing the refused one, and NOTIFYs of the old one are answered 481.
        if (subscriptions->reg_dialog)
            osip_dialog_free(subscriptions->reg_dialog);
        subscriptions->reg_dialog = nullptr;
        return;
    }
    // A 3600 s grant received at 1000 is due at 4500: 1000 + 3600 - 100.
    core->reg_subscription_refresh = velk_sip_refresh_time(g_clock(), expiry, kRegRefreshMargin);
    // Read before replaceDialog(), which fills the slot in either case and would make a first
    // subscription look like a refresh.
    const bool refreshed = subscriptions->reg_dialog != nullptr;
    replaceDialog(&subscriptions->reg_dialog, response);
    velk_log(VELK_LOG_DEBUG, refreshed ? "[velk]: Subscription refreshed\n" : "[velk]: Subcribtion OK\n");
}

/* ---- the presence list subscription ---- */

bool isWithdrawal(osip_message_t* request)
{
    bool found = false;
    // A request without Expires also reads as 0, so the header must really have been there for
    // this to count as a withdrawal.
    return readExpires(request, &found) == 0 && found;
}

void forgetPending(VelkSubscriptions* subscriptions)
{
    // The Call-ID is what marks a SUBSCRIBE as pending; the tag and both wishes mean nothing
    // without it and are cleared together with it.
    replaceText(&subscriptions->presence_pending_call_id, QByteArray());
    replaceText(&subscriptions->presence_pending_tag, QByteArray());
    subscriptions->presence_pending_renew = false;
    subscriptions->presence_pending_again = false;
}

void freeEnding(VelkSubscriptions* subscriptions)
{
    if (subscriptions->presence_ending)
        osip_dialog_free(subscriptions->presence_ending);
    subscriptions->presence_ending = nullptr;
    subscriptions->presence_ending_answered = false;
    subscriptions->presence_ending_notified = false;
}

/* The followed subscription is withdrawn: followed no more, but its answer and its last
 * NOTIFY are still its own. */
void startEnding(VelkSubscriptions* subscriptions)
{
    // Only one ending subscription is kept. One that was still waiting is dropped here, and its
    // later NOTIFYs are then refused as unknown.
    freeEnding(subscriptions);
    // The dialog changes slots without being copied, so a pointer the caller already holds stays
    // valid.
    subscriptions->presence_ending = subscriptions->presence_dialog;
    subscriptions->presence_dialog = nullptr;
}

void endingDoneWhenAllCame(VelkSubscriptions* subscriptions)
{
    // The answer to the withdrawal and the last NOTIFY may come in either order; the dialog is
    // needed to recognise whichever comes second.
    if (subscriptions->presence_ending_answered && subscriptions->presence_ending_notified)
        freeEnding(subscriptions);
}

bool isCallOf(osip_dialog_t* dialog, const QByteArray& callId)
{
    return dialog && sameText(dialog->call_id, callId);
}

void warnFailed(int status)
{
    velk_log(VELK_LOG_WARNING, "[sip]: Subscription to presence events failed (response code %d)\n", status);
}

/* The answer to the initial SUBSCRIBE, which decides what was asked for while it was pending:
 * the subscription it made is renewed when the list changed meanwhile, and a failed one is
 * tried once more when a subscription was asked for again. A null response: none came. */
void settleInitial(velk* core, osip_message_t* response, int status, long expiry)
{
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    // The wishes are read before forgetPending() clears them. The clearing has to come before the
    // calls below, which would otherwise find a pending Call-ID and merely note the wish again
    // instead of sending.
    const bool renew = subscriptions->presence_pending_renew;
    const bool again = renew || subscriptions->presence_pending_again;
    forgetPending(subscriptions);
    // A success that grants 0 seconds leaves nothing to follow, so it takes the path of a failure,
    // without the warning.
    if (response && isSuccess(status) && expiry != 0) {
        core->presence_subscription_refresh = velk_sip_refresh_time(g_clock(), expiry, kPresenceRefreshMargin);
        replaceDialog(&subscriptions->presence_dialog, response);
        velk_log(VELK_LOG_DEBUG, "[velk][presence]: Initial Subscription (Call-ID:'%s') ok (next refresh: %ld)\n",
                 subscriptions->presence_dialog ? subscriptions->presence_dialog->call_id : "null",
                 static_cast<long>(core->presence_subscription_refresh));
        callNotificationCallback(VELK_EVENT_PRESENCE_SUBSCRIBED, 1, expiry);
        // The new dialog is needed to withdraw the subscription just made. If it could not be
        // built, there is nothing to renew.
        if (renew && subscriptions->presence_dialog) {
            velk_log(VELK_LOG_DEBUG, "[sip][presence]: The list changed meanwhile: renewing the subscription\n");
            (void)velk_sip_resubscribe_presence(core);
        }
        return;
    }
    if (!isSuccess(status))
        warnFailed(status);
    // Both wishes were cleared above, so this is a single retry: when it fails too, nothing more
    // is sent unless someone asked again in the meantime.
    if (again) {
        velk_log(VELK_LOG_DEBUG, "[sip][presence]: Subscribing again, as asked while it was pending\n");
        (void)velk_sip_subscribe_presence(core, false);
    }
}

void settleRefresh(velk* core, int status, long expiry)
{
    // The dialog from the initial answer is kept as it is; a refresh only moves the next refresh
    // time and reports the new expiry.
    if (isSuccess(status) && expiry != 0) {
        core->presence_subscription_refresh = velk_sip_refresh_time(g_clock(), expiry, kPresenceRefreshMargin);
        velk_log(VELK_LOG_DEBUG, "[velk][presence]: Subscription refreshed\n");
        callNotificationCallback(VELK_EVENT_PRESENCE_SUBSCRIBED, 1, expiry);
        return;
    }
    if (!isSuccess(status))
        warnFailed(status);
    // A refused, unanswered or zero-length refresh ends the followed subscription. The call frees
    // its dialog and reports that presence is no longer subscribed.
    velk_sip_presence_subscription_free(core);
}

/* The withdrawn subscription has ended, unless another is followed by now. */
void settleWithdrawal(velk* core, int status)
{
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    subscriptions->presence_ending_answered = true;
    if (!isSuccess(status))
        subscriptions->presence_ending_notified = true; // refused: no NOTIFY will come
    // The event is held back when a new subscription is already followed, since it would report
    // that one as ended.
    if (!subscriptions->presence_dialog)
        callNotificationCallback(VELK_EVENT_PRESENCE_SUBSCRIBED, 0, 0);
    endingDoneWhenAllCame(subscriptions);
}

/* What a SUBSCRIBE of the list got: the answer (null when none came in time), its status
 * and the granted expiry. Each subscription is told apart by its Call-ID. */
void settlePresence(velk* core, osip_message_t* request, osip_message_t* response, int status, long expiry)
{
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    // After a renewal the withdrawn and the new subscription can both have answers on the way. The
    // new one matches as pending or followed, the old one as ending. There the Expires of 0 is
    // needed as well, because an earlier refresh of the same dialog shares its Call-ID and its
    // late answer must not settle the withdrawal.
    const QByteArray callId = callIdOf(request);
    if (sameText(subscriptions->presence_pending_call_id, callId))
        settleInitial(core, response, status, expiry);
    else if (isCallOf(subscriptions->presence_dialog, callId))
        settleRefresh(core, status, expiry);
    else if (isCallOf(subscriptions->presence_ending, callId) && isWithdrawal(request))
        settleWithdrawal(core, status);
    else
        velk_log(VELK_LOG_DEBUG, "[sip][presence]: Answer of a subscription no longer followed (Call-ID:'%s')\n",
                 callId.constData());
}

void handleResponsePresence(velk* core, osip_message_t* request, osip_message_t* response, long expiry)
{
    velk_log(VELK_LOG_DEBUG, "[sip][presence]: Subscribe response status-> %d (expires:%d)\n", response->status_code,
             static_cast<int>(expiry));
    settlePresence(core, request, response, response->status_code, expiry);
}

/* A SUBSCRIBE whose transaction ended without an answer. */
void onSubscribeTimeout(velk* core, osip_message_t* request)
{
    // The timeout route is registered for the SUBSCRIBE method as a whole, so requests of other
    // packages arrive here too and are left alone.
    if (!core || !subscriptionsOf(core) || !request ||
        eventPackage(velk_sip_message_header(request, "Event")) != "presence")
        return;
    velk_log(VELK_LOG_DEBUG, "[sip][presence]: No answer to SUBSCRIBE (Call-ID:'%s')\n", callIdOf(request).constData());
    // 408 takes the place of the missing status: with the null response it makes a pending
    // subscription fail, ends a followed one and completes a withdrawal.
    settlePresence(core, request, nullptr, 408, 0);
}

/* A request within the dialog goes to its remote target, along its route set (RFC 3261
 * 12.2.1.1): a list server behind a proxy knows its subscriptions there, not at the list's
 * URI. A dialog without a remote target keeps the request's own. */
bool targetDialog(osip_message_t* request, osip_dialog_t* dialog)
{
    if (dialog->remote_contact_uri && dialog->remote_contact_uri->url) {
        osip_uri_t* target = nullptr;
        // The target is cloned because the request frees its own URI while the dialog goes on
        // using its copy for later requests.
        if (osip_uri_clone(dialog->remote_contact_uri->url, &target) != OSIP_SUCCESS)
            return false;
        osip_uri_free(request->req_uri);
        request->req_uri = target;
    }
    // Appending at the end keeps the routes in the dialog's order. Each is a copy that the request
    // owns; after a failed copy the caller frees the request with those already added.
    for (int i = 0; i < osip_list_size(&dialog->route_set); ++i) {
        auto* record = static_cast<osip_record_route_t*>(osip_list_get(&dialog->route_set, i));
        osip_route_t* route = nullptr;
        if (osip_from_clone(record, &route) != OSIP_SUCCESS)
            return false;
        osip_list_add(&request->routes, route, -1);
    }
    return true;
}

/* ---- NOTIFY ---- */

/* Ends the registration the server reported terminated. It runs on a later loop turn: the
 * 200 to that NOTIFY leaves with the current pass over the transactions, and has to go out
 * on the connection the NOTIFY came on before the end of the registration closes it. */
void terminateRegistration(velk* core)
{
    // Between the NOTIFY and this turn the subscription may have been freed, and terminating then
    // would act on a registration that the NOTIFY did not speak of.
    if (!subscriptionsOf(core)->reg_dialog)
        return; // the registration ended meanwhile
    velk_sip_terminate(core);
}

void handleNotifyReg(velk* core, osip_transaction_t* transaction, osip_message_t* request)
{
    velk_log(VELK_LOG_DEBUG, "[sip]: Received Notify for reg!!\n");
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    if (!subscriptions->reg_dialog) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Ignoring. I am not subscribed\n");
        refuseUnknownSubscription(core, transaction, request);
        return;
    }
    // Checked before the answer, so a NOTIFY of an older or foreign dialog can neither get a 200
    // nor end the registration.
    if (!belongsToDialog(subscriptions->reg_dialog, request)) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Ignoring. Not in my dialog.\n");
        refuseUnknownSubscription(core, transaction, request);
        return;
    }
    // Answered before the body is looked at: the 200 confirms receipt, and a missing or unreadable
    // body changes only what happens here.
    answer(core, transaction, request, 200, "OK");
    size_t length = 0;
    char* body = velk_sip_message_get_body(request, 0, &length);
    if (!body) {
        velk_log(VELK_LOG_DEBUG, "[sip]: No body!!\n");
        return;
    }
    xmlChar* state = nullptr;
    xmlChar* event = nullptr;
    const int parsed = velk_xml_parse_reginfo(body, &state, &event);
    osip_free(body);
    if (!parsed || !state) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Error getting reg info\n");
    } else if (xmlStrEqual(state, BAD_CAST "active")) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Got reg info state active reason: %s\n",
                 event ? reinterpret_cast<const char*>(event) : "null");
    } else if (xmlStrEqual(state, BAD_CAST "terminated")) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Got reg info state terminated reason: %s\n",
                 event ? reinterpret_cast<const char*>(event) : "null");
        // A zero delay still queues the call for a later turn instead of running it inside this
        // handler.
        const struct timeval nextTurn = {0, 0};
        velk_run_on_events_thread(core, VelkRunnable::func(terminateRegistration, core), &nextTurn);
    }
    // The parser's strings come from libxml and go back through xmlFree(), while the body above
    // came from osip. Either string may be null, even after a failed parse.
    if (state)
        xmlFree(state);
    if (event)
        xmlFree(event);
}

bool isPresenceNotify(VelkSubscriptions* subscriptions, osip_message_t* request)
{
    // The ending dialog counts as ours too: its last NOTIFY would otherwise be refused and the
    // withdrawal never completed.
    if (belongsToDialog(subscriptions->presence_dialog, request) ||
        belongsToDialog(subscriptions->presence_ending, request))
        return true;
    // A NOTIFY may overtake the answer that makes the dialog (RFC 6665).
    return sameText(subscriptions->presence_pending_call_id, callIdOf(request)) &&
           sameText(subscriptions->presence_pending_tag, tagOf(request->to));
}

/* The last NOTIFY of the withdrawn subscription, which has nothing more to come once its
 * withdrawal is answered too. */
void noteEndingNotify(VelkSubscriptions* subscriptions, osip_message_t* request)
{
    // Only a terminated state finishes it. An "active" NOTIFY that was on its way when the
    // withdrawal left is still handled, but does not count as the last one.
    const char* state = velk_sip_message_header(request, "Subscription-State");
    if (!belongsToDialog(subscriptions->presence_ending, request) || !state ||
        eventPackage(state).toLower() != "terminated")
        return;
    subscriptions->presence_ending_notified = true;
    endingDoneWhenAllCame(subscriptions);
}

void notifyPresence(velk* core, const VelkUser& user)
{
    if (core->presence && core->presence->notifier)
        core->presence->notifier->notify(user);
}

/* A Content-ID or a start parameter without its quotes and angle brackets. */
QByteArray bareContentId(const char* value)
{
    // The quotes come off before the brackets, so "<part1>" in quotes, <part1> and part1 all give
    // part1 and the start parameter can be compared with a Content-ID. A null value gives empty
    // text.
    QByteArray text = QByteArray(value ? value : "").trimmed();
    if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"'))
        text = text.mid(1, text.size() - 2).trimmed();
    if (text.size() >= 2 && text.startsWith('<') && text.endsWith('>'))
        text = text.mid(1, text.size() - 2);
    return text;
}

VelkBodyPart bodyPartOf(osip_body_t* body)
{
    VelkBodyPart part;
    // Type and subtype are lowered because media types are compared without regard to case. A part
    // without a complete type keeps an empty contentType.
    if (body->content_type && body->content_type->type && body->content_type->subtype)
        part.contentType = QByteArray(body->content_type->type).toLower() + "/" +
                           QByteArray(body->content_type->subtype).toLower();
    for (int i = 0; body->headers && i < osip_list_size(body->headers); ++i) {
        auto* header = static_cast<osip_header_t*>(osip_list_get(body->headers, i));
        if (header && header->hname && strcasecmp(header->hname, "Content-ID") == 0)
            part.contentId = bareContentId(header->hvalue);
    }
    // The length is passed on explicitly, so the copy does not stop at a zero byte in the content.
    if (body->body)
        part.content = QByteArray(body->body, static_cast<int>(body->length));
    return part;
}

/* A list's NOTIFY (RFC 4662): the RLMI document and one presence document per resource, as
 * parts of a multipart/related body that the parser split. */
void applyPresenceList(velk* core, osip_message_t* request, osip_content_type_t* type)
{
    std::vector<VelkBodyPart> parts;
    osip_body_t* body = nullptr;
    // Parts are taken by index until the parser has no further one, so their order in the message
    // is kept.
    for (int i = 0; osip_message_get_body(request, i, &body) >= 0 && body; ++i)
        parts.push_back(bodyPartOf(body));
    // The start parameter names the root part by its Content-ID. When it is absent, an empty id
    // goes to the parser.
    osip_generic_param_t* start = nullptr;
    (void)osip_generic_param_get_byname(&type->gen_params, const_cast<char*>("start"), &start);
    velk_log(VELK_LOG_DEBUG, "[sip][presence]: Received a resource list of %d parts\n", static_cast<int>(parts.size()));
    const std::vector<VelkUser> users =
        velk_xml_parse_presence_list(parts, bareContentId(start ? start->gvalue : nullptr), velk_get_user_factory(core));
    for (const VelkUser& user : users)
        notifyPresence(core, user);
}

void handleNotifyPresence(velk* core, osip_transaction_t* transaction, osip_message_t* request)
{
    velk_log(VELK_LOG_DEBUG, "[sip][presence]: Received NOTIFY\n");
    // The check comes before the answer because a 481 is what ends a subscription that was
    // forgotten while still unanswered.
    if (!isPresenceNotify(subscriptionsOf(core), request)) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Ignoring. Not in my dialog.\n");
        refuseUnknownSubscription(core, transaction, request);
        return;
    }
    (void)velk_sip_answer(core, transaction, request, 200, "OK");
    velk_log(VELK_LOG_DEBUG, "[sip][presence]: Sending Response to NOTIFY\n");
    // This may free the ending dialog. The body is still applied afterwards, since nothing below
    // uses the dialog.
    noteEndingNotify(subscriptionsOf(core), request);
    osip_content_type_t* type = osip_message_get_content_type(request);
    // A list subscription is answered with a multipart/related body, and one resource alone with a
    // plain presence document; the two take separate ways from here.
    if (type && type->type && type->subtype && strcasecmp(type->type, "multipart") == 0 &&
        strcasecmp(type->subtype, "related") == 0) {
        applyPresenceList(core, request, type);
        return;
    }
    if (!type || !velk_str_equal(type->subtype, "pidf+xml")) {
        velk_log(VELK_LOG_DEBUG, "[sip][presence]: Bad content-type for presence\n");
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[sip][presence]: Received information\n");
    size_t length = 0;
    // The body is an allocated copy that is freed right after parsing, so the user must not be
    // expected to point into it.
    char* body = velk_sip_message_get_body(request, 0, &length);
    if (!body) {
        velk_log(VELK_LOG_DEBUG, "[sip][presence]: No body!!\n");
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[sip][presence]: Payload size: %ju\n", static_cast<uintmax_t>(length));
    VelkUser user;
    velk_xml_parse_pidf(user, body, velk_get_user_factory(core));
    osip_free(body);
    // The parser reports failure through a user that is still null; passing that on would notify
    // about nobody.
    if (user.isNull()) {
        velk_log(VELK_LOG_DEBUG, "[sip][presence]: Cannot parse\n");
        return;
    }
    notifyPresence(core, user);
}

} // namespace

void velk_subscription_set_clock(velk_subscription_clock_t clock)
{
    // Passing null brings back the system clock. Refresh times already stored are not converted,
    // so the clock is best set before the first subscription.
    g_clock = clock ? clock : systemClock;
}

QByteArray velk_sip_presence_list_uri(const char* own_address)
{
    // Everything after the first colon is kept, host included: "sip:u@h" gives
    // "sip:poccontacts_u@h;pres-list=oma_pocbuddylist". An address without a colon is taken whole,
    // and null counts as empty text.
    const char* colon = own_address ? strchr(own_address, ':') : nullptr;
    const char* user = colon ? colon + 1 : (own_address ? own_address : "");
    return QByteArray("sip:poccontacts_") + user + ";pres-list=oma_pocbuddylist";
}

int velk_sip_subscribe_reg(velk* core, const char* expires)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(expires != NULL, 0);
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    VELK_ASSUME(subscriptions != NULL, 0);
    osip_message_t* request = nullptr;
    // The subscription is to the user's own address, so without one there is no target and 0 is
    // returned before anything is sent.
    if (!core->own_address || !velk_sip_new_request_message(core, &request, "SUBSCRIBE", core->own_address)) {
        velk_log(VELK_LOG_WARNING, "[sip] Failed to create SUBSCRIBE request!");
        return 0;
    }
    velk_sip_message_set_to(request, core->own_address, nullptr);
    (void)osip_message_set_header(request, "Event", "reg");
    (void)osip_message_set_expires(request, expires);
    // An existing dialog makes this a refresh: it has to carry that dialog's From, To and Call-ID,
    // or the server would open a second subscription beside the first.
    if (subscriptions->reg_dialog) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Refreshing subscription to reg event\n");
        if (!joinDialog(request, subscriptions->reg_dialog)) {
            osip_message_free(request);
            velk_log(VELK_LOG_WARNING, "[sip] Failed to create SUBSCRIBE request!");
            return 0;
        }
    } else {
        velk_log(VELK_LOG_DEBUG, "[sip]: Subcribing to reg event\n");
        velk_log(VELK_LOG_DEBUG, "[sip]: Sending SUBSCRIBE transaction for reg event\n");
    }
    return send(core, request);
}

int velk_sip_subscribe_presence(velk* core, bool unsubscribe)
{
    VELK_ASSUME(core != NULL, 0);
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    VELK_ASSUME(subscriptions != NULL, 0);
    velk_log(VELK_LOG_DEBUG, "[sip][presence]: %s '%s' for all contacts\n", unsubscribe ? "Unsubscribe" : "Subscribe",
             core->own_address ? core->own_address : "null");
    // The request depends on the stage. With a dialog it refreshes or withdraws, with an
    // unanswered SUBSCRIBE it only notes the wish or forgets the request, and with neither it
    // subscribes anew or has nothing to withdraw. The paths that send nothing return 1 as success,
    // and 0 means that no request could be made.
    osip_dialog_t* dialog = subscriptions->presence_dialog;
    if (!dialog && subscriptions->presence_pending_call_id) {
        if (unsubscribe) {
            // Should its answer still come, its NOTIFYs are refused, which ends it at the server.
            velk_log(VELK_LOG_DEBUG, "[sip][presence]: Forgetting the unanswered SUBSCRIBE (Call-ID:'%s')\n",
                     subscriptions->presence_pending_call_id);
            forgetPending(subscriptions);
        } else {
            velk_log(VELK_LOG_DEBUG, "[sip][presence]: SUBSCRIBE (Call-ID:'%s') still unanswered: waiting for it\n",
                     subscriptions->presence_pending_call_id);
            // A second initial SUBSCRIBE would create a parallel subscription. The wish is kept
            // for settleInitial(), which uses it if the pending one fails.
            subscriptions->presence_pending_again = true;
        }
        return 1;
    }
    // Nothing is followed or pending, so the wanted state is already reached.
    // velk_sip_resubscribe_presence() relies on the 1 to go on and subscribe.
    if (unsubscribe && !dialog)
        return 1;
    const QByteArray list = velk_sip_presence_list_uri(core->own_address);
    velk_log(VELK_LOG_DEBUG, "[sip][presence]: URI to subscribe is: %s\n", list.constData());
    osip_message_t* request = nullptr;
    if (!core->own_address || !velk_sip_new_request_message(core, &request, "SUBSCRIBE", list.constData())) {
        velk_log(VELK_LOG_WARNING, "[sip][presence] Failed to create SUBSCRIBE request!");
        return 0;
    }
    velk_sip_message_set_to(request, list.constData(), nullptr);
    (void)osip_message_set_header(request, "Event", "presence");
    (void)osip_message_set_header(request, "Supported", "eventlist");
    (void)osip_message_set_accept(request, "application/rlmi+xml,application/pidf+xml,multipart/related");
    if (!dialog) {
        velk_log(VELK_LOG_DEBUG, "[sip][presence]: Initial subscribing for all contacts\n");
        // Noted before sending, so that the answer, or a NOTIFY that overtakes it, can already be
        // matched. The tag is our From tag, which comes back as the To tag of the NOTIFY.
        replaceText(&subscriptions->presence_pending_call_id, callIdOf(request));
        replaceText(&subscriptions->presence_pending_tag, tagOf(request->from));
        velk_log(VELK_LOG_DEBUG, "[sip][presence]: Sending SUBSCRIBE transaction for all contacts\n");
        const int sent = send(core, request);
        if (!sent)
            forgetPending(subscriptions); // nothing will answer it
        return sent;
    }
    // The order matters little to the result, but both must succeed: the first gives the request
    // the dialog's identity, the second its destination and routes.
    if (!joinDialog(request, dialog) || !targetDialog(request, dialog)) {
        osip_message_free(request);
        velk_log(VELK_LOG_WARNING, "[sip][presence] Failed to create SUBSCRIBE request!");
        return 0;
    }
    if (unsubscribe) {
        velk_log(VELK_LOG_DEBUG, "[sip][presence]: Unsubscribe (Call-ID:'%s') from presence event\n", dialog->call_id);
        (void)osip_message_set_expires(request, "0");
        // A time left standing would make the timer pass subscribe again after the withdrawal.
        core->presence_subscription_refresh = 0;
        // The dialog moves on before the request is sent, so a subscribe that follows at once
        // finds the slot empty and starts a new subscription. The local pointer stays good, as the
        // ending slot now owns the dialog.
        startEnding(subscriptions);
    } else {
        velk_log(VELK_LOG_DEBUG, "[sip][presence]: Refreshing (Call-ID:'%s') subscription (time:%ld)\n",
                 dialog->call_id, static_cast<long>(g_clock()));
    }
    velk_log(VELK_LOG_DEBUG, "[sip][presence]: Sending SUBSCRIBE transaction for all contacts\n");
    return send(core, request);
}

int velk_sip_resubscribe_presence(velk* core)
{
    VELK_ASSUME(core != NULL, 0);
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    VELK_ASSUME(subscriptions != NULL, 0);
    // There is no dialog yet through which to withdraw. The wish is noted and settleInitial()
    // comes back here once the answer has made one.
    if (!subscriptions->presence_dialog && subscriptions->presence_pending_call_id) {
        velk_log(VELK_LOG_DEBUG, "[sip][presence]: Renewing once the SUBSCRIBE (Call-ID:'%s') is answered\n",
                 subscriptions->presence_pending_call_id);
        subscriptions->presence_pending_renew = true;
        return 1;
    }
    // Withdrawing empties the dialog slot, so the second call sends an initial SUBSCRIBE with a
    // new Call-ID instead of a refresh. With nothing followed the first call sends nothing and
    // returns 1, and this becomes a plain subscribe. When the withdrawal fails, no new
    // subscription is tried.
    if (velk_sip_subscribe_presence(core, true) != 1)
        return 0;
    return velk_sip_subscribe_presence(core, false);
}

void velk_sip_presence_subscription_free(velk* core)
{
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    VELK_ASSUME_VOID(subscriptions != NULL);
    forgetPending(subscriptions);
    freeEnding(subscriptions);
    // The event below reports the end of a followed subscription, so dropping one that was merely
    // pending or ending stays silent.
    if (!subscriptions->presence_dialog)
        return;
    osip_dialog_free(subscriptions->presence_dialog);
    subscriptions->presence_dialog = nullptr;
    core->presence_subscription_refresh = 0;
    callNotificationCallback(VELK_EVENT_PRESENCE_SUBSCRIBED, 0, 0);
}

void velk_sip_reg_subscription_free(velk* core)
{
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    VELK_ASSUME_VOID(subscriptions != NULL);
    if (subscriptions->reg_dialog)
        osip_dialog_free(subscriptions->reg_dialog);
    subscriptions->reg_dialog = nullptr;
    // 0 means that no refresh is planned; the timer pass skips it.
    core->reg_subscription_refresh = 0;
}

void velk_sip_subscriptions_free(velk* core)
{
    VelkSubscriptions* subscriptions = subscriptionsOf(core);
    // Makes a second call harmless, since the pointer is cleared at the end.
    if (!subscriptions)
        return;
    if (subscriptions->reg_dialog)
        osip_dialog_free(subscriptions->reg_dialog);
    // The dialogs are freed directly instead of through velk_sip_presence_subscription_free(), so
    // this teardown sends no event.
    if (subscriptions->presence_dialog)
        osip_dialog_free(subscriptions->presence_dialog);
    forgetPending(subscriptions);
    freeEnding(subscriptions);
    delete subscriptions;
    core->subscriptions = nullptr;
}

void velk_sip_subscriptions_refresh_due(velk* core, int32_t t)
{
    VELK_ASSUME_VOID(core != NULL);
    // Due only once the time has passed: a refresh time of 500 is left alone at t = 500 and acted
    // on at 501.
    if (core->reg_subscription_refresh > 0 && core->reg_subscription_refresh < t) {
        // Cleared before sending, or each later pass would send another SUBSCRIBE until the answer
        // sets a new time.
        core->reg_subscription_refresh = 0;
        (void)velk_sip_subscribe_reg(core, "3600");
    }
    if (core->presence_subscription_refresh > 0 && core->presence_subscription_refresh < t) {
        core->presence_subscription_refresh = 0;
        (void)velk_sip_subscribe_presence(core, false);
    }
}

void velk_sip_subscriptions_init(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    // Has to come before a package is registered or a SUBSCRIBE is sent, since both need this
    // object.
    core->subscriptions = new VelkSubscriptions;
    velk_sip_register_message_route(core, VELK_SIP_ROUTE_TIMEOUT, "SUBSCRIBE", onSubscribeTimeout);
}

static const VelkSubscriptionPackage* registeredPackage(velk* core, const QByteArray& name)
{
    // The result points into the vector, so it holds only until another package is registered.
    for (const VelkSubscriptionPackage& package : subscriptionsOf(core)->packages) {
        if (name == package.name)
            return &package;
    }
    return nullptr;
}

void velk_sip_register_subscription_package(velk* core, const VelkSubscriptionPackage& package)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(subscriptionsOf(core) != NULL);
    VELK_ASSUME_VOID(package.name != NULL && package.notify != NULL && package.response != NULL);
    std::vector<VelkSubscriptionPackage>& packages = subscriptionsOf(core)->packages;
    for (VelkSubscriptionPackage& known : packages) {
        // Compared by text and not by pointer. Registering a name again replaces its handlers,
        // which keeps one entry per package.
        if (QByteArray(known.name) == package.name) {
            known = package;
            return;
        }
    }
    packages.push_back(package);
}

void velk_sip_handler_response_subscribe(int type, osip_transaction_t* transaction, osip_message_t* response)
{
    (void)type;
    velk* core = coreOf(transaction);
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(response != NULL);
    VELK_ASSUME_VOID(subscriptionsOf(core) != NULL);
    velk_log(VELK_LOG_DEBUG, "[sip]: Response to subscribe received\n");
    // A provisional answer decides nothing about the subscription.
    if (response->status_code < 200)
        return;
    // The subscription goes on in the transaction that answers the challenge.
    if ((response->status_code == 401 || response->status_code == 407) &&
        velk_sip_auth_answer_challenge(core, transaction, response))
        return;
    osip_message_t* request = transaction->orig_request;
    // The response's own Event decides when it has one. Responses often leave it out, and the
    // request then tells which package was asked for.
    const char* event = velk_sip_message_header(response, "Event");
    if (!event)
        event = velk_sip_message_header(request, "Event");
    if (!event) {
        velk_log(VELK_LOG_ERROR, "[sip]: Expected Event header in SUBSCRIBE request or response\n");
        return;
    }
    bool found = false;
    // The server's value is the one granted: when 3600 was asked for and the answer says 600, 600
    // counts. Only without a usable Expires in the answer is the requested time taken, and if that
    // is missing too the expiry is 0.
    long expiry = readExpires(response, &found);
    if (found) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Got expires %d seconds\n", static_cast<int>(expiry));
    } else {
        velk_log(VELK_LOG_DEBUG, "[sip]: No Expires returned by server, taking it from request\n");
        expiry = readExpires(request, &found);
    }
    const QByteArray package = eventPackage(event);
    // A registered package gets the response whatever its final status, failures included, and has
    // to tell them apart itself.
    if (const VelkSubscriptionPackage* served = registeredPackage(core, package))
        served->response(core, response, static_cast<int>(expiry));
    else if (package == "reg")
        handleResponseReg(core, response, expiry);
    else if (package == "presence")
        handleResponsePresence(core, request, response, expiry);
    else
        velk_log(VELK_LOG_DEBUG, "[sip]: Unknown event for subscribe\n");
}

void velk_sip_handler_request_notify(int type, osip_transaction_t* transaction, osip_message_t* request)
{
    (void)type;
    velk* core = coreOf(transaction);
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(request != NULL);
    VELK_ASSUME_VOID(subscriptionsOf(core) != NULL);
    velk_log(VELK_LOG_DEBUG, "[sip]: Received NOTIFY!!\n");
    const char* event = velk_sip_message_header(request, "Event");
    if (!event) {
        velk_log(VELK_LOG_DEBUG, "[sip]: No Event header!!\n");
        // Without the header the NOTIFY cannot be given to any package, but the sender still needs
        // a final answer to stop repeating it.
        answer(core, transaction, request, 400, "Missing Event Header");
        return;
    }
    const QByteArray package = eventPackage(event);
    if (package == "reg") {
        handleNotifyReg(core, transaction, request);
    } else if (package == "presence") {
        handleNotifyPresence(core, transaction, request);
    } else if (const VelkSubscriptionPackage* served = registeredPackage(core, package)) {
        // Nothing is answered here for a registered package: its handler gets the transaction and
        // has to send the response itself.
        served->notify(core, transaction, request);
    } else {
        velk_log(VELK_LOG_DEBUG, "Unhandled Notify event: %s\n", event);
        // 489 tells the sender that the package is not supported here.
        answer(core, transaction, request, 489, "Bad Event");
    }
}

/* ---- the local list, whose changes renew the presence list subscription ---- */

int velk_add_local_user(velk* velk, const VelkUser& user)
{
    VELK_ASSUME(velk != NULL, 0);
    // The list changes first and stays changed even when the renewal returns 0; the return value
    // speaks only of the subscription.
    velk->local_users.append(user);
    return velk_sip_resubscribe_presence(velk);
}

int velk_remove_local_user(velk* velk, const VelkUser& user)
{
    VELK_ASSUME(velk != NULL, 0);
    // Removes the first equal entry. A user who is not in the list changes nothing there, yet the
    // subscription is renewed all the same.
    velk->local_users.removeOne(user);
    return velk_sip_resubscribe_presence(velk);
}

int velk_replace_local_user(velk* velk, const VelkUser& oldUser, const VelkUser& newUser)
{
    VELK_ASSUME(velk != NULL, 0);
    // Both changes share one renewal. The new user goes to the end of the list and not to the old
    // one's place, and is added even when the old one was not found.
    velk->local_users.removeOne(oldUser);
    velk->local_users.append(newUser);
    return velk_sip_resubscribe_presence(velk);
}
