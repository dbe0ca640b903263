#ifndef VELK_SUBSCRIPTION_CONFERENCE_H
#define VELK_SUBSCRIPTION_CONFERENCE_H

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osip2/osip.h>

struct velk;
struct VelkCallData;

/* The conference-state subscription of one call: who is in it. Events thread. */

/* "3600" subscribes or refreshes, "0" ends it. 1 when sent or nothing had to be sent. */
int velk_sip_subscribe_conference(velk* core, VelkCallData* call, const char* expires);
/* A response to a conference SUBSCRIBE, with the expiry it grants (or the request's). */
void velk_sip_handle_response_subscribe_conference(velk* core, osip_message_t* response, int expires);
/* A conference NOTIFY: answered, and its body folded into the call's participants. */
void velk_sip_handle_notify_conference(velk* core, osip_transaction_t* transaction, osip_message_t* notify);

/* Registers the "conference" package with the core's subscriptions (part of velk_new). */
void velk_sip_register_conference_package(velk* core);

/* When a subscription granted for `expires` seconds at `now` is renewed. */
int velk_conference_refresh_time(int now, int expires);

#endif
