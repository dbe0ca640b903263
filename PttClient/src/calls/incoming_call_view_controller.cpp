/*
 * Runs the ringing screen from its construction to its closing. Accept, Reject and the timer all
 * go through settleWith, which sends the answer code and then calls finish; a hangup of the same
 * call reaches finish without an answer. The flag settled_ is what these paths share: finish sets
 * it, and later events check it before acting. The ringing sound is counted across screens apart
 * from that, taken on appearing and given back on disappearing or destruction.
 */
#include "incoming_call_view_controller.h"

#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "app_log.h"
#include "app_notifications.h"
#include "audio_service.h"
#include "binding.h"
#include "incoming_call_view_model.h"
#include "main_queue.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "string_table.h"

namespace {

QLabel* addLabel(QWidget* parent, QVBoxLayout* layout, const char* objectName, int pointSize)
{
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText); // the caller's name comes from the network
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QString("color: white; font-size: %1pt;").arg(pointSize));
    layout->addWidget(label);
    return label;
}

QPushButton* addButton(QWidget* parent, QHBoxLayout* layout, const char* objectName, const QString& text,
                       const char* color)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setMinimumHeight(48);
    button->setStyleSheet(
        QString("QPushButton { color: white; background: %1; border-radius: 8px; font-size: 14pt; }").arg(color));
    layout->addWidget(button);
    return button;
}

// Null when no PttService exists; the ringing sources below then do nothing.
AudioService* audio()
{
    PttService* service = PttService::existingInstance();
    return service ? service->audio() : nullptr;
}

} // namespace

IncomingCallViewController::Sources IncomingCallViewController::applicationSources()
{
    Sources sources;
    sources.answer = [](const VelkCall& call, int code) {
        // Looked up when the answer is sent, not when the sources are made, so the sources hold no
        // pointer that could outlive the service. With no service the answer is dropped and the
        // screen still closes.
        if (PttService* service = PttService::existingInstance())
            service->callAnswer(call, code);
    };
    sources.startRinging = [] {
        if (AudioService* service = audio())
            service->startEventSoundUntilStopped(EventSoundRinging);
    };
    sources.stopRinging = [] {
        if (AudioService* service = audio())
            service->stopEventSound();
    };
    return sources;
}

IncomingCallViewController::IncomingCallViewController(const VelkCall& call, Sources sources, int ringingTimeoutMs,
                                                       QWidget* parent)
    : BaseViewController(parent), managedCall_(call), sources_(std::move(sources))
{
    setObjectName("IncomingCallViewController");
    setNavigationBarHidden(true);
    viewModel_ = new IncomingCallViewModel(VelkCall(call), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 48, 24, 32);
    layout->setSpacing(12);
    titleLabel = addLabel(this, layout, "titleLabel", 20);
    // The spare height is shared 1 to 2 with the stretch below: of 300 spare pixels, 100 go above
    // the caller's name and 200 below the call type.
    layout->addStretch(1);
    callerName = addLabel(this, layout, "callerName", 24);
    callType = addLabel(this, layout, "callType", 14);
    layout->addStretch(2);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(24);
    rejectButton = addButton(this, buttons, "rejectButton", localized("IncomingCall_Reject"), "#c0392b");
    acceptButton = addButton(this, buttons, "acceptButton", localized("IncomingCall_Accept"), "#27ae60");
    layout->addLayout(buttons);
    connect(acceptButton, &QPushButton::clicked, this, &IncomingCallViewController::accept);
    connect(rejectButton, &QPushButton::clicked, this, &IncomingCallViewController::cancel);

    ringingTimer_ = new QTimer(this);
    ringingTimer_->setSingleShot(true);
    connect(ringingTimer_, &QTimer::timeout, this, &IncomingCallViewController::ringingTimeout);
    ringingTimer_->start(ringingTimeoutMs);
    registerNotificationListeners();
}

IncomingCallViewController::~IncomingCallViewController()
{
    // A screen destroyed while still shown must give back its share of the sound, or the count
    // would never return to zero and the ringing would go on.
    stopRingingSound();
    NotificationCenter::defaultCenter().removeObserver(this);
}

bool IncomingCallViewController::isTimerRunning() const
{
    // The pointer clears itself when stopTimer deletes the timer, so this is false from then on.
    return ringingTimer_ && ringingTimer_->isActive();
}

