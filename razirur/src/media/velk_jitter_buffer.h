#ifndef VELK_JITTER_BUFFER_H
#define VELK_JITTER_BUFFER_H

#include <cstddef>
#include <cstdint>

/* Received voice of one call, ordered by RTP timestamp, until the audio thread plays it.
 * Times are RTP units at 8,000 Hz. Playback is held back (WAIT) until `delay` worth of audio
 * was accepted or `delay` passed since the first packet; then it plays (PLAY) until a reset.
 * Timestamps are compared in serial-number arithmetic, so a stream may cross 2^32. At most
 * `delay` plus VELK_JITTER_MAX_HOLD worth of packets are held; more are dropped. */

/* Ten seconds of audio beyond the start delay: far more than a peer that plays in real time
 * ever has in flight, and a bound on what a peer (or a stalled puller) can make us hold. */
enum { VELK_JITTER_MAX_HOLD = 80000 };

/* RFC 1982 serial-number order: `a` follows `b` when it is ahead by less than half the space. */
inline bool velk_rtp_timestamp_after(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) > 0;
}
inline bool velk_rtp_seq_after(uint16_t a, uint16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0;
}

enum velk_jitter_state {
    VELK_JITTER_WAIT = 0,
    VELK_JITTER_PLAY = 1,
};

enum velk_jitter_result {
    VELK_JITTER_ERROR = -1,        /* no place for the result */
    VELK_JITTER_PACKET = 0,        /* a packet */
    VELK_JITTER_SSRC_CHANGED = 1,  /* a packet; the next one has another source */
    VELK_JITTER_LOST = 2,          /* a packet is missing before the next one */
    VELK_JITTER_INITIAL_WAIT = 3,  /* play silence */
    VELK_JITTER_EMPTY = 4,         /* nothing to play */
};

struct velk_jitter_packet_t {
    uint32_t ssrc;
    uint32_t timestamp;
    uint16_t sequence;
    uint8_t* payload; /* malloc()ed, owned */
    size_t payload_size;
    velk_jitter_packet_t* next;     /* towards the tail (lower timestamps) */
    velk_jitter_packet_t* previous; /* towards the head (higher timestamps) */
};

struct velk_jitter_buffer_t {
    uint32_t delay;
    uint32_t packet_duration;
    uint64_t first_time;
    uint32_t buffered;
    velk_jitter_packet_t* last; /* the packet taken out or reported lost last; payload unused */
    int state;
    velk_jitter_packet_t* head; /* highest timestamp */
    velk_jitter_packet_t* tail; /* lowest timestamp: the next to play */
};

velk_jitter_buffer_t* velk_jitter_buffer_new(uint32_t delay, uint32_t packet_duration);
void velk_jitter_buffer_free(velk_jitter_buffer_t* jb);
void velk_jitter_buffer_clear(velk_jitter_buffer_t* jb);
/* Takes the malloc()ed payload in every case: kept when accepted, freed when refused. */
bool velk_jitter_buffer_put(velk_jitter_buffer_t* jb, uint64_t now, uint32_t ssrc, uint32_t timestamp,
                            uint16_t sequence, uint8_t* payload, size_t size);
/* On results 0 and 1 the caller owns `*payload` (free()). */
int velk_jitter_buffer_get(velk_jitter_buffer_t* jb, uint64_t now, uint32_t* timestamp, uint32_t* ssrc,
                           uint8_t** payload, size_t* size);
void velk_jitter_buffer_reset(velk_jitter_buffer_t* jb);
uint32_t velk_jitter_buffer_last_ssrc(velk_jitter_buffer_t* jb);
/* Packets held now, and the most the buffer holds. */
size_t velk_jitter_buffer_count(const velk_jitter_buffer_t* jb);
size_t velk_jitter_buffer_capacity(const velk_jitter_buffer_t* jb);

/* What the receive path adds to its timestamp offset when a source's timestamps jump by
 * `jump` between consecutive sequence numbers: the jump less one packet, so the packet after
 * the jump still follows its predecessor instead of repeating its timestamp (and being
 * refused as late). */
uint32_t velk_jitter_buffer_jump_offset(uint32_t jump, uint32_t packet_duration);

/* List operations, exposed for the buffer's own tests. */
bool velk_jitter_buffer_insert(velk_jitter_buffer_t* jb, velk_jitter_packet_t* packet);
int velk_jitter_buffer_fetch(velk_jitter_buffer_t* jb, velk_jitter_packet_t** p_packet);
velk_jitter_packet_t* velk_jitter_buffer_pop_tail(velk_jitter_buffer_t* jb);
void velk_jitter_buffer_append(velk_jitter_buffer_t* jb, velk_jitter_packet_t* packet);
void velk_jitter_buffer_insert_before(velk_jitter_buffer_t* jb, velk_jitter_packet_t* sibling,
                                      velk_jitter_packet_t* packet);
void velk_jitter_buffer_insert_between(velk_jitter_buffer_t* jb, velk_jitter_packet_t* previous,
                                       velk_jitter_packet_t* next, velk_jitter_packet_t* packet);
bool velk_jitter_packet_is_same_source(const velk_jitter_packet_t* a, const velk_jitter_packet_t* b);
uint32_t velk_jitter_packet_distance(const velk_jitter_buffer_t* jb, const velk_jitter_packet_t* a,
                                     const velk_jitter_packet_t* b);

#endif
