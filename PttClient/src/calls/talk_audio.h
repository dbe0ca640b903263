#ifndef PTT_TALK_AUDIO_H
#define PTT_TALK_AUDIO_H

/* The audio steps of a talk: the microphone on and off, and the loudspeaker's playback off
 * before capture starts (the audio starts capture only from its idle state). Called on any
 * thread; the implementation serialises them. */
class TalkAudio {
public:
    virtual ~TalkAudio() = default;
    virtual void startCapture() = 0;
    virtual void stopCapture() = 0;
    virtual void stopPlayback() = 0;
};

/* The program's audio service, reached through PttService at each call (none while the
 * program has no engine owner). */
TalkAudio* serviceTalkAudio();

#endif
