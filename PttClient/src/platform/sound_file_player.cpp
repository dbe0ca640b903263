/*
 * Feeds decoded samples to a PulseAudio playback stream on request. play() opens the stream, or
 * uncorks one that exists, and PulseAudio then calls writeCallback(), which writes samples from
 * position_ on. At the end a loop starts over, while a one-shot asks for a drain, and
 * drainCallback() drops the stream when that is answered. For a loop, wanted_ outlives a lost
 * connection, so pulseReady() can start it again.
 */
#include "sound_file_player.h"

#include <algorithm>
#include <cstring>

SoundFilePlayer::SoundFilePlayer(PulseConnection& connection, std::shared_ptr<const SoundFile> sound, bool loop,
                                 std::string role)
    : connection_(connection), sound_(std::move(sound)), loop_(loop), role_(std::move(role))
{
    connection_.addListener(this);
}

SoundFilePlayer::~SoundFilePlayer()
{
    // Unregistering comes first, so that pulseReady() doesn't open a new stream after this one is
    // dropped.
    connection_.removeListener(this);
    connection_.locked([this](pa_context*) { dropStream(); });
}

void SoundFilePlayer::play()
{
    if (!sound_)
        return;
    connection_.locked([this](pa_context* context) {
        wanted_ = true;
        playing_.store(true);
        if (!context) {
            // No server now: a loop waits for it; a one-shot is not heard.
            if (!loop_)
                playing_.store(false), wanted_ = false;
            return;
        }
        if (!stream_) {
            makeStream(context);
            return;
        }
        if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr))
            pa_operation_unref(op);
    });
}

void SoundFilePlayer::pause()
{
    connection_.locked([this](pa_context*) {
        // Clearing wanted_ matters even without a stream: it keeps pulseReady() from starting a
        // paused loop when the server comes back.
        wanted_ = false;
        playing_.store(false);
        if (stream_)
            if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr))
                pa_operation_unref(op);
    });
}

void SoundFilePlayer::stop()
{
    connection_.locked([this](pa_context*) {
        wanted_ = false;
        playing_.store(false);
        dropStream();
        // dropStream() leaves position_ alone, which lets a loop go on from its place after a lost
        // connection, so the rewind is done here.
        position_ = 0;
    });
}

uint32_t SoundFilePlayer::streamIndex()
{
    uint32_t index = PA_INVALID_INDEX;
    connection_.locked([&](pa_context*) {
        // A stream has an index only once the server has accepted it, so the caller also gets
        // PA_INVALID_INDEX while it is still connecting.
        if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY)
            index = pa_stream_get_index(stream_);
    });
    return index;
}

void SoundFilePlayer::pulseReady(pa_context* context)
{
    if (wanted_ && loop_ && !stream_)
        makeStream(context);
}

void SoundFilePlayer::pulseLost()
{
    dropStream();
    if (!loop_) {
        wanted_ = false;
        playing_.store(false);
    }
}

void SoundFilePlayer::makeStream(pa_context* context)
{
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = uint32_t(sound_->rate);
    // decode() admits 1 to 8 channels, so the narrowing keeps the value.
    spec.channels = uint8_t(sound_->channels);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, role_.c_str());
    stream_ = pa_stream_new_with_proplist(context, loop_ ? "PTT loop" : "PTT sound", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!stream_) {
        playing_.store(false);
        return;
    }
    draining_ = false;
    pa_stream_set_write_callback(stream_, &SoundFilePlayer::writeCallback, this);
    pa_stream_set_state_callback(stream_, &SoundFilePlayer::stateCallback, this);
    // eventCallback() calls interruption_ without testing it, so it is installed only when a
    // handler is set.
    if (interruption_)
        pa_stream_set_event_callback(stream_, &SoundFilePlayer::eventCallback, this);
    if (pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
        dropStream();
        playing_.store(false);
    }
}

void SoundFilePlayer::dropStream()
{
    if (!stream_)
        return;
    // The drain's answer would come after this player may be gone: it is not waited for.
    if (drain_) {
        pa_operation_cancel(drain_);
        pa_operation_unref(drain_);
        drain_ = nullptr;
    }
    discardPulseStream(stream_);
    stream_ = nullptr;
    draining_ = false;
}

void SoundFilePlayer::writeCallback(pa_stream* stream, size_t bytes, void* self)
{
    auto* player = static_cast<SoundFilePlayer*>(self);
    const std::vector<int16_t>& samples = player->sound_->samples;
    const size_t frameSamples = size_t(player->sound_->channels);
    // Rounds down to whole frames: 4098 bytes of stereo are 2049 samples, of which 2048 are
    // written.
    size_t wanted = bytes / 2 / frameSamples * frameSamples;
    while (wanted > 0 && !player->draining_) {
        // position_ counts samples over all channels, not frames. A loop relies on the samples not
        // being empty, since rewinding would then make no progress; decode() returns null for an
        // empty sound.
        if (player->position_ >= samples.size()) {
            if (!player->loop_) {
                player->draining_ = true;
                player->startDrain(stream);
                return;
            }
            player->position_ = 0;
        }
        const size_t n = std::min(wanted, samples.size() - player->position_);
        // With no free callback given, PulseAudio copies the data, so the stream keeps no pointer
        // into the samples.
        pa_stream_write(stream, samples.data() + player->position_, n * 2, nullptr, 0, PA_SEEK_RELATIVE);
        player->position_ += n;
        wanted -= n;
    }
}

void SoundFilePlayer::startDrain(pa_stream* stream)
{
    // The first request for data can come before the stream is ready; the drain then waits
    // for it.
    if (pa_stream_get_state(stream) != PA_STREAM_READY || drain_)
        return;
    drain_ = pa_stream_drain(stream, &SoundFilePlayer::drainCallback, this);
}

void SoundFilePlayer::stateCallback(pa_stream* stream, void* self)
{
    auto* player = static_cast<SoundFilePlayer*>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Starts the drain that startDrain() had to put off because the stream wasn't ready.
    if (state == PA_STREAM_READY && player->draining_)
        player->startDrain(stream);
    else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        player->playing_.store(false);
}

void SoundFilePlayer::eventCallback(pa_stream*, const char* name, pa_proplist*, void* self)
{
    auto* player = static_cast<SoundFilePlayer*>(self);
    if (std::strcmp(name, PA_STREAM_EVENT_REQUEST_CORK) == 0)
        player->interruption_(true);
    else if (std::strcmp(name, PA_STREAM_EVENT_REQUEST_UNCORK) == 0)
        player->interruption_(false);
}

void SoundFilePlayer::drainCallback(pa_stream*, int, void* self)
{
    auto* player = static_cast<SoundFilePlayer*>(self);
    // The reference is released here so that dropStream() finds no drain_ and doesn't cancel the
    // operation whose callback is running. The success argument is ignored, so a failed drain ends
    // the sound as well.
    if (player->drain_) {
        pa_operation_unref(player->drain_);
        player->drain_ = nullptr;
    }
    // Heard to its end: the stream goes, the player stays current but no longer plays.
    player->wanted_ = false;
    player->playing_.store(false);
    player->dropStream();
    player->position_ = 0;
}
