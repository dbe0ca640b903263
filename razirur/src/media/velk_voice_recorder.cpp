/*
 * Records voice blocks into WAV files on a worker thread. The public calls copy their arguments
 * and queue a task; the handler runs it on the worker, which is why the recorder's state needs no
 * lock. The first audio block that arrives while idle opens a file and fixes its source and names,
 * later blocks of that source are appended, and a flush or a disable closes the file and announces
 * it. Task data belongs to the queue once it is accepted and is freed by the task that uses it, or
 * at destruction if no task did.
 */
#include "velk_voice_recorder.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "velk_core.h"
#include "velk_record.h"
#include "velk_log.h"
#include "velk_task_queue.h"
#include "velk_utils.h"
#include "velk_wav.h"

namespace {

char* copy_text(const char* text)
{
    return text ? strdup(text) : nullptr;
}

// Clearing the pointer lets the same field be freed again: destruction frees the file texts even
// when a flush has already done so.
void free_text(char** text)
{
    free(*text);
    *text = nullptr;
}

void free_file_texts(velk_voice_recorder_t* recorder)
{
    free_text(&recorder->sender_uri);
    free_text(&recorder->sender_name);
    free_text(&recorder->peer_uri);
    free_text(&recorder->peer_name);
    free_text(&recorder->group_uri);
    free_text(&recorder->path);
}

void notify_recording(const velk_voice_recording_t* recording)
{
    velk_event_notify(VELK_EVENT_VOICE_RECORDING, reinterpret_cast<intptr_t>(recording), 0, nullptr);
}

// Needs an open file. The recording only borrows the recorder's strings, so the notification has
// to come before they are freed.
void velk_voice_recorder_do_flush(velk_voice_recorder_t* recorder)
{
    velk_voice_recording_t recording;
    recording.direction = recorder->direction;
    recording.sender_uri = recorder->sender_uri ? recorder->sender_uri : "unknown@unknown";
    recording.sender_name = recorder->sender_name ? recorder->sender_name : "Unknown";
    recording.peer_uri = recorder->peer_uri;
    recording.peer_name = recorder->peer_name;
    recording.group_uri = recorder->group_uri;
    // Read from the header in memory, so it has to precede the close, which frees `wav`.
    recording.duration = velk_wav_duration(recorder->wav);
    recording.sample_rate = recorder->sample_rate;
    recording.path = recorder->path;
    // Closed before the notification, so that a listener opening the path finds all samples
    // written out.
    velk_wav_close(recorder->wav);
    recorder->wav = nullptr;
    notify_recording(&recording);
    free_file_texts(recorder);
    recorder->state = VELK_RECORDER_IDLE;
}

// Opens a file for the talkburst that `data` begins. State changes to recording only after
// everything is in place; on each failure it stays idle with no file open.
void velk_voice_recorder_do_start(velk_voice_recorder_t* recorder, const velk_audio_data_t* data)
{
    // Null as long as no archive directory has been set, so recording cannot start before that
    // even when enabled.
    char* path = velk_voice_recorder_get_filename(recorder->archive_dir);
    if (!path) {
        velk_log(VELK_LOG_ERROR, "[voice_recorder]: velk_voice_recorder_do_start: Failed generate filename\n");
        return;
    }
    velk_log(VELK_LOG_INFO, "[voice_recorder]: velk_voice_recorder_do_start: Creating new audio file: %s\n", path);
    recorder->wav = velk_wav_open(path, data->sample_rate);
    if (!recorder->wav) {
        velk_log(VELK_LOG_ERROR, "[voice_recorder]: velk_voice_recorder_do_start: Failed to open WAV file\n");
        free(path);
        return; // stays idle: the next block tries again
    }
    recorder->direction = data->direction;
    // Fixes the source of this file: blocks with another ssrc are skipped until a flush ends it.
    recorder->ssrc = data->ssrc;
    recorder->sender_uri = copy_text(data->sender_uri);
    recorder->sender_name = copy_text(data->sender_name);
    recorder->peer_uri = copy_text(data->peer_uri);
    recorder->peer_name = copy_text(data->peer_name);
    recorder->group_uri = copy_text(data->group_uri);
    recorder->sample_rate = data->sample_rate;
    // The recorder takes over the allocated path and frees it with the other texts after the
    // flush.
    recorder->path = path;
    recorder->state = VELK_RECORDER_RECORDING;
}

void velk_voice_recorder_do_record(velk_voice_recorder_t* recorder, const velk_audio_data_t* data)
{
    if (data->ssrc != recorder->ssrc) {
        velk_log(VELK_LOG_DEBUG, "[voice_recorder]: velk_voice_recorder_do_record: SSRC does not match, skipping samples\n");
        return;
    }
    if (data->count > 0)
        velk_wav_write(recorder->wav, data->samples, data->count);
}

// Owns `data` and frees it in every state; when disabled, that is all it does.
void velk_voice_recorder_task_audio(velk_voice_recorder_t* recorder, velk_audio_data_t* data)
{
    if (recorder->state == VELK_RECORDER_IDLE)
        velk_voice_recorder_do_start(recorder, data);
    // Tested anew rather than as an else: the block that opened the file must also be written to
    // it, or its samples would be missing from the start.
    if (recorder->state == VELK_RECORDER_RECORDING)
        velk_voice_recorder_do_record(recorder, data);
    velk_audio_data_destroy(data);
}

void velk_voice_recorder_task_flush(velk_voice_recorder_t* recorder)
{
    if (recorder->state == VELK_RECORDER_RECORDING)
        velk_voice_recorder_do_flush(recorder);
}

// Takes over `directory`. A file already open keeps its path; the new directory counts from the
// next file on. Null leaves no directory, and then no new file is started.
void velk_voice_recorder_task_archive_dir(velk_voice_recorder_t* recorder, char* directory)
{
    free(recorder->archive_dir);
    recorder->archive_dir = directory;
}

void velk_voice_recorder_task_enabled(velk_voice_recorder_t* recorder, bool enable)
{
    velk_log(VELK_LOG_INFO, "[voice_recorder]: velk_voice_recorder_task_enabled: Processing set enabled task (%s)\n",
             enable ? "enable" : "disable");
    // Disabling in mid-recording takes two steps: the flush announces the file and sets the state
    // to idle, and the next test turns idle into disabled. Enabling while idle or recording
    // changes nothing.
    if (!enable && recorder->state == VELK_RECORDER_RECORDING)
        velk_voice_recorder_do_flush(recorder);
    if (!enable && recorder->state == VELK_RECORDER_IDLE)
        recorder->state = VELK_RECORDER_DISABLED;
    else if (enable && recorder->state == VELK_RECORDER_DISABLED)
        recorder->state = VELK_RECORDER_IDLE;
}

// Runs on the worker thread. `type` decides what `data` is: an audio block, a directory text, or
// for the enable task a mere flag that is null or not.
void velk_voice_recorder_task_handler(void* user_data, int type, void* data)
{
    auto* recorder = static_cast<velk_voice_recorder_t*>(user_data);
    switch (type) {
    case VELK_RECORDER_TASK_AUDIO:
        velk_voice_recorder_task_audio(recorder, static_cast<velk_audio_data_t*>(data));
        break;
    case VELK_RECORDER_TASK_FLUSH:
        velk_voice_recorder_task_flush(recorder);
        break;
    case VELK_RECORDER_TASK_ARCHIVE_DIR:
        velk_voice_recorder_task_archive_dir(recorder, static_cast<char*>(data));
        break;
    case VELK_RECORDER_TASK_ENABLED:
        velk_voice_recorder_task_enabled(recorder, data != nullptr);
        break;
    default:
        break;
    }
}

// The enable task carries the recorder itself as its flag, so its data must not be freed here. A
// flush has none.
void free_task_data(int type, void* data)
{
    if (type == VELK_RECORDER_TASK_AUDIO)
        velk_audio_data_destroy(static_cast<velk_audio_data_t*>(data));
    else if (type == VELK_RECORDER_TASK_ARCHIVE_DIR)
        free(data);
}

/* Frees the data of tasks the stopped worker did not reach; the queue frees the tasks. */
void free_pending_task_data(velk_task_queue* task_queue)
{
    for (int i = 0; i < osip_list_size(&task_queue->pending); ++i) {
        auto* task = static_cast<velk_task*>(osip_list_get(&task_queue->pending, i));
        free_task_data(task->type, task->data);
        task->data = nullptr;
    }
}

} // namespace

