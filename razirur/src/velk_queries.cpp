// The function interface's queries and commands that reach beyond the core's record: access
// rules, blocked settings, the network state and the PoC settings publication.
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

// One lookup fills both lists, and the blocked one is dropped here. Asking for both kinds through
// the two queries therefore does the lookup twice.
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

// Blocked settings are loaded on the first query that finds the map empty. If it is still empty
// after loading, the answer is false and the next query loads again.
bool velk_is_setting_blocked(velk* velk, int key)
{
    VELK_ASSUME(velk != NULL, false);
    bool empty;
    {
        // The lock ends with this block, before the load: a std::mutex is not recursive, so
        // holding it would deadlock a loader that takes it too. Two threads may both see an empty
        // map and both load.
        std::lock_guard<std::mutex> lock(velk->blocked_settings_mutex);
        empty = velk->blocked_settings.isEmpty();
    }
    if (empty)
        velk_xdmc_pttsettings_load_blocked(velk);
    std::lock_guard<std::mutex> lock(velk->blocked_settings_mutex);
    auto it = velk->blocked_settings.constFind(key);
    // A key missing from the map counts as not blocked, just like one stored as false.
    return it != velk->blocked_settings.constEnd() && it.value();
}

int velk_set_poc_settings(velk* velk, bool isb, bool aam, bool ipab, bool sss)
{
    VELK_ASSUME(velk != NULL, 0);
    VelkSettingsData* settings = velk->settings.data();
    velk_settings_set_bool(settings, VELK_SETTINGS_POC_SETTINGS_ISB, isb);
    velk_settings_set_bool(settings, VELK_SETTINGS_POC_SETTINGS_AAM, aam);
    velk_settings_set_bool(settings, VELK_SETTINGS_POC_SETTINGS_IPAB, ipab);
    velk_settings_set_bool(settings, VELK_SETTINGS_POC_SETTINGS_SSS, sss);
    // The settings are stored by now, whatever the publication returns; a failed publication does
    // not restore the old values.
    return velk_sip_publish_poc_settings(velk);
}

// Points at a shared static description, which the caller must not free.
const struct _OrtpPayloadType* velk_get_preferred_payload()
{
    return &velk_payload_type_opus;
}
