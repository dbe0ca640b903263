/*
 * Carries a call's floor control as TBCP messages inside RTCP APP packets. A received datagram is
 * cut into packets; those bearing the TBCP name pass a duplicate filter, and their subtype decides
 * which talkburst function is told. Outgoing messages are built as small payloads and sent under
 * the call's rtp_mutex. The timer check repeats releases and requests until their tries run out,
 * and the still-alive stages can end in a transport error posted to the SIP layer. Functions
 * ending in _locked expect the caller to have a VelkFloorTransition open on the talkburst.
 */
#include "velk_rtcp.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "velk_core.h"
#include "velk_log.h"
#include "velk_session.h"
#include "velk_settings.h"
#include "velk_sip_control.h"
#include "velk_talkburst.h"
#include "velk_utils.h"

// One mutex for all calls; it keeps still_alive_stage and still_alive_time a matching pair.
std::mutex velk_rtcp_still_alive_mutex;

namespace {

enum {
    REQUEST_PRIORITY_FIELD = 102,
    REQUEST_TIMESTAMP_FIELD = 103,
    TAKEN_URI_FIELD = 1,
    TAKEN_NICKNAME_FIELD = 2,
    APP_HEADER_SIZE = 12, // common header, SSRC, name
    RTCP_HEADER_SIZE = 4, // version, count, type, length
};

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would reach
// the sign bit.
uint32_t readBe32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void writeBe64(uint8_t* p, uint64_t value)
{
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
}

unsigned nowSeconds()
{
    return static_cast<unsigned>(time(nullptr));
}

/* One length-prefixed text field of a taken message; false when it runs past the data. */
bool readField(const uint8_t* data, size_t size, size_t* offset, int tag, char* out, size_t out_size)
{
    // Both the tag and the length byte must lie inside the data before either is read. On failure
    // the offset stays where it was.
    if (*offset + 2 > size || data[*offset] != tag)
        return false;
    size_t length = data[*offset + 1];
    if (*offset + 2 + length > size)
        return false;
    // Text too long for the buffer is cut to leave room for the terminator, yet the offset moves
    // past the whole field so that the next one is found. With length 5 and out_size 4, 3 bytes
    // are copied and the offset grows by 7.
    size_t copied = length < out_size ? length : out_size - 1;
    memcpy(out, data + *offset + 2, copied);
    out[copied] = '\0';
    *offset += 2 + length;
    return true;
}

// In these reports the five bits held in subtype are the number of report blocks.
void logReport(const velk_rtcp_packet& p)
{
    velk_log(VELK_LOG_DEBUG, "[rtcp]: %s count=%d length=%zu ssrc=%u\n", p.type == VELK_RTCP_SR ? "SR" : "RR",
             p.subtype, p.length, p.ssrc);
    const uint8_t* blocks = p.body;
    size_t left = p.body_size;
    if (p.type == VELK_RTCP_SR) {
        // A sender report has 20 bytes of sender information ahead of its report blocks; a
        // receiver report starts with the blocks at once.
        if (left < 20)
            return;
        velk_log(VELK_LOG_DEBUG, "[rtcp]: SR ntp=%u.%u rtp-ts=%u packets=%u octets=%u\n", readBe32(blocks),
                 readBe32(blocks + 4), readBe32(blocks + 8), readBe32(blocks + 12), readBe32(blocks + 16));
        blocks += 20;
        left -= 20;
    }
    // A report block takes 24 bytes, and just the first one is logged.
    if (p.subtype == 0 || left < 24)
        return;
    uint32_t cumulative = (uint32_t(blocks[5]) << 16) | (uint32_t(blocks[6]) << 8) | blocks[7];
    velk_log(VELK_LOG_DEBUG,
             "[rtcp]: report ssrc=%u fraction-lost=%u/256 cum-lost=%u ext-seq=%u lsr=%u dlsr=%u jitter=%u\n",
             readBe32(blocks), blocks[4], cumulative, readBe32(blocks + 8), readBe32(blocks + 20),
             readBe32(blocks + 16), readBe32(blocks + 12));
}

/* Swallows the server's repeated copies: one message per subtype and sender in a row. */
bool isDuplicate(VelkCallData* call, int subtype, uint32_t ssrc)
{
    // The lock covers the comparison and the update together and is given up before dispatchApp
    // calls into the talkburst.
    std::lock_guard<std::mutex> floor(call->talkburst->lock);
    // Still-alive answers are exempt because each one has to reset the stage. They are still
    // remembered, so Idle, Idle drops the second message, while Idle, answer, Idle lets the last
    // one through.
    if (subtype == call->last_tbcp_subtype && subtype != VELK_TBCP_STILL_ALIVE_ANSWER &&
        ssrc == call->last_tbcp_ssrc) {
        velk_log(VELK_LOG_DEBUG, "[rtcp]: Same as last subtype (%d==%d) and ssrc(%d==%d). Discarding.\n", subtype,
                 call->last_tbcp_subtype, static_cast<int>(ssrc), static_cast<int>(call->last_tbcp_ssrc));
        return true;
    }
    call->last_tbcp_subtype = subtype;
    call->last_tbcp_ssrc = ssrc;
    return false;
}

void processTaken(VelkCallData* call, const uint8_t* data, size_t size)
{
    velk_log(VELK_LOG_DEBUG, "[rtcp]: Processing Talkburst Taken packet\n");
    velk_tbcp_taken taken;
    // A failed parse does not end the handling: the parser clears the struct first, so the
    // talkburst is still told that the floor is taken, and has_uri being false skips the mapping.
    if (!velk_tbcp_parse_taken(data, size, &taken))
        velk_log(VELK_LOG_WARNING, "[rtcp]: Invalid TB Taken message: Missing CNAME\n");
    velk_log(VELK_LOG_DEBUG, "[rtcp]: Talkburst taken. Talker SSRC=%u URI=%s Nick=%s\n", taken.talker_ssrc,
             taken.has_uri ? taken.uri : "(null)", taken.has_nickname ? taken.nickname : "(null)");
    velk_talkburst_received_taken(call->talkburst);
    if (!taken.has_uri || taken.uri[0] == '\0')
        return;
    // A URI without a scheme gets one, so "user@host" is mapped as "sip:user@host".
    QByteArray uri(taken.uri);
    if (!uri.contains(':'))
        uri.prepend("sip:");
    velk_call_ssrc_add_mapping(call, taken.talker_ssrc, uri.constData(), taken.has_nickname ? taken.nickname : nullptr);
}

void dispatchApp(VelkCallData* call, const velk_rtcp_packet& p)
{
    // processApp has checked that the body holds the 4-byte name; without that the size below
    // would wrap to a huge value.
    const uint8_t* data = p.body + 4; // after the name
    size_t size = p.body_size - 4;
    velk_talkburst_t* tb = call->talkburst;
    switch (p.subtype) {
    case VELK_TBCP_GRANTED:
        velk_log(VELK_LOG_INFO, "[rtcp]: Received TB Granted in %s floor state\n", velk_talkburst_to_str(tb));
        velk_talkburst_received_granted(tb);
        break;
    case VELK_TBCP_TAKEN:
        processTaken(call, data, size);
        break;
    case VELK_TBCP_DENY: {
        int code = size >= 1 ? data[0] : 0;
        int length = size >= 2 ? data[1] : 0;
        // The claimed text length is cut to the bytes present: with size 5 and a claim of 10, 3
        // remain. Below 2 bytes the length is 0, so the log call reads no text.
        if (static_cast<size_t>(length) > (size >= 2 ? size - 2 : 0))
            length = size >= 2 ? static_cast<int>(size - 2) : 0;
        velk_log(VELK_LOG_DEBUG, "[rtcp]: Talkburst denied: [%d] %d: %.*s\n", length, code, length,
                 reinterpret_cast<const char*>(data + 2));
        velk_talkburst_received_denied(tb, static_cast<unsigned>(code));
        break;
    }
    case VELK_TBCP_IDLE:
        velk_log(VELK_LOG_INFO, "[rtcp]: Received TB Idle in %s floor state\n", velk_talkburst_to_str(tb));
        velk_talkburst_received_idle(tb);
        break;
    case VELK_TBCP_REVOKE: {
        // The reason is a 16-bit big-endian number, or 0 when the payload is too short to hold
        // one.
        unsigned reason = size >= 2 ? (unsigned(data[0]) << 8) | data[1] : 0;
        velk_log(VELK_LOG_DEBUG, "[rtcp]: Talkburst revoked\n");
        velk_talkburst_received_revoked(tb, reason);
        break;
    }
    case VELK_TBCP_STILL_ALIVE_ANSWER:
        velk_log(VELK_LOG_DEBUG, "[rtcp]: Processing still-alive packet\n");
        // Back at stage 0, the next still-alive message waits for the first interval again.
        velk_rtcp_set_still_alive_stage(call, 0);
        break;
    case VELK_TBCP_TAKEN_ACK:
        velk_log(VELK_LOG_DEBUG, "[rtcp]: Talkburst taken\n");
        // No talker is read from this variant, so no SSRC mapping is added. Copies in a row are
        // stopped by isDuplicate, which keeps them from being acknowledged one by one.
        velk_talkburst_received_taken(tb);
        velk_rtcp_send_tbcp_ack(call);
        break;
    default:
        velk_log(VELK_LOG_DEBUG, "[rtcp]. Unknown tbcp type\n");
        break;
    }
}

void processApp(VelkCallData* call, const velk_rtcp_packet& p)
{
    // Only the floor-control application's packets are TBCP; another name, or a body too
    // short for the name, is some other application's and must not move the floor.
    if (p.body_size < 4 || memcmp(p.body, VELK_TBCP_NAME, 4) != 0) {
        velk_log(VELK_LOG_WARNING, "[rtcp]: APP packet is not TBCP (subtype %d, %zu bytes). Dropped.\n", p.subtype,
                 p.length);
        return;
    }
    // This comes after the name check, so another application's packet cannot replace the
    // remembered subtype and sender.
    if (isDuplicate(call, p.subtype, p.ssrc))
        return;
    velk_log(VELK_LOG_DEBUG, "[rtcp]: Received APP ssrc: %u, subtype: %d, name: %.4s\n", p.ssrc, p.subtype,
             reinterpret_cast<const char*>(p.body));
    dispatchApp(call, p);
}

} // namespace

