/*
 * Keeps the list of calls in step with the model and turns holds of two buttons into requests for
 * the floor. Mouse, Space and the headset all end in the same touch and release methods, and two
 * flags, not the buttons, say which talk is on. A press sets its flag, tells the floor control and
 * then asks the service; the release clears the flag, stops the service and ends capture.
 * Notifications and floor news lead to reloadCalls, which reloads the model and then the table on
 * the main thread. The talk methods use views without a check, so viewDidLoad must have run first.
 */
#include "calls_view_controller.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_log.h"
#include "app_notifications.h"
#include "binding.h"
#include "call_cell.h"
#include "call_info_view_controller.h"
#include "calls_floor_control.h"
#include "calls_view_model.h"
#include "color_palette.h"
#include "exclusive_button_behavior.h"
#include "main_queue.h"
#include "media_remote_commands.h"
#include "navigation_controller.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "ptt_service_events.h"
#include "reachability_monitor.h"
#include "settings_service.h"
#include "sonar_button_behavior.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "talk_audio.h"
#include "talk_button.h"
#include "user_list_view_controller.h"

namespace {

QLabel* emptyViewLabel(QWidget* parent, const QString& name, int pointSize, bool bold)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText); // the own name is the user's text
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    return label;
}

} // namespace

// self_ is made once here, so reloadCalls, which may run on another thread, copies an existing
// weak pointer instead of making one from a raw this. The floor control exists from here on, but
// gets no callbacks until viewDidLoad gives it to the service.
CallsViewController::CallsViewController(QWidget* parent, TalkAudio* audio)
    : BaseViewController(parent), self_(this), audio_(audio ? audio : serviceTalkAudio())
{
    setObjectName("CallsViewController");
    setFocusPolicy(Qt::StrongFocus);
    floorControl_ = std::make_shared<CallsFloorControl>(this, audio_);
}

// Takes back what could still call into the screen: the notification observers, the settings
// listener and the headset target. watchedSettings_ is a raw pointer, so it is used only when the
// service still hands out the same object; otherwise the settings may be gone and are left alone.
CallsViewController::~CallsViewController()
{
    NotificationCenter::defaultCenter().removeObserver(this);
    PttService* service = PttService::existingInstance();
    if (watchedSettings_ && service && service->settings() == watchedSettings_)
        watchedSettings_->removeObserver(this);
    if (remoteCommandsRegistered_)
        unregisterRemoteCommands();
}

/* ---- load ---- */

void CallsViewController::viewDidLoad()
{
    // The model comes first because setSelectedRow and watchUseWired read it, and buildViews comes
    // before bindViewModel because the bound handlers write to the labels and buttons made there.
    viewModel_ = new CallsViewModel(this);
    // The floor callbacks reach this screen from now on, for the program's life.
    if (PttService* service = PttService::sharedInstance())
        service->setCallsDelegate(floorControl_);
    buildViews();
    talkButton_->hide();
    emergencyButton_->hide();
    talkingNormal_ = false;
    talkingEmergency_ = false;
    bindViewModel();
    showPartnerLogo();
    // Fills the Now Playing texts before watchUseWired, which may register the headset command and
    // publish them at once.
    setSelectedRow(selectedRow_);
    watchUseWired();
    // Walks up the parents to the nearest tab bar controller and darkens its bar. A screen that is
    // not inside one gets null and skips the step.
    if (auto* tabs = [this]() -> TabBarController* {
            for (QWidget* up = parentWidget(); up; up = up->parentWidget())
                if (auto* found = qobject_cast<TabBarController*>(up))
                    return found;
            return nullptr;
        }()) {
        QPalette palette = tabs->tabBar()->palette();
        palette.setColor(QPalette::Window, ColorPalette::darkGrayColor());
        tabs->tabBar()->setAutoFillBackground(true);
        tabs->tabBar()->setPalette(palette);
    }
    installTalkToManyButton();
}

