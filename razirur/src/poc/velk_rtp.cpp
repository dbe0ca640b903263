#include "velk_rtp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include <QList>

#include <event2/buffer.h>
#include <event2/event.h>

#include "velk_record.h"
#include "velk_codec.h"
#include "velk_core.h"
#include "velk_jitter_buffer.h"
#include "velk_log.h"
#include "velk_net.h"
#include "velk_playback.h"
#include "velk_rtcp.h"
#include "velk_session.h"
#include "velk_settings.h"
#include "velk_talkburst.h"
#include "velk_utils.h"
#include "velk_voice_recorder.h"

/* Reads what waits on a session's RTCP socket; exported by the RTP library, not declared. */
extern "C" int rtp_session_rtcp_recv(RtpSession* session);

namespace {

RtpProfile* g_profile = nullptr;

enum { EMPTY_PULL_PAUSE_USEC = 5000 };

bool sipConnected(velk* core)
{
    return velk_session_sip_connected(core);
}

/* Throws away whatever waits on a socket that the engine does not want to read now. */
void drainSocket(int fd)
{
    char scratch[VELK_RTP_RECV_BUFFER];
    while (recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0) {
    }
}

/* The library's receive queue drops every packet older than the one it handed out last, which
 * it marks in a session flag ("first packet delivered", its private bit 1 << 1; the library
 * offers no setting for it). Our jitter buffer orders packets itself, so the mark is taken back
 * after each packet and a packet overtaken on the way still reaches it. */
void keepReorderedPackets(RtpSession* session)
{
    const uint32_t firstPacketDelivered = 1u << 1;
    session->flags &= ~firstPacketDelivered;
}

/* Whether the socket is connected to the peer that the SDP named. Until then it takes
 * datagrams from anyone, and nobody but that peer may move the floor. */
bool peerKnown(int fd)
{
    sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

/* The RTCP datagrams the library left in the call's queue; the caller owns them. Those that
 * came before the peer was known are dropped. Called under the call's RTP lock. */
QList<mblk_t*> takeRtcpPackets(VelkCallData* call)
{
    QList<mblk_t*> packets;
    if (!call->rtcp_queue)
        return packets;
    bool known = call->rtp_session && peerKnown(rtp_session_get_rtcp_socket(call->rtp_session));
    while (OrtpEvent* ev = ortp_ev_queue_get(call->rtcp_queue)) {
        if (ortp_event_get_type(ev) == ORTP_EVENT_RTCP_PACKET_RECEIVED) {
            OrtpEventData* data = ortp_event_get_data(ev);
            if (data->packet && known) {
                packets.append(data->packet);
                data->packet = nullptr; // kept: the event must not free it
            } else if (data->packet) {
                velk_log(VELK_LOG_DEBUG, "[rtp]: RTCP packet before the peer is known. Ignoring\n");
            }
        }
        ortp_event_destroy(ev);
    }
    return packets;
}

void dispatchRtcp(velk* core, VelkCallData* call, const QList<mblk_t*>& packets)
{
    for (mblk_t* m : packets)
        velk_rtcp_process_tbcp(call->rtp_session, m, core);
}

/* Without a handler the RTP library crashes in its own logging when a send is refused. */
void onNetworkError(RtpSession*, void* text, void* error, void*)
{
    velk_log(VELK_LOG_DEBUG, "[rtp]: Network error: %s (%ld)\n", text ? static_cast<const char*>(text) : "",
             static_cast<long>(reinterpret_cast<intptr_t>(error)));
}

void onSsrcChanged(RtpSession* session, void*, void*, void*)
{
    velk_rtp_on_ssrc_changed(session, nullptr);
}

void onTelephoneEvent(RtpSession* session, void*, void*, void*)
{
    velk_rtcp_discard_unknown(session, nullptr);
}

const char* localAddress(velk* core)
{
    const char* ip = core->net ? core->net->localIp() : nullptr;
    return velk_str_is_empty(ip) ? "0.0.0.0" : ip;
}

void configureSession(velk* core, VelkCallData* call)
{
    RtpSession* s = call->rtp_session;
    rtp_session_set_connected_mode(s, TRUE);
    rtp_session_set_payload_type(s, VELK_RTP_PAYLOAD_TYPE);
    rtp_session_set_recv_buf_size(s, VELK_RTP_RECV_BUFFER);
    rtp_session_set_ssrc(s, call->ssrc);
    rtp_session_set_jitter_compensation(s, 0);
    rtp_session_set_ssrc_changed_threshold(s, 0);
    rtp_session_enable_adaptive_jitter_compensation(s, FALSE);
    rtp_session_enable_jitter_buffer(s, FALSE);
    rtp_session_signal_connect(s, "ssrc_changed", onSsrcChanged, nullptr);
    rtp_session_signal_connect(s, "telephone-event_packet", onTelephoneEvent, nullptr);
    rtp_session_signal_connect(s, "network_error", onNetworkError, nullptr);
    call->rtcp_queue = ortp_ev_queue_new();
    rtp_session_register_event_queue(s, call->rtcp_queue);
    const char* nickname = velk_settings_get_string(core->settings.data(), VELK_SETTINGS_POC_USER_NICKNAME);
    const char* agent = velk_settings_get_string(core->settings.data(), VELK_SETTINGS_SIP_USER_AGENT_IDENTIFIER);
    QByteArray cname(nickname ? nickname : "");
    QByteArray note(agent ? agent : "");
    rtp_session_set_source_description(s, cname.constData(), core->own_address ? core->own_address : "", "", "", "",
                                       VELK_RTP_TOOL, note.constData());
}

bool openEvents(velk* core, VelkCallData* call)
{
    int rtp_fd = rtp_session_get_rtp_socket(call->rtp_session);
    int rtcp_fd = rtp_session_get_rtcp_socket(call->rtp_session);
    call->rtp_event = velk_event_new(core, rtp_fd, EV_READ | EV_PERSIST, velk_rtp_on_packet, call);
    call->rtcp_event = velk_event_new(core, rtcp_fd, EV_READ | EV_PERSIST, velk_rtp_on_rtcp_packet, call);
    call->release_event = velk_event_new_timer(core, velk_rtp_on_release_timer, call);
    if (!call->rtp_event || !call->rtcp_event || !call->release_event)
        return false;
    // Sends use sendto() on UDP sockets, which raises no SIGPIPE: nothing to switch off here.
    return velk_event_add(core, call->rtp_event, nullptr) && velk_event_add(core, call->rtcp_event, nullptr);
}

/* A packet of the current talker a little behind the newest one: it was overtaken on the way
 * and belongs in the jitter buffer, which orders it, not a new talkburst. */
bool isReordered(const VelkCallData* call, uint16_t seq, bool marker, uint32_t ssrc)
{
    if (marker || call->last_recv_seq < 0 || ssrc != call->last_recv_ssrc)
        return false;
    uint16_t behind = static_cast<uint16_t>(static_cast<uint16_t>(call->last_recv_seq) - seq);
    return behind > 0 && behind <= VELK_RTP_MAX_MISORDER;
}

/* Classifies one received packet against the call's receive state and hands it on. Sequence
 * numbers and timestamps are compared in serial-number arithmetic: both wrap in long calls. */
void receiveOne(VelkCallData* call, mblk_t* mp)
{
    uint16_t seq = rtp_get_seqnumber(mp);
    bool marker = rtp_get_markbit(mp) != 0;
    uint32_t ts = rtp_get_timestamp(mp);
    uint32_t ssrc = rtp_get_ssrc(mp);
    bool reordered = isReordered(call, seq, marker, ssrc);
    bool sequenceBack = call->last_recv_seq >= 0 && velk_rtp_seq_after(static_cast<uint16_t>(call->last_recv_seq), seq);
    bool next = call->last_recv_seq >= 0 && seq == static_cast<uint16_t>(call->last_recv_seq + 1);
    if (reordered) {
        // It fills a gap counted when its successor came; the receive state stays the newest packet's.
        if (call->lost_count > 0)
            call->lost_count -= 1;
        velk_log(VELK_LOG_DEBUG, "[rtp]: Reordered packet %u (newest %d)\n", seq, call->last_recv_seq);
    } else if (marker || velk_rtp_timestamp_after(call->last_recv_timestamp, ts) || sequenceBack ||
               ssrc != call->last_recv_ssrc) {
        call->recv_timestamp_offset = 0;
        velk_log(VELK_LOG_DEBUG, "[rtp]: Detected new talkburst. New base rtp timestamp: %u\n", ts);
    } else if (ts - call->last_recv_timestamp > VELK_RTP_TIMESTAMP_JUMP && next) {
        // A sender that paused without a new talkburst: close the gap, but keep one packet of
        // distance so the packet still follows its predecessor in the jitter buffer.
        uint32_t jump = ts - call->last_recv_timestamp;
        call->recv_timestamp_offset += velk_jitter_buffer_jump_offset(jump, VELK_RTP_BLOCK_SAMPLES);
        velk_log(VELK_LOG_DEBUG, "[rtp]: Timestamp jump of %u, offset now %u\n", jump, call->recv_timestamp_offset);
    }
    if (!reordered) {
        if (marker)
            call->last_recv_seq = -1;
        if (call->last_recv_seq >= 0 && velk_rtp_seq_after(seq, static_cast<uint16_t>(call->last_recv_seq + 1)))
            call->lost_count += static_cast<uint16_t>(seq - call->last_recv_seq - 1);
        call->last_recv_seq = seq;
    }
    velk_talkburst_received_media(call->talkburst);
    if (call->muted) {
        velk_log(VELK_LOG_DEBUG, "[rtp]: Discarting because call is muted\n");
    } else {
        unsigned char* payload = nullptr;
        int size = rtp_get_payload(mp, &payload);
        if (size > 0) {
            auto* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
            if (copy) {
                memcpy(copy, payload, static_cast<size_t>(size));
                insert_jitter(call, ssrc, ts - call->recv_timestamp_offset, seq, copy, static_cast<size_t>(size));
            }
        }
    }
    freemsg(mp);
    if (!reordered) {
        call->last_recv_timestamp = ts;
        call->last_recv_ssrc = ssrc;
    }
}

bool stopRequested(velk* core)
{
    pthread_mutex_lock(&core->rtp_stop_mutex);
    bool stopping = core->rtp_thread_stopping;
    pthread_mutex_unlock(&core->rtp_stop_mutex);
    return stopping;
}

struct SendTimes {
    uint64_t pull = 0;
    uint64_t encode = 0;
    uint64_t send = 0;
};

void logTimes(const SendTimes& t)
{
    uint64_t total = t.pull + t.encode + t.send;
    velk_log(VELK_LOG_DEBUG,
             "[rtp]: send: Time spent in milisec: audio_get:%ju.%03ju encode:%ju.%03ju rtp_send:%ju.%03ju "
             "total:%ju.%03ju\n",
             static_cast<uintmax_t>(t.pull / 1000), static_cast<uintmax_t>(t.pull % 1000),
             static_cast<uintmax_t>(t.encode / 1000), static_cast<uintmax_t>(t.encode % 1000),
             static_cast<uintmax_t>(t.send / 1000), static_cast<uintmax_t>(t.send % 1000),
             static_cast<uintmax_t>(total / 1000), static_cast<uintmax_t>(total % 1000));
}

/* The call's codec now. Call set-up replaces it under the RTP lock on the events thread; the
 * one replaced stays with the call, so the caller may go on using what it got. */
velk_codec_t* currentCodec(VelkCallData* call)
{
    std::lock_guard<std::mutex> lock(call->rtp_mutex);
    return call->codec;
}

/* The payload type the peer's SDP gave the call's codec: a receiver drops packets of any other
 * one. Under the call's RTP lock, which the codec and its number change under. */
int sendPayloadType(VelkCallData* call)
{
    if (call->payload_number >= 0)
        return call->payload_number;
    const int number = call->codec ? velk_codec_get_payload_number(call->codec) : -1;
    return number >= 0 ? number : VELK_RTP_PAYLOAD_TYPE;
}

/* RTP clock ticks of one block: the codec's clock rate counts them, 48 kHz for Opus whatever
 * rate it encodes (RFC 7587). */
uint32_t blockTicks(VelkCallData* call)
{
    std::lock_guard<std::mutex> lock(call->rtp_mutex);
    const int rate = call->codec && call->codec->payload ? call->codec->payload->clock_rate : 0;
    if (rate <= 0)
        return VELK_RTP_BLOCK_SAMPLES;
    return static_cast<uint32_t>(uint64_t(VELK_RTP_BLOCK_SAMPLES) * static_cast<uint64_t>(rate) / VELK_CODEC_SAMPLE_RATE);
}

/* Whether the peer takes our voice: not while it holds the call with "sendonly" or "inactive"
 * (RFC 3264, section 6.1). */
bool peerTakesVoice(VelkCallData* call)
{
    std::lock_guard<std::mutex> lock(call->rtp_mutex);
    return velk_sdp_direction_receives(call->remote_direction);
}

/* Encodes and sends one block; the number of bytes sent, 0 when the codec gave nothing or the
 * peer holds the call, -1 when the send failed. */
int sendBlock(VelkCallData* call, int16_t* samples, bool first, uint32_t timestamp, SendTimes* times)
{
    if (!peerTakesVoice(call)) {
        velk_log(VELK_LOG_DEBUG, "[rtp]: The peer holds call %s: block not sent\n", call->callid);
        return 0;
    }
    uint64_t start = velk_utils_now_usec();
    uint8_t* payload = nullptr;
    velk_codec_t* codec = currentCodec(call);
    int length = codec ? velk_codec_encode(codec, samples, VELK_RTP_BLOCK_SAMPLES, &payload) : 0;
    uint64_t encoded = velk_utils_now_usec();
    times->encode = encoded - start;
    if (length <= 0) {
        free(payload);
        return 0;
    }
    int sent = -1;
    {
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        if (call->rtp_session) {
            mblk_t* mp = rtp_session_create_packet_with_data(call->rtp_session, payload, static_cast<size_t>(length), free);
            rtp_set_markbit(mp, first ? 1 : 0);
            rtp_set_payload_type(mp, sendPayloadType(call));
            sent = rtp_session_sendm_with_ts(call->rtp_session, mp, timestamp);
        } else {
            free(payload);
        }
    }
    times->send = velk_utils_now_usec() - encoded;
    return sent < 1 ? -1 : sent;
}

/* One talkburst: from the wake-up to the end of the drain turns. */
void sendTalkburst(velk* core, const VelkSessions& sessions, uint32_t* timestamp)
{
    velk_log(VELK_LOG_DEBUG, "[rtp]: Start sending\n");
    velk_audio_callback_t capture = velk_get_audio_callback();
    int16_t samples[VELK_RTP_BLOCK_SAMPLES];
    bool first = true;
    VelkCallData* call = velk_sessions_get_active_call(sessions);
    if (call)
        call->sent_msec = 0;
    int turns = 0;
    while (sipConnected(core) && call && turns < VELK_RTP_DRAIN_TURNS && !stopRequested(core)) {
        if (!velk_talkburst_record_continue_p(call->talkburst))
            turns += 1;
        velk_call_unref(call);
        call = velk_sessions_get_active_call(sessions);
        if (!call)
            continue;
        SendTimes times;
        uint64_t start = velk_utils_now_usec();
        int got = capture ? capture(first ? 0 : 1, VELK_RTP_BLOCK_SAMPLES, samples) : 0;
        times.pull = velk_utils_now_usec() - start;
        if (got < 1) {
            usleep(EMPTY_PULL_PAUSE_USEC);
            continue;
        }
        velk_log(VELK_LOG_DEBUG, "[rtp]: Got %d bytes = %d ms. velk: %p first: %d\n", VELK_RTP_BLOCK_SAMPLES,
                 VELK_RTP_BLOCK_MSEC, static_cast<void*>(core), first ? 1 : 0);
        int sent = sendBlock(call, samples, first, *timestamp, &times);
        logTimes(times);
        uint32_t sentTimestamp = *timestamp;
        *timestamp += blockTicks(call);
        first = false;
        if (sent < 0) {
            velk_log(VELK_LOG_WARNING, "[rtp]: Error sending RTP, socket closed probably. timestamp:%u\n", sentTimestamp);
        } else if (sent > 0) {
            call->last_rtp_send_time = static_cast<int>(time(nullptr));
            velk_log(VELK_LOG_DEBUG, "[rtp]: Sent RTP bytes:%d timestamp:%u\n", sent, sentTimestamp);
            velk_rtp_record_audio(core->voice_recorder, call, call->ssrc, VELK_AUDIO_SENT, samples,
                                  VELK_RTP_BLOCK_SAMPLES);
            call->sent_msec += VELK_RTP_BLOCK_MSEC;
        }
    }
    velk_log(VELK_LOG_DEBUG, "[rtp]: Stop sending\n");
    if (capture)
        capture(2, VELK_RTP_BLOCK_SAMPLES, samples);
    if (call) {
        if (core->voice_recorder)
            velk_voice_recorder_flush(core->voice_recorder);
        if (velk_call_core(call)) // a call that ended meanwhile has nothing left to release
            velk_talkburst_record_stop(call->talkburst);
        velk_call_unref(call);
    }
}

} // namespace

/* ---- stack ---- */

int velk_rtp_init()
{
    velk_log(VELK_LOG_DEBUG, "[rtp]: ortp_init\n");
    srandom(static_cast<unsigned>(time(nullptr)));
    ortp_init();
    ortp_set_log_handler(velk_log_ortp);
    // bctoolbox levels: every one, so that the engine's mapping decides what goes through.
    ortp_set_log_level_mask("ortp", ORTP_DEBUG | ORTP_TRACE | ORTP_MESSAGE | ORTP_WARNING | ORTP_ERROR | ORTP_FATAL);
    if (!g_profile) {
        g_profile = rtp_profile_new("VELK");
        rtp_profile_set_payload(g_profile, VELK_RTP_PAYLOAD_TYPE, &payload_type_amrwb);
    }
    return 1;
}

int velk_rtp_exit()
{
    if (g_profile) {
        rtp_profile_destroy(g_profile);
        g_profile = nullptr;
    }
    ortp_exit();
    return 1;
}

RtpProfile* velk_rtp_get_profile()
{
    return g_profile;
}

/* ---- sessions ---- */

uint16_t velk_rtp_pick_port(uint16_t start, uint16_t end, long random_value)
{
    uint16_t port = static_cast<uint16_t>(start + static_cast<uint16_t>(random_value % (end - start)));
    if (port & 1)
        port = static_cast<uint16_t>(port - 1);
    return port;
}

bool bind_sockets(velk* velk, VelkCallData* call)
{
    VELK_ASSUME(1024 <= velk->rtp_port_first, false);
    VELK_ASSUME(velk->rtp_port_last < 65535, false);
    VELK_ASSUME(velk->rtp_port_first < velk->rtp_port_last, false);
    const char* address = localAddress(velk);
    for (int attempt = 0; attempt < VELK_RTP_BIND_TRIES; ++attempt) {
        uint16_t port = velk_rtp_pick_port(velk->rtp_port_first, velk->rtp_port_last, random());
        // An odd start can give a port below the range; the pair must stay inside it.
        if (port < velk->rtp_port_first)
            continue;
        errno = 0;
        if (rtp_session_set_local_addr(call->rtp_session, address, port, port + 1) == 0)
            return true;
        if (errno != EADDRINUSE && errno != 0)
            return false;
    }
    return false;
}

int velk_rtp_session_new(velk* core, VelkCallData* call)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(call != NULL, 0);
    RtpSession* s = rtp_session_new(RTP_SESSION_SENDRECV);
    rtp_session_set_profile(s, g_profile);
    rtp_session_set_scheduling_mode(s, 0);
    rtp_session_set_blocking_mode(s, 0);
    rtp_session_enable_rtcp(s, TRUE);
    // Without this the library binds a port pair that another call holds already.
    rtp_session_set_reuseaddr(s, FALSE);
    {
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        call->rtp_session = s;
    }
    if (!bind_sockets(core, call)) {
        velk_log(VELK_LOG_WARNING, "[rtp]: Could not bind to RTP socket\n");
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        rtp_session_destroy(s);
        call->rtp_session = nullptr;
        return 0;
    }
    configureSession(core, call);
    call->jitter_buffer = velk_jitter_buffer_new(static_cast<uint32_t>(core->jitter_delay_ms.load()) * 8,
                                                 VELK_RTP_BLOCK_SAMPLES);
    call->audio_buffer = evbuffer_new();
    if (!openEvents(core, call))
        velk_log(VELK_LOG_ERROR, "[rtp]: Error adding RTP socket events\n");
    return 1;
}