/* ---- payloads ---- */

uint8_t* velk_tbcp_request_new(unsigned priority, uint64_t ntp, int extra_length, int* size)
{
    // The two fields take 4 + 10 = 14 bytes, and the sum is rounded up to whole 4-byte words, as
    // RTCP lengths require: an extra_length of 0 gives 16, and 3 gives 20. calloc leaves the
    // padding zero. The caller releases the buffer with free().
    int length = (extra_length + 14 + 3) / 4 * 4;
    auto* data = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(length)));
    if (!data)
        return nullptr;
    data[0] = REQUEST_PRIORITY_FIELD;
    data[1] = 2;
    data[2] = 0;
    // The priority is a two-byte value whose upper byte is fixed at 0, so only the low 8 bits of
    // the argument are sent.
    data[3] = static_cast<uint8_t>(priority);
    data[4] = REQUEST_TIMESTAMP_FIELD;
    data[5] = 8;
    writeBe64(data + 6, ntp);
    if (size)
        *size = length;
    return data;
}

// The sequence number goes first in big-endian order: 0x1234 becomes 12 34 00 00.
void velk_tbcp_release_payload(uint16_t last_seq, uint8_t out[4])
{
    out[0] = static_cast<uint8_t>(last_seq >> 8);
    out[1] = static_cast<uint8_t>(last_seq & 0xff);
    out[2] = 0;
    out[3] = 0;
}

