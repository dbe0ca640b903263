// The function interface's queries and commands on a core: getters of its services and
// users, the user's own address, the settings check, and the fixed start-up setters.
#include "velk.h"

#include <cstdlib>
#include <cstring>

#include "velk_codec_opus.h"
#include "velk_core.h"
#include "velk_publication.h"
#include "velk_subscription.h"
#include "velk_log.h"
#include "velk_net.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_sip_service.h"
#include "velk_sip_uri.h"
#include "velk_user_factory.h"
#include "velk_utils.h"
#include "velk_xdm_pttsettings.h"
#include "velk_xdm_rules.h"

namespace {

QByteArray settingText(velk* core, int key)
{
    return QByteArray(velk_settings_get_string(core->settings.data(), key));
}

/* "scheme:left@domain", empty when any part is empty. */
QByteArray joinAddress(const QByteArray& scheme, const QByteArray& left, const QByteArray& domain)
{
    if (scheme.isEmpty() || left.isEmpty() || domain.isEmpty())
        return QByteArray();
    return scheme + ":" + left + "@" + domain;
}

void replaceText(char** field, const QByteArray& value)
{
    free(*field);
    *field = strdup(value.constData());
}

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

VelkList<VelkUser> velk_get_accepted_users(velk* velk)
{
    VELK_ASSUME(velk != NULL, VelkList<VelkUser>());
    VelkList<VelkUser> accepted, blocked;
    velk_xdmc_get_contact_accesses(velk, accepted, blocked);
    return accepted;
}

VelkList<VelkUser> velk_get_blocked_users(velk* velk)
{
    VELK_ASSUME(velk != NULL, VelkList<VelkUser>());
    VelkList<VelkUser> accepted, blocked;
    velk_xdmc_get_contact_accesses(velk, accepted, blocked);
    return blocked;
}

VelkUserFactory* velk_get_user_factory(velk* velk)
{
    VELK_ASSUME(velk != NULL, nullptr);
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
    VELK_ASSUME(settings != NULL, QByteArray());
    return joinAddress(settingText(velk, VELK_SETTINGS_POC_SCHEME), settingText(velk, VELK_SETTINGS_POC_USER),
                       settingText(velk, VELK_SETTINGS_POC_DOMAIN));
}

QByteArray velk_get_conference_factory_uri(velk* velk)
{
    VELK_ASSUME(velk != NULL, QByteArray());
    VelkSettingsData* settings = velk->settings.data();
    VELK_ASSUME(settings != NULL, QByteArray());
    return joinAddress(settingText(velk, VELK_SETTINGS_POC_SCHEME), "ad-hoc", settingText(velk, VELK_SETTINGS_POC_DOMAIN));
}

VelkUser velk_get_myself(velk* velk)
{
    VELK_ASSUME(velk != NULL, VelkUser());
    QByteArray address = velk_get_user_address(velk);
    QByteArray nickname = settingText(velk, VELK_SETTINGS_POC_USER_NICKNAME);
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

void velk_network_lost(velk* velk)
{
    VELK_ASSUME_VOID(velk != NULL);
    velk->sip_service->NetworkConnectionLost();
}

void velk_network_available(velk* velk)
{
    VELK_ASSUME_VOID(velk != NULL);
    velk->sip_service->networkConnectionAvailable();
}

bool velk_is_setting_blocked(velk* velk, int key)
{
    VELK_ASSUME(velk != NULL, false);
    bool empty;
    {
        std::lock_guard<std::mutex> lock(velk->blocked_settings_mutex);
        empty = velk->blocked_settings.isEmpty();
    }
    if (empty)
        velk_xdmc_pttsettings_load_blocked(velk);
    std::lock_guard<std::mutex> lock(velk->blocked_settings_mutex);
    auto it = velk->blocked_settings.constFind(key);
    return it != velk->blocked_settings.constEnd() && it.value();
}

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
    if (velk->net)
        velk->net->setProxyUri(proxyUri);
    replaceText(&velk->user_agent, agent);
    velk->sip_transport = transport;
    return true;
}

int velk_add_local_user(velk* velk, const VelkUser& user)
{
    VELK_ASSUME(velk != NULL, 0);
    velk->local_users.append(user);
    return velk_sip_resubscribe_presence(velk);
}

int velk_remove_local_user(velk* velk, const VelkUser& user)
{
    VELK_ASSUME(velk != NULL, 0);
    velk->local_users.removeOne(user);
    return velk_sip_resubscribe_presence(velk);
}

int velk_replace_local_user(velk* velk, const VelkUser& oldUser, const VelkUser& newUser)
{
    VELK_ASSUME(velk != NULL, 0);
    velk->local_users.removeOne(oldUser);
    velk->local_users.append(newUser);
    return velk_sip_resubscribe_presence(velk);
}

int velk_set_poc_settings(velk* velk, bool isb, bool aam, bool ipab, bool sss)
{
    VELK_ASSUME(velk != NULL, 0);
    VelkSettingsData* settings = velk->settings.data();
    velk_settings_set_bool(settings, VELK_SETTINGS_POC_SETTINGS_ISB, isb);
    velk_settings_set_bool(settings, VELK_SETTINGS_POC_SETTINGS_AAM, aam);
    velk_settings_set_bool(settings, VELK_SETTINGS_POC_SETTINGS_IPAB, ipab);
    velk_settings_set_bool(settings, VELK_SETTINGS_POC_SETTINGS_SSS, sss);
    return velk_sip_publish_poc_settings(velk);
}

const struct _OrtpPayloadType* velk_get_preferred_payload()
{
    return &velk_payload_type_opus;
}
