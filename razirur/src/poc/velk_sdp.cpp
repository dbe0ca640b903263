/*
 * Turns a call's local state into SDP text and reads a peer's SDP back into that state. Building
 * goes from a call to a plain VelkSdpLocal snapshot, then to an osip message and its text. Reading
 * goes from body text to an osip message, then to VelkSdpRemote and the call's fields. An applied
 * offer leaves its m-lines, codec, payload number and direction in the call, so an offer has to be
 * applied before its answer is built. The call's rtp_mutex guards these fields, because other
 * threads read and change them meanwhile.
 */
#include "velk_sdp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <osipparser2/osip_port.h>

#include "velk_codec.h"
#include "velk_codec_opus.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_net.h"
#include "velk_rtp.h"
#include "velk_session.h"
#include "velk_utils.h"

/* Fixed origin values: peers only compare them between offers of one session. */
static const char* const SDP_SESSION_ID = "63405481606399625";
static const char* const SDP_SESSION_VERSION = "63405481606399625";

// osip keeps the pointers it is given and frees them along with the message, so literals and
// buffers of our own must go in as heap copies.
static char* sdp_copy(const char* text)
{
    return osip_strdup(text);
}

static char* sdp_number(long value)
{
    // The longest 64-bit value takes 20 characters with its sign, so 24 bytes hold any long and
    // the terminating zero.
    char text[24];
    snprintf(text, sizeof(text), "%ld", value);
    return osip_strdup(text);
}

// A null value gives a bare attribute such as "a=recvonly"; otherwise field and value are joined
// as in "a=curr:qos remote none".
static void sdp_add_attribute(sdp_message_t* sdp, int media_pos, const char* field, const char* value)
{
    sdp_message_a_attribute_add(sdp, media_pos, sdp_copy(field), value ? sdp_copy(value) : nullptr);
}

/* ---- directions ---- */

namespace {
// The order must match the values of VelkSdpDirection: the enum value indexes this table when
// writing, and the index is cast back to the enum when reading.
const char* const kDirectionNames[] = {"sendrecv", "sendonly", "recvonly", "inactive"};
}

bool velk_sdp_direction_sends(VelkSdpDirection direction)
{
    return direction == VELK_SDP_SENDRECV || direction == VELK_SDP_SENDONLY;
}

bool velk_sdp_direction_receives(VelkSdpDirection direction)
{
    return direction == VELK_SDP_SENDRECV || direction == VELK_SDP_RECVONLY;
}

// Inverse of the two tests above: a pair of yes/no answers becomes one direction again, which lets
// an answer be computed separately for each way.
static VelkSdpDirection sdp_direction(bool sends, bool receives)
{
    if (sends)
        return receives ? VELK_SDP_SENDRECV : VELK_SDP_SENDONLY;
    return receives ? VELK_SDP_RECVONLY : VELK_SDP_INACTIVE;
}

// Each way is open only if one side sends and the other receives. With wish sendonly and peer
// sendonly, our sending fails because the peer does not receive, and our receiving fails because
// we do not wish it, so the result is inactive.
VelkSdpDirection velk_sdp_answer_direction(VelkSdpDirection wish, VelkSdpDirection peer)
{
    return sdp_direction(velk_sdp_direction_sends(wish) && velk_sdp_direction_receives(peer),
                         velk_sdp_direction_receives(wish) && velk_sdp_direction_sends(peer));
}

const char* velk_sdp_direction_name(VelkSdpDirection direction)
{
    const int index = static_cast<int>(direction);
    // A value outside the table is named "sendrecv", the meaning SDP gives to a missing direction
    // attribute.
    return index >= 0 && index < 4 ? kDirectionNames[index] : kDirectionNames[0];
}

/* The direction attribute at one level (a media line, or -1 for the session); false when none. */
static bool sdp_read_direction(sdp_message_t* sdp, int media_pos, VelkSdpDirection* direction)
{
    // The getter returns null past the last attribute, which ends the loop. The first direction
    // found wins, and without one *direction keeps the caller's value, on which
    // velk_sdp_read_remote relies for its default.
    for (int pos = 0; const char* field = sdp_message_a_att_field_get(sdp, media_pos, pos); ++pos) {
        for (int index = 0; index < 4; ++index) {
            if (strcmp(field, kDirectionNames[index]) == 0) {
                *direction = static_cast<VelkSdpDirection>(index);
                return true;
            }
        }
    }
    return false;
}

/* ---- building ---- */

