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

static char* sdp_copy(const char* text)
{
    return osip_strdup(text);
}

static char* sdp_number(long value)
{
    char text[24];
    snprintf(text, sizeof(text), "%ld", value);
    return osip_strdup(text);
}

static void sdp_add_attribute(sdp_message_t* sdp, int media_pos, const char* field, const char* value)
{
    sdp_message_a_attribute_add(sdp, media_pos, sdp_copy(field), value ? sdp_copy(value) : nullptr);
}

void velk_sdp_add_media_audio(sdp_message_t* sdp, int media_pos, uint16_t port, int ptime,
                              unsigned maxptime, bool send_only)
{
    VELK_ASSUME_VOID(sdp != NULL);
    sdp_message_m_media_add(sdp, sdp_copy("audio"), sdp_number(port), nullptr, sdp_copy("RTP/AVP"));
    sdp_message_a_attribute_add(sdp, media_pos, sdp_copy("ptime"), sdp_number(ptime));
    sdp_message_a_attribute_add(sdp, media_pos, sdp_copy("maxptime"), sdp_number(maxptime));
    sdp_add_attribute(sdp, media_pos, send_only ? "sendonly" : "sendrecv", nullptr);
    sdp_add_attribute(sdp, media_pos, "curr", "qos local sendrecv");
    sdp_add_attribute(sdp, media_pos, "curr", "qos remote none");
    sdp_add_attribute(sdp, media_pos, "des", "qos mandatory local sendrecv");
    sdp_add_attribute(sdp, media_pos, "des", "qos none remote sendrecv");
}

QByteArray velk_sdp_tbcp_fmtp(const VelkTbcpValues& tbcp)
{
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

static void sdp_add_payloads(sdp_message_t* sdp, int media_pos, const velk_codec_t* codec)
{
    RtpProfile* table = velk_codec_get_profile();
    if (!table)
        return;
    if (!codec) {
        velk_sdp_message_add_rtp_profile(sdp, media_pos, table);
        return;
    }
    // The answer names the codec by our own table's number, whatever number the offer used.
    int number = velk_rtp_profile_find_payload_number(table, codec->payload);
    if (number >= 0)
        velk_sdp_message_add_payload(sdp, media_pos, number, codec->payload);
}

char* velk_sdp_build(const VelkSdpLocal& local)
{
    const char* address = local.local_ip.constData();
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
    sdp_message_t_time_descr_add(sdp, sdp_copy("0"), sdp_copy("0"));

    velk_sdp_add_media_audio(sdp, 0, local.rtp_port, local.ptime, local.maxptime, local.send_only);
    sdp_add_payloads(sdp, 0, local.codec);
    velk_sdp_add_media_app(sdp, 1, static_cast<uint16_t>(local.rtp_port + 1), local.tbcp);

    char* text = nullptr;
    if (sdp_message_to_str(sdp, &text) != 0 || !text) {
        velk_log(VELK_LOG_ERROR, "[session]: Failed to build SDP message\n");
        osip_free(text);
        text = nullptr;
    }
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
    return pos < 0 ? 0 : sdp_read_number(sdp_message_a_att_value_get(sdp, audio_pos, pos), INT_MAX);
}

VelkSdpRemote velk_sdp_read_remote(sdp_message_t* sdp)
{
    VelkSdpRemote remote;
    VELK_ASSUME(sdp != NULL, remote);
    int audio_pos = velk_sdp_find_media(sdp, "audio");
    remote.address = sdp_connection_address(sdp, audio_pos);
    // Voice and floor control are taken by position, whatever the media types say.
    remote.rtp_port = sdp_media_port(sdp, 0);
    remote.rtcp_port = sdp_media_port(sdp, 1);
    remote.ptime = sdp_audio_attribute(sdp, audio_pos, "ptime");
    remote.maxptime = sdp_audio_attribute(sdp, audio_pos, "maxptime");
    return remote;
}

sdp_message_t* velk_sdp_parse(const char* body)
{
    if (!body || !*body)
        return nullptr;
    sdp_message_t* sdp = nullptr;
    if (sdp_message_init(&sdp) != 0)
        return nullptr;
    if (sdp_message_parse(sdp, body) != 0) {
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

void velk_call_add_sdp_media_audio(VelkCallData* call, bool send_only, sdp_message_t* sdp, int media_pos)
{
    VELK_ASSUME_VOID(call != NULL);
    VELK_ASSUME_VOID(sdp != NULL);
    velk_sdp_add_media_audio(sdp, media_pos, velk_call_get_local_rtp_port(call), call->ptime, call->maxptime,
                             send_only);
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
    local.own_address = core->own_address ? core->own_address : "";
    local.local_ip = core->net ? core->net->localIp() : "";
    local.rtp_port = velk_call_get_local_rtp_port(call);
    local.ptime = call->ptime;
    local.maxptime = call->maxptime;
    local.send_only = send_only;
    {
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        local.codec = call->codec;
        local.tbcp = velk_call_tbcp_values(call);
        // The codec cannot go while we print: replaced codecs stay with the call.
    }
    return velk_sdp_build(local);
}

void velk_call_setup(VelkCallData* call, velk_codec_t* codec, int ptime, int maxptime)
{
    VELK_ASSUME_VOID(call != NULL);
    VELK_ASSUME_VOID(codec != NULL);
    std::lock_guard<std::mutex> lock(call->rtp_mutex);
    if (ptime > 0)
        call->ptime = ptime;
    if (maxptime > 0)
        call->maxptime = static_cast<unsigned>(maxptime);
    // The send thread and the playback pull may still hold the previous codec.
    if (call->codec)
        call->replaced_codecs.append(call->codec);
    call->codec = codec;
}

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
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        if (call->rtp_session)
            velk_rtp_set_remote_address(call->rtp_session, address.constData(), remote.rtp_port, remote.rtcp_port);
    }
    velk_codec_t* codec = velk_codec_new_from_media(sdp, "audio", &velk_payload_type_opus);
    if (!codec)
        return false;
    velk_call_setup(call, codec, remote.ptime, remote.maxptime);
    return true;
}