bool velk_rtp_set_remote_address(RtpSession* session, const char* address, int rtp_port, int rtcp_port)
{
    VELK_ASSUME(session != NULL, false);
    VELK_ASSUME(address != NULL, false);
    if (rtp_session_set_remote_addr_and_port(session, address, rtp_port, rtcp_port) != 0) {
        velk_log(VELK_LOG_ERROR, "[rtp]: Error setting remote address: %s:%d:%d\n", address, rtp_port, rtcp_port);
        return false;
    }
    velk_log(VELK_LOG_DEBUG, "[rtp]: Remote address %s:%d:%d\n", address, rtp_port, rtcp_port);
    velk_log(VELK_LOG_DEBUG, "[rtp]: Local RTP port %d\n", rtp_session_get_local_port(session));
    return true;
}

void velk_rtp_session_free_events(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    velk_event_free_and_null(&call->rtp_event);
    velk_event_free_and_null(&call->rtcp_event);
    struct event* release = nullptr;
    {
        // Freed after the floor lock is left: freeing waits for a running release, which takes it.
        std::unique_lock<std::mutex> floor;
        if (call->talkburst)
            floor = std::unique_lock<std::mutex>(call->talkburst->lock);
        std::swap(release, call->release_event);
    }
    velk_event_free_and_null(&release);
}