// Names sort by time: year first, then milliseconds with three digits, so 45,678 microseconds give
// ".045.wav".
char* velk_voice_recorder_get_filename(const char* storage_dir)
{
    VELK_ASSUME(storage_dir != NULL, nullptr);
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    // "%F_%H-%M-%S" makes 10 + 1 + 8 = 19 characters, and the terminator fills the 20th. A longer
    // format needs a larger array.
    char time_text[20];
    strftime(time_text, sizeof(time_text), "%F_%H-%M-%S", &local);
    unsigned milliseconds = static_cast<unsigned>(now.tv_usec / 1000) % 1000;
    size_t length = strlen(storage_dir);
    // The empty directory is tested first, because `length - 1` would wrap around for it; the name
    // is then relative to the working directory. A trailing slash is not doubled.
    char* path = nullptr;
    int written;
    if (length == 0)
        written = asprintf(&path, "%s.%03u.wav", time_text, milliseconds);
    else if (storage_dir[length - 1] == '/')
        written = asprintf(&path, "%s%s.%03u.wav", storage_dir, time_text, milliseconds);
    else
        written = asprintf(&path, "%s/%s.%03u.wav", storage_dir, time_text, milliseconds);
    // After a failed asprintf() the content of `path` cannot be relied on, so null is returned
    // instead.
    return written < 0 ? nullptr : path;
}

