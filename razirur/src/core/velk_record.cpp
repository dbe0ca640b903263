// The record's own queries and the process-wide state of the library: the callbacks given
// to velk_init and the settings path, read by every layer above.
#include "velk_record.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <QDir>
#include <QFileInfo>

#include "velk_core.h"
#include "velk_log.h"
#include "velk_net.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_sip_uri.h"
#include "velk_user_factory.h"
#include "velk_utils.h"

namespace {

// Shared by every core of the process. The fields are plain and unlocked, so they are to be
// written while no other thread reads them; settingsPath is a strdup copy owned here.
struct LibraryState {
    velk_event_callback_t eventCallback = nullptr;
    velk_audio_callback_t audioCallback = nullptr;
    char* settingsPath = nullptr;
};

LibraryState g_library;

QByteArray settingText(velk* core, int key)
{
    // A null string would become a null array, so it counts as empty in the checks below just as
    // an empty string does.
    return QByteArray(velk_settings_get_string(core->settings.data(), key));
}

/* "scheme:left@domain", empty when any part is empty. */
QByteArray joinAddress(const QByteArray& scheme, const QByteArray& left, const QByteArray& domain)
{
    // One missing part makes the whole address empty, which is how velk_check_settings notices
    // incomplete settings: scheme "sip" and left "ad-hoc" without a domain give nothing rather
    // than a half-built address.
    if (scheme.isEmpty() || left.isEmpty() || domain.isEmpty())
        return QByteArray();
    return scheme + ":" + left + "@" + domain;
}

void replaceText(char** field, const QByteArray& value)
{
    // The old string is freed, so a pointer read from the field earlier is no longer usable. A
    // null array is stored as an empty string, because constData does not return null.
    free(*field);
    *field = strdup(value.constData());
}

// Compares through VelkContact rather than by raw text and walks the entire list without stopping,
// so of two members with an equal URI the later one wins. No match gives a default-constructed T,
// which the exists queries test with isNull.
template <typename T>
T lastWithUri(const VelkList<T>& list, const char* uri)
{
    VelkContact wanted(uri);
    T found;
    for (const T& member : list.elements())
        if (VelkContact(member.uri()) == wanted)
            found = member;
    return found;
}

} // namespace

void velk_store_library_callbacks(velk_event_callback_t event_callback, velk_audio_callback_t audio_callback)
{
    g_library.eventCallback = event_callback;
    g_library.audioCallback = audio_callback;
}

void velk_event_notify(int code, intptr_t a, intptr_t b, void* data)
{
    if (velk_event_callback_t callback = g_library.eventCallback)
        callback(code, a, b, data);
}

void velk_clear_settings_path()
{
    free(g_library.settingsPath);
    g_library.settingsPath = nullptr;
}

void velk_set_settings_path(const char* path)
{
    VELK_ASSUME_VOID(path != NULL);
    free(g_library.settingsPath);
    g_library.settingsPath = strdup(path);
}

QByteArray velk_get_settings_path()
{
    // The caller gets a copy, so it stays usable after the path is replaced or cleared.
    return g_library.settingsPath ? QByteArray(g_library.settingsPath) : QByteArray();
}

QByteArray velk_get_data_dir()
{
    if (!g_library.settingsPath)
        return QDir::currentPath().toUtf8();
    // A path such as /data/app/settings.ini gives /data/app. A relative path is resolved against
    // the working directory, the same place used when no path is set.
    QFileInfo file(QString::fromUtf8(g_library.settingsPath));
    return file.absoluteDir().absolutePath().toUtf8();
}

velk_event_callback_t velk_get_event_callback()
{
    return g_library.eventCallback;
}

velk_audio_callback_t velk_get_audio_callback()
{
    return g_library.audioCallback;
}

VelkHttp::Client* velk_get_http_client(velk* velk)
{
    // The pointer is borrowed: the record's shared pointer keeps the client alive, and the caller
    // must not delete it.
    return velk ? velk->http_client.data() : nullptr;
}

VelkSettingsData* velk_get_settings(velk* velk)
{
    VELK_ASSUME(velk != NULL, nullptr);
    return velk->settings.data();
}

