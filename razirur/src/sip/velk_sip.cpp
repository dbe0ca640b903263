/*
 * Ties a core object to a libosip2 stack. Received text is parsed in velk_sip_receive, which finds
 * or creates a transaction and runs the stack; the stack then calls velk_sip_dispatch, which picks
 * a handler by method. Outgoing messages enter through velk_sip_send, which chooses a socket, puts
 * an event on a transaction and queues a pass on the events thread; sendCallback does the write
 * during that pass. Transactions carry their core in the reserved1 slot, which the callbacks read
 * back through coreOf. Finished transactions are parked in the core and freed after the pass that
 * ended them. velk_sip_init has to come first, since the rest works on core->sip_stack.
 */
#include "velk_sip.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <osipparser2/osip_port.h>

#include "velk_record.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_publication.h"
#include "velk_sip_message.h"
#include "velk_sip_reg.h"
#include "velk_sip_service.h"
#include "velk_subscription.h"
#include "velk_utils.h"

namespace {

// Gives null both for a null transaction and for one whose reserved slot is not set, so callers
// have to check the result before they use it.
velk* coreOf(osip_transaction_t* transaction)
{
    return transaction ? static_cast<velk*>(osip_transaction_get_reserved1(transaction)) : nullptr;
}

// A response has no method in its status line, so its CSeq tells which request it answers. A
// missing header gives an empty string instead of null, which can go straight into strcmp or a log
// format.
const char* cseqMethod(osip_message_t* message)
{
    return message && message->cseq && message->cseq->method ? message->cseq->method : "";
}

// The match is exact and case-sensitive, as SIP methods are: "message" does not match "MESSAGE".
// Only method may be null; name is used unchecked.
bool isMethod(const char* method, const char* name)
{
    return method && strcmp(method, name) == 0;
}

/* A NUL before the end of the headers would cut the parser's view of the message short. */
bool hasNulInHeaders(const char* text, unsigned long length)
{
    const void* nul = memchr(text, '\0', length);
    if (!nul)
        return false;
    // Without a blank line the whole text counts as headers, so a NUL anywhere in it gives true. A
    // NUL in the body is let through: in "A\r\n\r\n\0" the headers end at offset 1 and the NUL is
    // at 5, which gives false.
    const char* end = static_cast<const char*>(memmem(text, length, "\r\n\r\n", 4));
    return !end || static_cast<const char*>(nul) < end;
}

void sentCallback(int type, osip_transaction_t* transaction, osip_message_t* message)
{
    (void)type;
    velk_log(VELK_LOG_DEBUG, "[sip]: sent: Callback for transaction-id: %d\n",
             transaction ? transaction->transactionid : -1);
    velk* core = coreOf(transaction);
    if (core && message && MSG_IS_REQUEST(message) && MSG_IS_REGISTER(message))
        velk_sip_reg_update_call_id(core, message);
}

// Looks only at entries with a message_handler. Those added through velk_sip_register_route have
// that field null, so a handler that expects a transaction cannot be returned here by mistake.
// Null means that no layer registered for this kind and method.
velk_sip_event_callback_t registeredMessageRoute(velk* core, int kind, const char* method)
{
    for (const velk::SipRoute& route : core->sip_routes) {
        if (route.kind == kind && route.message_handler && isMethod(method, route.method))
            return route.message_handler;
    }
    return nullptr;
}

// Serves the timeouts of INVITE and of other client transactions alike. MESSAGE, REGISTER and
// INVITE have fixed outcomes and are tested first, so a timeout route registered for one of these
// three is not reached.
void timeoutCallback(int type, osip_transaction_t* transaction, osip_message_t* message)
{
    (void)type;
    velk_log(VELK_LOG_DEBUG, "[sip]: Timeout TRANSACTION ID: %d\n", transaction ? transaction->transactionid : -1);
    // The stack may give no message with a timeout; the request the transaction was started with
    // then takes its place. With neither there is no method, and the function ends after logging.
    osip_message_t* request = message ? message : (transaction ? transaction->orig_request : nullptr);
    const char* method = request ? request->sip_method : nullptr;
    if (method)
        velk_log(VELK_LOG_DEBUG, "[sip]: Timeout method :%s\n", method);
    else
        velk_log(VELK_LOG_DEBUG, "[sip]: Timeout method null\n");
    char* uri = nullptr;
    // osip_uri_to_str allocates the text it returns, which is why it is released with osip_free
    // right after it is logged.
    if (request && request->req_uri && osip_uri_to_str(request->req_uri, &uri) == OSIP_SUCCESS && uri) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Timeout uri :%s\n", uri);
        osip_free(uri);
    } else {
        velk_log(VELK_LOG_DEBUG, "[sip]: Timeout uri null\n");
    }
    velk* core = coreOf(transaction);
    if (!core || !method)
        return;
    if (isMethod(method, "MESSAGE")) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Timeout for MESSAGE. Send VELK_EVENT_SIP_MESSAGE_ERROR\n");
        // The event carries the request here, but a response when the peer did answer (see
        // velk_sip_handler_response_message). A listener has to tell the two apart.
        velk_sip_emit_event(core, VELK_SIP_EVENT_MESSAGE_RESULT, request);
    } else if (isMethod(method, "REGISTER")) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Timeout for REGISTER. Disconnecting\n");
        velk_sip_reg_transport_timeout(core, request);
    } else if (isMethod(method, "INVITE")) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Timeout for INVITE. Send VELK_SIP_EVENT_INVITE_TIMEOUT\n");
        velk_sip_emit_event(core, VELK_SIP_EVENT_INVITE_TIMEOUT, request);
    } else if (velk_sip_event_callback_t handler = registeredMessageRoute(core, VELK_SIP_ROUTE_TIMEOUT, method)) {
        handler(core, request);
    }
}

void transportErrorCallback(int type, osip_transaction_t* transaction, int error)
{
    (void)type;
    (void)error;
    velk_log(VELK_LOG_DEBUG, "[sip]: Transport error!\n");
    // A core that is not null implies a transaction that is not null, so orig_request can be read
    // below under the core check alone.
    velk* core = coreOf(transaction);
    if (core)
        velk_sip_report_network_error(core, transaction->orig_request);
    // A MESSAGE that could not be written would otherwise wait for an outcome for ever.
    if (core && transaction->orig_request && MSG_IS_MESSAGE(transaction->orig_request))
        velk_sip_emit_event(core, VELK_SIP_EVENT_MESSAGE_RESULT, transaction->orig_request);
}

/* A finished transaction leaves libosip2 here and is freed after the pass that ended it. A
 * transaction whose core pointer was emptied still reaches its core through the stack. */
