#ifndef PTT_APP_SHELL_H
#define PTT_APP_SHELL_H

#include <cstdint>
#include <utility>
#include <vector>

#include <QString>
#include <QVariantMap>

#include "velk.h"

/* How the engine's start-up events reach the login screen. Called on the engine's events
 * thread (resetStartup on its caller's); the events are copies. */
class AppStartupDelegate {
public:
    virtual ~AppStartupDelegate() = default;
    virtual void resetStartup() = 0;
    virtual void handleRegistrationFailure(const VelkSipRegistrationFailedEvent& event) = 0;
    virtual void handleTimerTick(const VelkReconnectTimerTickEvent& event) = 0;
    virtual void handleReconnectTimerDone(const VelkReconnectTimerDoneEvent& event) = 0;
};

/* A notice the program raises for the user outside its window (a received message): the
 * phone's local notification. */
struct LocalNotification {
    /* The conversation a message notice is about, as the conversation screens name theirs:
     * context 1 a user, 2 a group (by their URI), 3 the service; 0 none. */
    struct Conversation {
        int context = 0;
        QString uri;
    };
    QString alertAction; // what the notice is about ("Message from Bob"); may be empty
    QString alertBody;   // plain text
    QVariantMap userInfo; // with "category" when the notice offers actions
    std::vector<std::pair<QString, QString>> actions; // action identifier, button title
    Conversation conversation;
};

/* What the services ask of the application shell (the window's manager). The display, notice
 * and overlay operations may be called from any thread and move to the main thread
 * themselves; showIncomingCallView is called on the main thread. */
class AppShell {
public:
    virtual ~AppShell() = default;
    virtual void displayStartupView() = 0;
    virtual void displayAppView() = 0;
    virtual void showHUD(const QString& caption) = 0;
    virtual void hideHUD() = 0;
    virtual void showInAppNotification(const QString& text) = 0;
    virtual void showIncomingCallView(const VelkCall& call) = 0;
    virtual void updateMessageTabBadge() = 0;
    /* Navigation that the chat messages ask for (main thread). */
    virtual void showCallsTab() = 0;
    virtual void showAddNewUser(const VelkUser& user) = 0;
    virtual void showAddNewGroup(const VelkGroup& group) = 0;
    /* The Accept or Reject of the desktop notice `notice` of an incoming call: the call it
     * was raised for, while it still rings (main thread). A shell without incoming calls
     * ignores them. */
    virtual void acceptIncomingCall(std::uint64_t /*notice*/) {}
    virtual void rejectIncomingCall(std::uint64_t /*notice*/) {}
    /* Delivers the notice at once; the desktop shows it unless the user is looking at its
     * conversation already (the window active, that conversation the screen in front).
     * A chosen action comes back as a received local notification with the user info. Any
     * thread. */
    virtual void scheduleLocalNotification(const LocalNotification& /*notification*/) {}
    /* The window minimised or hidden (main thread). */
    virtual bool isInBackground() const { return false; }
};

/* The one shell of the process; null until the application has made it (and in tests that
 * run services alone). Set and cleared on the main thread. */
AppShell* appShell();
void setAppShell(AppShell* shell);

#endif
