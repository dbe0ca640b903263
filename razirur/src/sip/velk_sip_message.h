#ifndef VELK_SIP_MESSAGE_H
#define VELK_SIP_MESSAGE_H

#include <cstddef>
#include <cstdint>

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osip2/osip.h>
#include <osip2/osip_dialog.h>

#include <QByteArray>

#include "velk_contact.h"
#include "velk_group.h"
#include "velk_net.h"
#include "velk_user.h"

struct velk;

/* The texts every message of the engine carries. */
#define VELK_SIP_USER_AGENT_PRODUCT "PoC-client/OMA1.0 Quorin-VELK/v3.2"
#define VELK_SIP_ALLOW "INVITE,ACK,CANCEL,BYE,NOTIFY,REFER,MESSAGE"
#define VELK_SIP_REQUIRE "pref,recipient-list-invite,multiple-refer,norefersub"
#define VELK_SIP_SUPPORTED "timer"
#define VELK_SIP_ACCEPT_CONTACT "*;+g.poc.talkburst;require;explicit"
#define VELK_SIP_MAX_FORWARDS "70"
#define VELK_SIP_CONTACT_FEATURES ";+g.poc.talkburst;+g.poc.groupad;q=0.8"

/* ---- builders on the core ----
 * A built message belongs to the caller until it is handed to velk_sip_send. */
int velk_sip_new_request_message(velk* core, osip_message_t** request, const char* method,
                                 const char* request_uri);
int velk_sip_dialog_new_request(velk* core, osip_dialog_t* dialog, const char* method,
                                osip_message_t** request);
int velk_sip_new_response_message(velk* core, osip_message_t* request, int status,
                                  const char* reason, osip_message_t** response);
/* Sends a complete non-INVITE request on a new client transaction. A refused request
 * (INVITE, or From, To, Call-ID or CSeq missing) gives 0 and stays the caller's; once
 * handed to velk_sip_send the request is the stack's, whatever the result. */
int velk_sip_send_request(velk* core, osip_message_t* request);
QByteArray velk_sip_generate_call_id(velk* core);

/* The CSeq number the next request takes (process-wide, wraps after 65535). */
uint16_t velk_sip_message_next_cseq();

/* ---- lower-level builder and header utilities ---- */
int velk_message_new_request(osip_message_t** request, const char* method, const char* request_uri,
                             const char* from_uri, const char* from_name, const char* call_id,
                             uint16_t cseq, const char* ua_version, const char* ua_identifier,
                             const char* remote_ip, unsigned port, velk_transport_t transport,
                             bool nat_traversal);
size_t velk_sip_message_len(osip_message_t* sip);
void velk_sip_message_replace_via_protocol(osip_message_t* sip, const char* protocol);
bool velk_sip_message_test_via_protocol(osip_message_t* sip, const char* protocol);
void velk_sip_message_set_contact(osip_message_t* sip, const char* uri, const char* nickname,
                                  const char* ip, unsigned port, velk_transport_t transport);
void velk_sip_message_set_from(osip_message_t* sip, const char* uri, const char* name);
void velk_sip_message_set_to(osip_message_t* sip, const char* uri, const char* name);
/* New text (osip_free) "\"name\" <uri>" or "<uri>". */
char* velk_sip_message_name_addr(const char* uri, const char* name);
void velk_sip_message_set_via(osip_message_t* sip, const char* ip, unsigned port, bool nat_traversal);
void velk_sip_message_set_cseq(osip_message_t* sip, uint16_t number, const char* method);
QByteArray velk_sip_message_generate_call_id(const char* ip);
int velk_sip_message_set_call_id(osip_message_t* sip, const char* call_id);
void velk_sip_message_set_user_agent(osip_message_t* sip, const char* product, const char* identifier);
void velk_sip_message_add_from_tag(osip_message_t* sip);
void velk_sip_message_add_to_tag(osip_message_t* sip);

/* Why a received message is refused before any handler sees it. */
enum velk_sip_check_result {
    VELK_SIP_CHECK_OK = 0,
    VELK_SIP_CHECK_INCOMPLETE = 1,     // a header needed to answer is missing
    VELK_SIP_CHECK_CONTENT_LENGTH = 2, // not a number, negative or beyond the largest message
    VELK_SIP_CHECK_CSEQ = 3,           // number not below 2^31, or method unreadable
    VELK_SIP_CHECK_EXPIRES = 4,        // not a number below 2^32
    VELK_SIP_CHECK_MAX_FORWARDS = 5,   // not a number of 0 to 255
};
/* The parser takes any digits (and signs) in these headers; the engine bounds them. */
int velk_sip_message_check(osip_message_t* sip);
const char* velk_sip_message_check_name(int result);

/* ---- readers ---- */
bool velk_sip_message_has_content_type(osip_message_t* sip);
bool velk_sip_message_content_type_is(osip_message_t* sip, const char* type, const char* subtype);
/* New NUL-terminated copy (osip_free) of a body's bytes; null when absent or empty. */
char* velk_sip_message_get_body(osip_message_t* sip, int index, size_t* length);
/* New heap group (delete) from the first body; null without one. */
VelkGroup* velk_sip_message_get_group_advert(osip_message_t* sip);
char* extract_uri_from_header(osip_from_t* header);
char* extract_name_from_header(osip_from_t* header);
VelkContact extract_identity_from_header(osip_from_t* header);
VelkContact velk_sip_message_get_from_identity(osip_message_t* sip);
VelkContact velk_sip_message_get_to_identity(osip_message_t* sip);
VelkContact velk_sip_message_get_asserted_identity(osip_message_t* sip);
VelkUser velk_sip_message_get_caller(osip_message_t* sip);
VelkGroup velk_sip_message_get_group(osip_message_t* sip);
/* The Call-ID as text; empty without one. */
QByteArray velk_sip_message_call_id(osip_message_t* sip);
/* The value of the first header of that name, or null; owned by the message. */
const char* velk_sip_message_header(osip_message_t* sip, const char* name);
/* A URI printed as text; empty for a null or unprintable URI. */
QByteArray velk_sip_uri_to_text(osip_uri_t* uri);
QByteArray velk_sip_message_get_from_uri_param(osip_message_t* sip, const char* name);
QByteArray get_message_body_mime_type(osip_body_t* body);
QByteArray velk_sip_message_get_inner_mime_type(osip_message_t* sip);
QByteArray velk_sip_message_get_content_type_param(osip_message_t* sip, const char* name);

#endif
