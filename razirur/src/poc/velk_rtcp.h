#ifndef VELK_RTCP_H
#define VELK_RTCP_H

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <ortp/ortp.h>

struct velk;
struct VelkCallData;
struct velk_floor_outcome;

/* TBCP message subtypes, carried in RTCP APP packets named "PoC1". */
enum velk_tbcp_subtype {
    VELK_TBCP_REQUEST = 0,
    VELK_TBCP_GRANTED = 1,
    VELK_TBCP_TAKEN = 2,
    VELK_TBCP_DENY = 3,
    VELK_TBCP_RELEASE = 4,
    VELK_TBCP_IDLE = 5,
    VELK_TBCP_REVOKE = 6,
    VELK_TBCP_ACK = 7,
    VELK_TBCP_STILL_ALIVE = 16,
    VELK_TBCP_STILL_ALIVE_ANSWER = 17,
    VELK_TBCP_TAKEN_ACK = 18,
};

#define VELK_TBCP_NAME "PoC1"

enum {
    VELK_RTCP_SR = 200,
    VELK_RTCP_RR = 201,
    VELK_RTCP_APP = 204,
    VELK_TBCP_REQUEST_SIZE = 16,
};

/* Guards the still-alive time and stage of every call. */
extern std::mutex velk_rtcp_still_alive_mutex;

/* ---- payloads ---- */
/* A zeroed request payload of (extra + 14) rounded up to 4 bytes; `*size` gets its length.
 * The caller frees it with free(). */
uint8_t* velk_tbcp_request_new(unsigned priority, uint64_t ntp, int extra_length, int* size);
void velk_tbcp_release_payload(uint16_t last_seq, uint8_t out[4]);
void velk_tbcp_ack_payload(uint8_t out[4]);
void velk_tbcp_still_alive_payload(uint32_t ssrc, uint8_t out[4]);

/* A taken message's fields; absent texts are null. */
struct velk_tbcp_taken {
    uint32_t talker_ssrc;
    bool has_uri;
    bool has_nickname;
    char uri[256];
    char nickname[256];
};
bool velk_tbcp_parse_taken(const uint8_t* data, size_t size, velk_tbcp_taken* taken);

/* One RTCP packet inside a datagram, after the checks of its header. */
struct velk_rtcp_packet {
    int version;
    int subtype; // the report count for SR and RR
    int type;
    size_t length; // bytes, header included
    uint32_t ssrc;
    const uint8_t* body; // after the SSRC; empty for a packet of the header alone
    size_t body_size;
};
/* The packet at `offset` of a datagram; false when the header or its length field does not
 * fit the datagram. Body and SSRC never reach past the packet's own length. */
bool velk_rtcp_packet_at(const uint8_t* datagram, size_t size, size_t offset, velk_rtcp_packet* packet);

/* ---- sending ---- */
void velk_rtcp_send_tbcp(VelkCallData* call, int subtype, const uint8_t* data, int length);
void velk_rtcp_send_tbcp_request(VelkCallData* call, unsigned priority);
void velk_rtcp_resend_tbcp_request(VelkCallData* call, unsigned priority);
void velk_rtcp_send_tbcp_release(VelkCallData* call);
/* The release for a caller inside a floor transition. */
void velk_rtcp_send_tbcp_release_locked(VelkCallData* call, velk_floor_outcome* out);
int velk_rtcp_send_tbcp_ack(VelkCallData* call);

/* ---- receiving ---- */
/* Handles one received RTCP datagram of a session; takes the message. */
void velk_rtcp_process_tbcp(RtpSession* session, mblk_t* m, velk* core);
/* The same on raw bytes, the entry point the receive path and the fuzzer share. */
void velk_rtcp_process_datagram(VelkCallData* call, const uint8_t* data, size_t size);
void velk_rtcp_discard_unknown(RtpSession* session, void* arg);

/* ---- timers ---- */
void velk_rtcp_check_timers(VelkCallData* call);
void velk_rtcp_send_still_alive(VelkCallData* call);
void velk_rtcp_set_still_alive_stage(VelkCallData* call, unsigned stage);

#endif
