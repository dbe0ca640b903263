/*
 * Converts between 8 kHz mono PCM and Opus payloads with libopus, behind the function table that
 * velk_codec calls. A sent packet joins five separately encoded 20 ms frames through a
 * repacketizer. On receipt, a loss is first only noted; the next call fills the gap from the new
 * packet's error-correction data, or by concealment if that packet is missing too, before it
 * handles its own audio. Decoder, encoder and buffers live in one state block made by
 * velk_opus_new, and each direction uses its own part of it.
 */
#include "velk_codec_opus.h"

#include <cstdlib>

#include <event2/buffer.h>
#include <opus/opus.h>

#include "velk_log.h"
#include "velk_utils.h"

namespace {

const int FRAMES_PER_PACKET = 5;
// The largest size the Opus format allows for a single frame.
const int MAX_BYTES_PER_FRAME = 1275;
const int MAX_DECODED_SAMPLES = 4800; /* 600 ms at 8 kHz, the longest Opus packet */
const char* const OPUS_FMTP = "maxplaybackrate=8000; sprop-maxcapturerate=8000; useinbandfec=1";
// A writable array, because PayloadType holds its MIME type as a non-const char pointer.
char OPUS_MIME[] = "opus";

// Allocated with calloc and released with free, so its members must stay plain data without
// constructors.
struct OpusState {
    int samples_per_frame;
    OpusDecoder* decoder;
    // Set when a packet is missing and its gap has not been filled yet. The decode path and reset
    // are its only writers.
    bool loss_pending;
    OpusEncoder* encoder;
    OpusRepacketizer* repacketizer;
    // Scratch space for decoding, large enough for any `frame_size` that velk_opus_decode_internal
    // accepts.
    opus_int16 packet[MAX_DECODED_SAMPLES];
    // The repacketizer keeps pointers to the frames instead of copies, so each frame needs its own
    // slot that stays unchanged until the packet is written.
    unsigned char frames[FRAMES_PER_PACKET][MAX_BYTES_PER_FRAME];
};

OpusState* opus_state(velk_codec_t* codec)
{
    return static_cast<OpusState*>(velk_codec_get_wrapper_data(codec));
}

void velk_opus_configure_encoder(OpusState* state)
{
    OpusEncoder* encoder = state->encoder;
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(encoder, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_NARROWBAND));
    opus_encoder_ctl(encoder, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_NARROWBAND));
    opus_encoder_ctl(encoder, OPUS_SET_LSB_DEPTH(16));
    // In-band FEC adds data only when the expected loss is above zero, so this setting and the
    // loss percentage below work together.
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(30));
    // 8,000 bit/s comes to about 20 bytes for each 20 ms frame, or 100 bytes for a packet.
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(8000));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));

    // The settings are read back from the encoder for the log line alone. Starting from zero keeps
    // the log defined if a query fails.
    opus_int32 complexity = 0, bitrate = 0, vbr = 0, vbr_constraint = 0, force_channels = 0, fec = 0;
    opus_int32 lookahead = 0, lsb_depth = 0, max_bandwidth = 0, loss = 0, rate = 0, signal = 0, dtx = 0;
    opus_encoder_ctl(encoder, OPUS_GET_COMPLEXITY(&complexity));
    opus_encoder_ctl(encoder, OPUS_GET_BITRATE(&bitrate));
    opus_encoder_ctl(encoder, OPUS_GET_VBR(&vbr));
    opus_encoder_ctl(encoder, OPUS_GET_VBR_CONSTRAINT(&vbr_constraint));
    opus_encoder_ctl(encoder, OPUS_GET_FORCE_CHANNELS(&force_channels));
    opus_encoder_ctl(encoder, OPUS_GET_INBAND_FEC(&fec));
    opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    opus_encoder_ctl(encoder, OPUS_GET_LSB_DEPTH(&lsb_depth));
    opus_encoder_ctl(encoder, OPUS_GET_MAX_BANDWIDTH(&max_bandwidth));
    opus_encoder_ctl(encoder, OPUS_GET_PACKET_LOSS_PERC(&loss));
    opus_encoder_ctl(encoder, OPUS_GET_SAMPLE_RATE(&rate));
    opus_encoder_ctl(encoder, OPUS_GET_SIGNAL(&signal));
    opus_encoder_ctl(encoder, OPUS_GET_DTX(&dtx));
    velk_log(VELK_LOG_DEBUG,
             "[opus]: Encoder config: complexity=%d, bitrate=%d, vbr=%d, vbr-constraint=%d, force-channels=%d, "
             "inband-fec=%d, lookahead=%d, lsb-depth=%d, max-bandwidth=%d, packet-loss-perc=%d, sample-rate=%d, "
             "signal=%d, dtx=%d\n",
             complexity, bitrate, vbr, vbr_constraint, force_channels, fec, lookahead, lsb_depth, max_bandwidth,
             loss, rate, signal, dtx);
}

