#include "app_notification_handlers.h"

#include "app_log.h"
#include "audio_service.h"
#include "ptt_service.h"

AppNotificationHandlers::AppNotificationHandlers(std::function<void()> refreshCore)
    : refreshCore_(std::move(refreshCore))
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.addObserver(AudioService::kInterruptionNotification, this,
                       [this](const Notification& n) { receivedAudioSessionInterruptionNotification(n); });
    center.addObserver(AudioService::kMediaServicesResetNotification, this,
                       [this](const Notification&) { receivedMediaServicesResetNotification(); });
}

AppNotificationHandlers::~AppNotificationHandlers()
{
    // Waits for a handler running on another thread.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void AppNotificationHandlers::reloadAudioSystem()
{
    PttService* service = PttService::existingInstance();
    AudioService* audio = service ? service->audio() : nullptr;
    if (!audio)
        return;
    audio->stopSilence();
    audio->audioSessionShare();
    audio->startSilence();
}

void AppNotificationHandlers::receivedAudioSessionInterruptionNotification(const Notification& notification)
{
    const bool began = notification.userInfo.value("type").toInt() == 1;
    appLog(began ? "[AppNotificationHandler] Audio interruption from 3rd party application: started"
                 : "[AppNotificationHandler] Audio interruption from 3rd party application: stopped");
    reloadAudioSystem();
    if (refreshCore_)
        refreshCore_();
}

void AppNotificationHandlers::receivedMediaServicesResetNotification()
{
    appLog("[Audio] Media Service reset");
}
