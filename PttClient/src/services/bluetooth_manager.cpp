#include "bluetooth_manager.h"

#include <QFileInfo>

#include "app_log.h"
#include "app_notifications.h"
#include "audio_service.h"
#include "bluetooth_radio.h"
#include "notification_center.h"

namespace {

/* A system bus may be there: one is named, or the standard one's socket exists. Without one
 * the radio counts as off, as the radio itself would find, and Qt's D-Bus thread is not
 * started for nothing. */
bool systemBusMayBeThere()
{
    return !qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS") ||
           QFileInfo::exists("/run/dbus/system_bus_socket") || QFileInfo::exists("/var/run/dbus/system_bus_socket");
}

} // namespace

BluetoothManager::BluetoothManager(QObject* parent) : QObject(parent)
{
    if (systemBusMayBeThere()) {
        manager_.reset(new BluetoothRadio);
        connect(manager_.get(), &BluetoothRadio::stateChanged, this, &BluetoothManager::centralManagerDidUpdateState);
    } else {
        appLog("[Bluetooth] No system bus: the radio counts as off");
    }
    centralManagerDidUpdateState();
}

BluetoothManager::~BluetoothManager()
{
    setAudio(nullptr);
}

void BluetoothManager::setAudio(AudioService* audio)
{
    if (audio_)
        audio_->setBluetoothRadioCheck(nullptr);
    audio_ = audio;
    if (audio_)
        audio_->setBluetoothRadioCheck([this] { return isEnabled(); });
}

void BluetoothManager::centralManagerDidUpdateState()
{
    enabled_.store(manager_ && manager_->isPowered());
    NotificationCenter::defaultCenter().post(AppNotifications::kSettingsReload);
    // The first run, during construction, has no audio to route yet.
    if (audio_)
        audio_->switchBluetooth(audio_->isBluetoothAvailable());
}
