/*
 * Keeps a capture and a playback stream for voice on the shared connection and passes their audio
 * to and from the callbacks. Public calls lock the loop; stream callbacks run on its thread. The
 * two streams are made and dropped as a pair, and wanted_, role_ and running_ outlive them, so
 * that a lost pair can be made again when the server is back. Opening and moving wait for the
 * server and so must not be called on the loop's thread.
 */
#include "pulse_voice_streams.h"

#include <cstring>

#include "app_log.h"

namespace {

// 20 ms fragments: the engine takes 100 ms at a time, and a short fragment keeps the
// talkburst's start close to the button press.
constexpr uint32_t kFragmentBytes = PulseVoiceStreams::kSampleRate / 50 * 2;

pa_sample_spec voiceSpec()
{
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = PulseVoiceStreams::kSampleRate;
    spec.channels = 1;
    return spec;
}

void corkedCallback(pa_stream*, int, void* connection)
{
    static_cast<PulseConnection*>(connection)->signal();
}

// Stays false when the connection is lost before the server answers, so the move then counts as
// failed.
struct MoveResult {
    PulseConnection* connection;
    bool success = false;
};

void moveCallback(pa_context*, int success, void* result)
{
    auto* move = static_cast<MoveResult*>(result);
    move->success = success != 0;
    move->connection->signal();
}

} // namespace

PulseVoiceStreams::PulseVoiceStreams(PulseConnection& connection, Callbacks callbacks)
    : connection_(connection), callbacks_(std::move(callbacks))
{
    connection_.addListener(this);
}

PulseVoiceStreams::~PulseVoiceStreams()
{
    // Removed first, so that no pulseReady() can make new streams after these are dropped.
    connection_.removeListener(this);
    connection_.locked([this](pa_context*) { dropStreams(); });
}

// The role is read when streams are made; streams that already exist keep the one they were made
// with.
void PulseVoiceStreams::setRole(const std::string& role)
{
    connection_.locked([&](pa_context*) { role_ = role; });
}

void PulseVoiceStreams::close()
{
    connection_.locked([this](pa_context*) {
        // Without this the next pulseReady() would bring the streams back.
        wanted_ = false;
        dropStreams();
    });
}

bool PulseVoiceStreams::open()
{
    bool ok = false;
    connection_.locked([&](pa_context* context) {
        // Set before the context is checked: with no server, open() returns false, but
        // pulseReady() makes the streams once there is one.
        wanted_ = true;
        if (!context)
            return;
        if (!record_ || !playback_) {
            dropStreams();
            makeStreams(context);
        }
        // The wait ends on success, on failure or with the connection, so readiness is checked
        // once more. A failure inside makeStreams() has already set failed_ and ends the wait at
        // once.
        ok = connection_.waitUntil([this] { return streamsReady() || failed_; }) && streamsReady();
    });
    return ok;
}

bool PulseVoiceStreams::isOpen() const
{
    bool open = false;
    const_cast<PulseConnection&>(connection_).locked([&](pa_context*) { open = streamsReady(); });
    return open;
}

bool PulseVoiceStreams::setRunning(bool running)
{
    bool ok = false;
    connection_.locked([&](pa_context*) {
        // Stored even when the streams aren't ready: false is returned then, but makeStreams()
        // reads the value to choose whether new streams start corked.
        running_.store(running);
        if (!streamsReady())
            return;
        applyCork(record_, !running);
        applyCork(playback_, !running);
        // The cork requests have been sent by now, not answered.
        ok = true;
    });
    return ok;
}

bool PulseVoiceStreams::moveToSink(const std::string& sinkName)
{
    MoveResult result{&connection_};
    connection_.locked([&](pa_context* context) {
        if (!context || !playback_)
            return;
        // Moves the existing stream on the server, so it stays open and its callbacks stay in
        // place.
        connection_.wait(pa_context_move_sink_input_by_name(context, pa_stream_get_index(playback_),
                                                            sinkName.c_str(), &moveCallback, &result));
    });
    return result.success;
}

bool PulseVoiceStreams::moveToSource(const std::string& sourceName)
{
    MoveResult result{&connection_};
    connection_.locked([&](pa_context* context) {
        if (!context || !record_)
            return;
        connection_.wait(pa_context_move_source_output_by_name(context, pa_stream_get_index(record_),
                                                               sourceName.c_str(), &moveCallback, &result));
    });
    return result.success;
}

std::string PulseVoiceStreams::currentSink()
{
    std::string name;
    connection_.locked([&](pa_context*) {
        // The device is known only once the stream is ready. Its name belongs to the stream, hence
        // the copy made under the lock.
        if (playback_ && pa_stream_get_state(playback_) == PA_STREAM_READY)
            if (const char* device = pa_stream_get_device_name(playback_))
                name = device;
    });
    return name;
}

std::string PulseVoiceStreams::currentSource()
{
    std::string name;
    connection_.locked([&](pa_context*) {
        if (record_ && pa_stream_get_state(record_) == PA_STREAM_READY)
            if (const char* device = pa_stream_get_device_name(record_))
                name = device;
    });
    return name;
}

/* ---- on the loop's thread, or with the loop locked ---- */

void PulseVoiceStreams::pulseReady(pa_context* context)
{
    // A server that came back: the streams went with the old one; they return as they were.
    if (!wanted_ || record_)
        return;
    // Not waited for, since this is the loop's own thread; streamStateCallback() reports when both
    // streams are ready.
    makeStreams(context);
}

void PulseVoiceStreams::pulseLost()
{
    dropStreams();
}