void velk_sdp_add_media_audio(sdp_message_t* sdp, int media_pos, uint16_t port, int ptime,
                              unsigned maxptime, VelkSdpDirection direction)
{
    VELK_ASSUME_VOID(sdp != NULL);
    // The m-line has to be appended before its attributes, since media_pos addresses a line that
    // already exists. The caller therefore passes the number of m-lines added so far.
    sdp_message_m_media_add(sdp, sdp_copy("audio"), sdp_number(port), nullptr, sdp_copy("RTP/AVP"));
    sdp_message_a_attribute_add(sdp, media_pos, sdp_copy("ptime"), sdp_number(ptime));
    sdp_message_a_attribute_add(sdp, media_pos, sdp_copy("maxptime"), sdp_number(maxptime));
    sdp_add_attribute(sdp, media_pos, velk_sdp_direction_name(direction), nullptr);
    // These are precondition attributes (RFC 3312): our side is reported as ready in both
    // directions and nothing is claimed about the peer's, whose readiness is not demanded either.
    sdp_add_attribute(sdp, media_pos, "curr", "qos local sendrecv");
    sdp_add_attribute(sdp, media_pos, "curr", "qos remote none");
    sdp_add_attribute(sdp, media_pos, "des", "qos mandatory local sendrecv");
    sdp_add_attribute(sdp, media_pos, "des", "qos none remote sendrecv");
}

QByteArray velk_sdp_tbcp_fmtp(const VelkTbcpValues& tbcp)
{
    // The fixed text is under 100 characters and the two integers need at most 11 each, so 256
    // bytes are enough.
    char text[256];
    snprintf(text, sizeof(text),
             "TBCP queuing=%d; tb_priority=%d; timestamp=%d; tb_granted=%d; poc_sess_priority=%d; poc_lock=%d",
             tbcp.queuing ? 1 : 0, tbcp.tb_priority, tbcp.timestamp ? 1 : 0, tbcp.tb_granted ? 1 : 0,
             tbcp.poc_sess_priority ? 1 : 0, tbcp.poc_lock ? 1 : 0);
    return QByteArray(text);
}

void velk_sdp_add_media_app(sdp_message_t* sdp, int media_pos, uint16_t port, const VelkTbcpValues& tbcp)
{
    VELK_ASSUME_VOID(sdp != NULL);
    sdp_message_m_media_add(sdp, sdp_copy("application"), sdp_number(port), nullptr, sdp_copy("udp"));
    sdp_message_m_payload_add(sdp, media_pos, sdp_copy("TBCP"));
    sdp_add_attribute(sdp, media_pos, "fmtp", velk_sdp_tbcp_fmtp(tbcp).constData());
}

// Without a codec the line lists the whole table, as a first offer does; with one it lists just
// that codec. A negative number means that the peer named none, and our table's number takes its
// place.
static void sdp_add_payloads(sdp_message_t* sdp, int media_pos, const velk_codec_t* codec, int number)
{
    RtpProfile* table = velk_codec_get_profile();
    if (!table)
        return;
    if (!codec) {
        velk_sdp_message_add_rtp_profile(sdp, media_pos, table);
        return;
    }
    // The peer's number for the codec wherever it gave one: a payload type names one codec
    // for the whole session (RFC 3264, section 8.3.2).
    const int ours = velk_rtp_profile_find_payload_number(table, codec->payload);
    if (number < 0)
        number = ours;
    // Neither the peer nor our table numbers the codec, so no payload is written.
    if (number < 0)
        return;
    // The codec's record carries the peer's format parameters, which say what the peer takes
    // (an Opus "stereo=1; usedtx=1" among them); ours say what we take and send.
    PayloadType* stated = payload_type_clone(codec->payload);
    // Our entry is looked up by our own number, not by the one being written. If the peer calls
    // the codec 98 and our table 120, the line says 98 but carries the format parameters of entry
    // 120; looking up 98 could hit another codec.
    PayloadType* entry = ours >= 0 ? rtp_profile_get_payload(table, ours) : nullptr;
    payload_type_set_recv_fmtp(stated, entry ? entry->recv_fmtp : nullptr);
    payload_type_set_send_fmtp(stated, nullptr);
    velk_sdp_message_add_payload(sdp, media_pos, number, stated);
    // All changes were made to a clone, so the codec's own record still holds the peer's
    // parameters afterwards.
    payload_type_destroy(stated);
}

