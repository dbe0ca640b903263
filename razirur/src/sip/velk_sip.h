#ifndef VELK_SIP_H
#define VELK_SIP_H

#include <cstdint>

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osip2/osip.h>

#include "velk_net.h"

struct velk;

/* What the stack tells the session layer, the IM module and the presence module. */
enum velk_sip_event {
    VELK_SIP_EVENT_INVALID = 0,
    VELK_SIP_EVENT_CALL_ESTABLISHED = 1,
    VELK_SIP_EVENT_CALL_TERMINATED = 2,
    VELK_SIP_EVENT_MESSAGE_RESULT = 3,
    VELK_SIP_EVENT_MESSAGE_RECEIVED = 4,
    VELK_SIP_EVENT_STATUS_PUBLISHED = 5,
    VELK_SIP_EVENT_LOCATION_PUBLISHED = 6,
    VELK_SIP_EVENT_INVITE_TIMEOUT = 7,
    MAX_VELK_SIP_EVENT = 8,
};
typedef void (*velk_sip_event_callback_t)(velk* core, osip_message_t* message);

/* Handler of a received message reached through the dispatch: (callback type, transaction,
 * message); the core is the transaction's first reserved pointer. */
typedef void (*velk_sip_handler_t)(int type, osip_transaction_t* transaction, osip_message_t* message);

int velk_sip_init(velk* core);
int velk_sip_free(velk* core);

void velk_sip_register_event_callback(velk* core, int event, velk_sip_event_callback_t callback);
void velk_sip_emit_event(velk* core, int event, osip_message_t* message);

/* Routes of the layers above the stack, registered by velk_new before the threads start: the
 * handler of the requests of a method, of the responses by the method of their CSeq, and of
 * a time-out of a request of a method; one handler takes the ACK that matches no transaction.
 * A later registration for the same kind and method replaces the earlier one. */
enum velk_sip_route_kind {
    VELK_SIP_ROUTE_REQUEST = 0,
    VELK_SIP_ROUTE_RESPONSE = 1,
    VELK_SIP_ROUTE_TIMEOUT = 2,
    VELK_SIP_ROUTE_STRAY_ACK = 3,
};
void velk_sip_register_route(velk* core, int kind, const char* method, velk_sip_handler_t handler);
void velk_sip_register_message_route(velk* core, int kind, const char* method, velk_sip_event_callback_t handler);

/* Hands a message to a transaction and queues the transaction passes on the events thread.
 * Any thread. `transaction`: none for a new transaction of `kind`; else a given transaction
 * (*transaction set) is used, or the new one is stored there.
 * Ownership: the message always passes to the stack. On 0 it has already been freed, so a
 * caller never frees a message it handed in, whatever the result. */
int velk_sip_send(velk* core, osip_message_t* message, osip_fsm_type_t kind, osip_transaction_t** transaction);
/* Chooses the socket for a message (the Via of a request sent over TCP says TCP). 0 when the
 * message cannot be printed or no socket can be had; the message is left to the caller. */
int velk_sip_transport_send(velk* core, osip_message_t* message, int* fd);
void velk_sip_execute_transactions(osip_t* stack);
/* libosip2's timers, passes and 2xx/ACK retransmissions, then the finished transactions are
 * freed: the first step of every SIP timer tick. Events thread. */
void velk_sip_run_transaction_timers(velk* core);

/* The server transactions kept at once. Each lives until its request is answered and, over
 * UDP, 32 s more for retransmissions: a request beyond the bound is answered 503 at once,
 * without a transaction, and asked to come back after the seconds given. Once refusing,
 * requests are taken again below the low mark. Requests inside a dialog (a To tag) have
 * room of their own beyond the bound, so that a flood cannot keep a BYE from its call. */
enum {
    VELK_SIP_SERVER_TRANSACTIONS_MAX = 512,
    VELK_SIP_SERVER_TRANSACTIONS_LOW = 384,
    VELK_SIP_SERVER_TRANSACTIONS_IN_DIALOG = 64,
    VELK_SIP_RETRY_AFTER_SECONDS = 10,
};
/* The server transactions libosip2 holds now; events thread. */
int velk_sip_server_transactions(velk* core);

/* One complete received message; events thread. */
void velk_sip_receive(velk* core, char* text, unsigned long length);
void velk_sip_report_network_error(velk* core, osip_message_t* message);
void velk_sip_on_net_error(velk* core, velk_transport_t transport, VelkNet::Operation operation);

/* Answers a received request on its server transaction (built by the response builder). */
int velk_sip_answer(velk* core, osip_transaction_t* transaction, osip_message_t* request, int status,
                    const char* reason);

void velk_sip_dispatch(int type, osip_transaction_t* transaction, osip_message_t* message);
void velk_sip_handler_response_register(int type, osip_transaction_t* transaction, osip_message_t* response);
void velk_sip_handler_response_message(int type, osip_transaction_t* transaction, osip_message_t* response);
/* Answers a request that no handler serves as RFC 3261 expects of a user agent. */
void velk_sip_handler_request_unserved(int type, osip_transaction_t* transaction, osip_message_t* request);

/* The received address (new copy, osip_free) and rport of the first Via. */
void velk_sip_nat_get_received(velk* core, osip_message_t* message, char** received, uint16_t* rport);
bool velk_sip_nat_detect(velk* core, const char* received, uint16_t rport);

/* Finished transactions wait here until the end of the next receive or timer pass. */
int velk_unused_transaction_add(velk* core, osip_transaction_t* transaction);
void velk_unused_transactions_clear(velk* core);

/* 16 bytes as 32 lowercase hexadecimal digits and a NUL. */
void velk_cvt_hex(const unsigned char* in, char* out);

#endif
