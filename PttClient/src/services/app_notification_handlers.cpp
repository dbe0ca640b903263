/*
 * Turns audio, message, call and network events into notices, sounds and changes of view. The
 * constructor subscribes to the NotificationCenter and, through MessageNotices, to the message
 * service; the destructor undoes both. A received message becomes a LocalNotification, and
 * receivedLocalNotification() acts on the action id that a notification carries. The shell and the
 * service are looked up at each use and may be null, so the handlers test them. The service and
 * its message part have to exist before construction for message notices to arrive.
 */
#include "app_notification_handlers.h"

#include "app_log.h"
#include "app_notifications.h"
#include "app_shell.h"
#include "audio_service.h"
#include "message_service.h"
#include "ptt_service.h"
#include "reachability_monitor.h"
#include "string_table.h"
#include "utils.h"

namespace {

// Put into userInfo by the callback-request notice and compared in handleMessageNotification(),
// which adds the call action on a match.
constexpr const char* kCallbackCategory = "CallbackCategory";

/* `key`'s text with the one placeholder filled; a text without it stands as it is. */
QString withName(const char* key, const QString& name)
{
    const QString format = localized(key);
    return format.contains("%1") ? format.arg(name) : format;
}

QString senderName(const VelkMessage& message)
{
    return QString::fromUtf8(message.sender().name());
}

/* Each received message as its notice. */
class MessageNotices : public MessageServiceObserver {
public:
    void receivedTextMessage(const VelkTextMessage& message) override
    {
        const QString name = senderName(message);
        // arg() with two strings fills both placeholders in one pass, so a name that contains "%2"
        // stays as it is and isn't replaced by the message text.
        AppNotificationHandlers::handleMessageNotification(
            withName("MessagesNotification_MessageFrom", name),
            QStringLiteral("%1: %2").arg(name, QString::fromUtf8(message.text())), {},
            AppNotificationHandlers::conversationOf(message));
    }
    void receivedCallbackRequest(const VelkCallbackRequest& message) override
    {
        const VelkContact sender = message.sender();
        const QString name = QString::fromUtf8(sender.name());
        // receivedLocalNotification() looks for the same uri and name keys when it handles the
        // call action, so they have to match on both sides.
        AppNotificationHandlers::handleMessageNotification(
            localized("MessagesViewer_CallbackRequest"), withName("MessagesNotification_CallbackRequestFrom", name),
            {{"uri", QString::fromUtf8(sender.uri())}, {"name", name}, {"category", kCallbackCategory}},
            AppNotificationHandlers::conversationOf(message));
    }
    void receivedGroupAdvert(const VelkGroupAdvert& message) override
    {
        AppNotificationHandlers::handleMessageNotification(QString(), localized("PTTService_GroupAdvertisementReceived"),
                                                           {}, AppNotificationHandlers::conversationOf(message));
    }
    void receivedMediaAdvert(const VelkMediaMessage& message) override
    {
        const QString name = senderName(message);
        AppNotificationHandlers::handleMessageNotification(
            withName("MessagesNotification_MessageFrom", name),
            QStringLiteral("%1: %2").arg(name, localized("MessagesNotification_MediaMessage")), {},
            AppNotificationHandlers::conversationOf(message));
    }
};

} // namespace

AppNotificationHandlers::AppNotificationHandlers(std::function<void()> refreshCore)
    : refreshCore_(std::move(refreshCore))
{
    // `this` is the key under which the destructor removes these subscriptions. The callbacks
    // capture it, so they must not run once the object is gone.
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.addObserver(AudioService::kInterruptionNotification, this,
                       [this](const Notification& n) { receivedAudioSessionInterruptionNotification(n); });
    center.addObserver(AudioService::kMediaServicesResetNotification, this,
                       [this](const Notification&) { receivedMediaServicesResetNotification(); });
    center.addObserver(AppNotifications::kDidReceiveLocalNotification, this,
                       [this](const Notification& n) { receivedLocalNotification(n); });
    center.addObserver(AppNotifications::kDidReceiveCallStatus, this,
                       [this](const Notification& n) { receivedCallStatus(n); });
    center.addObserver(ReachabilityMonitor::kChangedNotification, this,
                       [this](const Notification& n) { receivedReachabilityChangedNotification(n); });
    // MessageNotices uses only static functions of this class, so it holds no pointer back to this
    // object.
    messageNotices_ = std::make_shared<MessageNotices>();
    PttService* service = PttService::existingInstance();
    if (MessageService* im = service ? service->im() : nullptr)
        im->addObserver(messageNotices_);
}

AppNotificationHandlers::~AppNotificationHandlers()
{
    // Waits for a handler running on another thread.
    NotificationCenter::defaultCenter().removeObserver(this);
    // The service is looked up again rather than kept, as it may no longer be there.
    PttService* service = PttService::existingInstance();
    if (MessageService* im = service ? service->im() : nullptr)
        im->removeObserver(messageNotices_.get());
}

