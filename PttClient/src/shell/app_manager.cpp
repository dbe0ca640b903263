/*
 * Runs the main window and switches its stacked content between a start-up root and a tabbed root,
 * each built on first use. Root switches, notices and badge updates are passed to the main thread
 * with a guarded pointer, so they do nothing once the manager is gone. Most screens are made by
 * name through ScreenRegistry and addressed by property and method names, which keeps their
 * classes out of this code. An incoming call produces both a modal screen and a desktop notice,
 * joined by a map from notice handle to screen until the call is settled.
 */
#include "app_manager.h"

#include <QMainWindow>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app_log.h"
#include "app_notification_handlers.h"
#include "app_notifications.h"
#include "main_queue.h"
#include "message_service.h"
#include "navigation_controller.h"
#include "notification_center.h"
#include "progress_hud.h"
#include "ptt_service.h"
#include "ptt_service_events.h"
#include "screen_registry.h"
#include "startup_view_controller.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "toast_banner.h"
#include "utils.h"

namespace {

// The name a tab's screen is registered under and the string table key of its title.
struct TabEntry {
    const char* screen;
    const char* titleKey;
};

// Entries are looked up by tab index, so their order has to agree with AppManager's tab constants,
// and adding a tab means changing both.
const TabEntry kTabs[AppManager::TabCount] = {
    {"CallsViewController", "MainCall_Calls"},   {"ContactsViewController", "MainCall_Contacts"},
    {"MessagesViewController", "Menu_Messages"}, {"MapViewController", "Menu_Tab_Map"},
    {"SettingsViewController", "Menu_Settings"},
};

/* The screen of a tab whose area has not been built into the program: its title only. */
class EmptyTabScreen : public BaseViewController {
public:
    explicit EmptyTabScreen(const QString& title) { setTitle(title); }
};

} // namespace

AppManager::AppManager(QObject* parent) : QObject(parent), window_(new QMainWindow), content_(new QWidget)
{
    // Registering the types under these names lets them travel in variants and in calls resolved
    // by name.
    qRegisterMetaType<VelkContact>("VelkContact");
    qRegisterMetaType<VelkUser>("VelkUser");
    qRegisterMetaType<VelkGroup>("VelkGroup");
    window_->setObjectName("mainWindow");
    window_->setWindowTitle(localized("App_Title"));
    window_->resize(400, 700);
    roots_ = new QStackedWidget(content_);
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(roots_);
    // The window takes ownership of its central widget, so deleting the window also deletes the
    // roots inside it.
    window_->setCentralWidget(content_);
}

AppManager::~AppManager()
{
    // Another manager may have been installed as the shell since; only this one's own entry is
    // cleared.
    if (appShell() == this)
        setAppShell(nullptr);
    // Cleared before the window takes the start-up screen down, so an event handler that loads the
    // pointer from here on gets null.
    startupViewController_.store(nullptr);
    // Done in the body, while the members still exist: an incoming-call screen deleted with the
    // window emits destroyed, and that handler uses the map of notices.
    delete window_;
}

/* ---- roots ---- */

void AppManager::ensureStartupScreens()
{
    if (startupNavigationController_)
        return;
    auto* startup = new StartupViewController;
    startupNavigationController_ = new NavigationController(startup, roots_);
    startupNavigationController_->setObjectName("startupNavigationController");
    roots_->addWidget(startupNavigationController_);
    // Stored last, so whoever loads the pointer finds a screen that is already placed in its
    // navigation controller and in the stack.
    startupViewController_.store(startup);
}

void AppManager::ensureMainScreens()
{
    if (tabBarController_)
        return;
    tabBarController_ = new TabBarController(roots_);
    for (int index = 0; index < TabCount; ++index) {
        tabRoots_[index] = makeTabRoot(index);
        auto* navigation = new NavigationController(tabRoots_[index]);
        navigation->setObjectName(QString("tab%1Navigation").arg(index));
        tabBarController_->addTab(navigation, localized(kTabs[index].titleKey));
    }
    roots_->addWidget(tabBarController_);
    connectionHud_ = new ProgressHud(tabBarController_);
    // Connected after the tabs are added, so a selection signalled while they are being built does
    // not reach tabSelected().
    connect(tabBarController_, &TabBarController::didSelect, this, &AppManager::tabSelected);
}

