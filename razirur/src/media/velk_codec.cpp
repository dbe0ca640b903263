/*
 * Keeps one RTP profile as the registry of codecs, and turns SDP media descriptions into running
 * codecs and back. velk_codec_init has to come first: it creates the profile, into which each
 * codec registers a payload whose user data points to its operation table. For a call, the SDP
 * attributes become a temporary profile, an entry of it is matched against the registry, and a
 * codec object is built from a clone of that entry and the table found. Decode, encode and reset
 * then forward through that table, with encode and reset sharing a lock.
 */
#include "velk_codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <ortp/port.h>
#include <osipparser2/osip_port.h>

#include "velk_codec_amr.h"
#include "velk_codec_opus.h"
#include "velk_codec_speex.h"
#include "velk_log.h"
#include "velk_utils.h"

namespace {
// The registry; null means not initialised, and the lookups below then report "unsupported"
// instead of failing.
RtpProfile* g_profile = nullptr;
// Counts up with each dynamic registration and restarts at 96 on init, so the order of
// registration decides the numbers offered in SDP.
int g_next_dynamic_number = 0;

// Start of the RTP dynamic payload range; numbers below it can be registered as fixed ones.
const int FIRST_DYNAMIC_NUMBER = 96;
const size_t SDP_VALUE_MAX = 256;

// Strings handed to an sdp_message_t become its property and are released with osip's own
// allocator, so they have to be allocated by it too.
char* sdp_strdup(const char* text)
{
    return osip_strdup(text);
}
}

void velk_codec_init()
{
    if (g_profile)
        return;
    // The profile and the counter must be ready before the register calls, which write to both.
    // AMR asks for a dynamic number first and gets 96, Opus follows with 97.
    g_profile = rtp_profile_new("velk_codec");
    g_next_dynamic_number = FIRST_DYNAMIC_NUMBER;
    velk_amr_register();
    velk_opus_register();
    velk_speex_register();
}

// A codec created earlier keeps its own payload clone and a pointer to a table outside the
// profile, so it can still be used and freed afterwards; only its payload number can no longer be
// looked up.
void velk_codec_deinit()
{
    if (g_profile)
        rtp_profile_destroy(g_profile); // frees the clones it holds
    g_profile = nullptr;
    g_next_dynamic_number = 0;
}

RtpProfile* velk_codec_get_profile()
{
    return g_profile;
}

// Stores a clone, so the caller keeps ownership of `payload`. `wrapper` is kept as a bare pointer
// and has to outlive the registry.
void velk_codec_register_wrapper(const PayloadType* payload, int number, const velk_codec_wrapper_t* wrapper)
{
    VELK_ASSUME_VOID(payload != NULL);
    VELK_ASSUME_VOID(g_profile != NULL);
    // Fixed numbers are 0 to 95. Anything else, such as -1 or 100, is replaced by the next free
    // dynamic number, so a caller cannot choose one in that range.
    if (number < 0 || number >= FIRST_DYNAMIC_NUMBER)
        number = g_next_dynamic_number++;
    VELK_ASSUME_VOID(number < RTP_PROFILE_MAX_PAYLOADS);
    PayloadType* clone = payload_type_clone(payload);
    payload_type_set_user_data(clone, const_cast<velk_codec_wrapper_t*>(wrapper));
    // Fetched before the slot is overwritten, since the profile would otherwise lose the last
    // pointer to the old entry.
    PayloadType* previous = rtp_profile_get_payload(g_profile, number);
    rtp_profile_set_payload(g_profile, number, clone);
    if (previous)
        payload_type_destroy(previous);
    velk_log(VELK_LOG_INFO, "[codec]: Registered payload: %3d %s/%d/%d\n", number, clone->mime_type,
             clone->clock_rate, clone->channels);
}

