/*
 * Turns each engine event into the application's reaction. The handler passes an event to the
 * embedded visitor, and the matching visit logs, posts a notification, plays a floor sound, drives
 * the shell or start-up delegate, or calls back into PttService. Events for calls, contacts and
 * the POC connection are copied and queued to the main thread; the rest are worked on by the
 * delivering thread. Nothing is stored between events: the service, its parts and the shell are
 * looked up each time, and an absent one means that part of the reaction is skipped.
 */
#include "ptt_service_events.h"

#include "app_log.h"
#include "app_notifications.h"
#include "app_shell.h"
#include "audio_service.h"
#include "location_service.h"
#include "main_queue.h"
#include "message_generic_visitor.h"
#include "message_service.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"
#include "utils.h"

namespace {

// The metatype is needed before the first call is posted; registering it at load time keeps
// QVariant's lookups off the engine threads' critical path.
const int kCallMetaType = qRegisterMetaType<VelkCall>("VelkCall");

// An omitted object goes out as an invalid QVariant, which notificationCall() reads back as a null
// call.
void post(const char* name, const QVariant& object = QVariant(), const QVariantMap& userInfo = {})
{
    NotificationCenter::defaultCenter().post(name, object, userInfo);
}

// Uses existingInstance() because this runs on engine threads: an event that arrives during
// shut-down must not start a new service.
QVariant serviceObject()
{
    return notificationObject(PttService::existingInstance());
}

// Wraps the call by value under the metatype declared in the header; notificationCall() is the
// reverse step for observers.
QVariant callObject(const VelkCall& call)
{
    return QVariant::fromValue(call);
}

/* Work for the main thread that needs the service; dropped when it has gone meanwhile. */
void onMain(std::function<void(PttService&)> work)
{
    // The service is looked up when the work runs, not when it is queued, so no pointer waits in
    // the queue. Shut-down also belongs to the main thread, so a service found here stays in place
    // until the work returns.
    runOnMain([work = std::move(work)] {
        if (PttService* service = PttService::existingInstance())
            work(*service);
    });
}

// The work runs on the calling thread before this returns, so callers may capture locals by
// reference. Without a shell it is skipped.
void withShell(const std::function<void(AppShell&)>& work)
{
    if (AppShell* shell = appShell())
        work(*shell);
}

// Goes through PttService's own method, which keeps the delegate from being replaced or cleared
// while the call is under way.
void withStartupDelegate(const std::function<void(AppStartupDelegate&)>& call)
{
    if (PttService* service = PttService::existingInstance())
        service->withStartupDelegate(call);
}

QString groupUri(const VelkCall& call)
{
    return QString::fromUtf8(call.group().uri());
}

/* A floor event's sound, while its setting is on (read at the moment of the event). It is
 * played on the audio service's own queue, so the engine's thread does not wait for it. */
void floorSound(int settingKey, int sound)
{
    PttService* service = PttService::existingInstance();
    SettingsService* settings = service ? service->settings() : nullptr;
    AudioService* audio = service ? service->audio() : nullptr;
    // Settings are null when the engine made no core, so both pointers are tested before the key
    // is read.
    if (settings && audio && settings->isSet(settingKey))
        audio->startEventSound(sound);
}

void logFloor(const char* what, const VelkCall& call)
{
    // Both values go into one arg() call, which fills the markers in a single pass: a group named
    // "%1" is logged as it stands.
    appLog(QString("[PttServiceEvents] Floor %1 (%2)").arg(what, QString::fromUtf8(call.group().name())));
}

void showNotice(const char* key, const VelkMessage& message)
{
    // The name is appended straight to the localized text, so any space or punctuation between
    // them has to come from the string table.
    const QString text = localized(key) + QString::fromUtf8(message.recipient().name());
    withShell([&](AppShell& shell) { shell.showInAppNotification(text); });
}

// The kind and URI are what a waiting contact edit is matched by, so both outcomes of an edit must
// carry them under these same keys. The kind is stored as an unsigned value.
QVariantMap contactsInfo(int kind, const VelkContact& contact)
{
    return {{"kind", QVariant::fromValue<uint>(kind)}, {"uri", QString::fromUtf8(contact.uri())}};
}

} // namespace

VelkCall notificationCall(const QVariant& object)
{
    return object.canConvert<VelkCall>() ? object.value<VelkCall>() : VelkCall();
}

void PttServiceEventHandler::handle(const VelkEvent& event)
{
    // accept() selects the visit overload for the event's concrete type; a null event has none and
    // is dropped.
    if (!event.isNull())
        event.accept(events_);
}

void PttServiceEvents::visit(const VelkSipRegisteredEvent&)
{
    // Called directly from the engine thread because reloadContacts() only queues a command and
    // returns at once.
    if (PttService* service = PttService::existingInstance())
        service->reloadContacts();
}

void PttServiceEvents::visit(const VelkSipUnregisteredEvent&) {}

void PttServiceEvents::visit(const VelkSipRegisteringEvent&) {}