// Deep copy of a block, so the caller may reuse its sample buffer and texts at once. Texts may be
// null; null samples are refused.
velk_audio_data_t* velk_audio_data_new(uint32_t ssrc, int direction, const char* sender_uri, const char* sender_name,
                                       const char* peer_uri, const char* peer_name, const char* group_uri,
                                       uint32_t sample_rate, const int16_t* samples, size_t count)
{
    VELK_ASSUME(samples != NULL, nullptr);
    auto* data = static_cast<velk_audio_data_t*>(calloc(1, sizeof(velk_audio_data_t)));
    if (!data)
        return nullptr;
    // The extra byte keeps the request above zero: for a count of 0, malloc(0) might return null
    // and look like a failure.
    data->samples = static_cast<int16_t*>(malloc(count * sizeof(int16_t) + 1));
    if (!data->samples) {
        free(data);
        return nullptr;
    }
    memcpy(data->samples, samples, count * sizeof(int16_t));
    data->count = count;
    data->ssrc = ssrc;
    data->direction = direction;
    data->sender_uri = copy_text(sender_uri);
    data->sender_name = copy_text(sender_name);
    data->peer_uri = copy_text(peer_uri);
    data->peer_name = copy_text(peer_name);
    data->group_uri = copy_text(group_uri);
    data->sample_rate = sample_rate;
    return data;
}

void velk_audio_data_destroy(velk_audio_data_t* data)
{
    if (!data)
        return;
    free(data->samples);
    free(data->sender_uri);
    free(data->sender_name);
    free(data->peer_uri);
    free(data->peer_name);
    free(data->group_uri);
    free(data);
}

