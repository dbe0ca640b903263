#include "talk_audio.h"

#include "app_log.h"
#include "ptt_service.h"

namespace {

class ServiceTalkAudio : public TalkAudio {
public:
    void startCapture() override { withAudio("startCapture"); }
    void stopCapture() override { withAudio("stopCapture"); }
    void stopPlayback() override { withAudio("stopPlayback"); }

private:
    void withAudio(const char* step)
    {
        // The audio service of this build has not landed yet: the step is only logged.
        appLog(AppLog::Debug, QString("[CallsViewController] Audio step %1: no audio service in this build").arg(step));
    }
};

} // namespace

TalkAudio* serviceTalkAudio()
{
    static ServiceTalkAudio audio;
    return &audio;
}
