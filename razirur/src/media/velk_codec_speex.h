#ifndef VELK_CODEC_SPEEX_H
#define VELK_CODEC_SPEEX_H

#include "velk_codec.h"

/* Narrowband Speex behind SpeexDSP's preprocessor (noise suppression, voice activity, gain
 * control): each 100 ms block becomes one payload of five 20 ms frames in one bit stream. */

extern const velk_codec_wrapper_t velk_speex_wrapper;

void velk_speex_register();
void velk_speex_new(velk_codec_t* codec);
void velk_speex_free(velk_codec_t* codec);
int velk_speex_decode(velk_codec_t* codec, const uint8_t* payload, size_t size, evbuffer* out);
int velk_speex_encode(velk_codec_t* codec, int16_t* samples, size_t count, uint8_t** out_payload);
void velk_speex_reset(velk_codec_t* codec);

#endif