/* Decodes one payload (or conceals, without one) into `packet` and appends the samples. */
int velk_opus_decode_internal(OpusState* state, const uint8_t* payload, size_t size, evbuffer* out,
                              int frame_size, bool fec)
{
    VELK_ASSUME(frame_size <= MAX_DECODED_SAMPLES, -1);
    velk_log(VELK_LOG_DEBUG, "[opus]: Decoding... (FEC=%d, payload=%d, fsize=%ju)\n", fec ? 1 : 0,
             payload ? 1 : 0, (uintmax_t)frame_size);
    // A null payload asks libopus for concealment of exactly `frame_size` samples. With `fec` set,
    // `frame_size` must be the length of the lost audio; in a normal decode it is just the room
    // available.
    int decoded = opus_decode(state->decoder, payload, payload ? static_cast<opus_int32>(size) : 0, state->packet,
                              frame_size, fec ? 1 : 0);
    if (decoded < 0) {
        velk_log(VELK_LOG_ERROR, "[opus]: Error decoding packet: %s\n", opus_strerror(decoded));
        return -1;
    }
    if (payload)
        velk_log(VELK_LOG_DEBUG, "[opus]: %s %u samples from %ju bytes\n", fec ? "Recovered" : "Decoded",
                 (unsigned)decoded, (uintmax_t)size);
    else
        velk_log(VELK_LOG_DEBUG, "[opus]: Compensated for %d lost samples\n", decoded);
    // Decoding is mono, so the count per channel that libopus returns is also the total number of
    // samples.
    if (evbuffer_add(out, state->packet, decoded * sizeof(opus_int16)) != 0) {
        velk_log(VELK_LOG_ERROR, "[opus]: Error adding decoded data to the buffer\n");
        return -1;
    }
    return decoded;
}

// Length in samples of what the decoder produced last, or 0 before the first packet and when the
// query fails.
int last_packet_duration(OpusState* state)
{
    opus_int32 duration = 0;
    if (opus_decoder_ctl(state->decoder, OPUS_GET_LAST_PACKET_DURATION(&duration)) != OPUS_OK)
        return 0;
    return duration;
}

/* A packet that cannot be decoded is played as a lost one: concealed for the length of the
 * packets before it. */
int conceal_malformed(OpusState* state, evbuffer* out, int fsize)
{
    // The gap is filled right here, so a loss left pending would make the next call fill it a
    // second time.
    state->loss_pending = false;
    // Without an earlier packet to go by, 800 samples are assumed, the length of our own packets.
    return velk_opus_decode_internal(state, nullptr, 0, out, fsize > 0 ? fsize : VELK_CODEC_PACKET_SAMPLES, false);
}

} // namespace

// Opus is described in RTP with a 48,000 Hz clock and two channels whatever the stream carries, so
// these values differ from the 8,000 Hz mono used with the library. The fields are positional and
// follow oRTP's PayloadType.
PayloadType velk_payload_type_opus = {
    PAYLOAD_AUDIO_PACKETIZED, /* type */
    48000,                    /* clock rate */
    0,                        /* bits per sample */
    nullptr,                  /* zero pattern */
    0,                        /* pattern length */
    20000,                    /* normal bit rate */
    OPUS_MIME,                /* MIME type */
    2,                        /* channels */
    nullptr,                  /* receive fmtp */
    nullptr,                  /* send fmtp */
    {0, 0, 0},                /* AVPF */
    PAYLOAD_TYPE_IS_VBR,      /* flags */
    nullptr,                  /* user data */
};