int velk_rtp_session_free(VelkCallData* call)
{
    if (!call)
        return 1;
    velk_log(VELK_LOG_DEBUG, "[rtp]: Free session :%s\n", call->callid ? call->callid : "(null)");
    velk_rtp_session_free_events(call);
    {
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        if (call->rtp_session) {
            // The library closes both sockets itself; closing them here too could close a
            // descriptor that another thread has been given meanwhile.
            velk_log(VELK_LOG_DEBUG, "[rtp]: Closing RTP socket %d and RTCP socket %d\n",
                     rtp_session_get_rtp_socket(call->rtp_session), rtp_session_get_rtcp_socket(call->rtp_session));
            if (call->rtcp_queue)
                rtp_session_unregister_event_queue(call->rtp_session, call->rtcp_queue);
            rtp_session_destroy(call->rtp_session);
            call->rtp_session = nullptr;
        }
        if (call->rtcp_queue) {
            ortp_ev_queue_destroy(call->rtcp_queue);
            call->rtcp_queue = nullptr;
        }
    }
    if (call->audio_buffer) {
        evbuffer_free(call->audio_buffer);
        call->audio_buffer = nullptr;
    }
    if (call->jitter_buffer) {
        velk_jitter_buffer_free(call->jitter_buffer);
        call->jitter_buffer = nullptr;
    }
    velk_log(VELK_LOG_DEBUG, "[rtp]: Ended session\n");
    return 1;
}