void IncomingCallViewController::registerNotificationListeners()
{
    QPointer<IncomingCallViewController> self(this);
    NotificationCenter::defaultCenter().addObserver(
        AppNotifications::kDidHangupCall, this, [self](const Notification& notification) {
            // Copied out of the notification here, because the queued lambda below may run after
            // the notification is gone.
            const VelkCall ended = notification.object.value<VelkCall>();
            if (!self)
                return;
            if (QThread::currentThread() == self->thread()) {
                self->receivedHangupCall(ended);
                return;
            }
            // Posted on the main queue in the program; a post from elsewhere moves there.
            runOnMain([self, ended] {
                // Checked again: the screen may have been destroyed between the post and its turn
                // on the main queue.
                if (self)
                    self->receivedHangupCall(ended);
            });
        });
}

void IncomingCallViewController::viewDidLoad()
{
    bind<QString>(viewModel_, "callerName", callerName, [this](const QString& text) { callerName->setText(text); });
    bind<QString>(viewModel_, "callType", callType, [this](const QString& text) { callType->setText(text); });
    bind<QString>(viewModel_, "title", titleLabel, [this](const QString& text) { titleLabel->setText(text); });
}

namespace {
// Screens of calls ringing at once share the one ringing sound: it stops with the last.
int g_ringingScreens = 0;
} // namespace

void IncomingCallViewController::viewWillAppear(bool)
{
    // Each screen counts once, however often it is told that it appears.
    if (ringingSound_)
        return;
    ringingSound_ = true;
    // With two calls ringing the count goes 0 to 1, which starts the sound, then 1 to 2, which
    // leaves it alone. Closing one screen gives 1 and the sound goes on; closing the other gives 0
    // and stops it.
    if (g_ringingScreens++ == 0 && sources_.startRinging)
        sources_.startRinging();
}

void IncomingCallViewController::viewWillDisappear(bool)
{
    stopRingingSound();
}

void IncomingCallViewController::stopRingingSound()
{
    // Reached both on disappearing and from the destructor; the flag keeps the second call from
    // lowering the count for another screen.
    if (!ringingSound_)
        return;
    ringingSound_ = false;
    if (--g_ringingScreens == 0 && sources_.stopRinging)
        sources_.stopRinging();
}

void IncomingCallViewController::viewDidDisappear(bool)
{
    // Once out of view, the screen neither answers by timeout nor listens for hangups.
    stopTimer();
    NotificationCenter::defaultCenter().removeObserver(this);
}

void IncomingCallViewController::accept()
{
    settleWith(0);
}

void IncomingCallViewController::cancel()
{
    settleWith(1);
}

void IncomingCallViewController::ringingTimeout()
{
    settleWith(2);
}

void IncomingCallViewController::settleWith(int code)
{
    // One answer per call: a second touch, the notification's action after the screen's, or
    // a timeout racing a touch sends nothing more.
    if (settled_) {
        appLog(QString("[IncomingCallViewController] Call already settled, answer %1 not sent").arg(code));
        return;
    }
    // The answer goes out before finish starts closing the screen. Without an answer source the
    // screen just closes.
    if (sources_.answer)
        sources_.answer(VelkCall(managedCall_), code);
    finish();
}

void IncomingCallViewController::receivedHangupCall(const VelkCall& ended)
{
    // Each open screen hears the hangup of any call, so the ones for other calls must stay open.
    if (ended != managedCall_) {
        appLog("[IncomingCallViewController] Hangup from a different call");
        return;
    }
    appLog("[IncomingCallViewController] Managed call hangup");
    // A call accepted here and hung up later arrives already settled, and there is nothing left to
    // close.
    if (!settled_)
        finish();
}

void IncomingCallViewController::finish()
{
    // Set before the closing starts, so a touch or hangup that comes in during it finds the call
    // settled.
    settled_ = true;
    stopTimer();
    // There are three cases: this screen is the one presented and is dismissed, another was
    // presented in its place and this one closes by itself, or nothing presents it and only the
    // signal is sent.
    BaseViewController* presenting = presentingViewController();
    if (presenting && presenting->presentedViewController() == this)
        dismissViewController(true);
    else if (presenting)
        closeUnderAnother();
    Q_EMIT settled();
}

void IncomingCallViewController::closeUnderAnother()
{
    // A later call's screen was presented over the same screen, which now names that one:
    // dismissing through it would close the other call's screen.
    beginAppearance(false, false);
    hide();
    endAppearance(false, false);
    // Deferred, because finish still emits settled() on this object after returning from here.
    deleteLater();
}

void IncomingCallViewController::stopTimer()
{
    // Both finish and viewDidDisappear come here; the second call finds the pointer null.
    if (ringingTimer_) {
        ringingTimer_->stop();
        delete ringingTimer_;
    }
}