void velk_tbcp_ack_payload(uint8_t out[4])
{
    out[0] = 0x90; // the acknowledged subtype, 18, in the top five bits
    out[1] = 0;
    out[2] = 0;
    out[3] = 0;
}

// An SSRC of 0x11223344 is written as 44 33 22 11, the reverse of what readBe32 expects.
void velk_tbcp_still_alive_payload(uint32_t ssrc, uint8_t out[4])
{
    // The server reads this one in host order of the handset, least significant byte first.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>((ssrc >> (8 * i)) & 0xff);
}

// Expects a 4-byte SSRC, a URI field and optionally a nickname field. False means that the SSRC or
// the URI tag is missing; a URI field that runs past the data still gives true with has_uri false,
// so callers must test has_uri.
bool velk_tbcp_parse_taken(const uint8_t* data, size_t size, velk_tbcp_taken* taken)
{
    memset(taken, 0, sizeof(*taken));
    if (!data || size < 4)
        return false;
    taken->talker_ssrc = readBe32(data);
    size_t offset = 4;
    if (offset >= size || data[offset] != TAKEN_URI_FIELD)
        return false;
    taken->has_uri = readField(data, size, &offset, TAKEN_URI_FIELD, taken->uri, sizeof(taken->uri));
    // The nickname can be looked for only after a successful URI, since the offset otherwise still
    // points at the URI field.
    if (taken->has_uri)
        taken->has_nickname =
            readField(data, size, &offset, TAKEN_NICKNAME_FIELD, taken->nickname, sizeof(taken->nickname));
    return true;
}

