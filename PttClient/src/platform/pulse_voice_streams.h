#ifndef PTT_PULSE_VOICE_STREAMS_H
#define PTT_PULSE_VOICE_STREAMS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pulse_connection.h"

/* The call audio on the sound server: one record stream from the default source and one
 * playback stream to the default sink, 8 kHz mono signed 16-bit, made when the connection is
 * ready (again after a lost server) and corked until started. Their callbacks run on the
 * audio I/O thread (the connection's loop). */
class PulseVoiceStreams : public PulseConnection::Listener {
public:
    struct Callbacks {
        /* Captured samples of one read. */
        std::function<void(const int16_t* samples, size_t count)> captured;
        /* Fill `bytes` bytes of output. */
        std::function<void(int16_t* out, size_t bytes)> playback;
        /* The server asks us to stop ("request-cork") or allows us again ("request-uncork"). */
        std::function<void(bool began)> interruption;
        /* Both streams are there again after a lost server. */
        std::function<void()> restored;
    };

    static constexpr int kSampleRate = 8000;

    PulseVoiceStreams(PulseConnection& connection, Callbacks callbacks);
    ~PulseVoiceStreams() override;

    /* The media.role of the streams; applied to streams made from then on. */
    void setRole(const std::string& role);
    /* Drops both streams ("deactivate"). */
    void close();
    /* Makes both streams, corked, and waits until they are ready ("activate"); false when the
     * server is not there or refuses them. Not on the audio thread. */
    bool open();
    bool isOpen() const;
    /* Uncorks (start) or corks (stop) both; false without streams. */
    bool setRunning(bool running);
    bool isRunning() const { return running_.load(); }
    /* Moves the playback stream to a sink, the record stream to a source; false when refused. */
    bool moveToSink(const std::string& sinkName);
    bool moveToSource(const std::string& sourceName);
    /* The sink and source the streams play to and record from now; empty without streams. */
    std::string currentSink();
    std::string currentSource();

    void pulseReady(pa_context* context) override;
    void pulseLost() override;

private:
    static void readCallback(pa_stream* stream, size_t bytes, void* self);
    static void writeCallback(pa_stream* stream, size_t bytes, void* self);
    static void eventCallback(pa_stream* stream, const char* name, pa_proplist* props, void* self);
    static void streamStateCallback(pa_stream* stream, void* self);
    void makeStreams(pa_context* context);
    void dropStreams();
    bool streamsReady() const;
    void applyCork(pa_stream* stream, bool cork);

    PulseConnection& connection_;
    Callbacks callbacks_;
    std::string role_ = "phone";   // loop-locked
    bool wanted_ = false;          // loop-locked: streams should exist (open, not closed)
    pa_stream* record_ = nullptr;   // loop-locked
    pa_stream* playback_ = nullptr; // loop-locked
    std::atomic<bool> running_{false};
    bool failed_ = false;           // loop-locked
    std::vector<int16_t> out_;     // audio thread only
};

#endif
