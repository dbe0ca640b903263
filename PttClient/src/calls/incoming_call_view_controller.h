#ifndef PTT_INCOMING_CALL_VIEW_CONTROLLER_H
#define PTT_INCOMING_CALL_VIEW_CONTROLLER_H

#include <functional>

#include <QPointer>

#include "base_view_controller.h"
#include "ptt_service_events.h" // VelkCall as a notification object
#include "velk.h"

class IncomingCallViewModel;
class QLabel;
class QPushButton;
class QTimer;

/* The ringing screen of a call from someone not on the accepted list: who calls, what kind of
 * call, Accept and Reject. It settles the call once (accept 0, reject 1, no answer within the
 * ringing timeout 2) and closes; when the caller gives up first it closes without answering.
 * Main thread only. */
class IncomingCallViewController : public BaseViewController {
    Q_OBJECT
    Q_PROPERTY(bool ringing READ isRinging)
public:
    /* What the screen does outside itself: the answer and the ringing sound. */
    struct Sources {
        std::function<void(const VelkCall& call, int code)> answer;
        std::function<void()> startRinging;
        std::function<void()> stopRinging;
    };
    /* Over the running PttService and its audio service. */
    static Sources applicationSources();

    static constexpr int kRingingTimeoutMs = 30000;

    /* The timeout runs from here, before the screen is shown; tests pass a shorter one. */
    explicit IncomingCallViewController(const VelkCall& call, Sources sources = applicationSources(),
                                        int ringingTimeoutMs = kRingingTimeoutMs, QWidget* parent = nullptr);
    ~IncomingCallViewController() override;

    const VelkCall& managedCall() const { return managedCall_; }
    IncomingCallViewModel* viewModel() const { return viewModel_; }
    /* Whether the call still waits for an answer here (not answered, not ended). */
    bool isRinging() const { return !settled_; }
    bool isTimerRunning() const;

    QLabel* callerName = nullptr;
    QLabel* callType = nullptr;
    QLabel* titleLabel = nullptr;
    QPushButton* acceptButton = nullptr;
    QPushButton* rejectButton = nullptr;

public Q_SLOTS:
    void accept();
    void cancel();

Q_SIGNALS:
    /* Once, when the call is answered here or ended by the caller. */
    void settled();

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    void ringingTimeout();
    void registerNotificationListeners();
    void receivedHangupCall(const VelkCall& ended);
    /* Sends `code` and closes, unless the call was settled before. */
    void settleWith(int code);
    void finish();
    void closeUnderAnother();
    void stopRingingSound();
    void stopTimer();

    VelkCall managedCall_;
    Sources sources_;
    IncomingCallViewModel* viewModel_ = nullptr;
    QPointer<QTimer> ringingTimer_;
    bool settled_ = false;
    bool ringingSound_ = false; // this screen holds the shared ringing sound
};

#endif
