/*
 * Turns blocks of 16-bit samples into Speex payloads and back behind the codec wrapper table.
 * velk_speex_new builds one SpeexState per codec and stores it as wrapper data, where decode,
 * encode, reset and free look it up. Encoding cleans each frame in place and gathers the frames in
 * one bit stream; decoding pulls frames out until the stream ends and conceals a loss when it got
 * none. The encoder must be set up before the decoder, because it supplies the frame size used on
 * both sides.
 */
#include "velk_codec_speex.h"

#include <cstdlib>
#include <vector>

#include <event2/buffer.h>
#include <speex/speex.h>
#include <speex/speex_preprocess.h>

#include "velk_log.h"
#include "velk_utils.h"

namespace {

const char* const SPEEX_FMTP = "mode=\"4,any\";cng=on;vbr=vad";
// Frames synthesized for a lost packet, so that the gap is filled for as long as a full block
// lasts: 5 frames of 160 samples make 800.
const int FRAMES_PER_PACKET = 5;
// Bounds the decode loop on a payload that keeps yielding frames; 50 is ten times the five frames
// of a packet encoded here.
const int MAX_FRAMES_PER_PAYLOAD = 50;

// Owned by one codec from velk_speex_new to velk_speex_free. The settings are fields rather than
// constants because the Speex control calls take the address of a value.
struct SpeexState {
    void* decoder;
    void* encoder;
    SpeexPreprocessState* preprocessor;
    int frame_size;
    int sampling_rate;
    const SpeexMode* mode;
    int average_bitrate;
    int vbr;
    int dtx;
    int denoise;
    int vad;
    int agc;
    int enhancement;
    // Scratch space for one decoded frame. The decoder writes a whole frame without being told the
    // room available, so the length must equal frame_size.
    std::vector<spx_int16_t> frame;
    /* Kept for the codec's life: setting a bit buffer up allocates, and a stream decodes and
     * encodes one payload every 100 ms. Each use starts it afresh. */
    SpeexBits decode_bits;
    SpeexBits encode_bits;
};

SpeexState* speex_state(velk_codec_t* codec)
{
    return static_cast<SpeexState*>(velk_codec_get_wrapper_data(codec));
}

struct NamedRequest {
    const char* name;
    int request;
};

// Reads the values back from the encoder, so the log shows what the library settled on, not merely
// what was requested.
void log_encoder_settings(void* encoder)
{
    static const NamedRequest requests[] = {
        {"bitrate", SPEEX_GET_BITRATE},         {"complexity", SPEEX_GET_COMPLEXITY},
        {"dtx", SPEEX_GET_DTX},                 {"frame_size", SPEEX_GET_FRAME_SIZE},
        {"highpass", SPEEX_GET_HIGHPASS},       {"lookahead", SPEEX_GET_LOOKAHEAD},
        {"mode", SPEEX_GET_MODE},               {"plc_tuning", SPEEX_GET_PLC_TUNING},
        {"sampling_rate", SPEEX_GET_SAMPLING_RATE}, {"submode_encoding", SPEEX_GET_SUBMODE_ENCODING},
        {"vad", SPEEX_GET_VAD},                 {"vbr", SPEEX_GET_VBR},
        {"vbr_max_bitrate", SPEEX_GET_VBR_MAX_BITRATE},
    };
    for (const NamedRequest& r : requests) {
        int value = 0;
        speex_encoder_ctl(encoder, r.request, &value);
        velk_log(VELK_LOG_DEBUG, "[speex]: config: %s: %s=%d\n", "encoder", r.name, value);
    }
    // VBR quality is a float in Speex and so cannot go through the integer table above.
    float quality = 0;
    speex_encoder_ctl(encoder, SPEEX_GET_VBR_QUALITY, &quality);
    velk_log(VELK_LOG_DEBUG, "[speex]: config: %s: %s=%f\n", "encoder", "vbr_quality", quality);
}

void log_preprocessor_settings(SpeexPreprocessState* preprocessor)
{
    static const NamedRequest requests[] = {
        {"agc", SPEEX_PREPROCESS_GET_AGC},
        {"denoise", SPEEX_PREPROCESS_GET_DENOISE},
        {"dereverb", SPEEX_PREPROCESS_GET_DEREVERB},
        {"dereverb_decay", SPEEX_PREPROCESS_GET_DEREVERB_DECAY},
        {"dereverb_level", SPEEX_PREPROCESS_GET_DEREVERB_LEVEL},
        {"echo_suppress", SPEEX_PREPROCESS_GET_ECHO_SUPPRESS},
        {"echo_suppress_active", SPEEX_PREPROCESS_GET_ECHO_SUPPRESS_ACTIVE},
        {"prob_continue", SPEEX_PREPROCESS_GET_PROB_CONTINUE},
        {"prob_start", SPEEX_PREPROCESS_GET_PROB_START},
        {"vad", SPEEX_PREPROCESS_GET_VAD},
    };
    // The echo state is a pointer, so it is read on its own and logged as 1 or 0 for present or
    // absent.
    void* echo_state = nullptr;
    speex_preprocess_ctl(preprocessor, SPEEX_PREPROCESS_GET_ECHO_STATE, &echo_state);
    velk_log(VELK_LOG_DEBUG, "[speex]: config: %s: %s=%d\n", "preprocessor", "echo_state", echo_state ? 1 : 0);
    for (const NamedRequest& r : requests) {
        int value = 0;
        speex_preprocess_ctl(preprocessor, r.request, &value);
        velk_log(VELK_LOG_DEBUG, "[speex]: config: %s: %s=%d\n", "preprocessor", r.name, value);
    }
}

void log_decoder_settings(void* decoder)
{
    static const NamedRequest requests[] = {
        {"bitrate", SPEEX_GET_BITRATE},   {"enh", SPEEX_GET_ENH},
        {"frame_size", SPEEX_GET_FRAME_SIZE}, {"highpass", SPEEX_GET_HIGHPASS},
        {"mode", SPEEX_GET_MODE},         {"sampling_rate", SPEEX_GET_SAMPLING_RATE},
        {"submode_encoding", SPEEX_GET_SUBMODE_ENCODING},
    };
    for (const NamedRequest& r : requests) {
        int value = 0;
        speex_decoder_ctl(decoder, r.request, &value);
        velk_log(VELK_LOG_DEBUG, "[speex]: config: %s: %s=%d\n", "decoder", r.name, value);
    }
}

void velk_speex_encoder_new(SpeexState* state)
{
    state->encoder = speex_encoder_init(state->mode);
    // The library's own frame size and rate replace the defaults from velk_speex_new; the
    // preprocessor and the decoder's sample buffer are then sized from them.
    speex_encoder_ctl(state->encoder, SPEEX_GET_FRAME_SIZE, &state->frame_size);
    speex_encoder_ctl(state->encoder, SPEEX_GET_SAMPLING_RATE, &state->sampling_rate);
    // The average target of 8000 bit/s gives about 800 bits, or 100 bytes, for a payload of 100
    // ms.
    speex_encoder_ctl(state->encoder, SPEEX_SET_ABR, &state->average_bitrate);
    speex_encoder_ctl(state->encoder, SPEEX_SET_DTX, &state->dtx);
    speex_encoder_ctl(state->encoder, SPEEX_SET_VBR, &state->vbr);
    log_encoder_settings(state->encoder);
    state->preprocessor = speex_preprocess_state_init(state->frame_size, state->sampling_rate);
    speex_preprocess_ctl(state->preprocessor, SPEEX_PREPROCESS_SET_DENOISE, &state->denoise);
    speex_preprocess_ctl(state->preprocessor, SPEEX_PREPROCESS_SET_VAD, &state->vad);
    speex_preprocess_ctl(state->preprocessor, SPEEX_PREPROCESS_SET_AGC, &state->agc);
    log_preprocessor_settings(state->preprocessor);
}

// Runs after velk_speex_encoder_new, since the sample buffer takes its length from the frame size
// read there.
void velk_speex_decoder_new(SpeexState* state)
{
    state->decoder = speex_decoder_init(state->mode);
    state->frame.assign(state->frame_size, 0);
    speex_decoder_ctl(state->decoder, SPEEX_SET_ENH, &state->enhancement);
    log_decoder_settings(state->decoder);
}

// On failure the frame is dropped and false is returned, which lets the decode loop leave it out
// of its count.
bool append_frame(velk_codec_t* codec, SpeexState* state, evbuffer* out)
{
    if (evbuffer_add(out, state->frame.data(), state->frame.size() * sizeof(spx_int16_t)) == 0)
        return true;
    velk_log(VELK_LOG_ERROR, "[speex] (%p) velk_speex_decode_payload: Error adding samples to buffer\n", (void*)codec);
    return false;
}

// Returns the number of samples added to out, not bytes: five frames of 160 give 800. Frames
// decoded before an error stay in out and stay counted.
int velk_speex_decode_payload(velk_codec_t* codec, SpeexState* state, const uint8_t* payload, size_t size,
                              evbuffer* out)
{
    SpeexBits& bits = state->decode_bits;
    // Loads a copy of the payload and restarts reading at its first bit, so nothing left over from
    // the previous payload gets decoded.
    speex_bits_read_from(&bits, reinterpret_cast<const char*>(payload), static_cast<int>(size));
    int appended = 0;
    for (int frames = 0;; ++frames) {
        if (frames == MAX_FRAMES_PER_PAYLOAD) {
            velk_log(VELK_LOG_ERROR, "[speex]: decode_payload: Exceeded frame limit (inifite loop?)\n");
            break;
        }
        int result = speex_decode_int(state->decoder, &bits, state->frame.data());
        // The end of the stream is the normal way out, as the frame count is not known beforehand.
        if (result == -1)
            break;
        if (result == -2) {
            velk_log(VELK_LOG_ERROR, "[speex]: decode_payload: Corrupted stream!\n");
            break;
        }
        if (append_frame(codec, state, out))
            appended += state->frame_size;
    }
    return appended;
}

int velk_speex_interpolate(velk_codec_t* codec, SpeexState* state, evbuffer* out)
{
    velk_log(VELK_LOG_DEBUG, "[speex]: Interpolate %d samples\n", FRAMES_PER_PACKET * state->frame_size);
    int appended = 0;
    for (int i = 0; i < FRAMES_PER_PACKET; ++i) {
        // A null bit stream tells Speex that the frame was lost; it extrapolates from the
        // decoder's memory of earlier frames.
        speex_decode_int(state->decoder, nullptr, state->frame.data());
        append_frame(codec, state, out);
        appended += state->frame_size;
    }
    return appended;
}

} // namespace