LocalNotification::Conversation AppNotificationHandlers::conversationOf(const VelkMessage& message)
{
    LocalNotification::Conversation conversation;
    conversation.context = message.context();
    // A user conversation is identified by the peer's address, not the sender's, and a group
    // conversation by the group's.
    switch (conversation.context) {
    case VELK_MESSAGE_CONTEXT_USER:
        conversation.uri = QString::fromUtf8(message.peer().uri());
        break;
    case VELK_MESSAGE_CONTEXT_GROUP:
        conversation.uri = QString::fromUtf8(message.group().uri());
        break;
    default:
        break; // the service's conversation is one, with no address
    }
    return conversation;
}

// Schedules the notice, starts the sound and then updates the badge. The parts are independent:
// without a shell the sound is still started, and without an audio service the notice and the
// badge are still handled.
void AppNotificationHandlers::handleMessageNotification(const QString& alertAction, const QString& alertBody,
                                                        const QVariantMap& userInfo,
                                                        const LocalNotification::Conversation& conversation)
{
    LocalNotification notification;
    notification.alertAction = alertAction;
    notification.alertBody = alertBody;
    notification.conversation = conversation;
    if (!userInfo.isEmpty()) {
        notification.userInfo = userInfo;
        // Only a callback request gets an action. Its id is matched again in actionOpensWindow()
        // and receivedLocalNotification(), so the strings have to stay equal.
        if (userInfo.value("category").toString() == QLatin1String(kCallbackCategory))
            notification.actions = {{QStringLiteral("CallbackCall"), localized("ContactDialog_Call")}};
    }
    AppShell* shell = appShell();
    if (shell)
        shell->scheduleLocalNotification(notification);
    PttService* service = PttService::existingInstance();
    if (AudioService* audio = service ? service->audio() : nullptr)
        audio->startEventSound(EventSoundMessageReceived);
    if (shell)
        shell->updateMessageTabBadge();
}

// The silence is stopped before the session is shared and started again after it, so the sharing
// call falls between the two. Without an audio service nothing happens.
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
    // A type of 1 means the interruption began; any other value, or a missing one read as 0,
    // counts as its end. Both cases reload the audio and refresh the core.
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

// IncomingCallReject gives false, as does an id that isn't known here.
bool AppNotificationHandlers::actionOpensWindow(const QString& actionId)
{
    return actionId == QLatin1String("IncomingCallAccept") || actionId == QLatin1String("CallbackCall");
}

// Works as a list of admitted reasons, so a new one stays silent until it is added: 7 gives true,
// 8 gives false.
bool AppNotificationHandlers::shouldDisplayCallEndedNotificationForReason(int reason)
{
    switch (reason) {
    case 1:
    case 2:
    case 3:
    case 7:
    case 9:
    case 11:
        return true;
    default:
        return false;
    }
}

void AppNotificationHandlers::receivedCallStatus(const Notification& notification)
{
    // A missing status reads as 0, which isn't among the admitted reasons, so nothing is shown.
    const int reason = notification.userInfo.value("status").toInt();
    if (!shouldDisplayCallEndedNotificationForReason(reason))
        return;
    const QString peerName = notification.userInfo.value("peerName").toString();
    const QString format = Utils::enumToString("VelkCallEndedReason", reason);
    // A text without its placeholder is shown as it stands, not with Qt's warning.
    const QString text = format.contains("%1") ? format.arg(peerName) : format;
    if (AppShell* shell = appShell())
        shell->showInAppNotification(text);
}

void AppNotificationHandlers::receivedReachabilityChangedNotification(const Notification& notification)
{
    PttService* service = PttService::existingInstance();
    AppShell* shell = appShell();
    // Without a connected service the startup view is shown whatever the monitor reports; its
    // status counts only after this test.
    if (!service || !service->isConnected()) {
        if (shell)
            shell->displayStartupView();
        return;
    }
    // The object must hold a void* made from a ReachabilityMonitor*, as the cast checks nothing. A
    // null pointer is treated as no connection.
    const auto* monitor = static_cast<const ReachabilityMonitor*>(notification.object.value<void*>());
    if (monitor && monitor->currentStatus() != ReachabilityMonitor::NotReachable) {
        appLog("[Reachability] Connection available");
        return;
    }
    appLog("[Reachability] Connection NOT available");
    if (shell)
        shell->displayStartupView();
}

void AppNotificationHandlers::receivedLocalNotification(const Notification& notification)
{
    const QString action = notification.object.toString();
    const QVariantMap& info = notification.userInfo;
    AppShell* shell = appShell();
    if (!shell)
        return;
    // toULongLong() gives 0 when the key is missing, so the shell may be handed 0 as the notice.
    const std::uint64_t notice = info.value("notice").toULongLong();
    if (action == QLatin1String("IncomingCallAccept")) {
        shell->acceptIncomingCall(notice);
    } else if (action == QLatin1String("IncomingCallReject")) {
        shell->rejectIncomingCall(notice);
    } else if (action == QLatin1String("CallbackCall")) {
        // Without an address there is nobody to call, and the calls tab isn't opened either.
        if (!info.contains("uri"))
            return;
        // The byte arrays are named locals because constData() points into them, and they must
        // live until the call below is done.
        const QByteArray uri = info.value("uri").toString().toUtf8();
        const QByteArray name = info.value("name").toString().toUtf8();
        if (PttService* service = PttService::existingInstance())
            service->call(VelkUser(uri.constData(), name.constData()));
        // The tab is shown even when there was no service to place the call.
        shell->showCallsTab();
    }
}