/* ---- receive (events thread) ---- */

void velk_rtp_on_packet(int fd, short, void* arg)
{
    auto* call = static_cast<VelkCallData*>(arg);
    velk* core = velk_call_core(call);
    if (!sipConnected(core)) {
        velk_log(VELK_LOG_DEBUG, "[rtp]: RTP Packet received while not connected. Ignoring\n");
        drainSocket(fd);
        return;
    }
    for (;;) {
        mblk_t* mp;
        QList<mblk_t*> rtcp;
        {
            std::lock_guard<std::mutex> lock(call->rtp_mutex);
            mp = call->rtp_session ? rtp_session_recvm_with_ts(call->rtp_session, static_cast<uint32_t>(call->recv_counter))
                                   : nullptr;
            if (mp)
                keepReorderedPackets(call->rtp_session);
            rtcp = takeRtcpPackets(call); // the library reads both sockets here
        }
        dispatchRtcp(core, call, rtcp);
        if (!mp)
            break;
        receiveOne(call, mp);
    }
    call->recv_counter += 1;
}

void velk_rtp_on_rtcp_packet(int fd, short, void* arg)
{
    auto* call = static_cast<VelkCallData*>(arg);
    velk* core = velk_call_core(call);
    if (!sipConnected(core)) {
        velk_log(VELK_LOG_DEBUG, "[rtp]: RTCP Packet received while not connected. Ignoring\n");
        drainSocket(fd);
        return;
    }
    QList<mblk_t*> rtcp;
    {
        std::lock_guard<std::mutex> lock(call->rtp_mutex);
        if (!call->rtp_session)
            return;
        rtp_session_rtcp_recv(call->rtp_session);
        rtcp = takeRtcpPackets(call);
    }
    dispatchRtcp(core, call, rtcp);
}

