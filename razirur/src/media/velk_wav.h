#ifndef VELK_WAV_H
#define VELK_WAV_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* A 16-bit mono PCM WAV file written in place: the header on disk is rewritten before every
 * append, so a file cut short at any moment is still a valid WAV file. */

enum { VELK_WAV_HEADER_SIZE = 44 };

struct velk_wav_t {
    FILE* file;
    uint8_t header[VELK_WAV_HEADER_SIZE]; /* copy of the header on disk, little-endian */
};

/* Opens an existing WAV file to append to (its header, rate included, is kept) or creates one
 * at `rate`. A file that holds no header of ours is started afresh. Null on failure. */
velk_wav_t* velk_wav_open(const char* filename, uint32_t rate);
void velk_wav_write(velk_wav_t* wav, const int16_t* samples, size_t size);
void velk_wav_close(velk_wav_t* wav);

void velk_wav_header_init(velk_wav_t* wav, uint32_t rate);
void velk_wav_header_update(velk_wav_t* wav, uint32_t samples);
bool velk_wav_header_read(velk_wav_t* wav);
bool velk_wav_header_write(velk_wav_t* wav);
bool velk_wav_append(velk_wav_t* wav, const void* bytes, size_t size);
uint32_t velk_wav_header_get_num_samples(const velk_wav_t* wav);
uint32_t velk_wav_sample_rate(const velk_wav_t* wav);
uint32_t velk_wav_duration(const velk_wav_t* wav);

#endif