// Starts disabled, so audio is discarded until the enable task has run. The zeroed memory matters:
// null `wav` and texts mean that no file is open.
velk_voice_recorder_t* velk_voice_recorder_new()
{
    auto* recorder = static_cast<velk_voice_recorder_t*>(calloc(1, sizeof(velk_voice_recorder_t)));
    if (!recorder)
        return nullptr;
    // Set before the worker starts, since from then on the state belongs to that thread.
    recorder->state = VELK_RECORDER_DISABLED;
    recorder->task_queue = velk_task_queue_new("recorder", recorder, velk_voice_recorder_task_handler);
    if (!recorder->task_queue || !velk_worker_start(&recorder->task_queue->worker)) {
        velk_log(VELK_LOG_ERROR, "[voice_recorder]: velk_voice_recorder_new: Failed create task queue\n");
        if (recorder->task_queue)
            velk_task_queue_destroy(recorder->task_queue);
        free(recorder);
        return nullptr;
    }
    return recorder;
}

// The order matters. The worker stops first, so nothing else touches the recorder; the pending
// data is freed while the queue's list still exists; only then do the queue and the recorder go.
void velk_voice_recorder_destroy(velk_voice_recorder_t* recorder)
{
    VELK_ASSUME_VOID(recorder != NULL);
    velk_worker_stop(&recorder->task_queue->worker);
    free_pending_task_data(recorder->task_queue);
    velk_task_queue_destroy(recorder->task_queue);
    if (recorder->wav)
        velk_wav_close(recorder->wav);
    free_file_texts(recorder);
    free(recorder->archive_dir);
    free(recorder);
}

void velk_voice_recorder_audio(velk_voice_recorder_t* recorder, uint32_t ssrc, int direction, const char* sender_uri,
                               const char* sender_name, const char* peer_uri, const char* peer_name,
                               const char* group_uri, uint32_t sample_rate, const int16_t* samples, size_t count)
{
    VELK_ASSUME_VOID(recorder != NULL);
    velk_audio_data_t* data = velk_audio_data_new(ssrc, direction, sender_uri, sender_name, peer_uri, peer_name,
                                                  group_uri, sample_rate, samples, count);
    if (!data)
        return;
    // On success the worker owns the block and may already have freed it, so it must not be
    // touched afterwards. On failure it is still ours.
    if (!velk_task_queue_add(recorder->task_queue, VELK_RECORDER_TASK_AUDIO, data)) {
        velk_log(VELK_LOG_ERROR,
                 "[voice_recorder]: velk_voice_recorder_audio: Failed to send audio data into task queue\n");
        velk_audio_data_destroy(data);
    }
}

// Returns before the file is closed, as the worker does that later. Without an open file the task
// does nothing.
void velk_voice_recorder_flush(velk_voice_recorder_t* recorder)
{
    VELK_ASSUME_VOID(recorder != NULL);
    if (!velk_task_queue_add(recorder->task_queue, VELK_RECORDER_TASK_FLUSH, nullptr))
        velk_log(VELK_LOG_ERROR, "[voice_recorder]: velk_voice_recorder_flush: Failed to send flush into task queue\n");
}

// True means only that the change was queued; the directory is not checked here. The copy passes
// to the task when accepted.
bool velk_voice_recorder_set_archive_dir(velk_voice_recorder_t* recorder, const char* directory)
{
    VELK_ASSUME(recorder != NULL, false);
    char* copy = copy_text(directory);
    if (velk_task_queue_add(recorder->task_queue, VELK_RECORDER_TASK_ARCHIVE_DIR, copy))
        return true;
    free(copy);
    return false;
}

bool velk_voice_recorder_set_enabled(velk_voice_recorder_t* recorder, bool enabled)
{
    VELK_ASSUME(recorder != NULL, false);
    // The task's data only says whether to enable: present or absent.
    return velk_task_queue_add(recorder->task_queue, VELK_RECORDER_TASK_ENABLED, enabled ? recorder : nullptr) == 1;
}
