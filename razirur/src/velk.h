#ifndef VELK_H
#define VELK_H

#include <cstdint>

#include <QByteArray>

#include "velk_event.h"
#include "velk_im.h"
#include "velk_presence_location.h"
#include "velk_record.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_sip_service.h"
#include "velk_sip_uri.h"
#include "velk_xdm_service.h"

int velk_init(velk_event_callback_t event_callback, velk_audio_callback_t audio_callback);
int velk_deinit();
const char* velk_get_version();
const char* velk_get_build_date();

velk* velk_new();
int velk_free(velk* core);

/* ---- queries and commands on a core beyond its record ---- */

/* The accepted and blocked users of the cached access rules; empty without a readable copy. */
VelkList<VelkUser> velk_get_accepted_users(velk* velk);
VelkList<VelkUser> velk_get_blocked_users(velk* velk);

void velk_network_lost(velk* velk);
void velk_network_available(velk* velk);
bool velk_is_setting_blocked(velk* velk, int key);

/* The local-list changes of the directory client; each renews the presence list subscription
 * and gives its result. */
int velk_add_local_user(velk* velk, const VelkUser& user);
int velk_remove_local_user(velk* velk, const VelkUser& user);
int velk_replace_local_user(velk* velk, const VelkUser& oldUser, const VelkUser& newUser);
/* Stores the four PoC settings and publishes the document at once. */
int velk_set_poc_settings(velk* velk, bool isb, bool aam, bool ipab, bool sss);
/* The payload preferred when a codec is chosen for a call. */
struct _OrtpPayloadType;
const struct _OrtpPayloadType* velk_get_preferred_payload();

/* Talk operations on the active call, on the calling thread; 0 without an active call. */
int velk_talk_request(velk* velk);
int velk_talk_preempt(velk* velk);
int velk_talk_stop(velk* velk);
/* Playback pull of a call by Call-ID, on the audio thread: samples written, 0 on refusal. */
int velk_audio_get(velk* velk, const char* callid, int size, int16_t* buffer);
void velk_audio_reset(velk* velk, const char* callid);

/* ---- what an application needs of the layers below, on the core's record ---- */

/* Receives each finished engine log line (line end included), from every engine thread;
 * levels 0 debug, 1 info, 3 warning, 4 error. Null sends the lines to standard error. */
typedef void (*velk_log_callback_t)(int level, const char* text);
void velk_log_set_callback(velk_log_callback_t callback);
/* The lowest level the callback wants: lines below it are never formatted, and the SIP
 * stack's own traces below it are switched off. Debug (every line) unless set. */
void velk_log_set_level(int level);

/* Installs the application's event handler (on the events thread); the core owns it from
 * then on and deletes it when another is installed or the core is freed. */
void velk_set_event_handler(velk* core, VelkEventHandler* handler);
/* The current calls, pre-established sessions left out. */
VelkList<VelkCall> velk_sessions_get_calls(velk* core);
/* The call held with that user or group, or an empty call. */
VelkCall velk_sessions_find_call_for_contact(velk* core, const VelkContact& contact);
/* An ad-hoc call to the users, set up on the events thread. */
void velk_sessions_call_adhoc_async(velk* core, const VelkList<VelkUser>& users);
/* Publishes the location with the presence document; a null location is refused. */
void velk_presence_update_location(velk* core, const VelkPresenceLocation* location);
/* The SIP timer tick on the events thread with that period, in seconds. */
void velk_core_refresh(velk* core, uint16_t period);

#endif