const velk_codec_wrapper_t velk_opus_wrapper = {
    velk_opus_new, velk_opus_free, velk_opus_decode, velk_opus_encode, velk_opus_reset,
};

// The receive fmtp is set on a temporary clone, which leaves the static record untouched; the
// registry makes its own copy. The -1 requests a dynamic number.
void velk_opus_register()
{
    PayloadType* payload = payload_type_clone(&velk_payload_type_opus);
    payload_type_set_recv_fmtp(payload, OPUS_FMTP);
    velk_codec_register_wrapper(payload, -1, &velk_opus_wrapper);
    payload_type_destroy(payload);
}

// Decoder and encoder are created independently: if one fails its pointer stays null and the other
// direction still works, since decode and encode each check what they need.
void velk_opus_new(velk_codec_t* codec)
{
    VELK_ASSUME_VOID(codec != NULL);
    OpusState* state = static_cast<OpusState*>(calloc(1, sizeof(OpusState)));
    VELK_ASSUME_VOID(state != NULL);
    state->samples_per_frame = VELK_CODEC_FRAME_SAMPLES;
    int error = OPUS_OK;
    state->decoder = opus_decoder_create(VELK_CODEC_SAMPLE_RATE, 1, &error);
    if (error != OPUS_OK) {
        velk_log(VELK_LOG_ERROR, "[opus]: Error creating decoder: %d\n", error);
        state->decoder = nullptr;
    }
    state->encoder = opus_encoder_create(VELK_CODEC_SAMPLE_RATE, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK) {
        velk_log(VELK_LOG_ERROR, "[opus]: Error creating encoder: %d\n", error);
        state->encoder = nullptr;
    } else {
        velk_opus_configure_encoder(state);
    }
    state->repacketizer = opus_repacketizer_create();
    if (!state->repacketizer)
        velk_log(VELK_LOG_ERROR, "[opus]: Error creating encoder's repacketizer\n");
    // Attached even when a part is missing, so that velk_opus_free can release the rest.
    velk_codec_set_wrapper_data(codec, state);
}

void velk_opus_free(velk_codec_t* codec)
{
    VELK_ASSUME_VOID(codec != NULL);
    OpusState* state = opus_state(codec);
    if (!state)
        return;
    if (state->decoder)
        opus_decoder_destroy(state->decoder);
    if (state->encoder)
        opus_encoder_destroy(state->encoder);
    if (state->repacketizer)
        opus_repacketizer_destroy(state->repacketizer);
    free(state);
    velk_codec_set_wrapper_data(codec, nullptr);
}

bool velk_opus_loss_pending(velk_codec_t* codec)
{
    OpusState* state = codec ? opus_state(codec) : nullptr;
    return state && state->loss_pending;
}

// Filling runs one call behind. With 800-sample packets, a first loss after a good packet returns
// 0, a second loss conceals 800 samples for the first, and the next good packet recovers 800 for
// the second and adds its own 800, returning 1,600.
int velk_opus_decode(velk_codec_t* codec, const uint8_t* payload, size_t size, evbuffer* out)
{
    OpusState* state = opus_state(codec);
    VELK_ASSUME(state != NULL, -1);
    VELK_ASSUME(state->decoder != NULL, -1);
    VELK_ASSUME(out != NULL, -1);
    // Read before any decoding, because each decode replaces the stored duration.
    const int fsize = last_packet_duration(state);
    // The limit is 5 * 1275 = 6,375 bytes, and a payload of exactly that size is refused as well.
    // Such a packet does not reach the decoder.
    if (payload && size >= static_cast<size_t>(MAX_BYTES_PER_FRAME * FRAMES_PER_PACKET)) {
        velk_utils_report_assumption("payload_size < MAX_BYTES_PER_FRAME * FRAMES_PER_PACKET", __func__, __LINE__);
        return conceal_malformed(state, out, fsize);
    }
    int result = 0;
    // Needs a known duration: a loss before the first decoded packet has no length to fill and
    // adds nothing.
    if (fsize > 0 && state->loss_pending) {
        // This packet's FEC data (or, without one, concealment) stands in for the lost one.
        int recovered = velk_opus_decode_internal(state, payload, size, out, fsize, true);
        result = recovered < 0 ? -1 : recovered;
    }
    // The second decode of the same payload yields its own audio. Recovery has to come first, both
    // for the order of the samples and because the decoder's state moves forward in time.
    if (payload && size > 0) {
        state->loss_pending = false;
        // The capacity of the buffer, not the last duration: the next packet may be longer.
        int decoded = velk_opus_decode_internal(state, payload, size, out, MAX_DECODED_SAMPLES, false);
        if (decoded < 0)
            return result > 0 ? result : conceal_malformed(state, out, fsize);
        result = result < 0 ? -1 : result + decoded;
    } else {
        // Nothing is added for this loss yet, since the next packet may carry its data. A null
        // payload and an empty one count alike.
        state->loss_pending = true;
    }
    return result;
}

