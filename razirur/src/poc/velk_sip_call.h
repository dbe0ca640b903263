#ifndef VELK_SIP_CALL_H
#define VELK_SIP_CALL_H

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osip2/osip.h>
#include <osip2/osip_dialog.h>

#include "velk_contact.h"
#include "velk_list.h"
#include "velk_user.h"

struct velk;
struct VelkCallData;

/* The SIP side of calls: the INVITEs the client sends and the responses to them, the ACK,
 * BYE and CANCEL, and the INVITE, ACK, BYE and CANCEL the server sends. Events thread,
 * except velk_sip_answer_invite, which runs on the answering thread. */

/* New outgoing calls (one reference for the caller, INVITE handed over), or null. */
VelkCallData* velk_sip_invite_group(velk* core, const VelkContact& contact);
VelkCallData* velk_sip_invite_adhoc(velk* core, const VelkList<VelkUser>& users);
VelkCallData* velk_sip_invite_pre_established(velk* core);
/* The body of an ad-hoc INVITE: the SDP offer and the invitation list, multipart. */
QByteArray velk_sip_adhoc_body(const char* sdp, const char* resource_list);

int velk_sip_reinvite(velk* core, VelkCallData* call, bool send_only);
int velk_sip_send_ack(velk* core, osip_transaction_t* transaction, VelkCallData* call, osip_message_t* response);
int velk_sip_send_bye(velk* core, VelkCallData* call);
int velk_sip_send_cancel(velk* core, VelkCallData* call);

/* 0 accept (200 with the SDP answer), 1 busy (480), 2 not answered (408). */
int velk_sip_answer_invite(velk* core, VelkCallData* call, int answer);

/* The seconds a Session-Expires value grants, or 0 when it does not parse to a positive
 * number (leading digits; parameters ignored). */
int velk_sip_session_expires_seconds(const char* value);
/* The call type a Contact "session" parameter names, or -1 for none. */
int velk_sip_call_type_for_session(const char* value);

void velk_sip_update_call_parties(VelkCallData* call, osip_message_t* message);
void velk_sip_dialog_init_as_uas(osip_dialog_t** dialog, osip_message_t* invite, osip_message_t* response);

/* Dispatch handlers: (callback type, transaction, message). */
void velk_sip_handler_response_invite(int type, osip_transaction_t* transaction, osip_message_t* response);
void velk_sip_handler_response_end(int type, osip_transaction_t* transaction, osip_message_t* response);
void velk_sip_handler_request_invite(int type, osip_transaction_t* transaction, osip_message_t* invite);
void velk_sip_handler_request_bye(int type, osip_transaction_t* transaction, osip_message_t* bye);
void velk_sip_handler_request_cancel(int type, osip_transaction_t* transaction, osip_message_t* cancel);
/* An ACK that matches no transaction: the ACK of our 200 to an incoming INVITE. */
void velk_sip_handler_request_ack_accept(velk* core, osip_message_t* ack);

#endif
