// The messaging parts of a core: store, upload client, service, and how they are wired.
#include "velk_core.h"
#include "velk_im_core.h"
#include "velk_log.h"
#include "velk_message_db.h"
#include "velk_settings.h"
#include "velk_sip.h"

namespace {

// Pointer to a client setter, so that one listener class serves the URL, the user and the
// password.
typedef void (VelkRcs::Client::*ClientSetter)(const VelkVariant&);

/* Hands a setting's new value to the upload client while the client lives. */
class UploadSettingListener : public VelkSettingsCallable {
public:
    UploadSettingListener(const QSharedPointer<VelkRcs::Client>& client, ClientSetter setter)
        : client_(client), setter_(setter)
    {
    }
    void call(VelkSettingsKey, VelkVariant value) override
    {
        // The listener holds only a weak pointer: the settings can keep it after the client is
        // released, and a change then does nothing.
        QSharedPointer<VelkRcs::Client> client = client_.toStrongRef();
        if (client)
            (client.data()->*setter_)(value);
    }

private:
    QWeakPointer<VelkRcs::Client> client_;
    ClientSetter setter_;
};

// Copies the text, so the value no longer depends on the settings' own storage.
QByteArray settingText(velk* core, int key)
{
    return QByteArray(velk_settings_get_string(core->settings.data(), key));
}

void listen(velk* core, int key, ClientSetter setter)
{
    core->settings->addChangeCallback(key, new UploadSettingListener(core->rcs_client, setter));
}

} // namespace

// The order matters: listeners take their weak pointer from core->rcs_client, so the client must
// exist first, and the SIP handlers come last, when the service and store they use are in place.
// The core's settings, HTTP client and loop must already be set.
void velk_im_init_core(velk* core)
{
    velk_message_register_sip_forms();
    core->message_db = velk_message_db_new(core);
    const QByteArray url = settingText(core, VELK_SETTINGS_RCS_SERVER_URL);
    const QByteArray user = settingText(core, VELK_SETTINGS_POC_USER);
    const QByteArray password = settingText(core, VELK_SETTINGS_POC_USER_PASSWORD);
    core->rcs_client = VelkRcs::Client::create(core->http_client, core->loop, url.constData(), user.constData(),
                                               password.constData());
    listen(core, VELK_SETTINGS_RCS_SERVER_URL, &VelkRcs::Client::setServerUrl);
    listen(core, VELK_SETTINGS_POC_USER, &VelkRcs::Client::setUser);
    listen(core, VELK_SETTINGS_POC_USER_PASSWORD, &VelkRcs::Client::setPassword);
    core->im = VelkIm::create(core);
    static_cast<VelkImPrivate*>(core->im.data())->setRcsClient(core->rcs_client);
    velk_sip_register_event_callback(core, VELK_SIP_EVENT_MESSAGE_RESULT, velk_im_on_sip_message_result);
    velk_sip_register_event_callback(core, VELK_SIP_EVENT_MESSAGE_RECEIVED, velk_im_on_sip_message_received);
}

void velk_im_release_core(velk* core)
{
    // The service goes first because its destructor stops and deletes the uploads still running
    // through the client.
    core->im.reset();
    core->rcs_client.reset();
}

void velk_im_free_store(velk* core)
{
    velk_message_db_free(core->message_db);
    // Cleared so that the core keeps no pointer to the freed store.
    core->message_db = nullptr;
}