void killTransaction(int type, osip_transaction_t* transaction)
{
    velk_log(VELK_LOG_DEBUG, "[sip]: Killing transaction type:%d id: %d\n", type, transaction->transactionid);
    velk* core = coreOf(transaction);
    // config points to the stack the transaction was created on, and velk_sip_init stored the core
    // as that stack's application context.
    if (!core && transaction->config)
        core = static_cast<velk*>(osip_get_application_context(static_cast<osip_t*>(transaction->config)));
    if (!core)
        return;
    // This only unlinks the transaction. libosip2 is still working with the record when it calls
    // this function, so the memory is left for velk_unused_transactions_clear to release later.
    if (osip_remove_transaction(core->sip_stack, transaction) != OSIP_SUCCESS) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Transaction NOT removed from osip stack\n");
        // A transaction that could not be unlinked is not parked for freeing, because the stack's
        // list might still point to it.
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Transaction removed from osip stack\n");
    (void)velk_unused_transaction_add(core, transaction);
}

/* The socket a message goes out on now, by the transport its Via names. Held while sending:
 * the descriptor libosip2 kept may have been closed since, and its number reused. */
QSharedPointer<VelkNet::Socket> currentSocket(velk* core, osip_message_t* message)
{
    if (!core || !core->net)
        return QSharedPointer<VelkNet::Socket>();
    // velk_sip_transport_send has already rewritten the Via of a request that goes over TCP, so
    // the Via is enough to find the same transport again here.
    const bool tcp = velk_sip_message_test_via_protocol(message, "TCP");
    return core->net->socket(tcp ? VELK_TRANSPORT_TCP : VELK_TRANSPORT_UDP);
}

/* The printed length; a print is made and kept (libosip2 hands out copies of it until the
 * message changes) unless one is kept already. 0 when the message cannot be printed. */
size_t printedLength(osip_message_t* message)
{
    // Property 1 marks a print that is still current. After osip_message_force_update or a changed
    // header the kept text no longer counts, and the message is printed anew.
    if (osip_message_get__property(message) == 1 && message->message)
        return message->message_length;
    return velk_sip_message_len(message);
}

// Called by libosip2 whenever a transaction writes a message, retransmissions included, and
// directly by refuseRequest with no transaction. Returns 0 once the whole text is written and -1
// otherwise.
int sendCallback(osip_transaction_t* transaction, osip_message_t* message, char* host, int port, int socket)
{
    // Descriptor 0 can be a real socket here (no standard input): only negative ones are invalid.
    if (socket < 0) {
        velk_log(VELK_LOG_ERROR, "[sip]: Got invalid socket in send callback\n");
        return -1;
    }
    velk* core = coreOf(transaction);
    // Having no transaction at all is allowed, but a transaction without its core is not: there
    // would be no way to look up the current socket or to report a failed write.
    if (transaction && !core) {
        velk_log(VELK_LOG_ERROR, "[sip]: Transaction without velk reference, discarting message\n");
        return -1;
    }
    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(message, &text, &length) != OSIP_SUCCESS || !text) {
        velk_log(VELK_LOG_ERROR, "[sip]: Failed to convert SIP message to string\n");
        return -1;
    }
    const QSharedPointer<VelkNet::Socket> held = currentSocket(core, message);
    // With a core, the descriptor passed in is replaced by that of the live socket, or by -1 when
    // there is none, so an old number that now belongs to something else is not written to.
    // Without a core the given descriptor is used as it is.
    const int fd = core ? (held && held->isValid() ? held->fd() : -1) : socket;
    if (MSG_IS_RESPONSE(message))
        velk_log(VELK_LOG_INFO, "[sip]: Sending %u %s response for %s with socket: %d\n\n",
                 static_cast<unsigned>(message->status_code), message->reason_phrase ? message->reason_phrase : "",
                 cseqMethod(message), fd);
    else
        velk_log(VELK_LOG_INFO, "[sip]: Sending %s request with socket: %d\n\n", message->sip_method, fd);
    // A response goes where its Via says (RFC 3261 section 18.2.2), a request to the proxy.
    const ssize_t sent = MSG_IS_RESPONSE(message) ? velk_net_send_to(fd, text, length, host, port)
                                                  : velk_net_send(fd, text, length);
    osip_free(text);
    // A short write fails just like an error: 500 of 800 bytes gives 500 < 800. The cast to a
    // signed type matters, because as an unsigned value a result of -1 would become huge and pass
    // for success.
    if (sent < static_cast<ssize_t>(length)) {
        velk_log(VELK_LOG_ERROR, "[sip]: Send error: %s\n", strerror(errno));
        if (core)
            velk_sip_report_network_error(core, message);
        // libosip2 takes a non-zero result as a transport failure, which for client transactions
        // leads on to transportErrorCallback.
        return -1;
    }
    return 0;
}

// One row of the built-in tables below. Layers above add theirs to core->sip_routes instead, which
// findRoute searches after these.
struct Route {
    const char* method;
    velk_sip_handler_t handler;
};

/* Responses by the method of their CSeq; responses of other methods are only logged. */
const Route kResponseRoutes[] = {
    {"REGISTER", velk_sip_handler_response_register},
    {"MESSAGE", velk_sip_handler_response_message},
    {"SUBSCRIBE", velk_sip_handler_response_subscribe},
    {"PUBLISH", velk_sip_handler_response_publish},
};

/* An incoming MESSAGE is answered once the IM service has read and stored it, so that a
 * message it could not keep is not acknowledged: the service may lower the answer, lent to
 * it through the request's application data, to a server error. */
void handleRequestMessage(int type, osip_transaction_t* transaction, osip_message_t* request)
{
    (void)type;
    velk* core = coreOf(transaction);
    if (!core)
        return;
    velk_log(VELK_LOG_DEBUG, "[sip]: Received Message!!\n");
    // Stays 200 unless the callback changes it, so with no callback registered the message is
    // still acknowledged.
    int answer = 200;
    request->application_data = &answer;
    velk_sip_emit_event(core, VELK_SIP_EVENT_MESSAGE_RECEIVED, request);
    // The pointer leads to a local variable, which works only because velk_sip_emit_event calls
    // back before it returns. It is cleared at once, since the request lives on in the transaction
    // after this function has ended.
    request->application_data = nullptr;
    (void)velk_sip_answer(core, transaction, request, answer, answer == 200 ? "OK" : "Server Internal Error");
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending Response to MESSAGE\n");
}

/* Requests by method. Every request without a handler of its own gets a final answer from
 * velk_sip_handler_request_unserved, so that no server transaction stays open. */
const Route kRequestRoutes[] = {
    {"MESSAGE", handleRequestMessage},
    {"NOTIFY", velk_sip_handler_request_notify},
};