void velk_rtp_on_ssrc_changed(RtpSession* session, void*)
{
    VELK_ASSUME_VOID(session != NULL);
    rtp_session_resync(session);
}

void insert_jitter(VelkCallData* call, uint32_t ssrc, uint32_t timestamp, uint16_t sequence, uint8_t* payload,
                   size_t size)
{
    velk* core = velk_call_core(call);
    if (!core || !call->jitter_buffer) {
        free(payload);
        return;
    }
    pthread_mutex_lock(&core->rtp_play_mutex);
    velk_jitter_buffer_put(call->jitter_buffer, velk_playback_now(), ssrc, timestamp, sequence, payload, size);
    pthread_mutex_unlock(&core->rtp_play_mutex);
}

/* ---- send thread ---- */

bool velk_rtp_wake_send_thread(velk* core)
{
    if (!core)
        return false;
    return velk_utils_stop_sync_send(&core->rtp_stop_cond, &core->rtp_stop_mutex, &core->rtp_wake);
}

void* velk_rtp_send_thread(void* arg)
{
    auto* core = static_cast<velk*>(arg);
    if (!core) {
        velk_utils_report_assumption("velk_ref != NULL", __func__, __LINE__);
        return nullptr;
    }
    VelkSessions sessions = velk_get_sessions(core);
    velk_log(VELK_LOG_DEBUG, "RTP send Thread Started!!\n");
    sem_post(&core->rtp_start_semaphore);
    // The timestamp belongs to the thread: talkbursts and calls continue it.
    uint32_t timestamp = 0;
    while (!stopRequested(core)) {
        velk_log(VELK_LOG_DEBUG, "[rtp]: Waiting to send\n");
        if (!velk_utils_stop_sync_wait(&core->rtp_stop_cond, &core->rtp_stop_mutex, &core->rtp_wake))
            break;
        velk_log(VELK_LOG_DEBUG, "[rtp]: RTP send thread awake\n");
        if (stopRequested(core)) {
            velk_log(VELK_LOG_INFO, "[rtp]: send: Terminating thread (reason: exit flag set)\n");
            break;
        }
        sendTalkburst(core, sessions, &timestamp);
    }
    velk_log(VELK_LOG_INFO, "[rtp]: send: Thread terminated!\n");
    return nullptr;
}