// The body is a pointer into the datagram, not a copy, so the packet must not be used after the
// datagram is freed.
bool velk_rtcp_packet_at(const uint8_t* datagram, size_t size, size_t offset, velk_rtcp_packet* packet)
{
    // Testing the offset first keeps size - offset from wrapping.
    if (!datagram || offset >= size || size - offset < RTCP_HEADER_SIZE)
        return false;
    const uint8_t* p = datagram + offset;
    // The field holds the number of 32-bit words minus one, so 3 means 16 bytes. The result is at
    // least 4, which guarantees that the loop in velk_rtcp_process_datagram moves forward.
    size_t length = (size_t((p[2] << 8) | p[3]) + 1) * 4;
    if (length > size - offset)
        return false; // the length field claims more than the datagram holds
    packet->version = p[0] >> 6;
    packet->subtype = p[0] & 0x1f;
    packet->type = p[1];
    packet->length = length;
    // A length of 0 is a packet of the common header alone: valid, but without SSRC or body.
    bool has_ssrc = length >= RTCP_HEADER_SIZE + 4;
    packet->ssrc = has_ssrc ? readBe32(p + RTCP_HEADER_SIZE) : 0;
    packet->body = p + (has_ssrc ? RTCP_HEADER_SIZE + 4 : length);
    packet->body_size = has_ssrc ? length - RTCP_HEADER_SIZE - 4 : 0;
    return true;
}

/* ---- sending ---- */

void velk_rtcp_send_tbcp(VelkCallData* call, int subtype, const uint8_t* data, int length)
{
    VELK_ASSUME_VOID(call != NULL);
    velk* core = velk_call_core(call);
    int copies = core && core->tbcp_copies > 1 ? core->tbcp_copies : 1;
    // Held over all copies, so the session seen by the check below is the one every copy is sent
    // on.
    std::lock_guard<std::mutex> lock(call->rtp_mutex);
    if (!call->rtp_session)
        return;
    for (int i = 0; i < copies; ++i)
        rtp_session_send_rtcp_APP(call->rtp_session, static_cast<uint8_t>(subtype), VELK_TBCP_NAME, data, length);
}

void velk_rtcp_send_tbcp_request(VelkCallData* call, unsigned priority)
{
    VELK_ASSUME_VOID(call != NULL);
    velk_rtcp_resend_tbcp_request(call, priority);
    // Remembered for velk_rtcp_check_timers, which repeats the request with the same priority when
    // T11 expires.
    call->last_request_priority = priority;
}

void velk_rtcp_resend_tbcp_request(VelkCallData* call, unsigned priority)
{
    VELK_ASSUME_VOID(call != NULL);
    velk* core = velk_call_core(call);
    // Every try carries the current time, not that of the first request.
    uint64_t ntp = velk_utils_ntp_now();
    int size = 0;
    uint8_t* data = velk_tbcp_request_new(priority, ntp, core ? core->tbcp_request_extra_length : 0, &size);
    if (!data)
        return;
    velk_log(VELK_LOG_DEBUG, "[rtcp]: Timestamp: 0x%jX\n", static_cast<uintmax_t>(ntp));
    velk_rtcp_send_tbcp(call, VELK_TBCP_REQUEST, data, size);
    free(data);
}

void velk_rtcp_send_tbcp_release_locked(VelkCallData* call, velk_floor_outcome* out)
{
    velk_log(VELK_LOG_DEBUG, "[rtcp]: Talkburst release for call: %p\n", static_cast<void*>(call));
    uint16_t seq = 0;
    {
        // The block ends the lock early because velk_rtcp_send_tbcp takes the same non-recursive
        // mutex; holding it on would deadlock. The cast keeps the subtraction in 16 bits, so a
        // counter of 0 gives 65535.
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        if (call->rtp_session)
            seq = static_cast<uint16_t>(rtp_session_get_seq_number(call->rtp_session) - 1);
    }
    uint8_t payload[4];
    velk_tbcp_release_payload(seq, payload);
    velk_rtcp_send_tbcp(call, VELK_TBCP_RELEASE, payload, sizeof(payload));
    velk_log(VELK_LOG_DEBUG, "[rtcp]: TBCP Release sent. seq: %hu\n", seq);
    // Giving up the floor also cancels a request still waiting for its answer; a deadline of 0
    // means that the timer is stopped.
    call->t11_deadline = 0;
    velk_talkburst_received_idle_locked(call->talkburst, out);
}

