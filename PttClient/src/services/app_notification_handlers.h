#ifndef PTT_APP_NOTIFICATION_HANDLERS_H
#define PTT_APP_NOTIFICATION_HANDLERS_H

#include <functional>

#include "notification_center.h"

/* The program's reactions that belong to no screen. For now the audio ones: an interruption
 * of the call audio by another program (its start and its end) restores the audio set-up and
 * refreshes the engine's core; a lost sound server is logged (the audio service brings its
 * streams back by itself). Handlers run on the posting thread (the audio's control thread). */
class AppNotificationHandlers {
public:
    /* `refreshCore` is the application delegate's core refresh. */
    explicit AppNotificationHandlers(std::function<void()> refreshCore);
    ~AppNotificationHandlers();
    AppNotificationHandlers(const AppNotificationHandlers&) = delete;
    AppNotificationHandlers& operator=(const AppNotificationHandlers&) = delete;

    /* Silence off, the shared session, silence on again. */
    static void reloadAudioSystem();

    void receivedAudioSessionInterruptionNotification(const Notification& notification);
    void receivedMediaServicesResetNotification();

private:
    std::function<void()> refreshCore_;
};

#endif
