#ifndef VELK_SDP_H
#define VELK_SDP_H

#include <cstdint>

#include <QByteArray>
#include <QList>

#include <osipparser2/sdp_message.h>

struct velk;
struct velk_codec_t;
struct VelkCallData;

/* The session values a call announces on its TBCP line. */
struct VelkTbcpValues {
    bool queuing = false;
    int tb_priority = 3;
    bool timestamp = false;
    bool tb_granted = false;
    bool poc_sess_priority = false;
    bool poc_lock = false;
};

/* Which way the voice of the audio line goes, as the side that wrote the SDP says it:
 * "a=sendrecv" (also when nothing is said), "a=sendonly", "a=recvonly", "a=inactive". */
enum VelkSdpDirection {
    VELK_SDP_SENDRECV = 0,
    VELK_SDP_SENDONLY = 1,
    VELK_SDP_RECVONLY = 2,
    VELK_SDP_INACTIVE = 3,
};

bool velk_sdp_direction_sends(VelkSdpDirection direction);
bool velk_sdp_direction_receives(VelkSdpDirection direction);
/* What we state in reply to the peer's direction when we wish `wish`: we send only what the
 * peer takes and take only what it sends (RFC 3264, section 6.1), so a peer that holds the call
 * with sendonly is answered recvonly, and inactive with inactive. */
VelkSdpDirection velk_sdp_answer_direction(VelkSdpDirection wish, VelkSdpDirection peer);
/* The attribute's name, "sendrecv" ... "inactive". */
const char* velk_sdp_direction_name(VelkSdpDirection direction);

/* One m-line of the session as the peer's offer laid it out: an answer repeats every line in
 * its place, and refuses (port 0) those it does not take. */
struct VelkSdpMediaLine {
    QByteArray media;
    int port = 0;
    QByteArray protocol;
    QByteArray format; // the first one: a refused line repeats it
};

/* Everything the local side puts into an offer or an answer. */
struct VelkSdpLocal {
    QByteArray own_address;  // o= user name, scheme:user@domain
    QByteArray local_ip;     // o= and c= address; IPv6 when it holds a ':'
    uint16_t rtp_port = 0;   // the TBCP line uses the port above it
    int ptime = 100; // what every packet we send carries
    unsigned maxptime = 400;
    VelkSdpDirection direction = VELK_SDP_SENDRECV;
    const velk_codec_t* codec = nullptr; // only this payload; null offers the whole codec table
    int payload_number = -1; // the codec's number as the peer named it; -1: our table's
    VelkTbcpValues tbcp;
    // The session's m-lines as the peer's offer set them; empty: ours, audio then TBCP.
    QList<VelkSdpMediaLine> media_lines;
};

/* What the engine reads of a received SDP. Ports and timing are 0 when absent. */
struct VelkSdpRemote {
    QByteArray address;
    int rtp_port = 0;  // of the audio line
    int rtcp_port = 0; // the TBCP line's, else the audio line's a=rtcp, else RTP + 1
    int ptime = 0;
    int maxptime = 0;
    // The audio line's attribute, else the session's; sendrecv when neither says one.
    VelkSdpDirection direction = VELK_SDP_SENDRECV;
};

/* The SDP text, CRLF line ends; the caller frees it with osip_free. Null, with the error
 * line, when it cannot be printed. */
char* velk_sdp_build(const VelkSdpLocal& local);

/* The media lines and their attributes, without the payloads. */
void velk_sdp_add_media_audio(sdp_message_t* sdp, int media_pos, uint16_t port, int ptime,
                              unsigned maxptime, VelkSdpDirection direction);
void velk_sdp_add_media_app(sdp_message_t* sdp, int media_pos, uint16_t port,
                            const VelkTbcpValues& tbcp);

/* The fmtp value of the TBCP line, "TBCP queuing=0; tb_priority=3; ...". */
QByteArray velk_sdp_tbcp_fmtp(const VelkTbcpValues& tbcp);

/* Address, ports and timing of a parsed SDP. */
VelkSdpRemote velk_sdp_read_remote(sdp_message_t* sdp);
/* Every m-line of a parsed SDP, in order. */
QList<VelkSdpMediaLine> velk_sdp_read_media_lines(sdp_message_t* sdp);
/* The number under which an SDP's audio line names the codec's payload; -1 when it does not. */
int velk_sdp_payload_number(sdp_message_t* sdp, const velk_codec_t* codec);

/* Parses a body; null when it is no SDP. The caller frees it with sdp_message_free. */
sdp_message_t* velk_sdp_parse(const char* body);

/* ---- the SDP of a call ---- */

/* The call's offer, or its answer once an offer was applied (then only the chosen codec, with
 * our own format parameters). It states the packet length we send and, in reply to the peer's
 * last SDP, the direction the voice may go (send-receive, or send-only when asked, as far as the
 * peer goes along). New text (osip_free), or null. */
char* velk_call_build_sdp(velk* core, VelkCallData* call, bool send_only);
void velk_call_add_sdp_media_audio(VelkCallData* call, bool send_only, sdp_message_t* sdp, int media_pos);
void velk_call_add_sdp_media_app(VelkCallData* call, sdp_message_t* sdp, int media_pos);
/* Points the call's media at the peer and chooses its codec; true when a codec was chosen. */
bool velk_call_apply_remote_sdp(VelkCallData* call, sdp_message_t* sdp);
/* The same for an SDP offer, whose m-lines the call's answers and later offers keep. */
bool velk_call_apply_remote_offer(VelkCallData* call, sdp_message_t* sdp);
/* Takes the codec (owned by the call from here on); timing values of 0 or less keep the
 * present ones. A null codec changes nothing. */
void velk_call_setup(VelkCallData* call, velk_codec_t* codec, int ptime, int maxptime);

#endif
