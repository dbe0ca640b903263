#ifndef VELK_SIP_CONTROL_H
#define VELK_SIP_CONTROL_H

#include <cstdint>

struct velk;

/* Connection control: what the SIP service asks of the SIP stack through the core. */
void velk_sip_connect(velk* core);
void velk_sip_reconnect(velk* core);
int velk_sip_disconnect(velk* core);
void velk_sip_network_lost(velk* core);
void velk_sip_terminate(velk* core);

/* The registration machine's reports. */
void velk_sip_on_registered(velk* core);
void velk_sip_on_unregistered(velk* core, int reason);
void velk_sip_subscribe_after_register(velk* core);

/* A lost TCP connection (transport) and an unanswered still-alive (sessions) re-register. */
void velk_sip_on_net_reregister(velk* core);
void velk_sip_post_transport_error(velk* core);

/* The persistent 3-second SIP timer, and one pass of it with a look-ahead in seconds. */
int velk_sip_add_timers(velk* core);
void velk_sip_timers(velk* core, int lookahead);
/* Runs one timer pass on the events thread; the application calls it before it is suspended. */
void velk_core_refresh(velk* core, uint16_t period);

#endif
