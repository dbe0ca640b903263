#ifndef VELK_CODEC_AMR_H
#define VELK_CODEC_AMR_H

#include "velk_codec.h"

/* AMR narrowband in the octet-aligned RTP payload format: a codec mode request byte, a table
 * of contents, then the frames. Five 20 ms frames make one 100 ms packet. */

enum { VELK_AMR_DEFAULT_MODE = 1 }; /* MR515 */

extern const velk_codec_wrapper_t velk_amr_wrapper;

void velk_amr_register();
void velk_amr_new(velk_codec_t* codec);
void velk_amr_free(velk_codec_t* codec);
int velk_amr_decode(velk_codec_t* codec, const uint8_t* payload, size_t size, evbuffer* out);
int velk_amr_encode(velk_codec_t* codec, int16_t* samples, size_t count, uint8_t** out_payload);
void velk_amr_reset(velk_codec_t* codec);

/* The highest mode of the fmtp's "mode-set", or `default_mode` without a usable one. */
int velk_amr_mode_from_fmtp(const char* fmtp, int default_mode);
/* Bytes after the storage header byte for a frame type (0 for reserved and no-data types). */
int velk_amr_frame_bytes(int frame_type);
/* The mode the encoder uses now (the peer's mode requests change it). */
int velk_amr_mode(velk_codec_t* codec);

#endif
