#ifndef PTT_APP_NOTIFICATIONS_H
#define PTT_APP_NOTIFICATIONS_H

/* The names of the application's notifications (NotificationCenter::defaultCenter()). The
 * comment of each says who posts it, on which thread, and what it carries. Calls travel as a
 * copy of the VelkCall handle (QVariant::fromValue<VelkCall>), so a receiver may keep it. */
namespace AppNotifications {

/* Engine callback, engine thread; object PttService; "status": the subscription flag (uint). */
constexpr const char* kDidSubscribePresenceWithStatus = "PttServiceDidSubscribePresenceWithStatusNotification";
/* Engine callback, engine thread; object PttService. */
constexpr const char* kDidUpdateLocationStatus = "PttServiceDidUpdateLocationStatusNotification";
/* Engine callback, engine thread; object PttService. */
constexpr const char* kDidUpdatePresenceStatus = "PttServiceDidUpdatePresenceStatusNotification";
/* Engine callback, engine thread; object PttService. */
constexpr const char* kDidActivateCall = "PttServiceDidActivateCallNotification";
/* Engine callback, engine thread; no object; "status": the directory result code (uint). */
constexpr const char* kDidReceiveXdmcStatus = "PttServiceDidReceiveXdmcStatusNotification";
/* Event bridge, main thread; no object. */
constexpr const char* kDidStartCall = "PttServiceDidStartCallNotification";
/* Event bridge, main thread; object the call. */
constexpr const char* kDidEstablishCall = "PttServiceDidEstablishCallNotification";
/* Event bridge, main thread; object the call. */
constexpr const char* kDidHangupCall = "PttServiceDidHangupCallNotification";
/* Event bridge, main thread, after the hang-up; "status": end reason (uint), "peerName". */
constexpr const char* kDidReceiveCallStatus = "PttServiceDidReceiveCallStatusNotification";
/* Event bridge, main thread; object PttService. */
constexpr const char* kDidChangeCallUserStatus = "PttServiceDidChangeCallUserStatusNotification";
/* Event bridge, main thread; object PttService; "kind" (uint) and "uri" of the changed contact. */
constexpr const char* kDidChangeContacts = "PttServiceDidChangeContactsNotification";
/* Event bridge, main thread; object PttService; "reason" (uint), "peerName", "kind", "uri". */
constexpr const char* kDidNotChangeContacts = "PttServiceDidNotChangeContactsNotification";
/* Event bridge, engine thread (the sender's); object PttService. */
constexpr const char* kDidJustSendMessage = "PttServiceDidJustSendMessage";
/* Event bridge, engine thread; object PttService; after a sent and after a failed message. */
constexpr const char* kDidReceiveMessageSendingReport = "PttServiceDidReceiveMessageSendingReport";
/* Event bridge, main thread; no object. */
constexpr const char* kPresenceLocationRefresh = "PttServicePresenceLocationRefresh";
/* Shell, main thread; object the action identifier; user info the notification's. */
constexpr const char* kDidReceiveLocalNotification = "PttAppDidReceiveLocalNotification";
/* Location service, thread of the fixes; object the service; "latitude", "longitude"
 * (double degrees), "vertical-accuracy", "horizontal-accuracy" (double metres), "timestamp"
 * (integer seconds since 1970). */
constexpr const char* kDidReceiveNewLocation = "PttAppDidReceiveNewLocationNotification";
/* Location service, audio service, Bluetooth manager; the poster's thread; nothing attached. */
constexpr const char* kSettingsReload = "PttAppSettingsReloadNotification";
/* Shell, main thread, when a tab is selected; object the shell. */
constexpr const char* kDidTabBarChanged = "PttAppDidTabBarChangedNotification";
/* Reachability monitor, main thread, when the route to the server changes; object the monitor. */
constexpr const char* kReachabilityChanged = "PttReachabilityChangedNotification";

} // namespace AppNotifications

#endif