void velk_rtcp_send_tbcp_release(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    VELK_ASSUME_VOID(call->talkburst != NULL);
    VelkFloorTransition transition(call->talkburst);
    velk_rtcp_send_tbcp_release_locked(call, transition.outcome());
}

int velk_rtcp_send_tbcp_ack(VelkCallData* call)
{
    VELK_ASSUME(call != NULL, 0);
    uint8_t payload[4];
    velk_tbcp_ack_payload(payload);
    velk_rtcp_send_tbcp(call, VELK_TBCP_ACK, payload, sizeof(payload));
    velk_log(VELK_LOG_DEBUG, "[rtcp]: TBCP ack sent\n");
    // This says that the call was not null, not that a packet left: without an RTP session nothing
    // is sent and the result is the same.
    return 1;
}

/* ---- receiving ---- */

void velk_rtcp_process_datagram(VelkCallData* call, const uint8_t* data, size_t size)
{
    VELK_ASSUME_VOID(call != NULL);
    if (!data || size == 0)
        return;
    size_t offset = 0;
    // Several packets may follow each other in one datagram: an 8-byte receiver report and a
    // 16-byte APP packet are read at offsets 0 and 8, and the loop ends at 24.
    while (offset < size) {
        velk_rtcp_packet p;
        if (!velk_rtcp_packet_at(data, size, offset, &p)) {
            velk_log(VELK_LOG_WARNING, "[rtcp]: Malformed RTCP packet at byte %zu of %zu. Dropped.\n", offset, size);
            // With a bad length the start of the next packet is unknown, so the rest is dropped;
            // packets before it have already been handled.
            return;
        }
        // Advanced before the type test, so that the continue below cannot read the same packet
        // again.
        offset += p.length;
        if (p.type != VELK_RTCP_APP) {
            velk_log(VELK_LOG_DEBUG, "[rtcp]: NO PTT APP is %d\n", p.type);
            if (p.type == VELK_RTCP_SR || p.type == VELK_RTCP_RR)
                logReport(p);
            continue;
        }
        processApp(call, p);
    }
}

// Takes over the message: past the null check, every path frees it.
void velk_rtcp_process_tbcp(RtpSession* session, mblk_t* m, velk* velk)
{
    VELK_ASSUME_VOID(m != NULL);
    if (!velk) {
        velk_utils_report_assumption("velk != NULL", __func__, __LINE__);
        freemsg(m);
        return;
    }
    VelkCallData* call = session ? velk_call_get_by_rtp_session(velk, session) : nullptr;
    if (!call) {
        velk_log(VELK_LOG_DEBUG, "[rtcp]: Call not found\n");
    } else {
        // Joins a chained message into one block, since the parser needs all bytes between b_rptr
        // and b_wptr to be contiguous.
        msgpullup(m, static_cast<size_t>(-1));
        velk_rtcp_process_datagram(call, m->b_rptr, static_cast<size_t>(m->b_wptr - m->b_rptr));
    }
    // Freed only now because the parsed packets pointed into its buffer.
    freemsg(m);
    velk_call_unref(call);
}

void velk_rtcp_discard_unknown(RtpSession* session, void*)
{
    velk_log(VELK_LOG_DEBUG, "[rtcp]: Discarding unknown rtcp:%p\n", static_cast<void*>(session));
}

/* ---- timers ---- */