// A missing factory and a factory that returns null both end in an empty titled screen, so every
// tab has a root and the indexes stay aligned with kTabs.
BaseViewController* AppManager::makeTabRoot(int index)
{
    const QString title = localized(kTabs[index].titleKey);
    if (!ScreenRegistry::shared().has(kTabs[index].screen)) {
        appLog(QString("[AppManager] No screen '%1' in this build yet: tab '%2' stays empty")
                   .arg(kTabs[index].screen, title));
        return new EmptyTabScreen(title);
    }
    BaseViewController* screen = ScreenRegistry::shared().make(kTabs[index].screen);
    return screen ? screen : new EmptyTabScreen(title);
}

StartupViewController* AppManager::startupViewController()
{
    ensureStartupScreens();
    return startupViewController_.load();
}

NavigationController* AppManager::startupNavigationController()
{
    ensureStartupScreens();
    return startupNavigationController_;
}

TabBarController* AppManager::tabBarController()
{
    ensureMainScreens();
    return tabBarController_;
}

BaseViewController* AppManager::callsViewController()
{
    ensureMainScreens();
    return tabRoots_[CallsTab];
}

BaseViewController* AppManager::contactsViewController()
{
    ensureMainScreens();
    return tabRoots_[ContactsTab];
}

BaseViewController* AppManager::messagesViewController()
{
    ensureMainScreens();
    return tabRoots_[MessagesTab];
}

ProgressHud* AppManager::connectionHud()
{
    ensureMainScreens();
    return connectionHud_;
}

bool AppManager::isShowingStartup() const
{
    // isHidden() asks about the root's own state, not the window's. With the window closed this
    // can still be true, which is why displayStartupView() checks the window separately.
    return startupNavigationController_ && roots_->currentWidget() == startupNavigationController_ &&
           !startupNavigationController_->isHidden();
}

bool AppManager::isShowingApp() const
{
    return tabBarController_ && roots_->currentWidget() == tabBarController_ && !tabBarController_->isHidden();
}

// The casts require root, and whatever the stack already holds, to be a BaseViewController; the
// two roots added by the ensure methods are.
void AppManager::setRoot(QWidget* root)
{
    auto* next = static_cast<BaseViewController*>(root);
    auto* previous = static_cast<BaseViewController*>(roots_->currentWidget());
    // A stacked widget makes the first widget added to it current, so previous can equal next
    // before anything was on screen. Testing visibility as well lets that first display go through
    // the appearance calls instead of returning early.
    const bool wasShown = previous && !previous->isHidden() && window_->isVisible();
    if (previous == next && wasShown)
        return;
    // Both begin calls come before the switch and both end calls after it, so each screen is told
    // before and after its change. The outgoing one is told only if it was really on screen.
    if (wasShown && previous != next)
        previous->beginAppearance(false, false);
    next->beginAppearance(true, false);
    roots_->setCurrentWidget(next);
    next->show();
    if (wasShown && previous != next)
        previous->endAppearance(false, false);
    next->endAppearance(true, false);
    Q_EMIT rootChanged();
}

