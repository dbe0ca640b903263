#ifndef PTT_APP_NOTIFICATION_HANDLERS_H
#define PTT_APP_NOTIFICATION_HANDLERS_H

#include <functional>
#include <memory>

#include <QString>
#include <QVariantMap>

#include "app_shell.h"
#include "notification_center.h"

class MessageServiceObserver;

/* The program's reactions that belong to no screen: every received message gives a notice
 * (shown on the desktop unless its conversation is the screen in front), the message-received sound
 * and a new badge on the messages tab; an interruption of the call audio by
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

    /* One message notice: delivered through the shell (a callback request's with its
     * "CallbackCall" action), event sound 1, the messages tab's badge. `conversation` is the
     * message's, which the desktop needs no notice of while it is the screen in front. Any
     * thread. */
    static void handleMessageNotification(const QString& alertAction, const QString& alertBody,
                                          const QVariantMap& userInfo = QVariantMap(),
                                          const LocalNotification::Conversation& conversation = {});
    /* The conversation a received message belongs to. */
    static LocalNotification::Conversation conversationOf(const VelkMessage& message);

    /* Whether a notice's action brings the program to the front (the accept of an incoming
     * call, the call back of a callback request) or acts in the background (the reject). */
    static bool actionOpensWindow(const QString& actionId);

    /* What turns the message service's reports into notices (registered with it). */
    MessageServiceObserver& messageNotices() const { return *messageNotices_; }

    /* The other side not found (1), forbidden (2), unavailable (3), ended by the other side
     * (7), timed out (9), declined (11). */
    static bool shouldDisplayCallEndedNotificationForReason(int reason);

private:
    std::function<void()> refreshCore_;
    // Called by the message service on the engine's events thread; it needs nothing of ours.
    std::shared_ptr<MessageServiceObserver> messageNotices_;
};

#endif