void CallsViewController::buildViews()
{
    callsTableView_ = new TableView(this);
    callsTableView_->setObjectName("callsTableView");
    callsTableView_->setDataSource(this);
    callsTableView_->setDelegate(this);
    callsTableView_->setFrameShape(QFrame::NoFrame); // no separators either
    // Clear, over the screen's gradient.
    callsTableView_->setAutoFillBackground(false);
    callsTableView_->viewport()->setAutoFillBackground(false);
    callsTableView_->setStyleSheet("QAbstractScrollArea { background: transparent; }");

    buttonsView_ = new QWidget(this);
    buttonsView_->setObjectName("buttonsView");
    talkButton_ = new TalkButton(buttonsView_);
    talkButton_->setObjectName("talkButton");
    emergencyButton_ = new TalkButton(buttonsView_);
    emergencyButton_->setObjectName("emergencyButton");
    emergencyButton_->setCanPreempt(true);
    emergencySpacing_ = new QWidget(buttonsView_);
    auto* buttons = new QHBoxLayout(buttonsView_);
    buttons->setContentsMargins(10, 8, 5, 10);
    buttons->setSpacing(5);
    buttons->addWidget(talkButton_, 1);
    buttons->addWidget(emergencyButton_);
    buttons->addWidget(emergencySpacing_);
    talkButton_->setMinimumHeight(64);
    emergencyButton_->setMinimumHeight(64);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(callsTableView_, 1);
    layout->addWidget(buttonsView_);

    // The empty view is in no layout: showEmptyView and resizeEvent give it the screen's whole
    // rectangle by hand. It is made without a parent and adopted below, hidden until a reload
    // finds no calls.
    emptyView_ = new QWidget;
    emptyView_->setObjectName("emptyView");
    auto* empty = new QVBoxLayout(emptyView_);
    empty->setContentsMargins(20, 20, 20, 20);
    emptyViewNameLabel_ = emptyViewLabel(emptyView_, "emptyViewNameLabel", 13, true);
    emptyViewURILabel_ = emptyViewLabel(emptyView_, "emptyViewURILabel", 10, false);
    emptyViewNoCallsLabel_ = emptyViewLabel(emptyView_, "emptyViewNoCallsLabel", 15, true);
    emptyViewSelectContactsLabel_ = emptyViewLabel(emptyView_, "emptyViewSelectContactsLabel", 10, false);
    auto* logo = new QLabel(emptyView_);
    logo->setObjectName("logoImage");
    logo->setAlignment(Qt::AlignHCenter);
    logoImages_ << logo;
    empty->addWidget(logo);
    empty->addStretch();
    empty->addWidget(emptyViewNameLabel_);
    empty->addWidget(emptyViewURILabel_);
    empty->addSpacing(30);
    empty->addWidget(emptyViewNoCallsLabel_);
    empty->addWidget(emptyViewSelectContactsLabel_);
    empty->addStretch();
    emptyView_->setParent(this);
    emptyView_->hide();

    // Our layout keeps the no-connection view outside the table, so no reload removes it.
    noConnectionView_ = new QWidget(this);
    noConnectionView_->setObjectName("noConnectionView");
    noConnectionView_->hide();

    // A talk lasts as long as the hold, so the two edges are connected separately instead of
    // clicked, which would come only at the end.
    connect(talkButton_, &QAbstractButton::pressed, this, &CallsViewController::talkButtonTouched);
    connect(talkButton_, &QAbstractButton::released, this, &CallsViewController::talkButtonReleased);
    connect(emergencyButton_, &QAbstractButton::pressed, this, &CallsViewController::talkEmergencyButtonTouched);
    connect(emergencyButton_, &QAbstractButton::released, this, &CallsViewController::emergencyButtonReleased);

    // The rings' target is the whole screen, so their overlay is a matter for showEmptyView too,
    // which raises it again after covering the screen.
    sonarButtonBehavior_ = new SonarButtonBehavior(this);
    sonarButtonBehavior_->setTargetView(this);
    exclusiveButtonBehavior_ = new ExclusiveButtonBehavior(this);
    exclusiveButtonBehavior_->setExclusiveButtons({talkButton_, emergencyButton_});
    exclusiveButtonBehavior_->setTargetView(buttonsView_);
    exclusiveButtonBehavior_->awakeFromNib();
}

