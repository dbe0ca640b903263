#ifndef VELK_RECORD_H
#define VELK_RECORD_H

#include <cstdint>

#include <QByteArray>

struct velk;

/* Receives every event code the engine raises: (code, a, b, data), on the raiser's thread. */
typedef void (*velk_event_callback_t)(int code, intptr_t a, intptr_t b, void* data);
/* Fills `samples` of capture audio; state 0 first pull of a talkburst, 1 later, 2 the end.
 * Returns a positive number when all samples were written, 0 when not enough is ready. */
typedef int (*velk_audio_callback_t)(int state, int samples, int16_t* buffer);

/* The process-wide callbacks of velk_init (null before it) and the settings path. */
velk_event_callback_t velk_get_event_callback();
velk_audio_callback_t velk_get_audio_callback();
void velk_set_settings_path(const char* path);
/* The stored settings file path, empty when none was set. */
QByteArray velk_get_settings_path();
/* Absolute directory holding the settings file (the current directory without a path). */
QByteArray velk_get_data_dir();

/* ---- queries and commands on a core ---- */

class VelkSettingsData;
class VelkSipService;
class VelkUserFactory;
class VelkContact;
class VelkUser;
class VelkGroup;
template <typename T>
class VelkList;

VelkSettingsData* velk_get_settings(velk* velk);
VelkSipService* velk_get_sip_service(velk* velk);
class VelkXdmService;
class VelkPocService;
/* The core's directory and PoC services, owned by the core; null for a null core. */
VelkXdmService* velk_get_xdm_service(velk* velk);
VelkPocService* velk_get_poc_service(velk* velk);
namespace VelkHttp {
class Client;
}
/* The core's HTTP client, owned by the core; null for a null core. */
VelkHttp::Client* velk_get_http_client(velk* velk);
VelkUserFactory* velk_get_user_factory(velk* velk);
VelkUser velk_get_user(velk* velk, const char* uri, const char* name);
VelkUser velk_get_user(velk* velk, const VelkContact& contact);
VelkUser velk_get_myself(velk* velk);
QByteArray velk_get_user_address(velk* velk);
QByteArray velk_get_conference_factory_uri(velk* velk);
VelkList<VelkUser> velk_get_local_users(velk* velk);
VelkUser velk_find_user(velk* velk, const char* uri);
bool velk_user_exists(velk* velk, const char* uri);
VelkList<VelkUser> velk_load_users_having_name(velk* velk, const char* text);
VelkList<VelkGroup> velk_get_local_groups(velk* velk);
VelkGroup velk_find_group(velk* velk, const char* uri);
bool velk_group_exists(velk* velk, const char* uri);
VelkList<VelkGroup> velk_load_groups_having_name(velk* velk, const char* text);
void velk_set_sip_transport(velk* velk, int transport);
void velk_set_nat_traversal(velk* velk, bool enabled);
void velk_set_rport(velk* velk, uint16_t port);
int velk_set_jitter_delay(velk* velk, int milliseconds);
/* Checks the identity and server settings and copies them into the record; false if invalid. */
bool velk_check_settings(velk* velk);

#endif