bool velk_payload_matches(const PayloadType* a, const PayloadType* b)
{
    if (!a || !b || !a->mime_type || !b->mime_type)
        return false;
    if (strcasecmp(a->mime_type, b->mime_type) != 0 || a->clock_rate != b->clock_rate)
        return false;
    if (strcasecmp(a->mime_type, "opus") == 0)
        return true;
    // A count of zero or less means "not stated" and matches any: AMR/8000 without channels
    // matches AMR/8000/1, while 1 against 2 does not.
    return a->channels <= 0 || b->channels <= 0 || a->channels == b->channels;
}

// Scans upwards, so the lowest number wins when several entries match. Empty slots come back null,
// which velk_payload_matches rejects.
int velk_rtp_profile_find_payload_number(RtpProfile* profile, const PayloadType* payload)
{
    VELK_ASSUME(profile != NULL, -1);
    VELK_ASSUME(payload != NULL, -1);
    for (int number = 0; number < RTP_PROFILE_MAX_PAYLOADS; ++number)
        if (velk_payload_matches(rtp_profile_get_payload(profile, number), payload))
            return number;
    return -1;
}

PayloadType* velk_rtp_profile_get_payload(RtpProfile* profile, int number)
{
    if (!profile)
        return nullptr;
    return rtp_profile_get_payload(profile, number);
}

bool velk_codec_is_supported(const PayloadType* payload)
{
    return g_profile && payload && velk_rtp_profile_find_payload_number(g_profile, payload) >= 0;
}

// Clones the payload, so the caller may destroy its own right after. The constructor runs last
// because it reads codec->payload and stores its state through wrapper_data, which stays null if
// it fails.
velk_codec_t* velk_codec_new_internal(const velk_codec_wrapper_t* wrapper, const PayloadType* payload)
{
    VELK_ASSUME(wrapper != NULL, nullptr);
    VELK_ASSUME(payload != NULL, nullptr);
    velk_codec_t* codec = new velk_codec_t;
    codec->payload = payload_type_clone(payload);
    codec->wrapper = wrapper;
    codec->wrapper_data = nullptr;
    if (wrapper->ctor)
        wrapper->ctor(codec);
    return codec;
}

velk_codec_t* velk_codec_new(const PayloadType* payload)
{
    VELK_ASSUME(payload != NULL, nullptr);
    if (!g_profile)
        return nullptr;
    int number = velk_rtp_profile_find_payload_number(g_profile, payload);
    if (number < 0)
        return nullptr;
    // The registry entry supplies only the operation table. The codec is built from the caller's
    // payload, because that one carries the peer's fmtp.
    PayloadType* entry = rtp_profile_get_payload(g_profile, number);
    auto* wrapper = static_cast<const velk_codec_wrapper_t*>(payload_type_get_user_data(entry));
    return velk_codec_new_internal(wrapper, payload);
}

// Returns an entry owned by `available`, valid only as long as that profile lives.
PayloadType* velk_codec_find_supported_payload(RtpProfile* available, const PayloadType* preferred)
{
    VELK_ASSUME(available != NULL, nullptr);
    velk_log(VELK_LOG_DEBUG, "[codec] Find supported payload (preferred: '%s')\n",
             preferred && preferred->mime_type ? preferred->mime_type : "");
    // A preferred match is returned without asking the registry; velk_codec_new makes that lookup
    // itself and returns null for an unregistered codec.
    if (preferred) {
        int number = velk_rtp_profile_find_payload_number(available, preferred);
        if (number >= 0)
            return rtp_profile_get_payload(available, number);
    }
    for (int number = 0; number < RTP_PROFILE_MAX_PAYLOADS; ++number) {
        PayloadType* payload = rtp_profile_get_payload(available, number);
        if (!payload)
            continue;
        velk_log(VELK_LOG_DEBUG, "[codec] Available payload: '%s'\n", payload->mime_type ? payload->mime_type : "");
        if (velk_codec_is_supported(payload))
            return payload;
    }
    return nullptr;
}