void CallsViewController::bindViewModel()
{
    bind<QString>(viewModel_, "title", this, [this](const QString& text) { setTitle(text); });
    bind<QString>(viewModel_, "nameString", this, [this](const QString& text) { emptyViewNameLabel_->setText(text); });
    bind<QString>(viewModel_, "uriString", this, [this](const QString& text) { emptyViewURILabel_->setText(text); });
    bind<QString>(viewModel_, "noActiveCallsString", this,
                  [this](const QString& text) { emptyViewNoCallsLabel_->setText(text); });
    bind<QString>(viewModel_, "selectContactsString", this,
                  [this](const QString& text) { emptyViewSelectContactsLabel_->setText(text); });
    // This visibility also gates the other ways to talk: keyPressEvent forwards Space only to a
    // visible button, and togglePlayPauseCommand ignores the headset while the button is hidden.
    // With no calls, neither starts a talk.
    bind<bool>(viewModel_, "hasNoCalls", this, [this](bool none) { talkButton_->setHidden(none); });
    bind<bool>(viewModel_, "emergencyButtonHidden", this, [this](bool hidden) { setEmergencyButtonHidden(hidden); });
}

void CallsViewController::showPartnerLogo()
{
    PttService* service = PttService::existingInstance();
    const QImage logo = service ? service->partnerBranding()->partnerLogo() : QImage();
    // Shrinks a tall logo to 64 pixels and keeps its proportions, but never enlarges a small one:
    // 200 x 100 becomes 128 x 64, while 100 x 40 stays as it is. Without a service or a logo the
    // pixmap is null and the labels are cleared.
    const QPixmap pixmap =
        logo.isNull() ? QPixmap()
                      : QPixmap::fromImage(logo.scaledToHeight(qMin(logo.height(), 64), Qt::SmoothTransformation));
    for (QLabel* place : logoImages_)
        place->setPixmap(pixmap);
}

// Sets the widths along with the visibility, so the accessors report the state as well: 60 and 5
// when shown, 0 and 0 when hidden. The talk button is the only item of the row with a stretch
// factor and takes the room set free.
void CallsViewController::setEmergencyButtonHidden(bool hidden)
{
    appLog(QString("PTT Button Preempt feature state: %1").arg(hidden ? "Disabled" : "Enabled"));
    emergencyButtonRightSpacing_ = hidden ? 0 : kEmergencyButtonRightSpacing;
    emergencyButtonWidth_ = hidden ? 0 : kEmergencyButtonWidth;
    emergencySpacing_->setFixedWidth(emergencyButtonRightSpacing_);
    emergencySpacing_->setHidden(hidden);
    emergencyButton_->setFixedWidth(emergencyButtonWidth_);
    emergencyButton_->setHidden(hidden);
}

void CallsViewController::viewWillAppear(bool animated)
{
    BaseViewController::viewWillAppear(animated);
    // Listening starts before the reload, so a change that falls between the two is not lost. The
    // reload makes up for the notifications missed while the screen was away, as viewDidDisappear
    // removes the observers.
    registerNotificationListeners();
    reloadCalls();
    talkButton_->setChecked(false);
}

void CallsViewController::viewDidDisappear(bool animated)
{
    BaseViewController::viewDidDisappear(animated);
    NotificationCenter::defaultCenter().removeObserver(this);
}

void CallsViewController::resizeEvent(QResizeEvent* event)
{
    BaseViewController::resizeEvent(event);
    // Resize events can come before viewDidLoad has made the empty view, hence the null check. A
    // hidden one needs no update, since showEmptyView sets its geometry anew.
    if (emptyView_ && emptyView_->isVisible())
        emptyView_->setGeometry(rect());
}

/* ---- talking ---- */

TalkButton* CallsViewController::activeTalkButton() const
{
    // At most one of the two flags is set, because each touch method returns early while either is
    // on; the order of the tests therefore does not matter. Null means that nothing is held, and
    // the floor control then leaves the buttons alone.
    if (talkingNormal_)
        return talkButton_;
    if (talkingEmergency_)
        return emergencyButton_;
    return nullptr;
}

void CallsViewController::talkButtonTouched()
{
    if (talkingEmergency_) {
        appLog("[CallsViewController] Talk button IGNORED: Already using Emergency");
        return;
    }
    if (talkingNormal_) {
        appLog("[CallsViewController] Talk button IGNORED: Already talking");
        return;
    }
    appLog("[CallsViewController] Talk button TOUCHED");
    // The flag and beginTalking come before the request, because the grant may arrive on an engine
    // thread before tryTalking returns. A grant that found the floor control not yet talking would
    // leave the microphone off, and one without the flag would find no held button to show itself
    // on.
    talkingNormal_ = true;
    floorControl_->beginTalking();
    if (PttService* service = PttService::existingInstance())
        service->tryTalking();
}