// osip getters return null for missing parts, hence the checks. The media name must match exactly,
// while the format may be in any letter case.
static bool sdp_is_tbcp(const char* media, const char* format)
{
    return media && format && strcmp(media, "application") == 0 && osip_strcasecmp(format, "TBCP") == 0;
}

/* An m-line of the peer's that the answer does not take: same place, port 0. */
static void sdp_add_refused_media(sdp_message_t* sdp, int media_pos, const VelkSdpMediaLine& line)
{
    sdp_message_m_media_add(sdp, sdp_copy(line.media.constData()), sdp_copy("0"), nullptr,
                            sdp_copy(line.protocol.isEmpty() ? "RTP/AVP" : line.protocol.constData()));
    // An m-line needs a protocol and at least one format to be well formed, so gaps are filled
    // with "RTP/AVP" and "0". An offered "m=video 5004 RTP/AVP 96" comes back as "m=video 0
    // RTP/AVP 96".
    sdp_message_m_payload_add(sdp, media_pos, sdp_copy(line.format.isEmpty() ? "0" : line.format.constData()));
}

/* Our media in the peer's m-lines, in their order (RFC 3264, section 6): the first offered
 * audio line carries the voice, the first TBCP line the floor control, the rest is refused. */
static void sdp_add_media_in_peer_order(sdp_message_t* sdp, const VelkSdpLocal& local)
{
    bool audio = false;
    bool tbcp = false;
    // Each pass adds exactly one m-line, which keeps pos valid both as index into the peer's list
    // and as media position in ours. For audio port 0, audio port 5000, TBCP port 5001 and video,
    // the result is refused, voice, floor control, refused.
    for (int pos = 0; pos < local.media_lines.size(); ++pos) {
        const VelkSdpMediaLine& line = local.media_lines.at(pos);
        const bool offered = line.port > 0;
        if (offered && !audio && line.media == "audio") {
            audio = true;
            velk_sdp_add_media_audio(sdp, pos, local.rtp_port, local.ptime, local.maxptime, local.direction);
            sdp_add_payloads(sdp, pos, local.codec, local.payload_number);
        } else if (offered && !tbcp && sdp_is_tbcp(line.media.constData(), line.format.constData())) {
            tbcp = true;
            velk_sdp_add_media_app(sdp, pos, static_cast<uint16_t>(local.rtp_port + 1), local.tbcp);
        } else {
            sdp_add_refused_media(sdp, pos, line);
        }
    }
}

char* velk_sdp_build(const VelkSdpLocal& local)
{
    const char* address = local.local_ip.constData();
    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones or host names, so it decides
    // the address type of both the o= and the c= line.
    const char* address_type = strchr(address, ':') ? "IP6" : "IP4";

    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) {
        velk_log(VELK_LOG_ERROR, "[session]: Failed to build SDP message\n");
        return nullptr;
    }
    sdp_message_v_version_set(sdp, sdp_copy("0"));
    sdp_message_o_origin_set(sdp, sdp_copy(local.own_address.constData()), sdp_copy(SDP_SESSION_ID),
                             sdp_copy(SDP_SESSION_VERSION), sdp_copy("IN"), sdp_copy(address_type),
                             sdp_copy(address));
    sdp_message_s_name_set(sdp, sdp_copy("-"));
    sdp_message_c_connection_add(sdp, -1, sdp_copy("IN"), sdp_copy(address_type), sdp_copy(address),
                                 nullptr, nullptr);
    // Start and stop times of zero describe a session without time limits.
    sdp_message_t_time_descr_add(sdp, sdp_copy("0"), sdp_copy("0"));

    // With no layout from a peer we are free to choose: audio at position 0 and TBCP at position
    // 1, on the port above RTP.
    if (local.media_lines.isEmpty()) {
        velk_sdp_add_media_audio(sdp, 0, local.rtp_port, local.ptime, local.maxptime, local.direction);
        sdp_add_payloads(sdp, 0, local.codec, local.payload_number);
        velk_sdp_add_media_app(sdp, 1, static_cast<uint16_t>(local.rtp_port + 1), local.tbcp);
    } else {
        sdp_add_media_in_peer_order(sdp, local);
    }

    char* text = nullptr;
    if (sdp_message_to_str(sdp, &text) != 0 || !text) {
        velk_log(VELK_LOG_ERROR, "[session]: Failed to build SDP message\n");
        osip_free(text);
        text = nullptr;
    }
    // The printed text is a separate allocation, so it outlives the message freed here.
    sdp_message_free(sdp);
    return text;
}