int velk_rtp_threads_destroy(velk* core)
{
    VELK_ASSUME(core != NULL, 0);
    velk_log(VELK_LOG_INFO, "[rtp]: Joining RTP threads...\n");
    if (!core->rtp_thread_created)
        return 0;
    pthread_mutex_lock(&core->rtp_stop_mutex);
    core->rtp_thread_stopping = true;
    pthread_mutex_unlock(&core->rtp_stop_mutex);
    velk_log(VELK_LOG_DEBUG, "[rtp]: Asked RTP send thread to terminate\n");
    // Joined cooperatively rather than cancelled: a thread cancelled inside its condition
    // wait, or while it holds a call, would leave a mutex locked or a reference behind. The
    // send loop checks the exit flag on every turn, so the join is prompt.
    if (!velk_utils_stop_sync_send(&core->rtp_stop_cond, &core->rtp_stop_mutex, &core->rtp_wake)) {
        velk_log(VELK_LOG_DEBUG, "[rtp]: Error signaling RTP send thread\n");
        return 0;
    }
    velk_log(VELK_LOG_DEBUG, "[rtp]: RTP signaled\n");
    velk_log(VELK_LOG_DEBUG, "[rtp]: RTP send thread id: %ju\n", static_cast<uintmax_t>(velk_utils_thread_id(core->rtp_thread)));
    int error = pthread_join(core->rtp_thread, nullptr);
    if (error != 0) {
        velk_log(VELK_LOG_ERROR, "[rtp]: Error on rtp join: %s\n", strerror(error));
        return 0;
    }
    velk_log(VELK_LOG_DEBUG, "[rtp]: RTP send thread joined\n");
    core->rtp_thread_created = false;
    return 1;
}