void CallsViewController::talkEmergencyButtonTouched()
{
    if (talkingNormal_) {
        appLog("[CallsViewController] Emergency button IGNORED: Already using Normal");
        return;
    }
    if (talkingEmergency_) {
        appLog("[CallsViewController] Emergency button IGNORED: Already using Emergency");
        return;
    }
    appLog("[CallsViewController] Emergency button touched");
    // Same order as for the normal talk, and for the same reason; only the request differs, as
    // tryPreempting asks for the floor even if someone else has it.
    talkingEmergency_ = true;
    floorControl_->beginTalking();
    if (PttService* service = PttService::existingInstance())
        service->tryPreempting();
}

void CallsViewController::talkButtonReleased()
{
    // Makes the release harmless when repeated or unmatched. If the network handler or the headset
    // ends a talk while the button is still down, the button's own released signal comes later,
    // finds the flag clear and does nothing. A press that was ignored during an emergency talk
    // ends the same way.
    if (!talkingNormal_)
        return;
    appLog("[CallsViewController] Talk button released");
    talkingNormal_ = false;
    if (PttService* service = PttService::existingInstance())
        service->stopTalking();
    floorControl_->endTalking(); // capture stops here, under the lock a late grant takes
    // The rings must be stopped here: with the flag cleared, activeTalkButton() is null, so work
    // queued by the floor control no longer reaches this button.
    sonarButtonBehavior_->stopAnimation(talkButton_);
    reloadCalls();
}

void CallsViewController::emergencyButtonReleased()
{
    // Lets through only the end of an emergency talk that was accepted. The release of a press
    // ignored during a normal talk stops here, so it does not cut that talk off.
    if (!talkingEmergency_)
        return;
    appLog("[CallsViewController] Emergency button released");
    talkingEmergency_ = false;
    if (PttService* service = PttService::existingInstance())
        service->stopTalking();
    floorControl_->endTalking();
    sonarButtonBehavior_->stopAnimation(emergencyButton_);
    reloadCalls();
}

void CallsViewController::keyPressEvent(QKeyEvent* event)
{
    // Space anywhere on the screen holds the talk button.
    if (event->key() == Qt::Key_Space && talkButton_ && talkButton_->isVisible() && talkButton_->isEnabled()) {
        // The copy keeps the auto-repeat flag, by which QAbstractButton tells a key held down from
        // a new press. Without it, each repeat would look like another press.
        QKeyEvent forwarded(event->type(), event->key(), event->modifiers(), event->text(), event->isAutoRepeat());
        QCoreApplication::sendEvent(talkButton_, &forwarded);
        return;
    }
    BaseViewController::keyPressEvent(event);
}

void CallsViewController::keyReleaseEvent(QKeyEvent* event)
{
    // Asks whether the button is down, not whether it is visible as the press does: only a button
    // that took the press is owed its release. Any other Space goes on to the base class.
    if (event->key() == Qt::Key_Space && talkButton_ && talkButton_->isDown()) {
        QKeyEvent forwarded(event->type(), event->key(), event->modifiers(), event->text(), event->isAutoRepeat());
        QCoreApplication::sendEvent(talkButton_, &forwarded);
        return;
    }
    BaseViewController::keyReleaseEvent(event);
}

// Reads the button directly, so it must run on the main thread, unlike the handlers that only call
// reloadCalls. A talk ended here leaves the button itself down until the user lets go.
void CallsViewController::receivedReachabilityChanged(const Notification&)
{
    PttService* service = PttService::existingInstance();
    if (service && service->isConnected()) {
        appLog("[CallsViewController] Connection available");
        reloadCalls();
    }
    if (talkButton_->isDown()) {
        appLog("[CallsViewController] Releasing floor button due to no network");
        talkButtonReleased();
    }
}

/* ---- the list ---- */

int CallsViewController::count() const
{
    return viewModel_ ? viewModel_->count() : 0;
}