/* A decimal number that must fit `limit`; anything else counts as absent. */
static int sdp_read_number(const char* text, long limit)
{
    if (!text)
        return 0;
    errno = 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < 0 || value > limit)
        return 0;
    return static_cast<int>(value);
}

static int sdp_media_port(sdp_message_t* sdp, int media_pos)
{
    // The position is checked first so that one past the last line reads as port 0, the same
    // result as for a refused line.
    if (sdp_message_endof_media(sdp, media_pos))
        return 0;
    return sdp_read_number(sdp_message_m_port_get(sdp, media_pos), 65535);
}

/* The session-level address; a peer that puts it on the audio line only is read there. */
static QByteArray sdp_connection_address(sdp_message_t* sdp, int audio_pos)
{
    if (const char* address = sdp_message_c_addr_get(sdp, -1, 0))
        return QByteArray(address);
    if (audio_pos >= 0)
        if (const char* address = sdp_message_c_addr_get(sdp, audio_pos, 0))
            return QByteArray(address);
    return QByteArray();
}

static int sdp_audio_attribute(sdp_message_t* sdp, int audio_pos, const char* name)
{
    if (audio_pos < 0)
        return 0;
    int pos = velk_sdp_find_attribute(sdp, audio_pos, name);
    // A negative position means that the attribute is missing; the resulting 0 later tells
    // velk_call_take_codec to keep the present timing.
    return pos < 0 ? 0 : sdp_read_number(sdp_message_a_att_value_get(sdp, audio_pos, pos), INT_MAX);
}

// Only the first format of each line is compared, and the port is ignored, so a refused TBCP line
// is found too; sdp_rtcp_port checks the port itself.
static int sdp_find_tbcp(sdp_message_t* sdp)
{
    for (int pos = 0; !sdp_message_endof_media(sdp, pos); ++pos)
        if (sdp_is_tbcp(sdp_message_m_media_get(sdp, pos), sdp_message_m_payload_get(sdp, pos, 0)))
            return pos;
    return -1;
}

/* Where floor control goes, which is the RTCP port: the TBCP line's, else the audio line's
 * a=rtcp (RFC 3605), else the one above the RTP port (RFC 3550). */
static int sdp_rtcp_port(sdp_message_t* sdp, int audio_pos, int rtp_port)
{
    const int tbcp_pos = sdp_find_tbcp(sdp);
    // A TBCP line with port 0 does not count, and the search goes on with the audio line. A usable
    // one is taken even if the audio line has no port.
    if (tbcp_pos >= 0 && sdp_media_port(sdp, tbcp_pos) > 0)
        return sdp_media_port(sdp, tbcp_pos);
    if (rtp_port <= 0)
        return 0;
    const int attribute = audio_pos < 0 ? -1 : velk_sdp_find_attribute(sdp, audio_pos, "rtcp");
    if (attribute >= 0) {
        const int port = sdp_read_number(sdp_message_a_att_value_get(sdp, audio_pos, attribute), 65535);
        if (port > 0)
            return port;
    }
    // RTP port 40000 gives 40001. For 65535 there is no port above, so the result is 0, meaning
    // none.
    return rtp_port < 65535 ? rtp_port + 1 : 0;
}

VelkSdpRemote velk_sdp_read_remote(sdp_message_t* sdp)
{
    VelkSdpRemote remote;
    VELK_ASSUME(sdp != NULL, remote);
    int audio_pos = velk_sdp_find_media(sdp, "audio");
    remote.address = sdp_connection_address(sdp, audio_pos);
    remote.rtp_port = audio_pos < 0 ? 0 : sdp_media_port(sdp, audio_pos);
    remote.rtcp_port = sdp_rtcp_port(sdp, audio_pos, remote.rtp_port);
    remote.ptime = sdp_audio_attribute(sdp, audio_pos, "ptime");
    remote.maxptime = sdp_audio_attribute(sdp, audio_pos, "maxptime");
    // The audio line's attribute overrides the session's, so the session level is read only if the
    // first gave nothing. If both are silent, the sendrecv default of VelkSdpRemote stays.
    if (audio_pos < 0 || !sdp_read_direction(sdp, audio_pos, &remote.direction))
        sdp_read_direction(sdp, -1, &remote.direction);
    return remote;
}