/* ---- release, keep-alive, recording ---- */

void velk_rtp_schedule_talkburst_release_event(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    velk* core = velk_call_core(call);
    VELK_ASSUME_VOID(core != NULL);
    if (!call->release_event)
        return;
    struct timeval delay = {0, VELK_RTP_RELEASE_DELAY_USEC};
    if (velk_event_add(core, call->release_event, &delay))
        velk_log(VELK_LOG_DEBUG, "[rtp]: Scheduled talkburst release in %jd usecs\n",
                 static_cast<intmax_t>(VELK_RTP_RELEASE_DELAY_USEC));
}

void velk_rtp_on_release_timer(int, short, void* arg)
{
    auto* call = static_cast<VelkCallData*>(arg);
    if (velk_call_core(call))
        velk_rtcp_send_tbcp_release(call);
}

void velk_rtp_send_keepalive(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    velk* core = velk_call_core(call);
    if (!core)
        return;
    int interval = velk_settings_get_int(core->settings.data(), VELK_SETTINGS_STILL_ALIVE_1);
    int now = static_cast<int>(time(nullptr));
    if (interval <= 0 || now - call->last_rtp_send_time < interval)
        return;
    velk_log(VELK_LOG_DEBUG, "[rtp]: Sending keep alive packet to '%s'\n", call->group.uri());
    const char zero = 0;
    size_t length = core->nat_traversal ? 1 : 0;
    std::lock_guard<std::mutex> lock(call->rtp_mutex);
    if (call->rtp_session &&
        send(rtp_session_get_rtp_socket(call->rtp_session), &zero, length, MSG_NOSIGNAL) < 0)
        velk_log(VELK_LOG_ERROR, "[rtp]: Error sending keep alive: %s\n", strerror(errno));
    call->last_rtp_send_time = now;
}

