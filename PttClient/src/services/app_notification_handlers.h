#ifndef PTT_APP_NOTIFICATION_HANDLERS_H
#define PTT_APP_NOTIFICATION_HANDLERS_H

#include <functional>

#include "notification_center.h"

/* The program's reactions that belong to no screen: an interruption of the call audio by
 * another program (its start and its end) restores the audio set-up and refreshes the engine's
 * core; a lost sound server is logged (the audio service brings its streams back by itself);
 * a call ended for a reason worth telling gives an in-app notice; a change of the route to
 * the server while not connected, or a route lost, brings the start-up screen back.
 * Handlers run on the posting thread. */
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
    /* The object is the chosen action ("IncomingCallAccept", "IncomingCallReject",
     * "CallbackCall"); userInfo the notice's, with "notice" (its handle). */
    void receivedLocalNotification(const Notification& notification);
    /* userInfo "status" (the call-end reason), "peerName". */
    void receivedCallStatus(const Notification& notification);
    /* The object is the monitor (a ReachabilityMonitor*). */
    void receivedReachabilityChangedNotification(const Notification& notification);

    /* The other side not found (1), forbidden (2), unavailable (3), ended by the other side
     * (7), timed out (9), declined (11). */
    static bool shouldDisplayCallEndedNotificationForReason(int reason);

private:
    std::function<void()> refreshCore_;
};

#endif
