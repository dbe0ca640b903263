#ifndef PTT_EVENT_SOUND_QUEUE_H
#define PTT_EVENT_SOUND_QUEUE_H

#include <memory>
#include <mutex>
#include <QString>

#include "serial_queue.h"
#include "sound_file_player.h"

/* The event sounds, one at a time, on a serial queue of their own: a one-shot never cuts a
 * loop (it is dropped) but cuts another one-shot; a loop cuts whatever plays; stop ends
 * either. The current player stays after it has finished, no longer playing. */
class EventSoundQueue {
public:
    static constexpr int kCount = 7;
    /* The resource of a sound index (":/sounds/..."); empty outside 0 to 6. */
    static QString resourceFor(int index);

    explicit EventSoundQueue(PulseConnection& connection);
    ~EventSoundQueue(); // stops the sound, closes the queue

    void startOnce(int index);
    void startLoop(int index);
    void stop();

    /* What the current player is, for tests and diagnostics: waits for the queue. */
    struct Current {
        int index = -1;
        bool playing = false;
        bool loop = false;
        uint32_t stream = PA_INVALID_INDEX;
    };
    Current current();

private:
    void play(int index, bool loop);
    std::shared_ptr<const SoundFile> sound(int index);

    PulseConnection& connection_;
    // Queue-only state.
    std::shared_ptr<const SoundFile> sounds_[kCount];
    std::unique_ptr<SoundFilePlayer> player_;
    int playerIndex_ = -1;
    SerialQueue queue_; // last: closed first, while the state above is still there
};

#endif