/* The passes after a send run on the events thread; one queued pass serves every send made
 * before it starts, so a burst of sends queues one. The mark is cleared before the pass runs:
 * a send whose event was added after that queues the next. */
void runQueuedTransactionPasses(velk* core)
{
    core->sip_passes_queued.store(false);
    velk_sip_execute_transactions(core->sip_stack);
}

void queueTransactionPasses(velk* core)
{
    // exchange returns the former mark, so just one of several racing senders sees false and
    // queues. In a burst of ten sends the first queues a pass and the other nine return here, as
    // long as that pass has not started.
    if (core->sip_passes_queued.exchange(true))
        return;
    static const struct timeval queued = {0, 0};
    velk_run_on_events_thread(core, VelkRunnable::func(runQueuedTransactionPasses, core), &queued);
}

/* The stack's own routes first, then those the layers above registered. */
velk_sip_handler_t findRoute(velk* core, int kind, const Route* routes, size_t count, const char* method)
{
    // A built-in method cannot be overridden: a request route registered for NOTIFY is stored, but
    // the search ends in kRequestRoutes before it gets there.
    for (size_t i = 0; i < count; ++i) {
        if (isMethod(method, routes[i].method))
            return routes[i].handler;
    }
    // dispatchResponse may come here without a core; then only the built-in table counts.
    if (core) {
        for (const velk::SipRoute& route : core->sip_routes) {
            // kind keeps a request route and a response route for the same method apart. handler
            // is null on entries made by velk_sip_register_message_route, which are passed over.
            if (route.kind == kind && route.handler && isMethod(method, route.method))
                return route.handler;
        }
    }
    return nullptr;
}

// The status plays no part in the choice, so handlers are given provisional answers as well and
// have to sort them out themselves, as velk_sip_handler_response_message does.
void dispatchResponse(int type, osip_transaction_t* transaction, osip_message_t* response)
{
    const char* method = cseqMethod(response);
    velk_sip_handler_t handler = findRoute(coreOf(transaction), VELK_SIP_ROUTE_RESPONSE, kResponseRoutes,
                                           sizeof(kResponseRoutes) / sizeof(kResponseRoutes[0]), method);
    if (handler) {
        handler(type, transaction, response);
    } else if (isMethod(method, "REFER")) {
        // Reached only when no layer has registered a response route for REFER.
        velk_log(VELK_LOG_DEBUG, "[sip]: Response for REFER with: %d %s\n", response->status_code,
                 response->reason_phrase ? response->reason_phrase : "");
    } else {
        velk_log(VELK_LOG_DEBUG, "[sip]: Unhandled message Type: %d\n", type);
    }
}

void dispatchRequest(int type, osip_transaction_t* transaction, osip_message_t* request)
{
    velk* core = coreOf(transaction);
    if (!core)
        return;
    // velk_sip_receive lets a broken request through when it can still be answered, and relies on
    // this second check to reject it. The 400 goes out on the request's own transaction.
    const int check = velk_sip_message_check(request);
    if (check != VELK_SIP_CHECK_OK) {
        velk_log(VELK_LOG_WARNING, "[sip]: Rejecting %s request: %s\n", request->sip_method,
                 velk_sip_message_check_name(check));
        (void)velk_sip_answer(core, transaction, request, 400, "Bad Request");
        // Leaving here means that the handlers are given only requests that passed the check and
        // need not repeat it.
        return;
    }
    // The result may be null, in which case velk_sip_handler_request_unserved answers, so the peer
    // is not left to retransmit until it times out.
    velk_sip_handler_t handler = findRoute(core, VELK_SIP_ROUTE_REQUEST, kRequestRoutes,
                                           sizeof(kRequestRoutes) / sizeof(kRequestRoutes[0]), request->sip_method);
    (handler ? handler : velk_sip_handler_request_unserved)(type, transaction, request);
}

void installCallbacks(osip_t* stack)
{
    osip_set_cb_send_message(stack, sendCallback);
    // A message type that is neither listed here nor set below reaches no callback. Support for
    // another method or status class may therefore need an entry here as well as a route.
    const int dispatched[] = {
        OSIP_ICT_STATUS_1XX_RECEIVED, OSIP_ICT_STATUS_2XX_RECEIVED, OSIP_ICT_STATUS_4XX_RECEIVED,
        OSIP_ICT_STATUS_5XX_RECEIVED, OSIP_ICT_STATUS_6XX_RECEIVED, OSIP_ICT_ACK_SENT,
        OSIP_IST_INVITE_RECEIVED,
        OSIP_NICT_STATUS_1XX_RECEIVED, OSIP_NICT_STATUS_2XX_RECEIVED,
        // A 3xx must end a REGISTER or MESSAGE too, or its sender waits for ever.
        OSIP_NICT_STATUS_3XX_RECEIVED, OSIP_NICT_STATUS_4XX_RECEIVED, OSIP_NICT_STATUS_5XX_RECEIVED,
        OSIP_NICT_STATUS_6XX_RECEIVED,
        // Every new request, so that each gets a final answer.
        OSIP_NIST_REGISTER_RECEIVED, OSIP_NIST_BYE_RECEIVED, OSIP_NIST_OPTIONS_RECEIVED,
        OSIP_NIST_INFO_RECEIVED, OSIP_NIST_CANCEL_RECEIVED, OSIP_NIST_NOTIFY_RECEIVED,
        OSIP_NIST_SUBSCRIBE_RECEIVED, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED,
    };
    for (int type : dispatched)
        osip_set_message_callback(stack, type, velk_sip_dispatch);
    // These types are kept out of the list above because libosip2 holds one callback per type, and
    // a second setting would replace the first.
    osip_set_message_callback(stack, OSIP_NICT_REGISTER_SENT, sentCallback);
    osip_set_message_callback(stack, OSIP_ICT_STATUS_TIMEOUT, timeoutCallback);
    osip_set_message_callback(stack, OSIP_NICT_STATUS_TIMEOUT, timeoutCallback);
    // Only client transactions are covered. A response that cannot be written is reported by
    // sendCallback itself.
    osip_set_transport_error_callback(stack, OSIP_ICT_TRANSPORT_ERROR, transportErrorCallback);
    osip_set_transport_error_callback(stack, OSIP_NICT_TRANSPORT_ERROR, transportErrorCallback);
    // All four state machines need this callback: without it their finished transactions would
    // stay in the stack's lists and add to the count that admitServerTransaction checks.
    for (int kind : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION, OSIP_NICT_KILL_TRANSACTION,
                     OSIP_NIST_KILL_TRANSACTION})
        osip_set_kill_transaction_callback(stack, kind, killTransaction);
}

