#ifndef VELK_CODEC_OPUS_H
#define VELK_CODEC_OPUS_H

#include "velk_codec.h"

/* Opus at 8,000 Hz mono, narrowband voice at 8 kbit/s with in-band FEC; the five 20 ms frames
 * of one 100 ms block are repacketized into one Opus packet. */

/* The engine's Opus payload record, also the preferred payload of a codec choice. It is offered
 * as opus/48000/2, the form every standard peer uses; a peer's opus/48000/1 matches it too. */
extern PayloadType velk_payload_type_opus;
extern const velk_codec_wrapper_t velk_opus_wrapper;

void velk_opus_register();
void velk_opus_new(velk_codec_t* codec);
void velk_opus_free(velk_codec_t* codec);
int velk_opus_decode(velk_codec_t* codec, const uint8_t* payload, size_t size, evbuffer* out);
int velk_opus_encode(velk_codec_t* codec, int16_t* samples, size_t count, uint8_t** out_payload);
void velk_opus_reset(velk_codec_t* codec);

/* Whether a packet was lost and may still be recovered from the next one's FEC data. */
bool velk_opus_loss_pending(velk_codec_t* codec);

#endif
