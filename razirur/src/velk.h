#ifndef VELK_H
#define VELK_H

#include <cstdint>

#include <QByteArray>

struct velk;

/* Receives every event code the engine raises: (code, a, b, data), on the raiser's thread. */
typedef void (*velk_event_callback_t)(int code, intptr_t a, intptr_t b, void* data);
/* Fills `samples` of capture audio; state 0 first pull of a talkburst, 1 later, 2 the end.
 * Returns a positive number when all samples were written, 0 when not enough is ready. */
typedef int (*velk_audio_callback_t)(int state, int samples, int16_t* buffer);

int velk_init(velk_event_callback_t event_callback, velk_audio_callback_t audio_callback);
int velk_deinit();
const char* velk_get_version();
const char* velk_get_build_date();
void velk_set_settings_path(const char* path);
/* The stored settings file path, empty when none was set. */
QByteArray velk_get_settings_path();
/* Absolute directory holding the settings file (the current directory without a path). */
QByteArray velk_get_data_dir();

velk* velk_new();
int velk_free(velk* core);

velk_event_callback_t velk_get_event_callback();
velk_audio_callback_t velk_get_audio_callback();

#endif