void freeLiveTransactions(osip_list_t* list)
{
    // osip_transaction_free also takes the transaction off its list, and that is what makes the
    // loop advance. If it fails, the entry is removed by hand, as the loop would otherwise meet
    // the same one for ever.
    while (osip_list_size(list) > 0) {
        auto* transaction = static_cast<osip_transaction_t*>(osip_list_get(list, 0));
        if (osip_transaction_free(transaction) != OSIP_SUCCESS)
            (void)osip_list_remove(list, 0);
    }
}

// velk_sip_send owns its message even when it gives up at once, so the message is freed along with
// the report. The line reported lies in this helper; the function name is what leads to the
// caller.
void reportDroppedAssumption(const char* condition, const char* function, osip_message_t* message)
{
    velk_utils_report_assumption(condition, function, __LINE__);
    if (message)
        osip_message_free(message);
}

/* ---- the bound on server transactions ---- */

bool hasToTag(osip_message_t* request)
{
    // The answering side adds the To tag when a dialog is set up, so a request that carries one
    // claims to belong to an existing dialog. The tag is not compared with any known dialog here.
    osip_generic_param_t* tag = nullptr;
    return request->to && osip_to_get_tag(request->to, &tag) == OSIP_SUCCESS && tag;
}

// Uses the steady clock, so setting the system time can neither stretch nor cut short the pause in
// reclaimServerTransactions.
int64_t monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* Frees the transactions that are over and only wait for their timer pass: over TCP every
 * answered one, over UDP those whose 32 s are up. The pass walks every transaction, so one
 * that found nothing waits a while before the next, whatever a flood asks. */
void reclaimServerTransactions(velk* core)
{
    const int64_t now = monotonicMs();
    if (now < core->sip_reclaim_after_ms)
        return;
    const int before = velk_sip_server_transactions(core);
    // The order matters: the timer calls queue events for the transactions whose time is up, the
    // execute calls process them and so reach killTransaction, and the clear then frees what was
    // parked there. Client transactions are left alone, as they do not count towards the bound.
    osip_timers_ist_execute(core->sip_stack);
    osip_timers_nist_execute(core->sip_stack);
    osip_ist_execute(core->sip_stack);
    osip_nist_execute(core->sip_stack);
    velk_unused_transactions_clear(core);
    // A pass that freed something allows the next one at once, since 0 lies before any current
    // time. A fruitless pass at 5000 sets 5100, so a call at 5050 returns without walking the
    // lists.
    core->sip_reclaim_after_ms = velk_sip_server_transactions(core) < before ? 0 : now + 100;
}

/* Whether a new request may have a server transaction; the first refusal and the return to
 * taking requests are logged, the refusals between them only counted. */
bool admitServerTransaction(velk* core, osip_message_t* request)
{
    const bool inDialog = hasToTag(request);
    // Requests within a dialog get extra room, so that running calls can still be changed or ended
    // while new requests are refused. For the others the bound drops once refusing has begun: were
    // the maximum 100 and the low mark 80, refusing would start at 100 and go on until fewer than
    // 80 are kept, instead of flapping around 100.
    const int bound = inDialog ? VELK_SIP_SERVER_TRANSACTIONS_MAX + VELK_SIP_SERVER_TRANSACTIONS_IN_DIALOG
                      : core->sip_refusing ? VELK_SIP_SERVER_TRANSACTIONS_LOW
                                           : VELK_SIP_SERVER_TRANSACTIONS_MAX;
    // Reclaiming walks the transactions, so it is tried only when the request would otherwise be
    // refused. The count is then taken again.
    if (velk_sip_server_transactions(core) >= bound)
        reclaimServerTransactions(core);
    const int kept = velk_sip_server_transactions(core);
    if (kept < bound) {
        // An in-dialog request can be admitted while the count is still high, so admission alone
        // does not end the refusing state; the count must also be under the low mark.
        if (core->sip_refusing && kept < VELK_SIP_SERVER_TRANSACTIONS_LOW) {
            velk_log(VELK_LOG_INFO, "[sip]: Taking requests again after refusing %u\n", core->sip_refused);
            core->sip_refusing = false;
            core->sip_refused = 0;
        }
        return true;
    }
    if (!core->sip_refusing)
        velk_log(VELK_LOG_WARNING, "[sip]: Refusing new requests: %d transactions kept\n", kept);
    core->sip_refusing = true;
    ++core->sip_refused;
    return false;
}

/* 503 with Retry-After, sent at once without a transaction: a refused request costs no memory
 * and no timer, and its retransmissions are refused the same way. */
void refuseRequest(velk* core, osip_message_t* request)
{
    velk_log(VELK_LOG_DEBUG, "[sip]: Refusing %s: too many transactions\n", request->sip_method);
    osip_message_t* response = nullptr;
    // If no response can be built the request is dropped without an answer, and the peer's own
    // timers have to deal with it.
    if (!velk_sip_new_response_message(core, request, 503, "Service Unavailable", &response))
        return;
    char seconds[16];
    snprintf(seconds, sizeof seconds, "%d", VELK_SIP_RETRY_AFTER_SECONDS);
    osip_message_set_header(response, "Retry-After", seconds);
    int fd = -1;
    char* host = nullptr;
    int port = 0;
    // Works out from the Via where the response must go, and allocates the host text, which is why
    // host is freed below.
    osip_response_get_destination(response, &host, &port);
    // Written as libosip2 writes a response, with the destination it would give.
    if (velk_sip_transport_send(core, response, &fd))
        (void)sendCallback(nullptr, response, host, port, fd);
    osip_free(host);
    // The response was not handed to a transaction, so it still belongs to this function whether
    // or not it was sent.
    osip_message_free(response);
}

} // namespace

/* ---- life cycle ---- */

int velk_sip_init(velk* core)
{
    // Returns 1 on success and 0 on failure. A stack left from an earlier call would be
    // overwritten and lost, so velk_sip_free has to come between two calls.
    VELK_ASSUME(core != NULL, 0);
    osip_t* stack = nullptr;
    if (osip_init(&stack) != OSIP_SUCCESS) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Error initializing osip\n");
        return 0;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: osip is :%p\n", static_cast<void*>(stack));
    // killTransaction falls back on this context when a transaction has lost its own core pointer.
    osip_set_application_context(stack, core);
    installCallbacks(stack);
    core->sip_stack = stack;
    velk_sip_reg_init(core);
    return 1;
}

