/*
 * Turns the packets in a call's jitter buffer into samples for the speaker. A pull takes packets
 * one at a time under the play mutex, decodes them outside it into an evbuffer, and repeats until
 * enough samples are there or a result ends the round. Samples beyond the request stay for the
 * next pull. The hooks then learn whether voice flowed or nothing came.
 */
#include "velk_playback.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <event2/buffer.h>

#include "velk_codec.h"
#include "velk_jitter_buffer.h"
#include "velk_log.h"
#include "velk_utils.h"

namespace {

struct PullState {
    uint64_t now;
    bool silence;
    uint32_t talker_ssrc;
};

/* Decodes into the decoded-audio buffer; false when the pull must stop. */
bool velk_rtp_audio_get_codec(velk_playback_t* playback, const uint8_t* payload, size_t size, bool reset)
{
    if (velk_codec_decode(playback->codec, payload, size, playback->decoded) == -1) {
        velk_log(VELK_LOG_WARNING, "[rtp]: velk_rtp_audio_get_codec: Error while decoding packet\n");
        velk_codec_reset(playback->codec);
        return false;
    }
    // After a source change or a loss the codec starts afresh for the next packet. Returning false
    // ends the round, so the next source is not decoded into the same pull.
    if (reset) {
        velk_codec_reset(playback->codec);
        return false;
    }
    return true;
}

/* One packet from the jitter buffer into the decoded-audio buffer; false when the pull stops. */
bool audio_get_jitter(velk_playback_t* playback, PullState* pull)
{
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t* payload = nullptr;
    size_t size = 0;
    // Stands when the lock fails, so the pull ends as if nothing were queued.
    int result = VELK_JITTER_EMPTY;
    int error = pthread_mutex_lock(playback->play_mutex);
    if (error != 0) {
        velk_log(VELK_LOG_ERROR, "[rtp]: audio_get_jitter: Error locking mutex: %s (%d)\n", strerror(error), error);
    } else {
        result = velk_jitter_buffer_get(playback->jitter_buffer, pull->now, &timestamp, &ssrc, &payload, &size);
        // The payload is ours once taken out, so decoding runs unlocked and does not hold up the
        // events thread.
        pthread_mutex_unlock(playback->play_mutex);
    }
    bool go_on = false;
    switch (result) {
    case VELK_JITTER_PACKET:
        go_on = velk_rtp_audio_get_codec(playback, payload, size, false);
        break;
    case VELK_JITTER_SSRC_CHANGED:
        velk_rtp_audio_get_codec(playback, payload, size, true);
        break;
    case VELK_JITTER_LOST:
        // A null payload of size 0 stands for the missing packet: the decoder is called once for
        // the gap, then reset.
        velk_rtp_audio_get_codec(playback, nullptr, 0, true);
        break;
    case VELK_JITTER_INITIAL_WAIT:
        pull->silence = true;
        break;
    case VELK_JITTER_EMPTY:
        break;
    default:
        velk_log(VELK_LOG_ERROR, "[rtp]: audio_get_jitter: Error getting packet from buffer\n");
        break;
    }
    // Still null for results that carry no packet, which free() accepts.
    free(payload);
    return go_on;
}

size_t decoded_samples(evbuffer* decoded)
{
    return evbuffer_get_length(decoded) / sizeof(int16_t);
}

} // namespace

uint64_t velk_playback_now()
{
    return velk_utils_usec_to_timestamp(velk_utils_now_usec(), 8000);
}

size_t velk_playback_pull(velk_playback_t* playback, int16_t* buffer, size_t size, uint64_t now)
{
    VELK_ASSUME(playback != NULL, 0);
    VELK_ASSUME(buffer != NULL, 0);
    VELK_ASSUME(size > 0, 0);
    VELK_ASSUME(playback->jitter_buffer != NULL && playback->decoded != NULL && playback->codec != NULL, 0);
    PullState pull = {now, false, 0};
    size_t available = decoded_samples(playback->decoded);
    bool go_on = true;
    // With `size` 320 and 160 samples left over from the last pull, one packet that decodes to 160
    // more ends the loop. Only a plain packet keeps it going; every other result stops it.
    while (go_on && available < size) {
        go_on = audio_get_jitter(playback, &pull);
        available = decoded_samples(playback->decoded);
    }
    if (pull.talker_ssrc == 0) {
        // The jitter buffer is the events thread's too: read its last source under the lock.
        if (pthread_mutex_lock(playback->play_mutex) == 0) {
            pull.talker_ssrc = velk_jitter_buffer_last_ssrc(playback->jitter_buffer);
            pthread_mutex_unlock(playback->play_mutex);
        }
    }
    size_t produced = 0;
    // Silence wins over leftover decoded samples, which stay in the evbuffer. The zeros count as
    // produced, so play_stop is not called, and play_start is skipped as well.
    if (pull.silence) {
        memset(buffer, 0, size * sizeof(int16_t));
        produced = size;
        velk_log(VELK_LOG_WARNING, "[rtp]: velk_rtp_audio_get: Silence: %ju samples\n", (uintmax_t)size);
    } else if (available > 0) {
        size_t wanted = available < size ? available : size;
        // Gives bytes, or -1 on failure: 320 bytes are 160 samples.
        int removed = evbuffer_remove(playback->decoded, buffer, wanted * sizeof(int16_t));
        if (removed <= 0) {
            velk_log(VELK_LOG_WARNING, "[rtp]: velk_rtp_audio_get: Couldn't get samples for playback!\n");
        } else {
            produced = static_cast<size_t>(removed) / sizeof(int16_t);
            if (playback->hooks.record)
                playback->hooks.record(playback->hooks.context, pull.talker_ssrc, buffer, produced);
        }
    }
    if (produced == 0) {
        velk_log(VELK_LOG_DEBUG, "[rtp]: Play callback inactive\n");
        if (playback->hooks.play_stop)
            playback->hooks.play_stop(playback->hooks.context);
        if (playback->hooks.flush_recorder)
            playback->hooks.flush_recorder(playback->hooks.context);
    } else if (!pull.silence && playback->hooks.play_start) {
        playback->hooks.play_start(playback->hooks.context, pull.talker_ssrc);
    }
    return produced;
}

// Leaves the decoded audio and the codec alone, since the pulling thread uses them without this
// lock. Samples already decoded can therefore still be played after a reset.
void velk_playback_reset(velk_playback_t* playback)
{
    VELK_ASSUME_VOID(playback != NULL);
    int error = pthread_mutex_lock(playback->play_mutex);
    if (error != 0) {
        velk_log(VELK_LOG_ERROR, "[rtp]: velk_rtp_audio_reset: Error locking mutex: %s (%d)\n", strerror(error),
                 error);
        return;
    }
    velk_jitter_buffer_reset(playback->jitter_buffer);
    error = pthread_mutex_unlock(playback->play_mutex);
    if (error != 0)
        velk_log(VELK_LOG_ERROR, "[rtp]: velk_rtp_audio_reset: Error unlocking mutex: %s (%d)\n", strerror(error),
                 error);
}