bool PulseVoiceStreams::streamsReady() const
{
    return record_ && playback_ && pa_stream_get_state(record_) == PA_STREAM_READY &&
           pa_stream_get_state(playback_) == PA_STREAM_READY;
}

void PulseVoiceStreams::makeStreams(pa_context* context)
{
    // A failure left over from an earlier pair would end the wait in open() before these streams
    // had a chance.
    failed_ = false;
    const pa_sample_spec spec = voiceSpec();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, role_.c_str());
    record_ = pa_stream_new_with_proplist(context, "PTT capture", &spec, nullptr, props);
    playback_ = pa_stream_new_with_proplist(context, "PTT playback", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!record_ || !playback_) {
        failed_ = true;
        // Even if only one stream could be made, both pointers end up null, so the next open()
        // starts afresh. dropStreams() leaves failed_ set for the waiting caller.
        dropStreams();
        return;
    }
    // Callbacks are set before connecting, so that no state change is missed.
    for (pa_stream* stream : {record_, playback_})
        pa_stream_set_state_callback(stream, &PulseVoiceStreams::streamStateCallback, this);
    // The server's cork requests go to playing streams only.
    pa_stream_set_event_callback(playback_, &PulseVoiceStreams::eventCallback, this);
    pa_stream_set_read_callback(record_, &PulseVoiceStreams::readCallback, this);
    pa_stream_set_write_callback(playback_, &PulseVoiceStreams::writeCallback, this);

    pa_buffer_attr recordAttr;
    // All bits set means "server's default" in each field; only the fields that matter for latency
    // are filled in afterwards.
    std::memset(&recordAttr, 0xff, sizeof recordAttr);
    recordAttr.fragsize = kFragmentBytes;
    pa_buffer_attr playAttr;
    std::memset(&playAttr, 0xff, sizeof playAttr);
    // Four fragments, or 80 ms, are kept queued for playback, and the server asks for at least 20
    // ms at a time.
    playAttr.tlength = kFragmentBytes * 4;
    playAttr.minreq = kFragmentBytes;
    const bool running = running_.load();
    // Starting corked keeps a pair made while not running from capturing or playing until
    // setRunning(true).
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | (running ? 0 : PA_STREAM_START_CORKED));
    if (pa_stream_connect_record(record_, nullptr, &recordAttr, flags) < 0 ||
        pa_stream_connect_playback(playback_, nullptr, &playAttr, flags, nullptr, nullptr) < 0) {
        failed_ = true;
        dropStreams();
    }
}

void PulseVoiceStreams::dropStreams()
{
    // The pointers are cleared right after, so streamsReady() is false and pulseReady() can make a
    // new pair.
    discardPulseStream(record_);
    discardPulseStream(playback_);
    record_ = nullptr;
    playback_ = nullptr;
}

void PulseVoiceStreams::applyCork(pa_stream* stream, bool cork)
{
    // Dropping our reference doesn't cancel the request; it completes on its own and
    // corkedCallback() signals.
    if (pa_operation* op = pa_stream_cork(stream, cork ? 1 : 0, &corkedCallback, &connection_))
        pa_operation_unref(op);
}

void PulseVoiceStreams::streamStateCallback(pa_stream* stream, void* self)
{
    auto* streams = static_cast<PulseVoiceStreams*>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        streams->failed_ = true;
    // Each stream reports for itself, so the first to become ready fails this test and the second
    // passes it. It holds for a first opening as well as for a return after a loss.
    if (state == PA_STREAM_READY && streams->streamsReady() && streams->callbacks_.restored)
        streams->callbacks_.restored();
    streams->connection_.signal();
}

void PulseVoiceStreams::readCallback(pa_stream* stream, size_t, void* self)
{
    auto* streams = static_cast<PulseVoiceStreams*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
        // Zero bytes means an empty buffer, for which there is nothing to drop. A hole has a size
        // but no data and must be dropped like real audio, or the loop would meet it again.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        // A hole (data null) is audio the server lost; nothing of it reaches the engine.
        if (data && streams->callbacks_.captured)
            streams->callbacks_.captured(static_cast<const int16_t*>(data), bytes / 2);
        pa_stream_drop(stream);
    }
}

void PulseVoiceStreams::writeCallback(pa_stream* stream, size_t bytes, void* self)
{
    auto* streams = static_cast<PulseVoiceStreams*>(self);
    // Rounds down to whole 16-bit samples: a request for 641 bytes is answered with 640.
    bytes &= ~size_t(1);
    if (bytes == 0)
        return;
    // Zeroed first, so whatever the callback leaves unfilled plays as silence.
    streams->out_.assign(bytes / 2, 0);
    if (streams->callbacks_.playback)
        streams->callbacks_.playback(streams->out_.data(), bytes);
    // With no free function given, the library copies the data, so out_ can be used again for the
    // next request.
    pa_stream_write(stream, streams->out_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseVoiceStreams::eventCallback(pa_stream*, const char* name, pa_proplist*, void* self)
{
    auto* streams = static_cast<PulseVoiceStreams*>(self);
    if (!streams->callbacks_.interruption)
        return;
    // The request is only passed on; corking the streams is left to the receiver. Other event
    // names are ignored.
    if (std::strcmp(name, PA_STREAM_EVENT_REQUEST_CORK) == 0)
        streams->callbacks_.interruption(true);
    else if (std::strcmp(name, PA_STREAM_EVENT_REQUEST_UNCORK) == 0)
        streams->callbacks_.interruption(false);
}
