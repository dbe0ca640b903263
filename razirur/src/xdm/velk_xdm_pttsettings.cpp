/*
 * Copies the provider's settings from the cached pttsettings document into the local settings, and
 * its lock flags into the core. The ETag of the last applied document is kept as a setting of its
 * own, so the same document is not applied twice. Applying empties the map of blocked settings and
 * velk_xdmc_pttsettings_load_blocked fills it again, so the latter has to run after the former.
 */
#include "velk_xdm_pttsettings.h"

#include <QMap>
#include <QVariant>

#include "velk_core.h"
#include "velk_log.h"
#include "velk_settings.h"
#include "velk_utils.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_sync.h"
#include "velk_xml_xdm.h"

const char VELK_XDMC_PTTSETTINGS_DOCUMENT[] = "pttsettings";

namespace {

const char kAuid[] = "resource-lists";

bool loadCached(velk* core, QByteArray* text)
{
    return velk_xdmc_load_document(core, kAuid, VELK_XDMC_PTTSETTINGS_DOCUMENT, text) == 0;
}

} // namespace

// Works by exclusion: a key not listed here may be set by the provider if velk_settings_is_key
// knows it. A new setting that must stay local has to be added to the list.
bool velk_xdmc_pttsettings_may_set(int key)
{
    switch (key) {
    case VELK_SETTINGS_CONFIGURED:
    case VELK_SETTINGS_POC_USER_PASSWORD:
    case VELK_SETTINGS_SIP_INSTANCE_ID:
    case VELK_SETTINGS_SIP_LOCAL_PORT:
    case VELK_SETTINGS_SIP_PROXY_ADDRESS:
    case VELK_SETTINGS_SIP_USER_AGENT_IDENTIFIER:
    case VELK_SETTINGS_XCAP_ROOT_URI:
    case VELK_SETTINGS_XCAP_DATA_DIR:
    case VELK_SETTINGS_MESSAGE_DATABASE_DIR:
    case VELK_SETTINGS_POC_SCHEME:
    case VELK_SETTINGS_POC_USER:
    case VELK_SETTINGS_POC_DOMAIN:
    case VELK_SETTINGS_VERSION:
    case VELK_SETTINGS_RTP_PORT_START:
    case VELK_SETTINGS_RTP_PORT_END:
    case VELK_SETTINGS_RCS_SERVER_URL:
    case VELK_SETTINGS_XDMC_PTTSETTINGS_ETAG:
        return false;
    default:
        return velk_settings_is_key(key);
    }
}

// Does all its work before it returns, and calls the closure with 0 even when there was nothing to
// apply.
void velk_xdmc_pttsettings_load_async(VelkXdmcClosure* closure)
{
    VELK_ASSUME_VOID(closure != NULL);
    velk_xdmc_pttsettings_apply(closure->core);
    closure->call(0);
}

void velk_xdmc_pttsettings_apply(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    VelkSettingsData* settings = core->settings.data();
    QByteArray applied(velk_settings_get_string(settings, VELK_SETTINGS_XDMC_PTTSETTINGS_ETAG));
    QByteArray etag = velk_xdmc_control_get_clean_etag(core, kAuid, VELK_XDMC_PTTSETTINGS_DOCUMENT);
    // Only a clean copy is new: a dirty one is the copy applied before, whose refetch failed,
    // and applying it again would undo what the user changed since.
    if (etag.isEmpty() || etag == applied)
        return;
    QByteArray text;
    // Returns before the ETag is recorded, so the next call tries this document again.
    if (!loadCached(core, &text))
        return;
    QMap<int, QVariant> values;
    velk_xml_parse_pttsettings_values(values, text.constData());
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        if (!velk_xdmc_pttsettings_may_set(it.key())) {
            velk_log(VELK_LOG_WARNING, "[xdmc_pttsettings]: Not applying provider value of %s\n",
                     velk_settings_name(it.key()));
            continue;
        }
        // The document's value is multiplied by 60 before it is stored: 5 becomes 300.
        if (it.key() == VELK_SETTINGS_LOCATION_INTERVAL)
            settings->setValue(it.key(), QVariant(VelkSettingsData::toInt(it.value()) * 60));
        else
            settings->setValue(it.key(), it.value());
    }
    {
        std::lock_guard<std::mutex> lock(core->blocked_settings_mutex);
        core->blocked_settings.clear();
    }
    // Recorded after the values, and also when some keys were refused; those are not tried again
    // until the ETag changes.
    velk_settings_set_string(settings, VELK_SETTINGS_XDMC_PTTSETTINGS_ETAG, etag.constData());
    settings->sync();
    velk_log(VELK_LOG_INFO, "[xdmc_pttsettings]: Synchronized with pttsettings. Etag=%s\n", etag.constData());
}

void velk_xdmc_pttsettings_load_blocked(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    QByteArray text;
    if (!loadCached(core, &text))
        return;
    QMap<int, bool> blocked;
    // Parsed before the lock is taken, so the mutex is held only for the assignment.
    velk_xml_parse_pttsettings_blocked(blocked, text.constData());
    std::lock_guard<std::mutex> lock(core->blocked_settings_mutex);
    core->blocked_settings = blocked;
}