const velk_codec_wrapper_t velk_speex_wrapper = {
    velk_speex_new, velk_speex_free, velk_speex_decode, velk_speex_encode, velk_speex_reset,
};

void velk_speex_register()
{
    // The receive parameters are set on a clone because payload_type_speex_nb is a shared global
    // that other users would see changed.
    PayloadType* payload = payload_type_clone(&payload_type_speex_nb);
    payload_type_set_recv_fmtp(payload, SPEEX_FMTP);
    velk_codec_register_wrapper(payload, -1, &velk_speex_wrapper);
    payload_type_destroy(payload);
}

void velk_speex_new(velk_codec_t* codec)
{
    VELK_ASSUME_VOID(codec != NULL);
    SpeexState* state = new SpeexState;
    state->mode = speex_lib_get_mode(SPEEX_MODEID_NB);
    state->frame_size = VELK_CODEC_FRAME_SAMPLES;
    state->sampling_rate = VELK_CODEC_SAMPLE_RATE;
    state->average_bitrate = 8000;
    state->vbr = 1;
    state->dtx = 0;
    state->denoise = 1;
    state->vad = 1;
    state->agc = 1;
    state->enhancement = 1;
    // These two calls must keep this order: the second allocates its frame from the size the first
    // one reads.
    velk_speex_encoder_new(state);
    velk_speex_decoder_new(state);
    speex_bits_init(&state->decode_bits);
    speex_bits_init(&state->encode_bits);
    velk_codec_set_wrapper_data(codec, state);
}

