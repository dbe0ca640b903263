#ifndef VELK_VOICE_RECORDER_H
#define VELK_VOICE_RECORDER_H

#include <cstddef>
#include <cstdint>

struct velk_task_queue;
struct velk_wav_t;

/* Writes talkbursts into WAV files, one per talkburst and direction, on its own worker thread.
 * The real-time threads only copy a block and queue it. Each finished file is announced with
 * notification code 28, a = the velk_voice_recording_t (valid during the callback only). */

enum { VELK_EVENT_VOICE_RECORDING = 28 };

enum velk_voice_recorder_state {
    VELK_RECORDER_IDLE = 0,
    VELK_RECORDER_RECORDING = 1,
    VELK_RECORDER_DISABLED = 2,
};

enum velk_voice_recorder_task {
    VELK_RECORDER_TASK_AUDIO = 0,
    VELK_RECORDER_TASK_FLUSH = 1,
    VELK_RECORDER_TASK_ARCHIVE_DIR = 2,
    VELK_RECORDER_TASK_ENABLED = 3,
};

enum velk_audio_direction {
    VELK_AUDIO_SENT = 0,
    VELK_AUDIO_RECEIVED = 1,
};

struct velk_audio_data_t {
    uint32_t ssrc;
    int direction;
    char* sender_uri; /* copies, each may be null */
    char* sender_name;
    char* peer_uri;
    char* peer_name;
    char* group_uri;
    uint32_t sample_rate;
    int16_t* samples;
    size_t count;
};

struct velk_voice_recording_t {
    int direction;
    const char* sender_uri;  /* "unknown@unknown" when not known */
    const char* sender_name; /* "Unknown" when not known */
    const char* peer_uri;
    const char* peer_name;
    const char* group_uri;
    uint32_t duration; /* whole seconds */
    uint32_t sample_rate;
    const char* path;
};

/* Touched only on the worker thread, apart from `task_queue`. */
struct velk_voice_recorder_t {
    int state;
    velk_task_queue* task_queue;
    velk_wav_t* wav;
    char* archive_dir;
    int direction;
    uint32_t ssrc;
    char* sender_uri;
    char* sender_name;
    char* peer_uri;
    char* peer_name;
    char* group_uri;
    uint32_t sample_rate;
    char* path;
};

/* Made disabled and without a directory; null when its queue cannot be made. */
velk_voice_recorder_t* velk_voice_recorder_new();
/* Runs the tasks still queued, stops the worker and frees everything; an open file is closed
 * without being announced. */
void velk_voice_recorder_destroy(velk_voice_recorder_t* recorder);
void velk_voice_recorder_audio(velk_voice_recorder_t* recorder, uint32_t ssrc, int direction, const char* sender_uri,
                               const char* sender_name, const char* peer_uri, const char* peer_name,
                               const char* group_uri, uint32_t sample_rate, const int16_t* samples, size_t count);
/* Finishes the current file, if any. */
void velk_voice_recorder_flush(velk_voice_recorder_t* recorder);
/* What enables recording: a directory for the files, and the switch. Both are queued. */
bool velk_voice_recorder_set_archive_dir(velk_voice_recorder_t* recorder, const char* directory);
bool velk_voice_recorder_set_enabled(velk_voice_recorder_t* recorder, bool enabled);

velk_audio_data_t* velk_audio_data_new(uint32_t ssrc, int direction, const char* sender_uri, const char* sender_name,
                                       const char* peer_uri, const char* peer_name, const char* group_uri,
                                       uint32_t sample_rate, const int16_t* samples, size_t count);
void velk_audio_data_destroy(velk_audio_data_t* data);

/* "<dir>/<local time>.<ms>.wav"; a new text (free()), null without a directory. */
char* velk_voice_recorder_get_filename(const char* directory);

#endif
