#include "bluetooth_manager.h"

#include "app_notifications.h"
#include "audio_service.h"
#include "bluetooth_radio.h"
#include "notification_center.h"

BluetoothManager::BluetoothManager(QObject* parent) : QObject(parent), manager_(new BluetoothRadio)
{
    connect(manager_.get(), &BluetoothRadio::stateChanged, this, &BluetoothManager::centralManagerDidUpdateState);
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
    enabled_.store(manager_->isPowered());
    NotificationCenter::defaultCenter().post(AppNotifications::kSettingsReload);
    // The first run, during construction, has no audio to route yet.
    if (audio_)
        audio_->switchBluetooth(audio_->isBluetoothAvailable());
}