void PttServiceEvents::visit(const VelkSipRegistrationFailedEvent& event)
{
    withShell([](AppShell& shell) { shell.displayStartupView(); });
    const VelkSipRegistrationFailedEvent copy(event);
    // The delegate is called before this visit returns, so capturing the local copy by reference
    // is enough.
    withStartupDelegate([&](AppStartupDelegate& delegate) { delegate.handleRegistrationFailure(copy); });
}

void PttServiceEvents::visit(const VelkCallIncomingEvent& event)
{
    const VelkCall call = event.call();
    onMain([call](PttService& service) {
        const VelkContact contact = call.contact();
        appLog(QString("[PttServiceEvents] Received incoming call from: %1").arg(QString::fromUtf8(contact.uri())));
        const VelkUser user = service.findUser(contact.uri());
        // A caller found among the contacts with the accepted rule is answered at once with code 0
        // (accept), and the incoming call screen is never shown. An unknown caller gives a null
        // user and falls through to the screen, as does a contact with any other rule.
        if (!user.isNull() && user.accessRule() == VELK_ACCESS_RULE_ACCEPTED) {
            service.callAnswer(call, 0);
            return;
        }
        withShell([&](AppShell& shell) { shell.showIncomingCallView(call); });
    });
}

void PttServiceEvents::visit(const VelkCallOutgoingEvent& event)
{
    const VelkCall call = event.call();
    onMain([call](PttService&) {
        appLog(QString("[PttServiceEvents] Received Call Outgoing event for: %1").arg(groupUri(call)));
        // Posted without the call, unlike the established and ended notifications, so observers
        // cannot read it from the object.
        post(AppNotifications::kDidStartCall);
    });
}

void PttServiceEvents::visit(const VelkCallEstablishedEvent& event)
{
    const VelkCall call = event.call();
    onMain([call](PttService&) {
        appLog(QString("[PttServiceEvents] Received Call Established event for: %1").arg(groupUri(call)));
        post(AppNotifications::kDidEstablishCall, callObject(call));
    });
}

void PttServiceEvents::visit(const VelkCallEndedEvent& event)
{
    const VelkCall call = event.call();
    const int reason = event.reason();
    const QString uri = groupUri(call);
    onMain([call, reason, uri](PttService&) {
        // The text for the reason is itself a pattern: arg() puts the group's URI into its marker.
        const QString text = Utils::enumToString("VelkCallEndedReason", reason).arg(uri);
        appLog(QString("[PttServiceEvents] Received Call Ended: %1").arg(text));
        // Two notifications leave in this order: the first carries the call itself, the second
        // only the reason and the contact's name for display.
        post(AppNotifications::kDidHangupCall, callObject(call));
        post(AppNotifications::kDidReceiveCallStatus, QVariant(),
             {{"status", QVariant::fromValue<uint>(reason)}, {"peerName", QString::fromUtf8(call.contact().name())}});
    });
}

void PttServiceEvents::visit(const VelkCallUserStatusEvent&)
{
    onMain([](PttService& service) {
        appLog("[PttServiceEvents] Received Call User Status Changed Event");
        post(AppNotifications::kDidChangeCallUserStatus, notificationObject(&service));
    });
}

void PttServiceEvents::visit(const VelkTalkburstGrantedEvent& event)
{
    logFloor("granted", event.call());
    floorSound(VELK_SETTINGS_FLOOR_GRANTED_SOUND, EventSoundFloorGranted);
}

void PttServiceEvents::visit(const VelkTalkburstIdleEvent& event)
{
    logFloor("idle", event.call());
    floorSound(VELK_SETTINGS_FLOOR_RELEASE_SOUND, EventSoundFloorIdle);
}

void PttServiceEvents::visit(const VelkTalkburstTakenEvent& event)
{
    logFloor("taken", event.call());
    floorSound(VELK_SETTINGS_FLOOR_TAKEN_SOUND, EventSoundFloorTaken);
}

void PttServiceEvents::visit(const VelkTalkburstDeniedEvent& event)
{
    logFloor("denied", event.call());
    // Denied and revoked share one setting and one sound: with the revoke setting off, neither is
    // heard.
    floorSound(VELK_SETTINGS_FLOOR_REVOKE_SOUND, EventSoundFloorDeniedOrRevoked);
}

void PttServiceEvents::visit(const VelkTalkburstRevokedEvent& event)
{
    logFloor("revoked", event.call());
    floorSound(VELK_SETTINGS_FLOOR_REVOKE_SOUND, EventSoundFloorDeniedOrRevoked);
}

void PttServiceEvents::visit(const VelkActiveCallEvent&) {}

void PttServiceEvents::visit(const VelkMessageReceivedEvent& event)
{
    appLog("[PttServiceEvents] Received new message event");
    PttService* service = PttService::existingInstance();
    MessageService* im = service ? service->im() : nullptr;
    // Without a service or its message part, the event leaves only its log line.
    if (!im)
        return;
    MessageGenericVisitor::dispatch(
        event.message(), [im](const VelkTextMessage& message) { im->notifyReceivedText(message); },
        [im](const VelkGroupAdvert& message) { im->notifyReceivedGroupAdvert(message); },
        [im](const VelkCallbackRequest& message) { im->notifyReceivedCallback(message); },
        [im](const VelkMediaMessage& message) { im->notifyReceivedMedia(message); });
}

