#ifndef VELK_PLAYBACK_H
#define VELK_PLAYBACK_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

struct evbuffer;
struct velk_codec_t;
struct velk_jitter_buffer_t;

/* What the playback pull of one call works on: the call's jitter buffer (guarded by the core's
 * RTP play mutex), its decoded-audio buffer and codec (the pulling thread's alone), and the
 * call's floor machine and the core's voice recorder, reached through the hooks. */
struct velk_playback_hooks_t {
    void (*play_start)(void* context, uint32_t talker_ssrc); /* samples flow */
    void (*play_stop)(void* context);                        /* nothing came */
    void (*record)(void* context, uint32_t talker_ssrc, const int16_t* samples, size_t count);
    void (*flush_recorder)(void* context);
    void* context;
};

struct velk_playback_t {
    velk_jitter_buffer_t* jitter_buffer;
    pthread_mutex_t* play_mutex;
    evbuffer* decoded;
    velk_codec_t* codec;
    velk_playback_hooks_t hooks;
};

/* Fills `buffer` with up to `size` samples for the speaker and returns how many were written:
 * silence (size zeros) during the initial wait, decoded voice otherwise, 0 when nothing came.
 * `now` is the current time in RTP units at 8,000 Hz. */
size_t velk_playback_pull(velk_playback_t* playback, int16_t* buffer, size_t size, uint64_t now);
/* Resets the jitter buffer under the play mutex; skipped when the lock fails. */
void velk_playback_reset(velk_playback_t* playback);

/* The current time in RTP units at 8,000 Hz. */
uint64_t velk_playback_now();

#endif