// The threads that use the stack must have ended before this call, because nothing here locks
// against them. It also copes with a core whose stack was not created.
int velk_sip_free(velk* core)
{
    VELK_ASSUME(core != NULL, 0);
    velk_log(VELK_LOG_DEBUG, "[sip]: Freeing resources ...\n");
    velk_sip_reg_free(core);
    // Parked transactions are already off the stack's lists, so the loops below would not find
    // them.
    velk_unused_transactions_clear(core);
    osip_t* stack = core->sip_stack;
    if (stack) {
        // Transactions still running belong to no one else once the threads are gone.
        freeLiveTransactions(&stack->osip_ict_transactions);
        freeLiveTransactions(&stack->osip_ist_transactions);
        freeLiveTransactions(&stack->osip_nict_transactions);
        freeLiveTransactions(&stack->osip_nist_transactions);
        // The stack goes last, since freeing a transaction still uses the lists inside it.
        osip_release(stack);
    }
    // With the pointer null, a later velk_sip_send frees its message and returns 0, and a second
    // velk_sip_free skips the stack.
    core->sip_stack = nullptr;
    return 1;
}

/* ---- SIP events ---- */

void velk_sip_register_event_callback(velk* core, int event, velk_sip_event_callback_t callback)
{
    // Each event has one slot, so a later callback replaces the earlier one. The range checks
    // protect the array index used below.
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(event > VELK_SIP_EVENT_INVALID);
    VELK_ASSUME_VOID(event < MAX_VELK_SIP_EVENT);
    VELK_ASSUME_VOID(callback != NULL);
    core->sip_event_callbacks[event] = callback;
}

namespace {

void addRoute(velk* core, int kind, const char* method, velk_sip_handler_t handler,
              velk_sip_event_callback_t message_handler)
{
    // Keeps one entry for each kind and method. Registering again overwrites both handler fields
    // instead of adding a second entry that the searches, which stop at the first match, would not
    // reach.
    for (velk::SipRoute& route : core->sip_routes) {
        if (route.kind == kind && isMethod(method, route.method)) {
            route.handler = handler;
            route.message_handler = message_handler;
            return;
        }
    }
    core->sip_routes.push_back({kind, method, handler, message_handler});
}

} // namespace

// For handlers that need the transaction, usually to answer on it. The kind check keeps them away
// from the timeout and stray ACK lookups, which read only message_handler.
void velk_sip_register_route(velk* core, int kind, const char* method, velk_sip_handler_t handler)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(method != NULL);
    VELK_ASSUME_VOID(handler != NULL);
    VELK_ASSUME_VOID(kind == VELK_SIP_ROUTE_REQUEST || kind == VELK_SIP_ROUTE_RESPONSE);
    addRoute(core, kind, method, handler, nullptr);
}

// For cases with nothing left to answer, so the handler gets the message alone. It only borrows
// it: after a stray ACK velk_sip_receive frees the message as soon as the handler returns, so
// anything needed later must be copied.
void velk_sip_register_message_route(velk* core, int kind, const char* method, velk_sip_event_callback_t handler)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(method != NULL);
    VELK_ASSUME_VOID(handler != NULL);
    VELK_ASSUME_VOID(kind == VELK_SIP_ROUTE_TIMEOUT || kind == VELK_SIP_ROUTE_STRAY_ACK);
    addRoute(core, kind, method, nullptr, handler);
}

// Calls back on the caller's thread before returning, which handleRequestMessage depends on. The
// message stays with the caller, and an event without a callback is dropped silently.
void velk_sip_emit_event(velk* core, int event, osip_message_t* message)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(event > VELK_SIP_EVENT_INVALID);
    VELK_ASSUME_VOID(event < MAX_VELK_SIP_EVENT);
    velk_sip_event_callback_t callback = core->sip_event_callbacks[event];
    if (callback)
        callback(core, message);
}

/* ---- sending ---- */

int velk_sip_send(velk* core, osip_message_t* message, osip_fsm_type_t kind, osip_transaction_t** transaction)
{
    // Takes over the message, on failure too, so the caller must not touch or free it afterwards.
    // A result of 1 means queued, not written; a write that fails later is reported through the
    // callbacks. The transaction argument may be null, may point to null to get the new
    // transaction back, or may point to an existing one to be used.
    if (!core) {
        reportDroppedAssumption("velk != NULL", __func__, message);
        return 0;
    }
    VELK_ASSUME(message != NULL, 0);
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending...\n");
    int fd = -1;
    if (!core->sip_stack || !velk_sip_transport_send(core, message, &fd)) {
        osip_message_free(message);
        return 0;
    }
    // From here the event owns the message, so the later failure paths free the event and not the
    // message as well.
    osip_event_t* event = osip_new_outgoing_sipmessage(message);
    if (!event) {
        osip_message_free(message);
        return 0;
    }
    osip_transaction_t* used = transaction ? *transaction : nullptr;
    bool created = false;
    if (used) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Using existing transaction: %d\n", used->transactionid);
    } else {
        const int result = osip_transaction_init(&used, kind, core->sip_stack, message);
        if (result != OSIP_SUCCESS) {
            velk_log(VELK_LOG_ERROR, "[sip]: Failed to create transaction (%d)\n", result);
            osip_event_free(event); // frees the message with it
            return 0;
        }
        created = true;
        velk_log(VELK_LOG_DEBUG, "[sip]: Creating new transaction: %d\n", used->transactionid);
    }
    bool handedOver = false;
    if (osip_transaction_set_out_socket(used, fd) != OSIP_SUCCESS) {
        velk_log(VELK_LOG_ERROR, "[sip]: Failed to set socket for sending\n");
    } else {
        // Has to be set before the event is added: sendCallback refuses to write for a transaction
        // without a core, and a pass may start as soon as the event is in the queue.
        osip_transaction_set_reserved1(used, core);
        event->transactionid = used->transactionid;
        velk_log(VELK_LOG_DEBUG, "[sip]: Send: transactionid %d\n", used->transactionid);
        handedOver = osip_transaction_add_event(used, event) == OSIP_SUCCESS;
        if (!handedOver)
            velk_log(VELK_LOG_DEBUG, "[sip]: Error adding event to transaction %d\n", used->transactionid);
    }
    if (!handedOver) {
        // The event was not accepted, so it and its message are still ours. The transaction is
        // freed only if it was created above; one passed in remains the caller's.
        osip_event_free(event);
        if (created)
            osip_transaction_free(used);
        return 0;
    }
    // Nothing has been written yet at this point; the state machine sends the message when the
    // queued pass runs.
    queueTransactionPasses(core);
    // Stored only on success, so after a failure the caller's pointer still holds what it held
    // before.
    if (transaction)
        *transaction = used;
    return 1;
}