QList<VelkSdpMediaLine> velk_sdp_read_media_lines(sdp_message_t* sdp)
{
    QList<VelkSdpMediaLine> lines;
    VELK_ASSUME(sdp != NULL, lines);
    // Refused lines with port 0 are kept as well: dropping one would shift those behind it, and an
    // answer must match the offer line by line. Missing parts become empty arrays, for which
    // sdp_add_refused_media has substitutes.
    for (int pos = 0; !sdp_message_endof_media(sdp, pos); ++pos) {
        VelkSdpMediaLine line;
        line.media = sdp_message_m_media_get(sdp, pos);
        line.port = sdp_media_port(sdp, pos);
        line.protocol = sdp_message_m_proto_get(sdp, pos);
        line.format = sdp_message_m_payload_get(sdp, pos, 0);
        lines.append(line);
    }
    return lines;
}

int velk_sdp_payload_number(sdp_message_t* sdp, const velk_codec_t* codec)
{
    VELK_ASSUME(sdp != NULL, -1);
    VELK_ASSUME(codec != NULL, -1);
    const int audio_pos = velk_sdp_find_media(sdp, "audio");
    if (audio_pos < 0)
        return -1;
    // The temporary profile maps the numbers of the peer's audio line to codecs; it serves this
    // one search and must be destroyed on the way out. A result of -1 makes sdp_add_payloads fall
    // back to our own number.
    RtpProfile* offered = velk_rtp_profile_new_from_sdp(sdp, audio_pos);
    if (!offered)
        return -1;
    const int number = velk_rtp_profile_find_payload_number(offered, codec->payload);
    rtp_profile_destroy(offered);
    return number;
}

/* Zero bytes after the text handed to the SDP parser of the SIP library. */
static const int kSdpParserPadding = 16;

