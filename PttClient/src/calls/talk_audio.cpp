/*
 * Passes the microphone and playback steps of a talk on to the audio service that exists at the
 * moment of the call; with none, a step does nothing.
 */
#include "talk_audio.h"

#include "audio_service.h"
#include "ptt_service.h"

namespace {

class ServiceTalkAudio : public TalkAudio {
public:
    void startCapture() override
    {
        if (AudioService* audio = current())
            audio->startCapture();
    }
    void stopCapture() override
    {
        if (AudioService* audio = current())
            audio->stopCapture();
    }
    void stopPlayback() override
    {
        if (AudioService* audio = current())
            audio->stopPlayback();
    }

private:
    static AudioService* current()
    {
        // Fetched anew for each step and never kept, so the next step follows a change of service.
        PttService* service = PttService::existingInstance();
        return service ? service->audio() : nullptr;
    }
};

} // namespace

TalkAudio* serviceTalkAudio()
{
    static ServiceTalkAudio audio;
    return &audio;
}