// Writes nothing itself: it chooses the transport, makes a request's Via match, prints the message
// and hands back the descriptor. The caller keeps the message whatever the result, and fd is set
// only when 1 is returned.
int velk_sip_transport_send(velk* core, osip_message_t* message, int* fd)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(message != NULL, 0);
    VELK_ASSUME(fd != NULL, 0);
    // The length decides only the automatic choice for a request. Otherwise the message is
    // printed once its Via names the socket's transport, and that print is what is sent.
    const bool automatic = core->sip_transport == VELK_TRANSPORT_AUTOMATIC;
    const bool bySize = MSG_IS_REQUEST(message) && automatic && !core->nat_detected;
    size_t length = bySize ? printedLength(message) : 0;
    if (bySize && length == 0) {
        velk_log(VELK_LOG_DEBUG, "[sip]: failed to convert message\n");
        return 0;
    }
    // With udp_max_request at 1300 the limit is 1272: in the automatic choice a request of 1272
    // bytes still goes over UDP, and one of 1273 over TCP.
    const unsigned udpLimit = static_cast<unsigned>(core->udp_max_request - 28);
    velk_transport_t wanted = VELK_TRANSPORT_UDP;
    if (MSG_IS_REQUEST(message)) {
        if ((bySize && length > udpLimit) || core->sip_transport == VELK_TRANSPORT_TCP ||
            (automatic && core->nat_detected))
            wanted = VELK_TRANSPORT_TCP;
    } else if (velk_sip_message_test_via_protocol(message, "TCP")) {
        // A response goes back over the transport its Via names, whatever transport is configured
        // for requests.
        wanted = VELK_TRANSPORT_TCP;
    }
    if (!core->net)
        return 0;
    QSharedPointer<VelkNet::Socket> socket = core->net->socket(wanted);
    if (!socket || !socket->isValid()) {
        velk_log(VELK_LOG_ERROR, "[sip]: Failed to get socket for sending\n");
        return 0;
    }
    // Looks at the socket actually obtained, not at the one wanted. The Via of a response was set
    // by the peer and steers the answer, so it is left as it is.
    if (socket->transport() != VELK_TRANSPORT_UDP && MSG_IS_REQUEST(message))
        velk_sip_message_replace_via_protocol(message, "TCP");
    // Measured after the Via is settled, because changing it makes an earlier print stale. This
    // also leaves a current print for osip_message_to_str to copy in sendCallback.
    length = printedLength(message);
    if (length == 0) {
        velk_log(VELK_LOG_DEBUG, "[sip]: failed to convert message\n");
        return 0;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: message-size:%ju\n", static_cast<uintmax_t>(length));
    const int now = static_cast<int>(time(nullptr));
    if (socket->transport() == VELK_TRANSPORT_UDP) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Transport is UDP\n");
        velk_log(VELK_LOG_DEBUG, "[sip]: Size: [%ju/%u]: Using UDP socket\n", static_cast<uintmax_t>(length), udpLimit);
        // The time is noted when the socket is chosen, before the write, so a write that fails
        // later has still moved it.
        __atomic_store_n(&core->last_udp_keepalive, now, __ATOMIC_RELAXED); // senders on several threads
    } else {
        velk_log(VELK_LOG_DEBUG, "[sip]: Transport is TCP port:%u\n", static_cast<unsigned>(core->net->localPort()));
        velk_log(VELK_LOG_DEBUG, "[sip]: Size: [%ju/%u]: Using TCP socket\n", static_cast<uintmax_t>(length),
                 static_cast<unsigned>(core->udp_max_request - 40));
        __atomic_store_n(&core->last_tcp_keepalive, now, __ATOMIC_RELAXED);
    }
    *fd = socket->fd();
    return 1;
}

// The send, dispatch and kill callbacks run inside these calls, on the calling thread.
// Transactions that end are only parked, so a caller that does not clear them itself leaves that
// to the next receive or timer pass.
void velk_sip_execute_transactions(osip_t* stack)
{
    VELK_ASSUME_VOID(stack != NULL);
    osip_ict_execute(stack);
    osip_ist_execute(stack);
    osip_nict_execute(stack);
    osip_nist_execute(stack);
}

// The timer calls only queue timeout events; the execute pass after them acts on these, and the
// clear at the end frees what finished on the way. Clearing earlier would keep those records until
// another pass.
void velk_sip_run_transaction_timers(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(core->sip_stack != NULL);
    osip_timers_ict_execute(core->sip_stack);
    osip_timers_ist_execute(core->sip_stack);
    osip_timers_nict_execute(core->sip_stack);
    osip_timers_nist_execute(core->sip_stack);
    velk_sip_execute_transactions(core->sip_stack);
    osip_retransmissions_execute(core->sip_stack);
    velk_unused_transactions_clear(core);
}

/* ---- receiving ---- */

namespace {

void setViaParameter(osip_via_t* via, const char* name, const QByteArray& value)
{
    osip_generic_param_t* param = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>(name), &param) == OSIP_SUCCESS && param) {
        // The parameter owns its value, so the old text is released before the copy takes its
        // place.
        osip_free(param->gvalue);
        param->gvalue = osip_strdup(value.constData());
    } else {
        // osip_via_param_add keeps the pointers it is given, so both the name and the value have
        // to be copies on the heap.
        osip_via_param_add(via, osip_strdup(name), osip_strdup(value.constData()));
    }
}

/* A request that came in a datagram is answered where it came from: its top Via gets the
 * source address when it names another, and the source port when it asks for it with an empty
 * rport (RFC 3261 section 18.2.1, RFC 3581). */
void noteDatagramSource(velk* core, osip_message_t* request)
{
    QByteArray address;
    int port = 0;
    osip_via_t* via = nullptr;
    if (!MSG_IS_REQUEST(request) || !core->net || !core->net->datagramSource(&address, &port) ||
        osip_message_get_via(request, 0, &via) < 0 || !via)
        return;
    osip_generic_param_t* rport = nullptr;
    (void)osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport);
    // Only an rport that is present but empty asks for the port. A request without rport is not
    // given one, and a value already there is not overwritten.
    const bool portAsked = rport && velk_str_is_empty(rport->gvalue);
    if (portAsked)
        setViaParameter(via, "rport", QByteArray::number(port));
    // When the port was asked for, the address is added even if it equals the Via host. A Via
    // naming host A with an empty rport, received from host B and port 40000, ends up with
    // rport=40000 and received=B.
    if (portAsked || !velk_str_equal(via->host, address.constData()))
        setViaParameter(via, "received", address);
    // The parameters were changed directly in the Via, so libosip2 has to be told that its kept
    // print is out of date.
    osip_message_force_update(request);
}

} // namespace