void velk_rtp_record_audio(velk_voice_recorder_t* recorder, VelkCallData* call, uint32_t ssrc, int direction,
                           const int16_t* samples, size_t count)
{
    if (!recorder || !call)
        return;
    VelkContact sender = velk_call_ssrc_lookup(call, ssrc);
    VelkContact contact = velk_call_contact(call);
    bool oneToOne = call->type == VELK_CALL_TYPE_ONE_TO_ONE;
    QByteArray contactUri(contact.uri());
    QByteArray contactName(contact.name());
    QByteArray senderUri(sender.uri());
    QByteArray senderName(sender.name());
    velk_voice_recorder_audio(recorder, ssrc, direction, sender.isNull() ? nullptr : senderUri.constData(),
                              sender.isNull() ? nullptr : senderName.constData(),
                              oneToOne ? contactUri.constData() : nullptr, oneToOne ? contactName.constData() : nullptr,
                              oneToOne ? nullptr : contactUri.constData(), VELK_CODEC_SAMPLE_RATE, samples, count);
}

/* ---- playback pull (the application's audio thread) ---- */

namespace {

void playStartHook(void* context, uint32_t ssrc)
{
    velk_talkburst_play_start(static_cast<VelkCallData*>(context)->talkburst, ssrc);
}

void playStopHook(void* context)
{
    velk_talkburst_play_stop(static_cast<VelkCallData*>(context)->talkburst);
}

void recordHook(void* context, uint32_t ssrc, const int16_t* samples, size_t count)
{
    auto* call = static_cast<VelkCallData*>(context);
    velk* core = velk_call_core(call);
    if (core)
        velk_rtp_record_audio(core->voice_recorder, call, ssrc, VELK_AUDIO_RECEIVED, samples, count);
}

void flushHook(void* context)
{
    velk* core = velk_call_core(static_cast<VelkCallData*>(context));
    if (core && core->voice_recorder)
        velk_voice_recorder_flush(core->voice_recorder);
}

velk_playback_t playbackOf(velk* core, VelkCallData* call, velk_codec_t* codec)
{
    velk_playback_t playback;
    playback.jitter_buffer = call->jitter_buffer;
    playback.play_mutex = &core->rtp_play_mutex;
    playback.decoded = call->audio_buffer;
    playback.codec = codec;
    playback.hooks = {playStartHook, playStopHook, recordHook, flushHook, call};
    return playback;
}

} // namespace

int velk_rtp_audio_get(VelkCallData* call, int16_t* buffer, int size)
{
    VELK_ASSUME(call != NULL, 0);
    VELK_ASSUME(buffer != NULL, 0);
    velk* core = velk_call_core(call);
    // An ended call plays nothing; a call without a negotiated codec has nothing to decode.
    velk_codec_t* codec = core ? currentCodec(call) : nullptr;
    if (!core || size <= 0 || !call->jitter_buffer || !call->audio_buffer || !codec)
        return 0;
    velk_playback_t playback = playbackOf(core, call, codec);
    return static_cast<int>(velk_playback_pull(&playback, buffer, static_cast<size_t>(size), velk_playback_now()));
}

void velk_rtp_audio_reset(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    velk* core = velk_call_core(call);
    if (!core || !call->jitter_buffer)
        return;
    velk_playback_t playback = playbackOf(core, call, currentCodec(call));
    velk_playback_reset(&playback);
}