void velk_speex_free(velk_codec_t* codec)
{
    VELK_ASSUME_VOID(codec != NULL);
    SpeexState* state = speex_state(codec);
    if (!state)
        return;
    if (state->preprocessor)
        speex_preprocess_state_destroy(state->preprocessor);
    if (state->encoder)
        speex_encoder_destroy(state->encoder);
    if (state->decoder)
        speex_decoder_destroy(state->decoder);
    speex_bits_destroy(&state->decode_bits);
    speex_bits_destroy(&state->encode_bits);
    delete state;
    // Clearing the pointer keeps later calls from reaching the deleted state; a repeated free then
    // stops at the null check.
    velk_codec_set_wrapper_data(codec, nullptr);
}

// Returns the samples added, or -1 without an output buffer or state. A null or empty payload is
// accepted and requests concealment of a lost packet.
int velk_speex_decode(velk_codec_t* codec, const uint8_t* payload, size_t size, evbuffer* out)
{
    if (!out) {
        velk_log(VELK_LOG_ERROR, "[speex] (%p) velk_speex_decode: Got invalid parameters: buffer=%p\n",
                 (void*)codec, (void*)out);
        return -1;
    }
    SpeexState* state = speex_state(codec);
    VELK_ASSUME(state != NULL, -1);
    velk_log(VELK_LOG_DEBUG, "[speex] decode: Payload size: %ju frame size: %d\n", (uintmax_t)size,
             state->frame_size);
    int appended = 0;
    if (payload && size > 0)
        appended = velk_speex_decode_payload(codec, state, payload, size, out);
    // A payload of which no frame could be decoded is played as a lost packet.
    if (appended == 0)
        appended = velk_speex_interpolate(codec, state, out);
    velk_log(VELK_LOG_DEBUG, "[speex] (%p) velk_speex_decode_payload: Decoded RTP payload (size: %d)\n",
             (void*)codec, appended);
    return appended;
}

