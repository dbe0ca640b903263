/*
 * Converts between 8 kHz PCM and octet-aligned AMR payloads with the opencore library, behind the
 * function table that velk_codec calls. On receipt, the header is parsed into a table of contents
 * kept in the state, and the frames are then decoded from it; lost or malformed packets give five
 * concealed frames instead. On sending, samples are encoded frame by frame and laid out as request
 * byte, table and frames. The two directions meet in one atomic mode, through which a peer's
 * request changes the size of the packets sent next.
 */
#include "velk_codec_amr.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <event2/buffer.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include "velk_log.h"
#include "velk_utils.h"

namespace {

// Announces octet alignment, the one layout the parser and the packer here handle, along with all
// eight speech modes.
const char* const AMR_FMTP = "mode-set=0,1,2,3,4,5,6,7; octet-align=1";
const int FRAMES_PER_PACKET = 5;
/* 400 ms, the maxptime the engine announces: no peer packs more into one packet, and a table
 * of one-byte no-data entries could otherwise claim tens of seconds of audio. */
const size_t MAX_FRAMES_PER_PAYLOAD = 20;
const int HIGHEST_SPEECH_MODE = 7;   /* MR122; 8 is comfort noise, not a mode to encode with */
const uint8_t NO_DATA_HEADER = 0x78; /* frame type 15, quality 0 */
// Top bit of a table entry: set when another entry follows, clear on the last.
const uint8_t TOC_FOLLOWS = 0x80;
const size_t STORAGE_FRAME_MAX = 64; /* one header byte and the largest frame, with room to spare */

// Indexed by the 4-bit frame type, so a masked type cannot run past the end. The sizes leave out
// the header byte.
const int FRAME_BYTES[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 6, 5, 5, 0, 0, 0, 0};
const char* const MODE_NAMES[9] = {"MR475", "MR515", "MR59", "MR67", "MR74", "MR795", "MR102", "MR122", "MRDTX"};

struct AmrState {
    void* decoder;
    void* encoder;
    // Must stay within 0 to 7, because encode uses it as an index and as an encoder mode. It is
    // atomic since the send thread reads it while the audio thread may store to it.
    std::atomic<int> mode; /* set by decode (the peer's request), read by encode */
    /* The payload being decoded. */
    int requested_mode;
    // The table and the byte sum below carry results from decode_header to
    // velk_amr_decode_payload. Decode and reset share a thread, so they need no lock.
    std::vector<uint8_t> toc;
    size_t frames_size;
};

AmrState* amr_state(velk_codec_t* codec)
{
    return static_cast<AmrState*>(velk_codec_get_wrapper_data(codec));
}

const char* mode_name(int mode)
{
    return mode >= 0 && mode <= 8 ? MODE_NAMES[mode] : "unknown";
}

int frame_type_of(uint8_t toc_entry)
{
    // Bits 3 to 6 hold the type: 0xBC >> 3 is 0x17, and the mask drops the "follows" bit to leave
    // 7.
    return (toc_entry >> 3) & 0x0F;
}

/* Appends `frames` concealed frames; the decoder extrapolates from what it decoded last. */
int amr_conceal(velk_codec_t* codec, AmrState* state, evbuffer* out)
{
    // The count is fixed at five frames, so a lost packet gives 5 * 160 = 800 samples, whatever
    // length the peer's packets had.
    short samples[VELK_CODEC_FRAME_SAMPLES];
    int appended = 0;
    for (int i = 0; i < FRAMES_PER_PACKET; ++i) {
        uint8_t frame[STORAGE_FRAME_MAX] = {NO_DATA_HEADER};
        // The last argument, the bad-frame flag, stays 0: the no-data type in the header already
        // tells the decoder that no speech arrived.
        Decoder_Interface_Decode(state->decoder, frame, samples, 0);
        if (evbuffer_add(out, samples, sizeof(samples)) != 0) {
            velk_log(VELK_LOG_ERROR, "[amr] (%p) interpolation: Error adding samples to buffer\n", (void*)codec);
            return -1;
        }
        velk_log(VELK_LOG_DEBUG, "[amr] (%p) interpolation: Interpolated frame\n", (void*)codec);
        appended += VELK_CODEC_FRAME_SAMPLES;
    }
    return appended;
}

/* Reads the mode request and the table of contents; false when the table never ends or the
 * frames it announces do not fit in the payload. */
bool decode_header(velk_codec_t* codec, AmrState* state, const uint8_t* payload, size_t size)
{
    state->toc.clear();
    state->frames_size = 0;
    // The smallest payload is the request byte plus one table entry.
    if (size < 2) {
        velk_log(VELK_LOG_ERROR, "[amr] (%p) decode_header: Error in AMR header\n", (void*)codec);
        return false;
    }
    int requested = payload[0] >> 4;
    state->requested_mode = requested;
    // Values 8 to 15, including 15 for "no request", leave the current mode alone.
    if (requested <= HIGHEST_SPEECH_MODE)
        state->mode = requested;
    size_t pos = 1;
    bool ended = false;
    while (pos < size && !ended) {
        uint8_t entry = payload[pos++];
        state->toc.push_back(entry);
        state->frames_size += FRAME_BYTES[frame_type_of(entry)];
        ended = !(entry & TOC_FOLLOWS);
    }
    // Five MR515 frames take 1 + 5 + 5 * 13 = 71 bytes: after the table `pos` is 6, and 65
    // announced bytes fit the 65 left. `pos` cannot exceed `size`, so the subtraction does not
    // wrap.
    if (!ended || state->frames_size > size - pos) {
        state->toc.clear();
        velk_log(VELK_LOG_ERROR, "[amr] (%p) decode_header: Error in AMR header\n", (void*)codec);
        return false;
    }
    velk_log(VELK_LOG_DEBUG, "[amr] (%p) decode_header: Mode:%u Size:%ju Frames:%ju\n", (void*)codec,
             (unsigned)requested, (uintmax_t)state->frames_size, (uintmax_t)state->toc.size());
    return true;
}

// Relies on decode_header having just accepted this payload; the copies below have no bounds check
// of their own.
int velk_amr_decode_payload(velk_codec_t* codec, AmrState* state, const uint8_t* payload, evbuffer* out)
{
    const size_t listed = state->toc.size();
    const size_t frames = std::min(listed, MAX_FRAMES_PER_PAYLOAD);
    if (frames < listed)
        velk_log(VELK_LOG_WARNING, "[amr] (%p) velk_amr_decode_payload: %ju frames in one payload, the last %ju dropped\n",
                 (void*)codec, (uintmax_t)listed, (uintmax_t)(listed - frames));
    std::vector<short> samples(frames * VELK_CODEC_FRAME_SAMPLES);
    // Frame data begins after the whole table, so the offset uses `listed` and not `frames`, even
    // when the last frames are dropped.
    const uint8_t* frame_data = payload + 1 + listed;
    for (size_t i = 0; i < frames; ++i) {
        uint8_t storage[STORAGE_FRAME_MAX] = {0};
        // The decoder expects storage format, one header byte before each frame. The mask keeps
        // type and quality and clears the "follows" bit and the two padding bits.
        storage[0] = state->toc[i] & 0x7C;
        int bytes = FRAME_BYTES[frame_type_of(state->toc[i])];
        memcpy(storage + 1, frame_data, bytes);
        frame_data += bytes;
        Decoder_Interface_Decode(state->decoder, storage, samples.data() + i * VELK_CODEC_FRAME_SAMPLES, 0);
        velk_log(VELK_LOG_DEBUG, "[amr] (%p) velk_amr_decode_payload: Decoded frame %ju\n", (void*)codec,
                 (uintmax_t)i);
    }
    // Added in one call after all frames are decoded, so a failure leaves no partial packet in the
    // buffer.
    if (evbuffer_add(out, samples.data(), samples.size() * sizeof(short)) != 0) {
        velk_log(VELK_LOG_ERROR, "[amr] (%p) velk_amr_decode_payload: Error adding samples to buffer\n",
                 (void*)codec);
        return -1;
    }
    velk_log(VELK_LOG_DEBUG, "[amr] (%p) velk_amr_decode_payload: Decoded RTP payload\n", (void*)codec);
    return static_cast<int>(frames * VELK_CODEC_FRAME_SAMPLES);
}

} // namespace