sdp_message_t* velk_sdp_parse(const char* body)
{
    if (!body || !*body)
        return nullptr;
    // libosip2's parser steps over line ends it expects but a peer's body may lack (a final
    // lone CR, a cut m= line) and then reads on past the end of the text: it is given a copy
    // whose terminator is followed by more zero bytes, at which every such read stops.
    QByteArray padded(body);
    // The array must outlive the parse call, because the parser reads directly from its buffer.
    padded.append(QByteArray(kSdpParserPadding, '\0'));
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0)
        return nullptr;
    if (sdp_message_parse(sdp, padded.constData()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

/* ---- the SDP of a call ---- */

static VelkTbcpValues velk_call_tbcp_values(VelkCallData* call)
{
    VelkTbcpValues tbcp;
    tbcp.queuing = call->tbcp_queuing;
    tbcp.tb_priority = call->tbcp_priority;
    tbcp.timestamp = call->tbcp_timestamp;
    tbcp.tb_granted = call->tbcp_granted;
    tbcp.poc_sess_priority = call->tbcp_poc_sess_priority;
    tbcp.poc_lock = call->tbcp_poc_lock;
    return tbcp;
}

/* Under the call's RTP lock, which the peer's direction changes under. */
static VelkSdpDirection velk_call_sdp_direction(VelkCallData* call, bool send_only)
{
    // The peer's last stated direction limits the wish: if the peer said recvonly, a send-receive
    // wish becomes sendonly.
    return velk_sdp_answer_direction(send_only ? VELK_SDP_SENDONLY : VELK_SDP_SENDRECV, call->remote_direction);
}

void velk_call_add_sdp_media_audio(VelkCallData* call, bool send_only, sdp_message_t* sdp, int media_pos)
{
    VELK_ASSUME_VOID(call != NULL);
    VELK_ASSUME_VOID(sdp != NULL);
    VelkSdpDirection direction;
    {
        // The lock covers only the read of the direction and is released before the message is
        // touched.
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        direction = velk_call_sdp_direction(call, send_only);
    }
    velk_sdp_add_media_audio(sdp, media_pos, velk_call_get_local_rtp_port(call), VELK_RTP_BLOCK_MSEC, call->maxptime,
                             direction);
}

void velk_call_add_sdp_media_app(VelkCallData* call, sdp_message_t* sdp, int media_pos)
{
    VELK_ASSUME_VOID(call != NULL);
    VELK_ASSUME_VOID(sdp != NULL);
    velk_sdp_add_media_app(sdp, media_pos, velk_call_get_local_tbcp_port(call), velk_call_tbcp_values(call));
}

char* velk_call_build_sdp(velk* core, VelkCallData* call, bool send_only)
{
    VELK_ASSUME(core != NULL, nullptr);
    VELK_ASSUME(call != NULL, nullptr);
    VelkSdpLocal local;
    // Missing values become empty strings, because velk_sdp_build passes the text on to strchr and
    // to string copies.
    local.own_address = core->own_address ? core->own_address : "";
    local.local_ip = core->net ? core->net->localIp() : "";
    local.rtp_port = velk_call_get_local_rtp_port(call);
    // Every packet carries one block, whatever packet length the peer asked for.
    local.ptime = VELK_RTP_BLOCK_MSEC;
    {
        // An answer is built on the answering thread while the events thread may apply an SDP.
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        // Everything an SDP from the peer can change is copied in one locked step, so codec,
        // number and m-lines belong to the same offer. Printing then works on the copies without
        // holding up the voice threads.
        local.direction = velk_call_sdp_direction(call, send_only);
        local.maxptime = call->maxptime;
        local.codec = call->codec;
        local.payload_number = call->payload_number;
        local.media_lines = call->media_lines;
        local.tbcp = velk_call_tbcp_values(call);
        // The codec cannot go while we print: replaced codecs stay with the call.
    }
    return velk_sdp_build(local);
}

/* Under the call's RTP lock: the send thread reads the codec and its number together. */
static void velk_call_take_codec(VelkCallData* call, velk_codec_t* codec, int payload_number, int ptime, int maxptime)
{
    std::lock_guard<std::mutex> lock(call->rtp_mutex);
    // Zero stands for a value the peer did not state, so the earlier one remains in force.
    if (ptime > 0)
        call->ptime = ptime;
    if (maxptime > 0)
        call->maxptime = static_cast<unsigned>(maxptime);
    // The send thread and the playback pull may still hold the previous codec.
    if (call->codec)
        call->replaced_codecs.append(call->codec);
    // The call owns the new codec from here on. The old one was moved to replaced_codecs instead
    // of being freed, so pointers read earlier under the lock remain usable.
    call->codec = codec;
    call->payload_number = payload_number;
}

void velk_call_setup(VelkCallData* call, velk_codec_t* codec, int ptime, int maxptime)
{
    VELK_ASSUME_VOID(call != NULL);
    VELK_ASSUME_VOID(codec != NULL);
    // No peer numbered this codec, so -1 is stored and the SDP uses our table's number.
    velk_call_take_codec(call, codec, -1, ptime, maxptime);
}

// With media going through the proxy, only the host is replaced; the ports still come from the
// peer's SDP.
static QByteArray velk_call_media_address(velk* core, const VelkSdpRemote& remote)
{
    if (core && core->net && core->net->mediaViaProxy())
        return QByteArray(core->net->proxyUri().host());
    return remote.address;
}

bool velk_call_apply_remote_sdp(VelkCallData* call, sdp_message_t* sdp)
{
    VELK_ASSUME(call != NULL, false);
    VELK_ASSUME(sdp != NULL, false);
    const VelkSdpRemote remote = velk_sdp_read_remote(sdp);
    const QByteArray address = velk_call_media_address(velk_call_core(call), remote);
    {
        // This scope must end before velk_call_take_codec runs, which locks the same non-recursive
        // mutex; callers must not hold it either.
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        // The address goes straight to the RTP session and is not stored in the call here, so the
        // session has to exist before the SDP is applied.
        if (call->rtp_session)
            velk_rtp_set_remote_address(call->rtp_session, address.constData(), remote.rtp_port, remote.rtcp_port);
        if (remote.direction != call->remote_direction)
            velk_log(VELK_LOG_INFO, "[session]: The peer's voice direction of call %s is now %s\n", call->callid,
                     velk_sdp_direction_name(remote.direction));
        call->remote_direction = remote.direction;
    }
    velk_codec_t* codec = velk_codec_new_from_media(sdp, "audio", &velk_payload_type_opus);
    // Failure here leaves the call with its previous codec, number and timing, but the remote
    // address and direction set above stay changed.
    if (!codec)
        return false;
    // The number is looked up while the codec is still ours alone; the call then takes ownership
    // of it.
    velk_call_take_codec(call, codec, velk_sdp_payload_number(sdp, codec), remote.ptime, remote.maxptime);
    return true;
}

bool velk_call_apply_remote_offer(VelkCallData* call, sdp_message_t* sdp)
{
    VELK_ASSUME(call != NULL, false);
    VELK_ASSUME(sdp != NULL, false);
    const QList<VelkSdpMediaLine> lines = velk_sdp_read_media_lines(sdp);
    {
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        // The layout is replaced by each new offer and stays even if no codec is found below. An
        // SDP that answers our own offer goes to velk_call_apply_remote_sdp directly and leaves
        // the layout as it is.
        call->media_lines = lines;
    }
    return velk_call_apply_remote_sdp(call, sdp);
}