// Returns the payload size in bytes and hands the malloc'd block over through out_payload. Only
// whole frames are encoded: of 850 samples with a frame size of 160, five frames are used and 50
// samples are left out. Less than one frame gives 0 and a null payload.
int velk_speex_encode(velk_codec_t* codec, int16_t* samples, size_t count, uint8_t** out_payload)
{
    VELK_ASSUME(out_payload != NULL, 0);
    *out_payload = nullptr;
    SpeexState* state = speex_state(codec);
    VELK_ASSUME(state != NULL, 0);
    const size_t frames = count / state->frame_size;
    const size_t capacity = frames * state->frame_size;
    if (capacity == 0)
        return 0;
    // One byte is reserved per sample, so 800 bytes for a block that averages about 100 at the
    // target rate.
    char* payload = static_cast<char*>(malloc(capacity));
    if (!payload)
        return 0;
    SpeexBits& bits = state->encode_bits;
    speex_bits_reset(&bits);
    velk_log(VELK_LOG_DEBUG, "[speex] Allocated output buffer of size: %ld\n", (long)capacity);
    for (size_t i = 0; i < frames; ++i) {
        spx_int16_t* frame = samples + i * state->frame_size;
        // The preprocessor overwrites the caller's samples with the filtered ones, and must run
        // first so that the encoder sees the result.
        speex_preprocess_run(state->preprocessor, frame);
        speex_encode_int(state->encoder, frame, &bits);
    }
    // Speex pads the last byte when writing and never writes more than the capacity passed.
    int bytes = speex_bits_write(&bits, payload, static_cast<int>(capacity));
    velk_log(VELK_LOG_DEBUG, "[speex] encode: Bytes encoded: %d\n", bytes);
    *out_payload = reinterpret_cast<uint8_t*>(payload);
    return bytes;
}

// Forgets the decoder's history, so a new stream is not predicted from the old one. The encoder
// and preprocessor keep theirs.
void velk_speex_reset(velk_codec_t* codec)
{
    SpeexState* state = speex_state(codec);
    VELK_ASSUME_VOID(state != NULL);
    speex_decoder_ctl(state->decoder, SPEEX_RESET_STATE, nullptr);
}