// The initialisers are positional and have to follow the field order of velk_codec_wrapper_t.
const velk_codec_wrapper_t velk_amr_wrapper = {
    velk_amr_new, velk_amr_free, velk_amr_decode, velk_amr_encode, velk_amr_reset,
};

void velk_amr_register()
{
    // Works on a clone so that the fmtp is not written into oRTP's shared payload_type_amr.
    // Registration clones again, so this copy is destroyed here.
    PayloadType* payload = payload_type_clone(&payload_type_amr);
    payload_type_set_recv_fmtp(payload, AMR_FMTP);
    velk_codec_register_wrapper(payload, -1, &velk_amr_wrapper);
    payload_type_destroy(payload);
}

int velk_amr_frame_bytes(int frame_type)
{
    return frame_type >= 0 && frame_type < 16 ? FRAME_BYTES[frame_type] : 0;
}

int velk_amr_mode_from_fmtp(const char* fmtp, int default_mode)
{
    const char* mode_set = fmtp ? strstr(fmtp, "mode-set") : nullptr;
    const char* equals = mode_set ? strchr(mode_set, '=') : nullptr;
    if (!equals)
        return default_mode;
    const char* start = equals + 1;
    size_t length = std::min<size_t>(strcspn(start, ";"), 255);
    std::string value(start, length);
    int highest = -1;
    bool found = false;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == ',')
            continue;
        // atoi stops at the comma, so "0,2,5" gives 0, 2 and 5, and the result is 5. Starting
        // inside a longer number yields just its tail, which cannot exceed the full value already
        // seen.
        int mode = atoi(value.c_str() + i);
        highest = found ? std::max(highest, mode) : mode;
        found = true;
    }
    // One entry above 7 makes the whole set unusable: "0,8" gives the default, not 0.
    if (!found || highest < 0 || highest > HIGHEST_SPEECH_MODE)
        return default_mode;
    return highest;
}