void velk_rtcp_check_timers(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    velk* core = velk_call_core(call);
    if (!core || !call->talkburst)
        return;
    // One transition serves both timers, which is why the _locked variants are called below.
    VelkFloorTransition transition(call->talkburst);
    uint64_t now = velk_utils_now_usec();
    // Deadlines are in microseconds and the configured intervals in milliseconds, hence the factor
    // of 1000.
    if (call->t10_deadline != 0 && call->t10_deadline < now) {
        velk_log(VELK_LOG_DEBUG, "[rtcp]: T10 timer expired. Try: %d\n", call->t10_tries);
        if (call->t10_tries < static_cast<unsigned>(core->t10_tries)) {
            // Saved and written back around the release, so the count goes on whatever the idle
            // transition does to these fields. The next deadline builds on the old one, not on the
            // current time: 5,000,000 with an interval of 2000 ms gives 7,000,000, even if this
            // check ran late.
            uint64_t deadline = call->t10_deadline;
            unsigned tries = call->t10_tries;
            velk_rtcp_send_tbcp_release_locked(call, transition.outcome());
            call->t10_tries = tries + 1;
            call->t10_deadline = deadline + static_cast<uint64_t>(core->t10_interval_ms) * 1000;
        } else {
            call->t10_deadline = 0;
            call->t10_tries = 0;
            velk_talkburst_release_timeout_locked(call->talkburst, transition.outcome());
        }
    }
    // Checked after T10 because a release repeated above clears this deadline, so the request is
    // not sent again behind it.
    if (call->t11_deadline != 0 && call->t11_deadline < now) {
        velk_log(VELK_LOG_DEBUG, "[rtcp]: T11 timer expired: Try: %d\n", call->t11_tries);
        // With a limit of 3, expiries at counts 0, 1 and 2 repeat the request, and the one at 3
        // reports the time-out. Repeating leaves the T11 fields alone, so nothing needs saving
        // here.
        if (call->t11_tries < static_cast<unsigned>(core->t11_tries)) {
            velk_rtcp_resend_tbcp_request(call, call->last_request_priority);
            call->t11_tries += 1;
            call->t11_deadline += static_cast<uint64_t>(core->t11_interval_ms) * 1000;
        } else {
            call->t11_deadline = 0;
            call->t11_tries = 0;
            velk_talkburst_request_timeout_locked(call->talkburst, transition.outcome());
        }
    }
}

void velk_rtcp_set_still_alive_stage(VelkCallData* call, unsigned stage)
{
    VELK_ASSUME_VOID(call != NULL);
    std::lock_guard<std::mutex> lock(velk_rtcp_still_alive_mutex);
    call->still_alive_stage = stage;
    // Stamped on every call, so setting the same stage again restarts its waiting time.
    call->still_alive_time = nowSeconds();
}

void velk_rtcp_send_still_alive(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    velk* core = velk_call_core(call);
    if (!core || !core->settings)
        return;
    VelkSettingsData* settings = core->settings.data();
    // While this is off, sending leaves the stage as it is, so missing answers do not add up to a
    // new registration.
    bool escalate = velk_settings_get_bool(settings, VELK_SETTINGS_STILL_ALIVE);
    const int intervals[3] = {velk_settings_get_int(settings, VELK_SETTINGS_STILL_ALIVE_1),
                              velk_settings_get_int(settings, VELK_SETTINGS_STILL_ALIVE_2),
                              velk_settings_get_int(settings, VELK_SETTINGS_STILL_ALIVE_3)};
    unsigned stage;
    long elapsed;
    {
        // Copied out under the lock, which must be free again before
        // velk_rtcp_set_still_alive_stage takes it.
        std::lock_guard<std::mutex> lock(velk_rtcp_still_alive_mutex);
        stage = call->still_alive_stage;
        elapsed = static_cast<long>(nowSeconds()) - static_cast<long>(call->still_alive_time);
    }
    // From stage 0 with escalation on, stage 3 means three messages without an answer, and the
    // last gets 2 more seconds. Intervals of 30, 10 and 5 seconds thus lead to the error after
    // about 47 seconds. Returning here also keeps the index into intervals below 3.
    if (stage >= 3) {
        if (elapsed < 2)
            return;
        velk_log(VELK_LOG_DEBUG, "[rtcp]: Still alive timeout. Do re-register.\n");
        // Reset before posting, so that the next check starts a new round and does not post the
        // error again.
        velk_rtcp_set_still_alive_stage(call, 0);
        velk_sip_post_transport_error(core); // the SIP layer registers again
        return;
    }
    int interval = intervals[stage];
    // An interval of 0 or less turns sending off at this stage.
    if (interval <= 0 || elapsed < interval)
        return;
    velk_log(VELK_LOG_DEBUG, "[rtcp]: Sending still alive packet %d ssrc:%d\n", stage, static_cast<int>(call->ssrc));
    uint8_t payload[4];
    velk_tbcp_still_alive_payload(call->ssrc, payload);
    {
        // Sent directly as a single packet; velk_rtcp_send_tbcp would repeat it tbcp_copies times.
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        if (call->rtp_session)
            rtp_session_send_rtcp_APP(call->rtp_session, VELK_TBCP_STILL_ALIVE, VELK_TBCP_NAME, payload,
                                      sizeof(payload));
    }
    if (escalate)
        stage += 1;
    // Also restarts the clock when the stage is unchanged; otherwise the elapsed interval would
    // trigger a message on each check.
    velk_rtcp_set_still_alive_stage(call, stage);
}