// Each step passes null on to the next, so a missing media section, no common codec and an
// unregistered codec all end in a null result.
velk_codec_t* velk_codec_new_from_media(sdp_message_t* sdp, const char* media_type, const PayloadType* preferred)
{
    VELK_ASSUME(sdp != NULL, nullptr);
    VELK_ASSUME(media_type != NULL, nullptr);
    int pos_media = velk_sdp_find_media(sdp, media_type);
    RtpProfile* available = pos_media >= 0 ? velk_rtp_profile_new_from_sdp(sdp, pos_media) : nullptr;
    PayloadType* found = available ? velk_codec_find_supported_payload(available, preferred) : nullptr;
    velk_log(VELK_LOG_DEBUG, "[codec] New from (media_type: '%s')\n", media_type);
    velk_codec_t* codec = found ? velk_codec_new(found) : nullptr;
    // Destroyed only after velk_codec_new has cloned `found`, which points into this profile.
    if (available)
        rtp_profile_destroy(available);
    return codec;
}

void velk_codec_free(velk_codec_t* codec)
{
    VELK_ASSUME_VOID(codec != NULL);
    VELK_ASSUME_VOID(codec->wrapper != NULL);
    VELK_ASSUME_VOID(codec->wrapper->dtor != NULL);
    // The destructor goes first, while the codec and its payload are still intact, as it has to
    // reach its state through wrapper_data.
    codec->wrapper->dtor(codec);
    if (codec->payload)
        payload_type_destroy(codec->payload);
    delete codec;
}

// Takes no lock: it relies on running on the same thread as reset. `payload` is not checked here
// because null is the valid way to report a lost packet.
int velk_codec_decode(velk_codec_t* codec, const uint8_t* payload, size_t size, evbuffer* buffer)
{
    VELK_ASSUME(codec != NULL, -1);
    VELK_ASSUME(codec->wrapper != NULL, -1);
    VELK_ASSUME(codec->wrapper->decode != NULL, -1);
    VELK_ASSUME(buffer != NULL, -1);
    return codec->wrapper->decode(codec, payload, size, buffer);
}

int velk_codec_encode(velk_codec_t* codec, int16_t* buffer, size_t count, uint8_t** out_buffer)
{
    VELK_ASSUME(codec != NULL, -1);
    VELK_ASSUME(codec->wrapper != NULL, -1);
    VELK_ASSUME(codec->wrapper->encode != NULL, -1);
    VELK_ASSUME(buffer != NULL, -1);
    VELK_ASSUME(out_buffer != NULL, -1);
    *out_buffer = nullptr;
    // Held for the whole encode, so a reset from the audio thread waits until the packet is
    // finished.
    std::lock_guard<std::mutex> hold(codec->encode_lock);
    return codec->wrapper->encode(codec, buffer, count, out_buffer);
}

void velk_codec_reset(velk_codec_t* codec)
{
    VELK_ASSUME_VOID(codec != NULL);
    VELK_ASSUME_VOID(codec->wrapper != NULL);
    VELK_ASSUME_VOID(codec->wrapper->reset != NULL);
    std::lock_guard<std::mutex> hold(codec->encode_lock);
    codec->wrapper->reset(codec);
}

PayloadType* velk_codec_get_payload(velk_codec_t* codec)
{
    VELK_ASSUME(codec != NULL, nullptr);
    return codec->payload;
}

// Gives the number in our own registry, which may differ from the one the peer's SDP used for the
// same codec. Returns -1 after deinit.
int velk_codec_get_payload_number(velk_codec_t* codec)
{
    VELK_ASSUME(codec != NULL, -1);
    VELK_ASSUME(codec->payload != NULL, -1);
    if (!g_profile)
        return -1;
    return velk_rtp_profile_find_payload_number(g_profile, codec->payload);
}

void* velk_codec_get_wrapper_data(velk_codec_t* codec)
{
    VELK_ASSUME(codec != NULL, nullptr);
    return codec->wrapper_data;
}