// Returns the payload size, and the caller frees the buffer; on failure it returns 0 and leaves
// `*out_payload` null.
int velk_opus_encode(velk_codec_t* codec, int16_t* samples, size_t count, uint8_t** out_payload)
{
    VELK_ASSUME(out_payload != NULL, 0);
    *out_payload = nullptr;
    OpusState* opus = opus_state(codec);
    VELK_ASSUME(opus != NULL, 0);
    VELK_ASSUME(opus->encoder != NULL && opus->repacketizer != NULL, 0);
    const size_t payload_size = count;
    // Accepts exactly 800 samples. The remainder test is needed because 850 / 160 is also 5.
    VELK_ASSUME(payload_size / opus->samples_per_frame == FRAMES_PER_PACKET &&
                    payload_size % opus->samples_per_frame == 0,
                0);
    velk_log(VELK_LOG_DEBUG, "[opus]: Encoding...\n");
    int total = 0;
    int result = 0;
    for (int i = 0; i < FRAMES_PER_PACKET; ++i) {
        int bytes = opus_encode(opus->encoder, samples + i * opus->samples_per_frame, opus->samples_per_frame,
                                opus->frames[i], MAX_BYTES_PER_FRAME);
        if (bytes < 0) {
            velk_log(VELK_LOG_ERROR, "[opus]: Error encoding frame: %d\n", bytes);
            // Drops the frames collected so far, which would otherwise end up at the front of the
            // next packet.
            opus_repacketizer_init(opus->repacketizer);
            return 0;
        }
        opus_repacketizer_cat(opus->repacketizer, opus->frames[i], bytes);
        total += bytes;
        velk_log(VELK_LOG_DEBUG, "[opus]: Encoded frame %d/%d into %d bytes\n", i + 1, FRAMES_PER_PACKET, bytes);
    }
    velk_log(VELK_LOG_DEBUG, "[opus]: Repacketizing...\n");
    // Room for every frame plus its length field (up to two bytes) and the packet's own header.
    const int capacity = total + 2 * opus_repacketizer_get_nb_frames(opus->repacketizer) + 2;
    uint8_t* payload = static_cast<uint8_t*>(malloc(capacity));
    // A failed allocation is turned into a negative Opus error, so both failures take the same
    // path below, where free accepts null.
    result = payload ? opus_repacketizer_out(opus->repacketizer, payload, capacity) : OPUS_ALLOC_FAIL;
    // Emptied only after the packet has been written, and in every outcome, so the next call
    // starts with no frames.
    opus_repacketizer_init(opus->repacketizer);
    if (result < 0) {
        velk_log(VELK_LOG_ERROR, "[opus]: Error repacketizing encoded frames: %d\n", result);
        free(payload);
        return 0;
    }
    velk_log(VELK_LOG_DEBUG, "[opus]: Encoded %ju samples into %d bytes\n", (uintmax_t)count, result);
    *out_payload = payload;
    return result;
}

// Returns both directions to their initial state without reallocating them. Touching the encoder
// and repacketizer is why velk_codec_reset holds the encode lock around this call.
void velk_opus_reset(velk_codec_t* codec)
{
    OpusState* state = opus_state(codec);
    VELK_ASSUME_VOID(state != NULL);
    if (state->decoder)
        opus_decoder_ctl(state->decoder, OPUS_RESET_STATE);
    // A gap from before the reset must not be filled from the first packet after it.
    state->loss_pending = false;
    if (state->encoder)
        opus_encoder_ctl(state->encoder, OPUS_RESET_STATE);
    if (state->repacketizer)
        opus_repacketizer_init(state->repacketizer);
}