void velk_sip_receive(velk* core, char* text, unsigned long length)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(text != NULL);
    VELK_ASSUME_VOID(core->sip_stack != NULL);
    // Text with a NUL among its headers is not parsed at all and takes the same way out as text
    // that fails to parse.
    osip_event_t* event = hasNulInHeaders(text, length) ? nullptr : osip_parse(text, length);
    if (!event || !event->sip) {
        velk_log(VELK_LOG_ERROR, "[sip]: Failed to parse received message");
        if (event)
            osip_event_free(event);
        return;
    }
    osip_message_t* message = event->sip;
    const int check = velk_sip_message_check(message);
    // A broken request that can still be answered gets its 400 from the dispatch.
    const bool answerable = MSG_IS_REQUEST(message) && !MSG_IS_ACK(message) && check != VELK_SIP_CHECK_INCOMPLETE;
    // Responses and ACKs are not answered in SIP, so a broken one can only be dropped.
    if (check != VELK_SIP_CHECK_OK && !answerable) {
        velk_log(VELK_LOG_WARNING, "[sip]: Dropping received message: %s\n", velk_sip_message_check_name(check));
        osip_event_free(event);
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Message parsed transaction: %d type: %d: %s\n", event->transactionid,
             static_cast<int>(event->type), message->sip_method ? message->sip_method : "");
    // Has to come before the event is handed on, so that answers built from this request carry the
    // corrected Via and find their way back.
    noteDatagramSource(core, message);
    // Read now: the branches below may free the message.
    const bool endsServerTransaction = MSG_IS_REQUEST(message) && !MSG_IS_INVITE(message) && !MSG_IS_ACK(message);

    // On success the transaction owns the event and its message; in all the branches below the
    // event is still ours to pass on or free. As known transactions are matched first, a
    // retransmission is not subject to the bound in admitServerTransaction.
    if (osip_find_transaction_and_add_event(core->sip_stack, event) == OSIP_SUCCESS) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Added new event\n");
    } else if (MSG_IS_REQUEST(message) && MSG_IS_ACK(message)) {
        // The ACK of a 2xx to an incoming INVITE, whose server transaction is already over.
        if (velk_sip_event_callback_t handler = registeredMessageRoute(core, VELK_SIP_ROUTE_STRAY_ACK, "ACK"))
            handler(core, message);
        osip_event_free(event);
    } else if (MSG_IS_REQUEST(message) && !admitServerTransaction(core, message)) {
        refuseRequest(core, message);
        osip_event_free(event);
        return; // no transaction has anything new to do
    } else if (MSG_IS_REQUEST(message)) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Unknown transaction\n");
        osip_transaction_t* transaction = nullptr;
        // An INVITE has a server state machine of its own; the remaining methods share the other
        // one. An ACK does not get this far, as it was dealt with above.
        const osip_fsm_type_t kind = MSG_IS_INVITE(message) ? IST : NIST;
        if (osip_transaction_init(&transaction, kind, core->sip_stack, message) != OSIP_SUCCESS) {
            velk_log(VELK_LOG_WARNING, "[sip]: Couldn't create transaction\n");
            osip_event_free(event);
        } else {
            // The handlers reached by the pass below find their core through this slot.
            // dispatchRequest returns without answering when it is empty.
            osip_transaction_set_reserved1(transaction, core);
            osip_transaction_add_event(transaction, event);
            velk_log(VELK_LOG_DEBUG, "[sip]: Created new transaction id: %d\n", transaction->transactionid);
        }
    } else {
        // A late retransmission: no handler could do anything with it.
        velk_log(VELK_LOG_DEBUG, "[sip]: Response matches no transaction\n");
        osip_event_free(event);
    }
    // Runs the state machines now, so the handlers for this message have been called before
    // velk_sip_receive returns.
    velk_sip_execute_transactions(core->sip_stack);
    if (endsServerTransaction) {
        // Over TCP a server transaction is over once it has answered (its timer J is zero), yet
        // libosip2 ends it only in a timer pass: ended now, a burst of NOTIFYs does not keep a
        // transaction record of some 11 KB each until the next 3 s pass.
        osip_timers_nist_execute(core->sip_stack);
        osip_nist_execute(core->sip_stack);
    }
    velk_unused_transactions_clear(core);
    velk_log(VELK_LOG_DEBUG, "[sip]: End received procesing\n");
}

// message may be null, as it is when velk_sip_on_net_error calls; then only the service is told. A
// failed REGISTER is reported to the registration code first and to the service after it.
void velk_sip_report_network_error(velk* core, osip_message_t* message)
{
    VELK_ASSUME_VOID(core != NULL);
    if (message && MSG_IS_REQUEST(message) && MSG_IS_REGISTER(message))
        velk_sip_reg_transport_error(core, message);
    if (core->sip_service)
        core->sip_service->networkError();
}

void velk_sip_on_net_error(velk* core, velk_transport_t transport, VelkNet::Operation operation)
{
    (void)transport;
    // Failures of other operations are passed over. No message is known at this level, hence the
    // null.
    if (operation == VelkNet::CONNECT || operation == VelkNet::SEND || operation == VelkNet::RECEIVE)
        velk_sip_report_network_error(core, nullptr);
}

int velk_sip_answer(velk* core, osip_transaction_t* transaction, osip_message_t* request, int status,
                    const char* reason)
{
    // The request is only read and stays with its owner. Returns 0 when no response could be built
    // or queued.
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(transaction != NULL, 0);
    osip_message_t* response = nullptr;
    if (!velk_sip_new_response_message(core, request, status, reason, &response))
        return 0;
    // The address of the local copy makes velk_sip_send use this transaction instead of creating
    // one. The response belongs to velk_sip_send from here on.
    return velk_sip_send(core, response, transaction->ctx_type, &transaction);
}

/* ---- dispatch ---- */

void velk_sip_dispatch(int type, osip_transaction_t* transaction, osip_message_t* message)
{
    velk_log(VELK_LOG_DEBUG, "[sip]: TRANSACTION ID: %d\n", transaction ? transaction->transactionid : -1);
    if (!message)
        return;
    // A response is told by the message itself, not by the type. OSIP_ICT_ACK_SENT is singled out
    // because it brings a request this side sent, which must not be routed or answered like an
    // incoming one.
    if (MSG_IS_RESPONSE(message))
        dispatchResponse(type, transaction, message);
    else if (type == OSIP_ICT_ACK_SENT)
        velk_log(VELK_LOG_DEBUG, "[sip]: Unhandled message Type: %d\n", type);
    else
        dispatchRequest(type, transaction, message);
}

