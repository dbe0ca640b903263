#ifndef VELK_RTP_H
#define VELK_RTP_H

#include <cstddef>
#include <cstdint>

#include <ortp/ortp.h>

struct velk;
struct VelkCallData;
struct velk_voice_recorder_t;

/* The profile's payload type: sent only for a codec that neither the peer's SDP nor our codec
 * table numbers; received packets may carry it, their payload type is not checked. */
enum {
    VELK_RTP_PAYLOAD_TYPE = 106,
    VELK_RTP_BLOCK_SAMPLES = 800,
    VELK_RTP_BLOCK_MSEC = 100,
    VELK_RTP_DRAIN_TURNS = 5,
    VELK_RTP_RELEASE_DELAY_USEC = 50000,
    VELK_RTP_BIND_TRIES = 100,
    VELK_RTP_RECV_BUFFER = 2048,
    VELK_RTP_TIMESTAMP_JUMP = 1600,
    VELK_RTP_MAX_MISORDER = 100, // packets behind the newest that still count as reordered
};

#define VELK_RTP_TOOL "Quorin_VELK_v1.00"

/* Process-wide RTP stack set-up and shut-down; both return 1. */
int velk_rtp_init();
int velk_rtp_exit();
RtpProfile* velk_rtp_get_profile();

/* A call's RTP session and its buffers, bound on a port pair of the core's range. */
int velk_rtp_session_new(velk* core, VelkCallData* call);
bool bind_sockets(velk* core, VelkCallData* call);
/* The even RTP port of one bind try within [start, end). */
uint16_t velk_rtp_pick_port(uint16_t start, uint16_t end, long random_value);
bool velk_rtp_set_remote_address(RtpSession* session, const char* address, int rtp_port, int rtcp_port);
int velk_rtp_session_free(VelkCallData* call);
void velk_rtp_session_free_events(VelkCallData* call);

void velk_rtp_on_packet(int fd, short events, void* arg);
void velk_rtp_on_rtcp_packet(int fd, short events, void* arg);
void velk_rtp_on_ssrc_changed(RtpSession* session, void* arg);
void velk_rtp_on_release_timer(int fd, short events, void* arg);
void insert_jitter(VelkCallData* call, uint32_t ssrc, uint32_t timestamp, uint16_t sequence, uint8_t* payload,
                   size_t size);

/* Body of a core's RTP send thread; its argument is the core. */
void* velk_rtp_send_thread(void* core);
/* Wakes the RTP send thread, tells it to end and joins it; 1 when joined, else 0. */
int velk_rtp_threads_destroy(velk* core);
/* Wakes the send thread (a floor was granted); false when the wake-up failed. */
bool velk_rtp_wake_send_thread(velk* core);

void velk_rtp_schedule_talkburst_release_event(VelkCallData* call);
void velk_rtp_send_keepalive(VelkCallData* call);
void velk_rtp_record_audio(velk_voice_recorder_t* recorder, VelkCallData* call, uint32_t ssrc, int direction,
                           const int16_t* samples, size_t count);

/* Playback of the call's received voice: up to `size` samples into `buffer`, the number
 * written (see velk_playback_pull); the reset empties the jitter buffer. */
int velk_rtp_audio_get(VelkCallData* call, int16_t* buffer, int size);
void velk_rtp_audio_reset(VelkCallData* call);

#endif