void CallsViewController::reloadCalls()
{
    reloadCallsOf(self_);
}

// Without a service or a reachable network nothing is queued, and the list keeps what it last
// showed. That test runs on the caller's thread; the weak pointer is tested only in the main
// thread's work, where the screen is used, so a screen closed in the meantime is skipped.
void CallsViewController::reloadCallsOf(QPointer<CallsViewController> screen)
{
    PttService* service = PttService::existingInstance();
    if (!service || !service->isNetworkReachable())
        return;
    runOnMain([screen] {
        if (screen)
            screen->reloadOnMain();
    });
}

void CallsViewController::reloadOnMain()
{
    // A reload may be queued before viewDidLoad. The model is the first thing made there, and
    // everything used below follows in the same run on the main thread, so this one test stands
    // for all of them.
    if (!viewModel_)
        return;
    // The model is refreshed before the table, because reloadData asks this screen for rows,
    // heights and cells, and those answers come from the model.
    viewModel_->reload();
    appLog(QString::asprintf("[CallsViewController] Reloading call list (no calls in list: %ldd)", long(count())));
    callsTableView_->reloadData();
    if (noConnectionView_->parentWidget() == callsTableView_ || noConnectionView_->parentWidget() == callsTableView_->viewport())
        noConnectionView_->setParent(nullptr);
    showEmptyView(count() < 1);
}

void CallsViewController::showEmptyView(bool show)
{
    if (show) {
        // isVisible() is false also while a parent is hidden, so a reload off screen goes through
        // the steps below again; repeating them changes nothing.
        if (emptyView_->isVisible())
            return;
        emptyView_->setParent(this);
        emptyView_->setGeometry(rect());
        emptyView_->show();
        emptyView_->raise();
        // Raising the empty view puts it above the rings' overlay as well, so the overlay has to
        // be lifted back on top.
        if (sonarButtonBehavior_->overlay())
            sonarButtonBehavior_->overlay()->raise();
        return;
    }
    emptyView_->hide();
}

void CallsViewController::registerNotificationListeners()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.removeObserver(this); // one registration per appearance
    auto statusChange = [this](const Notification&) {
        appLog("[CallsViewController] Received Call Status Change notification");
        reloadCalls();
    };
    center.addObserver(AppNotifications::kDidReceiveCallStatus, this, statusChange);
    center.addObserver(AppNotifications::kDidChangeCallUserStatus, this, statusChange);
    center.addObserver(AppNotifications::kDidStartCall, this, [this](const Notification&) {
        appLog("[CallsViewController] Received Call Status notification");
        reloadCalls();
    });
    center.addObserver(AppNotifications::kDidEstablishCall, this, [this](const Notification& notification) {
        const VelkCall call = notification.object.value<VelkCall>();
        appLog(QString("[CallsViewController] Received call established (%1) notification")
                   .arg(QString::fromUtf8(call.group().uri())));
        reloadCalls();
    });
    center.addObserver(AppNotifications::kDidHangupCall, this, [this](const Notification&) {
        appLog("[CallsViewController] Received call hangup notification");
        reloadCalls();
    });
    // Posted on the thread that changed the active call, an engine thread too.
    center.addObserver(AppNotifications::kDidActivateCall, this, [this](const Notification&) {
        appLog("[CallsViewController] Received active call status");
        reloadCalls();
    });
    center.addObserver(AppNotifications::kReachabilityChanged, this,
                       [this](const Notification& notification) { receivedReachabilityChanged(notification); });
}

int CallsViewController::numberOfRows(TableView*, int)
{
    return count();
}

TableViewCell* CallsViewController::cellForRow(TableView* table, const IndexPath& indexPath)
{
    const VelkCall call = viewModel_->callAtRow(indexPath.row);
    // Each kind of cell has its own reuse identifier, so a dequeued cell always fits the call's
    // state. Calling is tested first: a call still being placed gets the calling cell even if it
    // is active, and does not take the selection.
    QString identifier = CallCell::kNormalIdentifier;
    if (call.state() == VELK_CALL_STATE_CALLING) {
        identifier = CallCell::kCallingIdentifier;
    } else if (call.isActive()) {
        identifier = CallCell::kActiveIdentifier;
        // Building the active call's cell moves the selection, and with it the Now Playing text,
        // to that row. If the engine makes the call in row 2 active, the next reload sets
        // selectedRow_ to 2 without a tap.
        setSelectedRow(indexPath.row);
    }
    // The cast relies on this table holding no cells but CallCell, which is the one type made
    // below.
    auto* cell = static_cast<CallCell*>(table->dequeueReusableCell(identifier));
    if (!cell)
        cell = new CallCell(identifier);
    cell->loadContent(VelkCall(call));
    cell->setParentScreen(this);
    return cell;
}

