/*
 * Turns floor news into three effects: the held button's look, a reload of the calls list and the
 * audio steps. The view work goes through runOnMain, while the audio steps run at once on the
 * calling thread. Press and release share talking_ with the grant through one mutex, so a grant
 * sees either the whole release or none of it.
 */
#include "calls_floor_control.h"

#include "app_log.h"
#include "calls_view_controller.h"
#include "main_queue.h"
#include "sonar_button_behavior.h"
#include "talk_audio.h"
#include "talk_button.h"

CallsFloorControl::CallsFloorControl(CallsViewController* screen, TalkAudio* audio) : screen_(screen), audio_(audio) {}

void CallsFloorControl::beginTalking()
{
    std::lock_guard<std::mutex> lock(mutex_);
    talking_ = true;
}

void CallsFloorControl::endTalking()
{
    std::lock_guard<std::mutex> lock(mutex_);
    talking_ = false;
    audio_->stopCapture();
}

bool CallsFloorControl::isTalking()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return talking_;
}

void CallsFloorControl::reloadCalls() const
{
    CallsViewController::reloadCallsOf(screen_);
}

void CallsFloorControl::showOnHeldButton(int floorState, bool startRings) const
{
    QPointer<CallsViewController> screen = screen_;
    runOnMain([screen, floorState, startRings] {
        if (!screen)
            return;
        // Looked up only when the work runs: by then the user may have let go, and
        // activeTalkButton() gives null, so a late grant neither changes a button nor starts its
        // rings.
        TalkButton* button = screen->activeTalkButton();
        SonarButtonBehavior* sonar = screen->sonarButtonBehavior();
        if (!button)
            return;
        button->setFloorState(floorState);
        if (!sonar)
            return;
        if (startRings)
            sonar->startAnimation(button);
        else
            sonar->stopAnimation(button);
    });
}

void CallsFloorControl::receivedTalkburstGranted()
{
    appLog("[CallsViewController] Floor granted received");
    showOnHeldButton(TalkButton::Granted, true);
    reloadCalls();
    // Held until capture has started, so a release that comes meanwhile waits and then stops it.
    // After press, release, grant, talking_ is false and playback goes on.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!talking_) {
        appLog("[CallsViewController] Floor granted after the release: the microphone stays off");
        return;
    }
    audio_->stopPlayback();
    audio_->startCapture();
}

void CallsFloorControl::receivedTalkburstTaken()
{
    reloadCalls();
    showOnHeldButton(TalkButton::Normal, false);
}

void CallsFloorControl::receivedTalkburstIdle()
{
    reloadCalls();
}

void CallsFloorControl::receivedTalkburstDenied()
{
    appLog("[CallsViewController] Floor deny received");
    showOnHeldButton(TalkButton::Deny, false);
    reloadCalls();
}

void CallsFloorControl::receivedTalkburstRevoked()
{
    appLog("[CallsViewController] Floor revoke received");
    showOnHeldButton(TalkButton::Deny, false);
    reloadCalls();
    audio_->stopCapture();
}