VelkSipService* velk_get_sip_service(velk* velk)
{
    VELK_ASSUME(velk != NULL, nullptr);
    return velk->sip_service.get();
}

VelkXdmService* velk_get_xdm_service(velk* velk)
{
    VELK_ASSUME(velk != NULL, nullptr);
    return velk->xdm_service.get();
}

VelkPocService* velk_get_poc_service(velk* velk)
{
    VELK_ASSUME(velk != NULL, nullptr);
    return velk->poc_service.get();
}

VelkUserFactory* velk_get_user_factory(velk* velk)
{
    VELK_ASSUME(velk != NULL, nullptr);
    // The flag is in the record, so each core makes its own factory, once, even if two threads ask
    // together.
    std::call_once(velk->user_factory_once, [velk] { velk->user_factory.reset(new VelkUserFactory); });
    return velk->user_factory.get();
}

VelkUser velk_get_user(velk* velk, const char* uri, const char* name)
{
    VELK_ASSUME(velk != NULL, VelkUser());
    return velk_get_user_factory(velk)->user(uri, name);
}

VelkUser velk_get_user(velk* velk, const VelkContact& contact)
{
    VELK_ASSUME(velk != NULL, VelkUser());
    return velk_get_user_factory(velk)->userForContact(contact);
}

QByteArray velk_get_user_address(velk* velk)
{
    VELK_ASSUME(velk != NULL, QByteArray());
    VelkSettingsData* settings = velk->settings.data();
    // settingText reads through the same pointer without a test of its own, so this check has to
    // come first.
    VELK_ASSUME(settings != NULL, QByteArray());
    return joinAddress(settingText(velk, VELK_SETTINGS_POC_SCHEME), settingText(velk, VELK_SETTINGS_POC_USER),
                       settingText(velk, VELK_SETTINGS_POC_DOMAIN));
}

QByteArray velk_get_conference_factory_uri(velk* velk)
{
    VELK_ASSUME(velk != NULL, QByteArray());
    VelkSettingsData* settings = velk->settings.data();
    VELK_ASSUME(settings != NULL, QByteArray());
    // Built like the user address but with a fixed left part, so it does not depend on the user
    // setting.
    return joinAddress(settingText(velk, VELK_SETTINGS_POC_SCHEME), "ad-hoc", settingText(velk, VELK_SETTINGS_POC_DOMAIN));
}

VelkUser velk_get_myself(velk* velk)
{
    VELK_ASSUME(velk != NULL, VelkUser());
    QByteArray address = velk_get_user_address(velk);
    QByteArray nickname = settingText(velk, VELK_SETTINGS_POC_USER_NICKNAME);
    // More than a getter: own_user is replaced on each call, and the nickname is set afterwards
    // because the lookup passes an empty name.
    velk->own_user = velk_get_user(velk, address.constData(), "");
    velk->own_user.setName(nickname.constData());
    return velk->own_user;
}

VelkList<VelkUser> velk_get_local_users(velk* velk)
{
    VELK_ASSUME(velk != NULL, VelkList<VelkUser>());
    return VelkList<VelkUser>::sortedUnique(velk->local_users);
}

VelkUser velk_find_user(velk* velk, const char* uri)
{
    VELK_ASSUME(velk != NULL, VelkUser());
    // Searches the stored list as it is, not the sorted one that velk_get_local_users returns.
    return lastWithUri(velk->local_users, uri);
}

bool velk_user_exists(velk* velk, const char* uri)
{
    return !velk_find_user(velk, uri).isNull();
}

VelkList<VelkUser> velk_load_users_having_name(velk* velk, const char* text)
{
    VELK_ASSUME(velk != NULL, VelkList<VelkUser>());
    VELK_ASSUME(text != NULL, VelkList<VelkUser>());
    return VelkList<VelkUser>::havingName(velk_get_local_users(velk), text);
}

VelkList<VelkGroup> velk_get_local_groups(velk* velk)
{
    VELK_ASSUME(velk != NULL, VelkList<VelkGroup>());
    return VelkList<VelkGroup>::sortedUnique(velk->local_groups);
}