void PttServiceEvents::visit(const VelkMessagePendingEvent&)
{
    appLog("[PttServiceEvents] Pending Event");
    post(AppNotifications::kDidJustSendMessage, serviceObject());
}

void PttServiceEvents::visit(const VelkMessageSentEvent& event)
{
    appLog("[PttServiceEvents] Message Sent");
    // The same notification reports success here and failure in the error visit, with no user info
    // to tell them apart; observers have to look up the message's state themselves.
    post(AppNotifications::kDidReceiveMessageSendingReport, serviceObject());
    const VelkMessage message = event.message();
    // Only a sent callback request is confirmed to the user; other kinds just send the report. A
    // failed message of any kind shows a notice.
    if (message.type() == VELK_MESSAGE_TYPE_CALLBACK_REQUEST)
        showNotice("PTTActivity_CallbackSentTo", message);
}

void PttServiceEvents::visit(const VelkMessageErrorEvent& event)
{
    appLog("[PttServiceEvents] Error Event");
    post(AppNotifications::kDidReceiveMessageSendingReport, serviceObject());
    showNotice("PTTActivity_CouldntSentMessageTo", event.message());
}

void PttServiceEvents::visit(const VelkStatusPublishedEvent&) {}

void PttServiceEvents::visit(const VelkLocationPublishedEvent&) {}

void PttServiceEvents::visit(const VelkContactsChangedEvent& event)
{
    // Kind and contact are taken out now because the event is only borrowed for this visit, while
    // the queued work runs later.
    const int kind = event.kind();
    const VelkContact contact = event.contact();
    onMain([kind, contact](PttService& service) {
        appLog("[PttServiceEvents] Received Contacts Changed Event");
        post(AppNotifications::kDidChangeContacts, notificationObject(&service), contactsInfo(kind, contact));
    });
}

void PttServiceEvents::visit(const VelkContactsErrorEvent& event)
{
    const int kind = event.kind();
    const int error = event.error();
    const VelkContact contact = event.contact();
    onMain([kind, error, contact](PttService& service) {
        appLog("[PttServiceEvents] Received Contacts Not Changed (Error) Event");
        // Starts from the same kind and URI as a successful change, so the failed edit can be
        // matched, then adds the reason and the name to show.
        QVariantMap info = contactsInfo(kind, contact);
        info.insert("reason", QVariant::fromValue<uint>(error));
        info.insert("peerName", QString::fromUtf8(contact.name()));
        post(AppNotifications::kDidNotChangeContacts, notificationObject(&service), info);
    });
}

void PttServiceEvents::visit(const VelkReconnectTimerTickEvent& event)
{
    const VelkReconnectTimerTickEvent copy(event);
    // Runs at once on the delivering thread, under the delegate lock, so a slow delegate holds up
    // the engine and anyone replacing the delegate.
    withStartupDelegate([&](AppStartupDelegate& delegate) { delegate.handleTimerTick(copy); });
}

void PttServiceEvents::visit(const VelkReconnectTimerDoneEvent& event)
{
    const VelkReconnectTimerDoneEvent copy(event);
    withStartupDelegate([&](AppStartupDelegate& delegate) { delegate.handleReconnectTimerDone(copy); });
}

void PttServiceEvents::visit(const VelkPocConnectedEvent&)
{
    onMain([](PttService& service) {
        appLog("[PttServiceEvents] Connected from POC Service");
        withShell([](AppShell& shell) { shell.displayAppView(); });
        // sharedInstance() may create the location service here; the disconnect visit uses
        // existingInstance(), so that it is not created merely to be stopped.
        LocationService::sharedInstance()->startNotifications();
        // Calls come from now on: the user learns here that they will be silent.
        if (AudioService* audio = service.audio())
            audio->tellIfSoundIsMissing();
    });
}

void PttServiceEvents::visit(const VelkPocDisconnectedEvent&)
{
    onMain([](PttService& service) {
        appLog("[PttServiceEvents] Disconnected from POC Service");
        withShell([](AppShell& shell) {
            shell.hideHUD();
            shell.displayStartupView();
        });
        // While the SIP service still tries (network lost, connecting), reachability
        // watching must go on, so that the engine hears when the network is back.
        if (!service.isConnecting()) {
            // reset() ends reachability watching and resets the start-up screen. In a network loss
            // isConnecting() is true, so this block is skipped and location notifications also
            // keep running through the reconnection.
            service.reset();
            if (LocationService* location = LocationService::existingInstance())
                location->stopNotifications();
        }
    });
}

void PttServiceEvents::visit(const VelkStatusLocationRefreshEvent&)
{
    onMain([](PttService&) { post(AppNotifications::kPresenceLocationRefresh); });
}