// Can also be called by a handler that has nothing better to answer, provided the transaction
// still has its core.
void velk_sip_handler_request_unserved(int type, osip_transaction_t* transaction, osip_message_t* request)
{
    (void)type;
    velk* core = coreOf(transaction);
    VELK_ASSUME_VOID(core != NULL);
    const char* method = request->sip_method;
    static const char* const kOutsideDialog[] = {"BYE", "CANCEL", "NOTIFY", "INFO", "PRACK", "UPDATE"};
    static const char* const kNotAllowed[] = {"REGISTER", "SUBSCRIBE", "PUBLISH"};
    // The default for a method found in no table: REFER gives 501, BYE 481, REGISTER 405 and
    // OPTIONS 200. No method stands in two tables, so the order of the loops does not change the
    // result.
    int status = 501;
    const char* reason = "Not Implemented";
    if (isMethod(method, "OPTIONS")) {
        status = 200;
        reason = "OK";
    }
    for (const char* name : kOutsideDialog) {
        if (isMethod(method, name)) {
            status = 481;
            reason = "Call/Transaction Does Not Exist";
        }
    }
    for (const char* name : kNotAllowed) {
        if (isMethod(method, name)) {
            status = 405;
            reason = "Method Not Allowed";
        }
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Answering %s with %d\n", method, status);
    (void)velk_sip_answer(core, transaction, request, status, reason);
}

void velk_sip_handler_response_message(int type, osip_transaction_t* transaction, osip_message_t* response)
{
    (void)type;
    velk* core = coreOf(transaction);
    VELK_ASSUME_VOID(core != NULL);
    // A provisional answer says nothing yet about the message's fate.
    if (MSG_IS_STATUS_1XX(response))
        return;
    // A refusal is passed on through the same event as a success, so the listener has to read the
    // status code.
    velk_sip_emit_event(core, VELK_SIP_EVENT_MESSAGE_RESULT, response);
}

void velk_sip_handler_response_register(int type, osip_transaction_t* transaction, osip_message_t* response)
{
    (void)type;
    velk* core = coreOf(transaction);
    VELK_ASSUME_VOID(core != NULL);
    char* received = nullptr;
    uint16_t rport = 0;
    if (core->nat_traversal)
        velk_sip_nat_get_received(core, response, &received, &rport);
    // Judged afresh on each REGISTER response, whatever its status. With nat_traversal off,
    // received stays null and rport 0, which sets nat_detected back to false.
    core->nat_detected = velk_sip_nat_detect(core, received, rport);
    // The address and port seen by the server are stored only from a 200; an rport of 0 means that
    // none was given.
    if (response->status_code == 200) {
        if (received && core->net)
            core->net->setNattedIp(received);
        if (rport != 0)
            velk_set_rport(core, rport);
    }
    // Only the automatic setting is changed; a transport that was fixed is left as it is.
    if (core->nat_detected && core->nat_traversal && core->sip_transport == VELK_TRANSPORT_AUTOMATIC)
        velk_set_sip_transport(core, VELK_TRANSPORT_TCP);
    osip_free(received);
    // Comes last, so the address, port and transport are already up to date if the registration
    // code sends something in reply.
    velk_sip_reg_response(core, response);
}

/* ---- NAT ---- */

void velk_sip_nat_get_received(velk* core, osip_message_t* message, char** received, uint16_t* rport)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(message != NULL);
    VELK_ASSUME_VOID(received != NULL);
    VELK_ASSUME_VOID(rport != NULL);
    *received = nullptr;
    *rport = 0;
    // In a response the top Via is the one this side put on its request, where the server notes
    // the address and port it saw. *received is a copy that the caller has to release with
    // osip_free, and it stays null when the parameter is missing.
    osip_via_t* via = nullptr;
    if (osip_message_get_via(message, 0, &via) < 0 || !via)
        return;
    osip_generic_param_t* param = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("received"), &param) == OSIP_SUCCESS && param &&
        param->gvalue)
        *received = osip_strdup(param->gvalue);
    // Cleared so that a failed lookup of rport cannot leave the received parameter in its place.
    param = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("rport"), &param) == OSIP_SUCCESS && param &&
        param->gvalue) {
        char* end = nullptr;
        errno = 0;
        const unsigned long value = strtoul(param->gvalue, &end, 10);
        // Takes only a complete number in port range: "40000" gives 40000, while "40000x" and
        // "70000" leave the port at 0, the same as no rport.
        if (errno == 0 && end && *end == '\0' && value <= 65535)
            *rport = static_cast<uint16_t>(value);
    }
}

bool velk_sip_nat_detect(velk* core, const char* received, uint16_t rport)
{
    VELK_ASSUME(core != NULL, false);
    if (!core->net)
        return false;
    // One difference is enough, and a missing value (0 or null) does not count as one. With local
    // port 5060 an rport of 40000 means NAT, even when the address is the same.
    const bool portDiffers = rport != 0 && rport != core->net->localPort();
    const bool addressDiffers = received && strcmp(received, core->net->localIp()) != 0;
    if (!portDiffers && !addressDiffers)
        return false;
    velk_log(VELK_LOG_DEBUG, "[sip]: NAT detected (NAT'ed address: %s:%d)\n", received ? received : "(null)", rport);
    return true;
}

// Counts both kinds of server transaction, finished ones included for as long as they are on the
// stack's lists. Client transactions are left out, so sending does not use up room for incoming
// requests.
int velk_sip_server_transactions(velk* core)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(core->sip_stack != NULL, 0);
    return osip_list_size(&core->sip_stack->osip_ist_transactions) +
           osip_list_size(&core->sip_stack->osip_nist_transactions);
}

/* ---- finished transactions ---- */

int velk_unused_transaction_add(velk* core, osip_transaction_t* transaction)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(transaction != NULL, 0);
    // A transaction entered twice would be freed twice by velk_unused_transactions_clear, so a
    // duplicate is refused with 0.
    for (osip_transaction_t* kept : core->unused_transactions) {
        if (kept == transaction)
            return 0;
    }
    core->unused_transactions.push_back(transaction);
    return 1;
}

// Must not be called from within a stack callback, because the pass in progress may still be using
// the transactions parked here.
void velk_unused_transactions_clear(velk* core)
{
    if (!core || core->unused_transactions.empty())
        return;
    std::vector<osip_transaction_t*> finished;
    // The list is emptied before anything is freed, so a transaction added meanwhile goes into the
    // member and does not disturb the loop.
    finished.swap(core->unused_transactions);
    for (osip_transaction_t* transaction : finished)
        velk_utils_free_transaction(transaction);
}

// Reads exactly 16 bytes and writes 32 lower-case digits and a NUL, so out needs room for 33
// characters.
void velk_cvt_hex(const unsigned char* in, char* out)
{
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // The high half comes first: a byte 0xAF at index 1 becomes 'a' in out[2] and 'f' in
        // out[3].
        out[2 * i] = kDigits[(in[i] >> 4) & 0x0F];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    out[32] = '\0';
}
