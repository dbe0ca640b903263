#ifndef PTT_APP_MANAGER_H
#define PTT_APP_MANAGER_H

#include <atomic>
#include <map>

#include <QMetaType>
#include <QObject>
#include <QPointer>

#include "app_shell.h"
#include "base_view_controller.h"
#include "desktop_notifications.h"

class BaseViewController;
class NavigationController;
class ProgressHud;
class QMainWindow;
class QStackedWidget;
class StartupViewController;
class TabBarController;

Q_DECLARE_METATYPE(VelkContact)
Q_DECLARE_METATYPE(VelkUser)
Q_DECLARE_METATYPE(VelkGroup)

/* The shell around the screens: the window with its two roots, the start-up screens (the
 * login screen at the root) and the main tabs, the progress overlay, the toasts, the badge of
 * the messages tab, and one place for every part to navigate. It passes the engine's start-up
 * events on to the login screen.
 *
 * The screens of the areas above come from ScreenRegistry, by name, with these arguments:
 * tab roots "CallsViewController", "ContactsViewController", "MessagesViewController",
 * "MapViewController", "SettingsViewController" (none); "ConversationViewController" ("peer":
 * VelkContact, "context": int); "MapViewController" for one user ("user": VelkUser);
 * "ContactDetailsViewController" ("user": VelkUser or "group": VelkGroup, "editable": true);
 * "IncomingCallViewController" ("call": VelkCall). The calls screen answers the invokable
 * openCallInfoFor(VelkCall), the incoming-call screen accept(), cancel(), the property
 * "ringing" and the signal settled() (once, when answered or ended). A tab whose
 * screen is not registered shows an empty screen with its title; any other missing screen is
 * logged and not shown.
 *
 * Main thread, except where the AppShell and AppStartupDelegate interfaces say otherwise. */
class AppManager : public QObject, public AppShell, public AppStartupDelegate {
    Q_OBJECT
public:
    enum Tab { CallsTab = 0, ContactsTab = 1, MessagesTab = 2, MapTab = 3, SettingsTab = 4, TabCount = 5 };
    enum MessageContext { UserContext = 1, GroupContext = 2 };

    explicit AppManager(QObject* parent = nullptr);
    ~AppManager() override;

    QMainWindow* window() const { return window_; }
    /* The roots and screens are made when first needed (the login screen loads, and may
     * connect by itself, when it is first shown). */
    StartupViewController* startupViewController();
    NavigationController* startupNavigationController();
    TabBarController* tabBarController();
    BaseViewController* callsViewController();
    BaseViewController* contactsViewController();
    BaseViewController* messagesViewController();
    ProgressHud* connectionHud();
    BaseViewController* incomingCallViewController() const { return incomingCallViewController_; }
    /* Whether the window shows the start-up screens (else the tabs, or nothing yet). */
    bool isShowingStartup() const;
    bool isShowingApp() const;
    /* Tab 0 gives the calls screen, 1 the contacts screen, any other the messages screen. */
    BaseViewController* activeTabViewController();
    /* The badge of the messages tab: the count, or none below 1. */
    void setMessageTabBadgeCount(long count);

    // AppShell
    void displayStartupView() override;
    void displayAppView() override;
    void showHUD(const QString& caption) override;
    void hideHUD() override;
    void showInAppNotification(const QString& text) override;
    void showIncomingCallView(const VelkCall& call) override;
    void updateMessageTabBadge() override;
    void showCallsTab() override;
    void showAddNewUser(const VelkUser& user) override;
    void showAddNewGroup(const VelkGroup& group) override;

    // AppStartupDelegate: passed on to the login screen, on the caller's thread.
    void resetStartup() override;
    void handleRegistrationFailure(const VelkSipRegistrationFailedEvent& event) override;
    void handleTimerTick(const VelkReconnectTimerTickEvent& event) override;
    void handleReconnectTimerDone(const VelkReconnectTimerDoneEvent& event) override;

    void showCallInfo(const VelkCall& call);
    void showConversationInActiveTabWithUser(const VelkUser& user);
    void showConversationInActiveTabWithGroup(const VelkGroup& group);
    void showConversationWithPeer(const VelkContact& peer, BaseViewController* screen, int context);
    /* The last incoming-call screen accepts or rejects its call, while it still rings. */
    void acceptIncomingCall();
    void rejectIncomingCall();
    /* The call that desktop notice `notice` was raised for, while that call still rings;
     * a notice of a settled call, or one not of an incoming call, does nothing. */
    void acceptIncomingCall(DesktopNotifications::Handle notice) override;
    void rejectIncomingCall(DesktopNotifications::Handle notice) override;
    void scheduleLocalNotification(const LocalNotification& notification) override;
    bool isInBackground() const override;
    /* The user is looking at that conversation: the window is the active one, and the screen
     * in front on the tab shown is that conversation's (its "conversationContext" and
     * "conversationUri"). */
    bool isConversationInFocus(const LocalNotification::Conversation& conversation) const;
    /* The desktop notices of incoming calls and messages (made when first needed, on the
     * session bus). */
    DesktopNotifications* desktopNotifications();
    /* The notice of the call a screen rings for; 0 when there is none (any more). */
    DesktopNotifications::Handle incomingCallNotice(const BaseViewController* screen) const;
    void showModalMapForUser(const VelkUser& user);
    void showViewControllerInCurrentVC(BaseViewController* screen);
    void presentViewController(BaseViewController* screen);
    void popToViewControllerInCurrentNC(BaseViewController* screen);
    void popViewController();

Q_SIGNALS:
    /* A root became the window's (after the appearance calls). */
    void rootChanged();

private Q_SLOTS:
    void incomingCallScreenSettled();

private:
    void ensureStartupScreens();
    void ensureMainScreens();
    BaseViewController* makeTabRoot(int index);
    void setRoot(QWidget* root);
    void showWindow();
    void tabSelected(int index);
    NavigationController* activeNavigationController();
    void showContactDetails(const QVariantMap& arguments);
    void notifyIncomingCall(const VelkCall& call, BaseViewController* screen);
    void incomingCallSettled(DesktopNotifications::Handle notice);
    void answerIncomingCall(BaseViewController* screen, const char* answer);
    void showLocalNotification(const LocalNotification& notification);
    void postNoticeAction(DesktopNotifications::Handle notice, const QString& actionId, const QVariantMap& userInfo);

    QMainWindow* window_;
    QWidget* content_;
    QStackedWidget* roots_;
    // Read by the engine thread's start-up events; set once, on the main thread.
    std::atomic<StartupViewController*> startupViewController_{nullptr};
    NavigationController* startupNavigationController_ = nullptr;
    TabBarController* tabBarController_ = nullptr;
    BaseViewController* tabRoots_[TabCount] = {};
    ProgressHud* connectionHud_ = nullptr;
    QPointer<BaseViewController> incomingCallViewController_;
    DesktopNotifications* desktopNotifications_ = nullptr;
    // Each incoming call's notice and the screen ringing for it, until the call is settled.
    std::map<DesktopNotifications::Handle, QPointer<BaseViewController>> incomingCallNotices_;
};

#endif