void velk_amr_new(velk_codec_t* codec)
{
    VELK_ASSUME_VOID(codec != NULL);
    AmrState* state = new AmrState;
    state->decoder = Decoder_Interface_init();
    state->encoder = Encoder_Interface_init(0);
    const PayloadType* payload = velk_codec_get_payload(codec);
    // The send fmtp holds what the peer accepts, so its highest mode is where the encoder starts.
    state->mode = velk_amr_mode_from_fmtp(payload ? payload->send_fmtp : nullptr, VELK_AMR_DEFAULT_MODE);
    state->requested_mode = 15;
    state->frames_size = 0;
    velk_codec_set_wrapper_data(codec, state);
    velk_log(VELK_LOG_INFO, "[amr]: Created codec for mode %s\n", mode_name(state->mode));
}

void velk_amr_free(velk_codec_t* codec)
{
    VELK_ASSUME_VOID(codec != NULL);
    AmrState* state = amr_state(codec);
    if (!state)
        return;
    if (state->decoder)
        Decoder_Interface_exit(state->decoder);
    if (state->encoder)
        Encoder_Interface_exit(state->encoder);
    delete state;
    velk_codec_set_wrapper_data(codec, nullptr);
}

int velk_amr_mode(velk_codec_t* codec)
{
    AmrState* state = codec ? amr_state(codec) : nullptr;
    return state ? state->mode.load() : -1;
}

int velk_amr_decode(velk_codec_t* codec, const uint8_t* payload, size_t size, evbuffer* out)
{
    if (!out) {
        velk_log(VELK_LOG_ERROR, "[amr] (%p) velk_amr_decode: Got invalid parameters: buffer=%p\n", (void*)codec,
                 (void*)out);
        return -1;
    }
    AmrState* state = amr_state(codec);
    VELK_ASSUME(state != NULL, -1);
    VELK_ASSUME(state->decoder != NULL, -1);
    if (!payload || size == 0)
        return amr_conceal(codec, state, out);
    // A malformed packet is treated as lost: it is concealed, never read past its end.
    if (!decode_header(codec, state, payload, size))
        return amr_conceal(codec, state, out);
    return velk_amr_decode_payload(codec, state, payload, out);
}

// Returns the payload size, or 0 with a null `*out_payload` on failure. Any whole number of
// 160-sample frames is accepted.
int velk_amr_encode(velk_codec_t* codec, int16_t* samples, size_t count, uint8_t** out_payload)
{
    VELK_ASSUME(out_payload != NULL, 0);
    *out_payload = nullptr;
    AmrState* state = amr_state(codec);
    VELK_ASSUME(state != NULL, 0);
    VELK_ASSUME(state->encoder != NULL, 0);
    if (count == 0 || count % VELK_CODEC_FRAME_SAMPLES != 0) {
        velk_log(VELK_LOG_ERROR, "[amr]: Invalid buffer size\n");
        return 0;
    }
    // Read once, because a peer's request may change it during the loop while the buffer size and
    // every offset depend on it.
    const int mode = state->mode.load();
    const size_t frames = count / VELK_CODEC_FRAME_SAMPLES;
    const size_t frame_bytes = FRAME_BYTES[mode];
    // For 800 samples in mode 1 this is 1 + 5 * (13 + 1) = 71 bytes.
    const size_t size = 1 + frames * (frame_bytes + 1);
    uint8_t* payload = static_cast<uint8_t*>(calloc(1, size));
    if (!payload)
        return 0;
    payload[0] = static_cast<uint8_t>(mode << 4); // ask the peer for the mode we use ourselves
    for (size_t i = 0; i < frames; ++i) {
        uint8_t frame[STORAGE_FRAME_MAX];
        int written = Encoder_Interface_Encode(state->encoder, static_cast<Mode>(mode),
                                               samples + i * VELK_CODEC_FRAME_SAMPLES, frame, 0);
        if (written != static_cast<int>(frame_bytes) + 1)
            velk_log(VELK_LOG_WARNING, "[amr]: AMR frame size mistmatch\n");
        bool last = i + 1 == frames;
        payload[1 + i] = last ? (frame[0] & ~TOC_FOLLOWS) : (frame[0] | TOC_FOLLOWS);
        // Copies no more than the slot holds; a shorter frame leaves the zeros from calloc behind
        // it.
        size_t copy = written > 1 ? std::min<size_t>(written - 1, frame_bytes) : 0;
        // Slots are of equal size: with five 13-byte frames, frame 0 starts at byte 6 and frame 4
        // at byte 58.
        memcpy(payload + 1 + frames + i * frame_bytes, frame + 1, copy);
    }
    *out_payload = payload;
    return static_cast<int>(size);
}

// Replaces the decoder so that concealment no longer draws on old audio. The encoder and the
// current mode are kept.
void velk_amr_reset(velk_codec_t* codec)
{
    AmrState* state = amr_state(codec);
    VELK_ASSUME_VOID(state != NULL);
    if (state->decoder)
        Decoder_Interface_exit(state->decoder);
    state->decoder = Decoder_Interface_init();
    state->requested_mode = 15;
    state->toc.clear();
    state->frames_size = 0;
}