VelkGroup velk_find_group(velk* velk, const char* uri)
{
    VELK_ASSUME(velk != NULL, VelkGroup());
    return lastWithUri(velk->local_groups, uri);
}

bool velk_group_exists(velk* velk, const char* uri)
{
    return !velk_find_group(velk, uri).isNull();
}

VelkList<VelkGroup> velk_load_groups_having_name(velk* velk, const char* text)
{
    VELK_ASSUME(velk != NULL, VelkList<VelkGroup>());
    VELK_ASSUME(text != NULL, VelkList<VelkGroup>());
    return VelkList<VelkGroup>::havingName(velk_get_local_groups(velk), text);
}

void velk_set_sip_transport(velk* velk, int transport)
{
    VELK_ASSUME_VOID(velk != NULL);
    // Changes the setting alone; the record's sip_transport follows at the next
    // velk_check_settings that succeeds.
    velk_settings_set_int(velk->settings.data(), VELK_SETTINGS_SIP_TRANSPORT, transport);
}

void velk_set_nat_traversal(velk* velk, bool enabled)
{
    VELK_ASSUME_VOID(velk != NULL);
    velk->nat_traversal = enabled;
}

void velk_set_rport(velk* velk, uint16_t port)
{
    VELK_ASSUME_VOID(velk != NULL);
    velk_log(VELK_LOG_DEBUG, "[velk][nat] Set rport to: %d\n", port);
    velk->nat_rport = port;
}

int velk_set_jitter_delay(velk* velk, int milliseconds)
{
    VELK_ASSUME(velk != NULL, 1);
    velk->jitter_delay_ms = milliseconds;
    return 1;
}

// Reads and checks the settings before it changes anything, so a failed check leaves the record as
// it was. Scheme, user, domain and a valid proxy URI are required; an empty nickname, password or
// user agent is accepted. With a scheme and a domain but no user, the factory URI is complete and
// the empty address causes the refusal.
bool velk_check_settings(velk* velk)
{
    VELK_ASSUME(velk != NULL, false);
    QByteArray factory = velk_get_conference_factory_uri(velk);
    QByteArray address = velk_get_user_address(velk);
    QByteArray nickname = settingText(velk, VELK_SETTINGS_POC_USER_NICKNAME);
    QByteArray password = settingText(velk, VELK_SETTINGS_POC_USER_PASSWORD);
    QByteArray proxy = settingText(velk, VELK_SETTINGS_SIP_PROXY_ADDRESS);
    QByteArray agent = settingText(velk, VELK_SETTINGS_SIP_USER_AGENT_IDENTIFIER);
    int transport = velk_settings_get_int(velk->settings.data(), VELK_SETTINGS_SIP_TRANSPORT);
    VelkSipUri proxyUri(proxy.constData());

    if (factory.isEmpty() || address.isEmpty() || proxyUri.validate() != VelkSipUri::URI_OK) {
        // The temporary arrays live until the call ends, so their constData pointers hold. The
        // password is kept out of the line.
        velk_log(VELK_LOG_ERROR, "[velk]: Invalid settings: %s=%s, %s=%s, %s=%s %s=%s\n",
                 velk_settings_name(VELK_SETTINGS_POC_SCHEME), settingText(velk, VELK_SETTINGS_POC_SCHEME).constData(),
                 velk_settings_name(VELK_SETTINGS_POC_USER), settingText(velk, VELK_SETTINGS_POC_USER).constData(),
                 velk_settings_name(VELK_SETTINGS_POC_DOMAIN), settingText(velk, VELK_SETTINGS_POC_DOMAIN).constData(),
                 velk_settings_name(VELK_SETTINGS_SIP_PROXY_ADDRESS), proxy.constData());
        return false;
    }
    replaceText(&velk->conference_factory_uri, factory);
    replaceText(&velk->own_address, address);
    replaceText(&velk->nickname, nickname);
    replaceText(&velk->password, password);
    // The record has no field of its own for the proxy, so it goes straight to the transport when
    // there is one.
    if (velk->net)
        velk->net->setProxyUri(proxyUri);
    replaceText(&velk->user_agent, agent);
    velk->sip_transport = transport;
    return true;
}