void velk_codec_set_wrapper_data(velk_codec_t* codec, void* data)
{
    VELK_ASSUME_VOID(codec != NULL);
    codec->wrapper_data = data;
}

// Accepts "<number> <name>/<rate>[/<channels>]". The caller owns the result; `*number` is written
// only on success and is not range-checked here.
PayloadType* velk_rtp_payload_type_from_rtpmap(const char* rtpmap, int* number)
{
    VELK_ASSUME(rtpmap != NULL, nullptr);
    VELK_ASSUME(number != NULL, nullptr);
    velk_log(VELK_LOG_DEBUG, "[codec]: Make payload type from rtpmap: %s\n", rtpmap);
    int parsed_number = -1;
    char mime[16] = {0};
    int clock_rate = 0;
    int channels = 0;
    // "97 opus/48000/2" fills four fields and "96 AMR/8000" three. A name longer than 15
    // characters stops the scan at the missing slash with two fields, so it is rejected rather
    // than shortened.
    int fields = sscanf(rtpmap, "%d %15[^/]/%d/%d", &parsed_number, mime, &clock_rate, &channels);
    if (fields < 3) {
        velk_log(VELK_LOG_ERROR, "[codec]: Failed to parse rtpmap: %s (error %d)\n", rtpmap, fields);
        return nullptr;
    }
    PayloadType* payload = payload_type_new();
    payload->type = PAYLOAD_AUDIO_PACKETIZED;
    payload->mime_type = ortp_strdup(mime);
    payload->clock_rate = clock_rate;
    // Zero records that the channel count was left out, which velk_payload_matches treats as a
    // wildcard.
    payload->channels = fields >= 4 ? channels : 0;
    *number = parsed_number;
    return payload;
}

static void velk_rtp_profile_add_rtpmap(RtpProfile* profile, const char* value)
{
    int number = -1;
    PayloadType* payload = velk_rtp_payload_type_from_rtpmap(value, &number);
    if (!payload)
        return;
    // The number comes from the peer and serves as a table index, so it is checked before the
    // profile is touched. A repeated number replaces the earlier entry.
    if (number < 0 || number >= RTP_PROFILE_MAX_PAYLOADS) {
        payload_type_destroy(payload);
        return;
    }
    PayloadType* previous = rtp_profile_get_payload(profile, number);
    rtp_profile_set_payload(profile, number, payload);
    if (previous)
        payload_type_destroy(previous);
}

static void velk_rtp_profile_add_fmtp(RtpProfile* profile, const char* value)
{
    int number = -1;
    int consumed = 0;
    // %n stores the offset of the parameters without adding to the field count: for "97
    // mode-set=0,2" it is 3, so the fmtp kept is "mode-set=0,2".
    if (sscanf(value, "%d %n", &number, &consumed) < 1)
        return;
    PayloadType* payload = rtp_profile_get_payload(profile, number);
    // Stored as the send fmtp, since it describes what the peer wants to receive; velk_amr_new
    // reads its mode from there.
    if (payload)
        payload_type_set_send_fmtp(payload, value + consumed);
}

// The caller owns the returned profile. It may be empty, since lines that cannot be parsed are
// skipped.
RtpProfile* velk_rtp_profile_new_from_sdp(sdp_message_t* sdp, int pos_media)
{
    VELK_ASSUME(sdp != NULL, nullptr);
    VELK_ASSUME(pos_media >= 0, nullptr);
    RtpProfile* profile = rtp_profile_new("sdp");
    // rtpmap lines first, so that an fmtp line finds its payload whatever the line order.
    for (int pass = 0; pass < 2; ++pass) {
        for (int pos = 0; char* field = sdp_message_a_att_field_get(sdp, pos_media, pos); ++pos) {
            const char* value = sdp_message_a_att_value_get(sdp, pos_media, pos);
            // Flag attributes such as "sendrecv" carry no value.
            if (!value)
                continue;
            if (pass == 0 && strcmp(field, "rtpmap") == 0)
                velk_rtp_profile_add_rtpmap(profile, value);
            else if (pass == 1 && strcmp(field, "fmtp") == 0)
                velk_rtp_profile_add_fmtp(profile, value);
        }
    }
    return profile;
}