int CallsViewController::heightForRow(TableView*, const IndexPath& indexPath)
{
    // The table may ask about a row the model no longer has. Such a row, like a null call, gets
    // height 0 rather than an entry read past the end.
    if (indexPath.row >= count())
        return 0;
    const VelkCall call = viewModel_->callAtRow(indexPath.row);
    if (call.isNull())
        return 0;
    return call.isActive() ? CallCell::kActiveHeight : CallCell::kHeight;
}

void CallsViewController::didSelectRow(TableView* table, const IndexPath& indexPath)
{
    if (indexPath.row < 0 || indexPath.row >= count())
        return;
    const VelkCall call = viewModel_->callAtRow(indexPath.row);
    // An outgoing call that is not connected yet cannot be chosen; the tap leaves both the
    // selection and the active call as they are.
    if (call.isNull() || (call.isOutgoing() && !call.isConnected()))
        return;
    appLog(QString::asprintf("[CallsViewController] Selected index: %ld old index:%ldd", long(indexPath.row),
                             long(selectedRow_)));
    // Only a tap that changes rows activates a call. With three calls and row 0 selected, a tap on
    // an inactive row 2 makes that call active and selects it; a second tap on row 2 just lays the
    // table out again.
    if (indexPath.row != selectedRow_ && selectedRow_ < count() && !call.isActive())
        call.setActive();
    setSelectedRow(indexPath.row);
    // Our table lays out again as a whole: the selected row and the old one are among them.
    table->reloadData();
}

void CallsViewController::setSelectedRow(int row)
{
    // The selection is changed only through this method, so the Now Playing text follows it each
    // time. The row is not checked against the count: viewDidLoad passes 0 even when there are no
    // calls.
    selectedRow_ = row;
    updateNowPlaying(row);
}

/* ---- Now Playing and the headset ---- */

void CallsViewController::updateNowPlaying(int row)
{
    if (!viewModel_)
        return;
    nowPlayingTitle_ = viewModel_->productName();
    nowPlayingAlbum_ = viewModel_->callAtRowDisplayName(row);
    // The player is on the bus only while the headset command is registered; it gets the
    // latest texts when it comes.
    if (remoteCommandsRegistered_)
        MediaRemoteCommands::shared().setNowPlaying(nowPlayingTitle_, nowPlayingAlbum_);
}

void CallsViewController::watchUseWired()
{
    SettingsService* settings = viewModel_->settings();
    if (!settings)
        return;
    watchedSettings_ = settings;
    QPointer<CallsViewController> self = self_;
    // Told on the thread that changed the setting; the commands live on the main thread.
    settings->addListenerToKey(VELK_SETTINGS_USE_WIRED, this, [self, settings] {
        const bool on = settings->useWired();
        runOnMain([self, on] {
            if (self)
                self->applyUseWired(on);
        });
    });
    applyUseWired(settings->useWired());
}

void CallsViewController::applyUseWired(bool on)
{
    if (on)
        registerRemoteCommands();
    else
        unregisterRemoteCommands();
}

void CallsViewController::registerRemoteCommands()
{
    appLog("[CallsViewController] Remote commands: REGISTER");
    // One target per screen: registering again replaces the action, never adds a second.
    QPointer<CallsViewController> self = self_;
    MediaRemoteCommands::shared().addTogglePlayPauseTarget(this, [self] {
        if (self)
            self->togglePlayPauseCommand();
    });
    remoteCommandsRegistered_ = true;
    // While the command was off, updateNowPlaying only stored these texts; they are published now
    // instead of waiting for the next change of selection.
    MediaRemoteCommands::shared().setNowPlaying(nowPlayingTitle_, nowPlayingAlbum_);
}

