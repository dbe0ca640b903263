#ifndef PTT_CALLS_FLOOR_CONTROL_H
#define PTT_CALLS_FLOOR_CONTROL_H

#include <mutex>

#include <QPointer>

#include "ptt_service.h"

class CallsViewController;
class TalkAudio;

/* The calls screen's side of floor control, which PttService holds (strongly, for the
 * program's life) and calls on engine threads. It refers to the screen weakly and touches it
 * only in work queued to the main thread, so it may outlive the screen.
 *
 * Whether the user talks is kept here as well, under one lock with the audio steps: the
 * release clears it and stops capture under the lock, and a grant starts capture under the
 * lock only while it is set, so a grant that comes after the release never turns the
 * microphone on. */
class CallsFloorControl : public PttServiceFloorControlProtocol {
public:
    /* Made on the main thread. */
    CallsFloorControl(CallsViewController* screen, TalkAudio* audio);

    /* Main thread: a press was accepted. */
    void beginTalking();
    /* Main thread: the release; capture stops. */
    void endTalking();
    bool isTalking();

    void receivedTalkburstTaken() override;
    void receivedTalkburstIdle() override;
    void receivedTalkburstGranted() override;
    void receivedTalkburstRevoked() override;
    void receivedTalkburstDenied() override;

    /* The screen's list reload, from any thread. */
    void reloadCalls() const;

private:
    /* Queues, holding the screen weakly: the held button shows `floorState`, and its rings
     * start or stop. Nothing when no button is held by then. */
    void showOnHeldButton(int floorState, bool startRings) const;

    const QPointer<CallsViewController> screen_;
    TalkAudio* const audio_;
    std::mutex mutex_;
    bool talking_ = false;
};

#endif
