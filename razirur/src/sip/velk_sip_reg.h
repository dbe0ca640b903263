#ifndef VELK_SIP_REG_H
#define VELK_SIP_REG_H

#include <cstdint>

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osipparser2/osip_parser.h>

#include <QUuid>

struct velk;
class VelkSettingsData;

enum velk_sip_reg_state {
    VELK_SIP_REG_STATE_NONE = 0,
    VELK_SIP_REG_STATE_UNREGISTERED = 1,
    VELK_SIP_REG_STATE_REGISTERED = 2,
    VELK_SIP_REG_STATE_REGISTERING = 3,
    VELK_SIP_REG_STATE_AUTHORIZING = 4,
    VELK_SIP_REG_STATE_UNREGISTERING = 5,
    VELK_SIP_REG_STATE_ERROR = 6,
};

enum velk_sip_reg_event {
    VELK_SIP_REG_EVENT_NONE = 0,
    VELK_SIP_REG_EVENT_REGISTER = 1,
    VELK_SIP_REG_EVENT_AUTHORIZE = 2,
    VELK_SIP_REG_EVENT_UNREGISTER = 3,
    VELK_SIP_REG_EVENT_TERMINATE = 4,
    VELK_SIP_REG_EVENT_CANCEL = 5,
    VELK_SIP_REG_EVENT_200 = 6,
    VELK_SIP_REG_EVENT_401 = 7,
    VELK_SIP_REG_EVENT_23456XX = 8,
    VELK_SIP_REG_EVENT_TRANSPORT_ERROR = 9,
    VELK_SIP_REG_EVENT_TRANSPORT_TIMEOUT = 10,
    VELK_SIP_REG_EVENT_CONNECTION_LOST = 11,
};

/* The reason handed to the unregistered callback. */
enum velk_sip_reg_reason {
    VELK_SIP_REG_REASON_TERMINATED = 0,
    VELK_SIP_REG_REASON_DISCONNECTED = 1,
    VELK_SIP_REG_REASON_TIMEOUT = 2,
    VELK_SIP_REG_REASON_CANCELED = 3,
    VELK_SIP_REG_REASON_CONNECTION_LOST = 4,
};

/* The kind handed to the error callback. */
enum velk_sip_reg_error_kind {
    VELK_SIP_REG_ERROR_RESPONSE = 0,
    VELK_SIP_REG_ERROR_TRANSPORT = 1,
    VELK_SIP_REG_ERROR_TIMEOUT = 2,
};

/* How the registration reports to the connection layer; the core passes its own functions
 * (which drive VelkSipService: registered(), unregistered(reason), registrationFailed(status))
 * when it connects. */
typedef void (*velk_sip_reg_registered_cb)(velk* core);
typedef void (*velk_sip_reg_unregistered_cb)(velk* core, int reason);
typedef void (*velk_sip_reg_error_cb)(velk* core, int kind, osip_message_t* message);

/* Consecutive challenges answered before the next one counts as a failure. */
enum { VELK_SIP_REG_MAX_CHALLENGES = 3 };

/* One per core; events thread only. */
struct velk_sip_reg_t {
    osip_authorization_t* authorization; // the header of the last authorized REGISTER
    char* call_id;
    int32_t refresh_time;
    velk_sip_reg_registered_cb registered;
    velk_sip_reg_unregistered_cb unregistered;
    velk_sip_reg_error_cb error;
    int state;

    // A registrar's nonce lives for many requests: each REGISTER answers the last challenge
    // anew, with its own nonce count.
    osip_www_authenticate_t* challenge;
    uint32_t nonce_count;
    char cnonce[9];
    bool credentials_fresh; // the last REGISTER answered a challenge received just before
    int challenges_in_row;
    bool bound;            // the registrar holds our binding (a 200 came, no un-REGISTER settled yet)
    bool connect_pending;  // a connect came while the un-REGISTER was still out
    char* cseq;            // CSeq number of the last REGISTER sent: answers to earlier ones are stale
    char* contact_uri;     // the Contact URI of the last REGISTER, to find our binding in a 200
    char* instance_setting; // the instance setting's text that instance_text was read from
    char instance_text[40]; // its UUID, 8-4-4-4-12 without braces
};

void velk_sip_reg_init(velk* core);
void velk_sip_reg_free(velk* core);
int velk_sip_reg_get_state(velk* core);
/* True while the registrar holds a binding of ours, a refresh under way included. */
bool velk_sip_reg_holds_binding(velk* core);
/* The granted expiry of our own binding among the 200's Contacts, matched by instance or URI. */
int velk_sip_reg_binding_expiry(osip_message_t* response, const char* contact_uri, const char* instance);
const char* velk_sip_reg_state_name(int state);
const char* velk_sip_reg_event_name(int event);

void velk_sip_reg_register(velk* core, velk_sip_reg_registered_cb registered,
                           velk_sip_reg_unregistered_cb unregistered, velk_sip_reg_error_cb error);
void velk_sip_reg_unregister(velk* core);
void velk_sip_reg_cancel(velk* core);
void velk_sip_reg_terminate(velk* core);
void velk_sip_reg_connection_lost(velk* core);
void velk_sip_reg_response(velk* core, osip_message_t* response);
void velk_sip_reg_check_refresh(velk* core, int32_t t);
void velk_sip_reg_refresh(velk* core);
void velk_sip_reg_transport_timeout(velk* core, osip_message_t* message);
void velk_sip_reg_transport_error(velk* core, osip_message_t* message);
void velk_sip_reg_transport_failed(velk* core);
void velk_sip_reg_update_call_id(velk* core, osip_message_t* request);

int velk_sip_send_register(velk* core, const char* call_id, osip_authorization_t* authorization);
int velk_sip_send_unregister(velk* core, const char* call_id, osip_authorization_t* authorization);

/* The core's error callback: a failed response becomes registrationFailed(status). */
void velk_sip_reg_error_callback(velk* core, int kind, osip_message_t* message);

/* Seconds on a clock that never steps (it runs on through a suspend), for every refresh and
 * retry time of registration, subscriptions and publications; always well above 0. */
int32_t velk_sip_clock_seconds();
/* When a grant of `expiry` seconds received at `now` is to be refreshed: `margin` seconds
 * before it ends, or half-way through a grant too short to leave half of it after the margin
 * (a 60 s grant with a 100 s margin would be refreshed at every timer pass). */
int32_t velk_sip_refresh_time(int32_t now, long expiry, int32_t margin);

/* The instance UUID of setting 7, made and stored when the setting holds none. */
QUuid velk_sip_instance_id(velk* core);
QUuid velk_sip_new_instance_id(VelkSettingsData* settings);

#endif
