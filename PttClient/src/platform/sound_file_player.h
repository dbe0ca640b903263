#ifndef PTT_SOUND_FILE_PLAYER_H
#define PTT_SOUND_FILE_PLAYER_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "pulse_connection.h"
#include "sound_file.h"

/* Plays one decoded sound file into a playback stream of its own on the default sink, once
 * or in a loop. A loop that was playing when the server went away plays again when it is back;
 * a one-shot just ends. */
class SoundFilePlayer : public PulseConnection::Listener {
public:
    /* `sound` may be null: such a player plays nothing. */
    SoundFilePlayer(PulseConnection& connection, std::shared_ptr<const SoundFile> sound, bool loop,
                    std::string role = "event");
    ~SoundFilePlayer() override;
    SoundFilePlayer(const SoundFilePlayer&) = delete;
    SoundFilePlayer& operator=(const SoundFilePlayer&) = delete;

    /* Told when the server asks the player's stream to stop ("request-cork": true) or allows
     * it again (false), on the audio I/O thread. Set before play(). */
    void setInterruptionHandler(std::function<void(bool began)> handler) { interruption_ = std::move(handler); }

    /* Starts, or goes on after pause(). */
    void play();
    /* Keeps the place; play() goes on from it. */
    void pause();
    /* Ends the sound; play() starts it from the beginning. */
    void stop();
    /* From play() until the sound has been heard to its end (a loop: until paused or stopped). */
    bool isPlaying() const { return playing_.load(); }
    bool isLoop() const { return loop_; }
    /* The server's index of the player's stream; PA_INVALID_INDEX without one. */
    uint32_t streamIndex();

    void pulseReady(pa_context* context) override;
    void pulseLost() override;

private:
    static void writeCallback(pa_stream* stream, size_t bytes, void* self);
    static void drainCallback(pa_stream* stream, int success, void* self);
    static void stateCallback(pa_stream* stream, void* self);
    static void eventCallback(pa_stream* stream, const char* name, pa_proplist* props, void* self);
    void startDrain(pa_stream* stream);
    void makeStream(pa_context* context);
    void dropStream();

    PulseConnection& connection_;
    const std::shared_ptr<const SoundFile> sound_;
    const bool loop_;
    const std::string role_;
    pa_stream* stream_ = nullptr; // loop-locked
    size_t position_ = 0;         // loop-locked: next sample to write
    bool wanted_ = false;         // loop-locked: play() asked for it, not paused or stopped
    bool draining_ = false;       // loop-locked: all written, the drain asked or to be asked
    pa_operation* drain_ = nullptr; // loop-locked
    std::atomic<bool> playing_{false};
    std::function<void(bool)> interruption_;
};

#endif