void AppManager::showWindow()
{
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void AppManager::displayStartupView()
{
    QPointer<AppManager> self(this);
    runOnMain([self] {
        if (!self)
            return;
        self->hideHUD();
        self->ensureStartupScreens();
        // When the start-up root is already on screen nothing is done, so repeated requests
        // neither repeat its appearance calls nor raise the window again.
        if (!self->isShowingStartup() || !self->window_->isVisible()) {
            self->setRoot(self->startupNavigationController_);
            self->showWindow();
        }
    });
}

void AppManager::displayAppView()
{
    QPointer<AppManager> self(this);
    runOnMain([self] {
        if (!self)
            return;
        self->ensureMainScreens();
        self->setRoot(self->tabBarController_);
        // Selected even when setRoot() returned early, so this call leads back to the calls tab
        // from any other tab.
        self->tabBarController_->setSelectedIndex(CallsTab);
        self->showWindow();
    });
}

/* ---- overlay, notices, badge ---- */

void AppManager::showHUD(const QString& caption)
{
    // Runs on the calling thread, unlike hideHUD(), and may build the tabs, so it belongs on the
    // main thread.
    connectionHud()->showWithCaption(caption);
}

void AppManager::hideHUD()
{
    if (!isMainThread()) {
        QPointer<AppManager> self(this);
        runOnMain([self] {
            if (self)
                self->hideHUD();
        });
        return;
    }
    // Uses the member rather than connectionHud(), so hiding does not build the main screens just
    // to hide an overlay that was never shown.
    if (connectionHud_)
        connectionHud_->hide();
}

void AppManager::showInAppNotification(const QString& text)
{
    QPointer<AppManager> self(this);
    runOnMain([self, text] {
        if (self)
            ToastBanner::show(self->content_, text);
    });
}

void AppManager::updateMessageTabBadge()
{
    // Counted on the calling thread, shown on the main one.
    long count = 0;
    // Without a service or its message part the count stays 0, which empties the badge.
    PttService* service = PttService::existingInstance();
    if (MessageService* messages = service ? service->im() : nullptr) {
        // The cast makes the additions run in at least long. Counts of 2, 1 and 4 give a badge of
        // 7.
        count = long(messages->countUserUnreadMessages()) + messages->countGroupUnreadMessages() +
                messages->countServerUnreadMessages();
    }
    QPointer<AppManager> self(this);
    runOnMain([self, count] {
        if (self)
            self->setMessageTabBadgeCount(count);
    });
}

void AppManager::setMessageTabBadgeCount(long count)
{
    // A count of 12 becomes "12"; zero or less becomes an empty string. tabBarController() builds
    // the tabs if they do not exist yet.
    tabBarController()->setBadgeValue(MessagesTab, count >= 1 ? QString::asprintf("%ld", count) : QString());
}

void AppManager::tabSelected(int)
{
    NotificationCenter::defaultCenter().post(AppNotifications::kDidTabBarChanged, QVariant::fromValue<QObject*>(this));
    updateMessageTabBadge();
}

/* ---- start-up events ---- */

void AppManager::resetStartup()
{
    // Reads the stored pointer instead of calling startupViewController(), so an event does not
    // build the start-up screens; with none there, the event is dropped. The three handlers below
    // do the same.
    if (StartupViewController* startup = startupViewController_.load())
        startup->resetStartup();
}

void AppManager::handleRegistrationFailure(const VelkSipRegistrationFailedEvent& event)
{
    if (StartupViewController* startup = startupViewController_.load())
        startup->handleRegistrationFailure(VelkSipRegistrationFailedEvent(event));
}

void AppManager::handleTimerTick(const VelkReconnectTimerTickEvent& event)
{
    if (StartupViewController* startup = startupViewController_.load())
        startup->handleTimerTick(VelkReconnectTimerTickEvent(event));
}

void AppManager::handleReconnectTimerDone(const VelkReconnectTimerDoneEvent& event)
{
    if (StartupViewController* startup = startupViewController_.load())
        startup->handleReconnectTimerDone(VelkReconnectTimerDoneEvent(event));
}

/* ---- navigation ---- */

BaseViewController* AppManager::activeTabViewController()
{
    ensureMainScreens();
    switch (tabBarController_->selectedIndex()) {
    case CallsTab:
        return tabRoots_[CallsTab];
    case ContactsTab:
        return tabRoots_[ContactsTab];
    default:
        // The map and settings tabs open conversations on the messages tab too.
        return tabRoots_[MessagesTab];
    }
}

NavigationController* AppManager::activeNavigationController()
{
    BaseViewController* active = activeTabViewController();
    // On the map and settings tabs this is the stack of the messages tab, not of the tab in front.
    return active ? active->navigationController() : nullptr;
}

void AppManager::showCallsTab()
{
    tabBarController()->setSelectedIndex(CallsTab);
    // The accessor above has built the tabs, so the member can be used directly.
    if (NavigationController* navigation = tabBarController_->navigationControllerAt(CallsTab))
        navigation->popToRootViewController(false);
}

void AppManager::showCallInfo(const VelkCall& call)
{
    tabBarController()->setSelectedIndex(CallsTab);
    // The method is found by name at run time and the call returns false if the screen has none,
    // as with an empty tab. A rename in the calls screen would show up only as this log line.
    if (!QMetaObject::invokeMethod(callsViewController(), "openCallInfoFor", Q_ARG(VelkCall, call)))
        appLog("[AppManager] The calls screen of this build shows no call information");
}

void AppManager::showConversationInActiveTabWithUser(const VelkUser& user)
{
    showConversationWithPeer(user, activeTabViewController(), UserContext);
}

void AppManager::showConversationInActiveTabWithGroup(const VelkGroup& group)
{
    showConversationWithPeer(group, activeTabViewController(), GroupContext);
}

void AppManager::showConversationWithPeer(const VelkContact& peer, BaseViewController* screen, int context)
{
    appLog(QString("Messages: Open conversations for: %1 <%2>")
               .arg(QString::fromUtf8(peer.name()), QString::fromUtf8(peer.uri())));
    // Checked before the conversation is made, so there is no screen left to delete when it cannot
    // be pushed.
    NavigationController* navigation = screen ? screen->navigationController() : nullptr;
    if (!navigation)
        return;
    // The peer travels as a plain VelkContact, so the context value has to say whether it is a
    // user or a group.
    BaseViewController* conversation = ScreenRegistry::shared().make(
        "ConversationViewController", {{"peer", QVariant::fromValue(peer)}, {"context", context}});
    if (conversation)
        navigation->pushViewController(conversation, true);
}

void AppManager::showIncomingCallView(const VelkCall& call)
{
    if (!ScreenRegistry::shared().has("IncomingCallViewController")) {
        appLog(AppLog::Warning, "[AppManager] No incoming-call screen in this build: the call is not shown");
        return;
    }
    BaseViewController* screen =
        ScreenRegistry::shared().make("IncomingCallViewController", {{"call", QVariant::fromValue(VelkCall(call))}});
    if (!screen)
        return;
    // Holds only the latest call, which the accept and reject calls without a handle answer. An
    // earlier call that still rings stays reachable through its own notice handle.
    incomingCallViewController_ = screen;
    notifyIncomingCall(call, screen);
    BaseViewController* from = tabBarController()->selectedNavigationController();
    from->presentViewController(screen, true);
}

DesktopNotifications* AppManager::desktopNotifications()
{
    // The connection is made once, together with the object; connecting on each call would post
    // every action several times.
    if (!desktopNotifications_) {
        desktopNotifications_ = new DesktopNotifications(QDBusConnection::sessionBus(), this);
        connect(desktopNotifications_, &DesktopNotifications::actionInvoked, this,
                [this](DesktopNotifications::Handle notice, const QString& actionId, const QVariantMap& userInfo) {
                    postNoticeAction(notice, actionId, userInfo);
                });
    }
    return desktopNotifications_;
}

void AppManager::notifyIncomingCall(const VelkCall& call, BaseViewController* screen)
{
    DesktopNotifications::Request request;
    request.summary = localized("IncomingCall_IncomingCall");
    // The user who calls (by the user part of the address when the caller sent no display
    // name, as the incoming-call screen names it); a call without one names its contact.
    QString caller = Utils::contactDisplayName(call.user());
    // For example, a user with an empty display name whose contact gives "Desk 4" is announced as
    // "Desk 4".
    if (caller.isEmpty())
        caller = Utils::contactDisplayName(call.contact());
    request.body = localized("IncomingCall_IncomingCallNotification").arg(caller);
    // These ids come back in postNoticeAction() when a button of the notice is pressed, and are
    // posted on to the program's handlers.
    request.actions = {{"IncomingCallAccept", localized("IncomingCall_Accept")},
                       {"IncomingCallReject", localized("IncomingCall_Reject")}};
    // Returned with the chosen action, so a handler can tell which call was meant.
    request.userInfo = {{"callId", QString::fromUtf8(call.callId())}};
    request.kind = DesktopNotifications::Kind::IncomingCall;
    request.category = QStringLiteral("IncomingCallCategory");
    request.timeoutMs = 0; // rings until settled here
    const DesktopNotifications::Handle notice = desktopNotifications()->notify(request);
    // Entered before the connections are made, so a settling signal finds its notice in the map.
    incomingCallNotices_[notice] = screen;
    // Withdrawn once the call is answered or ended, or its screen is gone.
    connect(screen, SIGNAL(settled()), this, SLOT(incomingCallScreenSettled()));
    // While destroyed is emitted the object is no longer a BaseViewController, so a lookup by
    // screen would fail; the lambda carries the handle instead.
    connect(screen, &QObject::destroyed, this, [this, notice] { incomingCallSettled(notice); });
}

void AppManager::incomingCallScreenSettled()
{
    // sender() is valid only because this runs as a slot called by the screen's signal, so the
    // method cannot be called directly.
    incomingCallSettled(incomingCallNotice(qobject_cast<BaseViewController*>(sender())));
}

void AppManager::incomingCallSettled(DesktopNotifications::Handle notice)
{
    // erase() returns 1 for the first settling and 0 afterwards. A screen that emits settled and
    // is later destroyed therefore closes its notice once.
    if (incomingCallNotices_.erase(notice) && desktopNotifications_)
        desktopNotifications_->close(notice);
}

void AppManager::scheduleLocalNotification(const LocalNotification& notification)
{
    QPointer<AppManager> self(this);
    runOnMain([self, notification] {
        if (self)
            self->showLocalNotification(notification);
    });
}

void AppManager::showLocalNotification(const LocalNotification& notification)
{
    // Only the conversation the user is looking at needs no notice: a window behind others,
    // or another screen in front, shows nothing of the message but the badge.
    if (isConversationInFocus(notification.conversation))
        return;
    DesktopNotifications::Request request;
    // An action "New message" with body "Hello" gives that heading and text. With no action,
    // "Hello" moves up to the heading and the text stays empty.
    request.summary = notification.alertAction.isEmpty() ? notification.alertBody : notification.alertAction;
    request.body = notification.alertAction.isEmpty() ? QString() : notification.alertBody;
    for (const auto& action : notification.actions)
        request.actions.push_back({action.first, action.second});
    request.userInfo = notification.userInfo;
    request.category = notification.userInfo.value("category").toString();
    request.kind = DesktopNotifications::Kind::Message;
    // The handle is not kept, so message notices, unlike those of calls, are not withdrawn from
    // here.
    desktopNotifications()->notify(request);
}

bool AppManager::isInBackground() const
{
    // A window that is merely behind others does not count as background, so
    // isConversationInFocus() also asks whether it is the active one.
    return !window_->isVisible() || window_->isMinimized();
}

bool AppManager::isConversationInFocus(const LocalNotification::Conversation& conversation) const
{
    // Context 0 marks a notification that belongs to no conversation, so it is never held back.
    if (conversation.context == 0 || isInBackground() || !window_->isActiveWindow() || !isShowingApp())
        return false;
    NavigationController* shown = tabBarController_->navigationControllerAt(tabBarController_->selectedIndex());
    const BaseViewController* front = shown ? shown->topViewController() : nullptr;
    // A screen presented on top covers the conversation, so its messages still need a notice.
    if (!front || front->presentedViewController())
        return false;
    // Conversation screens are recognised by these property names; any other screen gives an
    // invalid value. Context and address must both match, so a user and a group with the same
    // address stay distinct.
    const QVariant context = front->property("conversationContext");
    return context.isValid() && context.toInt() == conversation.context &&
           front->property("conversationUri").toString() == conversation.uri;
}

void AppManager::postNoticeAction(DesktopNotifications::Handle notice, const QString& actionId,
                                  const QVariantMap& userInfo)
{
    // The window comes forward before the action is posted, so a handler that opens a screen does
    // so in a visible window.
    if (AppNotificationHandlers::actionOpensWindow(actionId)) {
        window_->showNormal();
        window_->raise();
        window_->activateWindow();
    }
    // The program's handlers act on it; the notice names which call or message it was for.
    QVariantMap info = userInfo;
    // With this handle a handler can call acceptIncomingCall() or rejectIncomingCall() for exactly
    // the call the notice stands for.
    info.insert("notice", QVariant::fromValue<qulonglong>(notice));
    NotificationCenter::defaultCenter().post(AppNotifications::kDidReceiveLocalNotification, actionId, info);
}

DesktopNotifications::Handle AppManager::incomingCallNotice(const BaseViewController* screen) const
{
    // The map is keyed by handle, so finding a screen's notice takes a walk over the entries; 0
    // means it has none.
    for (const auto& entry : incomingCallNotices_)
        if (entry.second == screen)
            return entry.first;
    return 0;
}

// The answer must name a method of the screen that can be invoked without arguments. A screen
// lacking the "ringing" property reads as false and is left alone.
void AppManager::answerIncomingCall(BaseViewController* screen, const char* answer)
{
    // Only a call that still rings is answered: its screen settles it once.
    if (!screen || !screen->property("ringing").toBool()) {
        appLog("[AppManager] The incoming call is no longer ringing: nothing to answer");
        return;
    }
    QMetaObject::invokeMethod(screen, answer);
}

void AppManager::acceptIncomingCall()
{
    answerIncomingCall(incomingCallViewController_, "accept");
}

void AppManager::rejectIncomingCall()
{
    answerIncomingCall(incomingCallViewController_, "cancel");
}

void AppManager::acceptIncomingCall(DesktopNotifications::Handle notice)
{
    // An entry is removed when its call is settled, so a late press on an old notice finds nothing
    // and cannot reach another call.
    const auto entry = incomingCallNotices_.find(notice);
    if (entry == incomingCallNotices_.end()) {
        appLog("[AppManager] Accept of a notice whose call is settled: ignored");
        return;
    }
    answerIncomingCall(entry->second, "accept");
}

void AppManager::rejectIncomingCall(DesktopNotifications::Handle notice)
{
    const auto entry = incomingCallNotices_.find(notice);
    if (entry == incomingCallNotices_.end()) {
        appLog("[AppManager] Reject of a notice whose call is settled: ignored");
        return;
    }
    // Rejecting runs the screen's "cancel" method.
    answerIncomingCall(entry->second, "cancel");
}

void AppManager::showModalMapForUser(const VelkUser& user)
{
    BaseViewController* map =
        ScreenRegistry::shared().make("MapViewController", {{"user", QVariant::fromValue(VelkUser::copyOf(user))}});
    // Presented over the tab in front, whichever it is, while pushed screens go to the stack of
    // activeNavigationController().
    if (map)
        tabBarController()->selectedNavigationController()->presentViewController(map, true);
}

// The argument keys tell the details screen whether it shows a user or a group and whether it may
// be edited.
void AppManager::showContactDetails(const QVariantMap& arguments)
{
    BaseViewController* details = ScreenRegistry::shared().make("ContactDetailsViewController", arguments);
    if (details)
        showViewControllerInCurrentVC(details);
}

void AppManager::showAddNewUser(const VelkUser& user)
{
    showContactDetails({{"user", QVariant::fromValue(VelkUser::copyOf(user))}, {"editable", true}});
}

void AppManager::showAddNewGroup(const VelkGroup& group)
{
    showContactDetails({{"group", QVariant::fromValue(VelkGroup::copyOf(group))}, {"editable", true}});
}

// Takes the screen over: it is pushed, or deleted when there is no stack to hold it, so a caller
// must not delete it as well.
void AppManager::showViewControllerInCurrentVC(BaseViewController* screen)
{
    if (NavigationController* navigation = activeNavigationController())
        navigation->pushViewController(screen, true);
    else
        delete screen;
}

// Ownership works as in showViewControllerInCurrentVC(), but the screen is shown modally from the
// tab's root and the navigation stack stays as it was.
void AppManager::presentViewController(BaseViewController* screen)
{
    if (BaseViewController* active = activeTabViewController())
        active->presentViewController(screen, true);
    else
        delete screen;
}

void AppManager::popToViewControllerInCurrentNC(BaseViewController* screen)
{
    // With no navigation controller nothing happens. The pop is not animated, so the target screen
    // shows at once.
    if (NavigationController* navigation = activeNavigationController())
        navigation->popToViewController(screen, false);
}

void AppManager::popViewController()
{
    if (NavigationController* navigation = activeNavigationController())
        navigation->popViewController(false);
}