static char* velk_sdp_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats into a fixed buffer, at most 255 characters plus the terminator, and returns an
// osip-allocated copy for the message to own.
static char* velk_sdp_format(const char* format, ...)
{
    char text[SDP_VALUE_MAX];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return sdp_strdup(text);
}

void velk_sdp_message_add_payload(sdp_message_t* msg, int media_pos, int number, const PayloadType* payload)
{
    VELK_ASSUME_VOID(msg != NULL);
    VELK_ASSUME_VOID(media_pos >= 0);
    VELK_ASSUME_VOID(payload != NULL);
    // The number goes on the m= line, and the rtpmap and fmtp attributes below refer back to it.
    sdp_message_m_payload_add(msg, media_pos, velk_sdp_format("%d", number));
    char* rtpmap = payload->channels > 0
        ? velk_sdp_format("%d %s/%i/%i", number, payload->mime_type, payload->clock_rate, payload->channels)
        : velk_sdp_format("%d %s/%i", number, payload->mime_type, payload->clock_rate);
    sdp_message_a_attribute_add(msg, media_pos, sdp_strdup("rtpmap"), rtpmap);
    // A registered payload describes our side in its receive fmtp. One parsed from SDP has just a
    // send fmtp, which then serves instead.
    const char* fmtp = payload->recv_fmtp ? payload->recv_fmtp : payload->send_fmtp;
    if (fmtp)
        sdp_message_a_attribute_add(msg, media_pos, sdp_strdup("fmtp"), velk_sdp_format("%d %s", number, fmtp));
}

void velk_sdp_message_add_rtp_profile(sdp_message_t* msg, int media_pos, RtpProfile* profile)
{
    VELK_ASSUME_VOID(msg != NULL);
    VELK_ASSUME_VOID(media_pos >= 0);
    VELK_ASSUME_VOID(profile != NULL);
    for (int number = 0; number < RTP_PROFILE_MAX_PAYLOADS; ++number)
        if (PayloadType* payload = rtp_profile_get_payload(profile, number))
            velk_sdp_message_add_payload(msg, media_pos, number, payload);
}

// Returns the position of the first section of that type, compared case-sensitively, or -1.
int velk_sdp_find_media(sdp_message_t* sdp, const char* media_type)
{
    VELK_ASSUME(sdp != NULL, -1);
    VELK_ASSUME(media_type != NULL, -1);
    for (int pos = 0; !sdp_message_endof_media(sdp, pos); ++pos) {
        const char* media = sdp_message_m_media_get(sdp, pos);
        if (media && strcmp(media, media_type) == 0)
            return pos;
    }
    return -1;
}

int velk_sdp_find_attribute(sdp_message_t* sdp, int media_pos, const char* name)
{
    VELK_ASSUME(sdp != NULL, -1);
    VELK_ASSUME(name != NULL, -1);
    for (int pos = 0; const char* field = sdp_message_a_att_field_get(sdp, media_pos, pos); ++pos)
        if (strcmp(field, name) == 0)
            return pos;
    return -1;
}

// The result points into `sdp`, so it must not be freed or outlive it. Null covers a missing
// section, a missing attribute and an attribute without a value.
const char* velk_sdp_get_attribute_value(sdp_message_t* sdp, const char* media_type, const char* name)
{
    int media_pos = velk_sdp_find_media(sdp, media_type);
    if (media_pos < 0)
        return nullptr;
    int pos = velk_sdp_find_attribute(sdp, media_pos, name);
    if (pos < 0)
        return nullptr;
    return sdp_message_a_att_value_get(sdp, media_pos, pos);
}