void CallsViewController::unregisterRemoteCommands()
{
    appLog("[CallsViewController] Remote commands: UNREGISTER");
    // applyUseWired comes here at load when the setting is off, before anything was registered;
    // the flag makes that call do nothing but log.
    if (remoteCommandsRegistered_)
        MediaRemoteCommands::shared().removeTarget(this);
    remoteCommandsRegistered_ = false;
}

void CallsViewController::togglePlayPauseCommand()
{
    // The headset sends one and the same command each time, so talkingNormal_ decides between
    // press and release; it also ends a talk begun with the mouse. isHidden() looks at the
    // button's own state, not its parents', so the headset goes on working while the screen itself
    // is not shown.
    if (talkButton_->isHidden()) {
        appLog("[CallsViewController] Remote playpause: IGNORED (Talk button inactive)");
    } else if (talkingEmergency_) {
        appLog("[CallsViewController] Remote playpause: IGNORED (Already using emergency)");
    } else if (talkingNormal_) {
        appLog("[CallsViewController] Remote playpause: UP");
        talkButtonReleased();
    } else {
        appLog("[CallsViewController] Remote playpause: DOWN");
        talkButtonTouched();
    }
}

/* ---- other screens ---- */

void CallsViewController::installTalkToManyButton()
{
    // The add button of the navigation item: on a bar of the screen's own, above the calls.
    auto* bar = new QWidget(this);
    bar->setObjectName("addButtonBar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(6, 2, 6, 2);
    row->addStretch();
    addButton_ = new QToolButton(bar);
    addButton_->setObjectName("addButton");
    addButton_->setText("+");
    addButton_->setToolTip(localized("PTTService_One2Many"));
    row->addWidget(addButton_);
    // Slot 0 puts the bar above the table. The cast needs the vertical layout that buildViews
    // installed, so this must run after it.
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, bar);
    connect(addButton_, &QToolButton::clicked, this, &CallsViewController::talkToManyAction);
}

void CallsViewController::talkToManyAction()
{
    VelkList<VelkUser> users;
    if (PttService* service = PttService::sharedInstance())
        users = service->localUsers();
    auto* picker = new UserListViewController(users, localized("PTTService_One2Many"), false, true);
    QPointer<CallsViewController> self = this;
    picker->setAction(std::make_shared<UserListAction>(
        localized("ContactList_Call"), QIcon(":/images/button-call-large"), [self](const VelkList<VelkUser>& picked) {
            if (self)
                self->callAdhocWithSelectedUsers(picked);
        }));
    // The picker has no parent, so someone must take it: it is pushed, or deleted here when there
    // is no navigation controller. The action holds the screen weakly, as the picker may still be
    // open when the screen is gone.
    if (NavigationController* navigation = navigationController())
        navigation->pushViewController(picker, true);
    else
        delete picker;
}

void CallsViewController::callAdhocWithSelectedUsers(const VelkList<VelkUser>& users)
{
    appLog(QString("Calling adhoc selected members (count: %1):").arg(users.size()));
    for (int i = 0; i < users.size(); ++i) {
        const VelkUser user = users.at(i);
        appLog(QString(" * %1 <%2>").arg(QString::fromUtf8(user.name()), QString::fromUtf8(user.uri())));
    }
    if (PttService* service = PttService::sharedInstance())
        service->callAdhoc(users);
    if (NavigationController* navigation = navigationController())
        navigation->popViewController(false);
    QPointer<CallsViewController> self = this;
    // Unlike reloadCalls, this redraws the rows from the model as it stands, without reloading it
    // or asking for a reachable network. The new call itself shows up with the reload that its
    // notifications bring.
    runOnMain([self] {
        if (self)
            self->callsTableView_->reloadData();
    });
}

void CallsViewController::openCallInfoFor(const VelkCall& call)
{
    appLog(QString("[CallsViewController] Open Call Info for: %1").arg(QString::fromUtf8(call.group().uri())));
    // Made without a parent like the picker, and deleted below when there is no navigation
    // controller to push it on.
    auto* info = new CallInfoViewController(VelkCall(call));
    if (NavigationController* navigation = navigationController())
        navigation->pushViewController(info, true);
    else
        delete info;
}
