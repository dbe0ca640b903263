#ifndef VELK_CODEC_H
#define VELK_CODEC_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <ortp/payloadtype.h>
#include <ortp/rtpprofile.h>
#include <osipparser2/sdp_message.h>

struct evbuffer;
struct velk_codec_t;

/* All audio here is 8,000 Hz, mono, signed 16-bit PCM; one RTP packet carries 800 samples. */
enum {
    VELK_CODEC_SAMPLE_RATE = 8000,
    VELK_CODEC_PACKET_SAMPLES = 800,
    VELK_CODEC_FRAME_SAMPLES = 160,
};

/* The operations every codec implements. Payloads handed out by `encode` are allocated with
 * malloc() and belong to the caller. `decode` appends samples to `out` and takes a null
 * payload for a lost packet, which it conceals. */
struct velk_codec_wrapper_t {
    void (*ctor)(velk_codec_t* codec);
    void (*dtor)(velk_codec_t* codec);
    int (*decode)(velk_codec_t* codec, const uint8_t* payload, size_t size, evbuffer* out);
    int (*encode)(velk_codec_t* codec, int16_t* samples, size_t count, uint8_t** out_payload);
    void (*reset)(velk_codec_t* codec);
};

/* One per call: encode runs on the RTP send thread, decode and reset on the audio thread.
 * `encode_lock` keeps a reset (which may renew encoder state) off a running encode. */
struct velk_codec_t {
    PayloadType* payload; /* owned clone; carries the peer's send fmtp */
    const velk_codec_wrapper_t* wrapper;
    void* wrapper_data;
    std::mutex encode_lock;
};

/* Process-wide registry, written only by init and deinit. */
void velk_codec_init();
void velk_codec_deinit();
RtpProfile* velk_codec_get_profile();
void velk_codec_register_wrapper(const PayloadType* payload, int number, const velk_codec_wrapper_t* wrapper);

velk_codec_t* velk_codec_new(const PayloadType* payload);
velk_codec_t* velk_codec_new_internal(const velk_codec_wrapper_t* wrapper, const PayloadType* payload);
velk_codec_t* velk_codec_new_from_media(sdp_message_t* sdp, const char* media_type, const PayloadType* preferred);
PayloadType* velk_codec_find_supported_payload(RtpProfile* available, const PayloadType* preferred);
bool velk_codec_is_supported(const PayloadType* payload);
void velk_codec_free(velk_codec_t* codec);

int velk_codec_decode(velk_codec_t* codec, const uint8_t* payload, size_t size, evbuffer* buffer);
int velk_codec_encode(velk_codec_t* codec, int16_t* buffer, size_t count, uint8_t** out_buffer);
void velk_codec_reset(velk_codec_t* codec);

PayloadType* velk_codec_get_payload(velk_codec_t* codec);
int velk_codec_get_payload_number(velk_codec_t* codec);
void* velk_codec_get_wrapper_data(velk_codec_t* codec);
void velk_codec_set_wrapper_data(velk_codec_t* codec, void* data);

/* Whether two payload records name the same codec: MIME (any case), clock rate, and channels
 * when both are given. The Opus rtpmap always says two channels whatever the stream carries,
 * so its channel count is not compared. */
bool velk_payload_matches(const PayloadType* a, const PayloadType* b);

/* RTP profiles from and into SDP. */
RtpProfile* velk_rtp_profile_new_from_sdp(sdp_message_t* sdp, int pos_media);
PayloadType* velk_rtp_payload_type_from_rtpmap(const char* rtpmap, int* number);
int velk_rtp_profile_find_payload_number(RtpProfile* profile, const PayloadType* payload);
PayloadType* velk_rtp_profile_get_payload(RtpProfile* profile, int number);
void velk_sdp_message_add_rtp_profile(sdp_message_t* msg, int media_pos, RtpProfile* profile);
void velk_sdp_message_add_payload(sdp_message_t* msg, int media_pos, int number, const PayloadType* payload);
int velk_sdp_find_media(sdp_message_t* sdp, const char* media_type);
int velk_sdp_find_attribute(sdp_message_t* sdp, int media_pos, const char* name);
const char* velk_sdp_get_attribute_value(sdp_message_t* sdp, const char* media_type, const char* name);

#endif
