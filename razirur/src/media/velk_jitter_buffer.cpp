/*
 * Reorders incoming RTP packets and releases them after an initial delay, in a doubly linked list
 * with the newest packet at the head and the next one to play at the tail. Put stores a packet and
 * get takes one out; WAIT gathers packets until the delay is covered, and PLAY then drains the
 * list. The last record remembers the position played, against which late packets and gaps are
 * judged. The clock, delay, packet duration and timestamps are compared with one another, so
 * callers must use one unit for them. Payload memory belongs to the buffer from put until get
 * hands it out.
 */
#include "velk_jitter_buffer.h"

#include <cstdlib>

#include "velk_log.h"
#include "velk_utils.h"

// Takes over the payload pointer without copying. On a failed allocation it returns null and the
// payload remains the caller's to free.
static velk_jitter_packet_t* velk_jitter_packet_new(uint32_t ssrc, uint32_t timestamp, uint16_t sequence,
                                                    uint8_t* payload, size_t size)
{
    auto* packet = static_cast<velk_jitter_packet_t*>(calloc(1, sizeof(velk_jitter_packet_t)));
    if (!packet)
        return nullptr;
    packet->ssrc = ssrc;
    packet->timestamp = timestamp;
    packet->sequence = sequence;
    packet->payload = payload;
    packet->payload_size = size;
    return packet;
}

// Frees the payload as well, so it must not be used on a packet whose payload was handed out; get
// frees just the packet struct for that reason.
static void velk_jitter_packet_free(velk_jitter_packet_t* packet)
{
    if (!packet)
        return;
    free(packet->payload);
    free(packet);
}

static bool velk_jitter_buffer_is_empty(const velk_jitter_buffer_t* jb)
{
    return !jb->head || !jb->tail;
}

velk_jitter_buffer_t* velk_jitter_buffer_new(uint32_t delay, uint32_t packet_duration)
{
    auto* jb = static_cast<velk_jitter_buffer_t*>(calloc(1, sizeof(velk_jitter_buffer_t)));
    if (!jb)
        return nullptr;
    // Holds just the numbers of the last packet played. Its payload stays null, so a plain free is
    // enough for it later.
    jb->last = static_cast<velk_jitter_packet_t*>(calloc(1, sizeof(velk_jitter_packet_t)));
    if (!jb->last) {
        free(jb);
        return nullptr;
    }
    jb->delay = delay;
    jb->packet_duration = packet_duration;
    jb->state = VELK_JITTER_WAIT;
    velk_log(VELK_LOG_DEBUG, "[jitter_buffer]: (%p) Created jitter buffer\n", (void*)jb);
    return jb;
}

void velk_jitter_buffer_free(velk_jitter_buffer_t* jb)
{
    VELK_ASSUME_VOID(jb != NULL);
    velk_jitter_buffer_clear(jb);
    free(jb->last);
    velk_log(VELK_LOG_DEBUG, "[jitter_buffer]: (%p) Destroyed jitter buffer\n", (void*)jb);
    free(jb);
}

// Drops the queued packets but leaves the state and the last position alone. A buffer in PLAY
// therefore goes on refusing packets older than what was played; velk_jitter_buffer_reset undoes
// that.
void velk_jitter_buffer_clear(velk_jitter_buffer_t* jb)
{
    VELK_ASSUME_VOID(jb != NULL);
    velk_jitter_packet_t* packet = jb->head;
    while (packet) {
        // The link must be read before the packet holding it is freed.
        velk_jitter_packet_t* next = packet->next;
        velk_jitter_packet_free(packet);
        packet = next;
    }
    jb->head = jb->tail = nullptr;
    velk_log(VELK_LOG_DEBUG, "[jitter_buffer]: (%p) Cleared jitter buffer\n", (void*)jb);
}

size_t velk_jitter_buffer_count(const velk_jitter_buffer_t* jb)
{
    size_t count = 0;
    for (const velk_jitter_packet_t* packet = jb ? jb->head : nullptr; packet; packet = packet->next)
        ++count;
    return count;
}

// Gives the number of packets the list may hold. With a packet duration of 100, each further 100
// of delay makes room for one more.
size_t velk_jitter_buffer_capacity(const velk_jitter_buffer_t* jb)
{
    VELK_ASSUME(jb != NULL, 0);
    // A zero duration counts as 1 to avoid dividing by zero, and the 64-bit sum below cannot wrap
    // for a large delay.
    uint64_t duration = jb->packet_duration > 0 ? jb->packet_duration : 1;
    return static_cast<size_t>((uint64_t(jb->delay) + VELK_JITTER_MAX_HOLD) / duration);
}

// Links packet between two neighbours, which must be adjacent. A null previous makes it the head,
// a null next makes it the tail, and both null fit an empty list.
void velk_jitter_buffer_insert_between(velk_jitter_buffer_t* jb, velk_jitter_packet_t* previous,
                                       velk_jitter_packet_t* next, velk_jitter_packet_t* packet)
{
    VELK_ASSUME_VOID(jb != NULL);
    VELK_ASSUME_VOID(packet != NULL);
    packet->previous = previous;
    packet->next = next;
    if (previous)
        previous->next = packet;
    else
        jb->head = packet;
    if (next)
        next->previous = packet;
    else
        jb->tail = packet;
}

void velk_jitter_buffer_insert_before(velk_jitter_buffer_t* jb, velk_jitter_packet_t* sibling,
                                      velk_jitter_packet_t* packet)
{
    VELK_ASSUME_VOID(jb != NULL);
    VELK_ASSUME_VOID(sibling != NULL);
    VELK_ASSUME_VOID(packet != NULL);
    velk_jitter_buffer_insert_between(jb, sibling->previous, sibling, packet);
}

// Adds at the tail, which is the playing end: the packet becomes the next one to be fetched.
void velk_jitter_buffer_append(velk_jitter_buffer_t* jb, velk_jitter_packet_t* packet)
{
    VELK_ASSUME_VOID(jb != NULL);
    VELK_ASSUME_VOID(packet != NULL);
    velk_jitter_buffer_insert_between(jb, jb->tail, nullptr, packet);
}

// Unlinks the next packet to play and passes its ownership to the caller, or returns null for an
// empty list.
velk_jitter_packet_t* velk_jitter_buffer_pop_tail(velk_jitter_buffer_t* jb)
{
    VELK_ASSUME(jb != NULL, nullptr);
    velk_jitter_packet_t* tail = jb->tail;
    if (!tail) {
        velk_log(VELK_LOG_WARNING, "[jitter_buffer]: (%p) Pop tail: Empty buffer!\n", (void*)jb);
        return nullptr;
    }
    jb->tail = tail->previous;
    // When the last packet leaves, head must become null together with tail, as the empty check
    // and insertion rely on both.
    if (jb->tail)
        jb->tail->next = nullptr;
    else
        jb->head = nullptr;
    tail->previous = tail->next = nullptr;
    return tail;
}

bool velk_jitter_packet_is_same_source(const velk_jitter_packet_t* a, const velk_jitter_packet_t* b)
{
    return a && b && a->ssrc == b->ssrc;
}

// Gives the gap in whole packets, regardless of direction. With a duration of 100, timestamps 1300
// and 1000 are 3 apart, while 1199 and 1000 are 1 apart because the division rounds down.
uint32_t velk_jitter_packet_distance(const velk_jitter_buffer_t* jb, const velk_jitter_packet_t* a,
                                     const velk_jitter_packet_t* b)
{
    VELK_ASSUME(jb != NULL && jb->packet_duration > 0, 0);
    // Subtracting unsigned and then reading the result as signed keeps the distance small across
    // the 32-bit wrap: 100 minus 4294967196 gives 200.
    int32_t difference = static_cast<int32_t>(a->timestamp - b->timestamp);
    // Negating in unsigned arithmetic also covers the most negative value, whose signed negation
    // would overflow.
    uint32_t magnitude = difference < 0 ? 0u - static_cast<uint32_t>(difference) : static_cast<uint32_t>(difference);
    return magnitude / jb->packet_duration;
}

// Walks from the newest packet towards the oldest and links packet before the first one it should
// play after. False means it was late or a duplicate; it is then not linked and still belongs to
// the caller.
bool velk_jitter_buffer_insert(velk_jitter_buffer_t* jb, velk_jitter_packet_t* packet)
{
    VELK_ASSUME(jb != NULL, false);
    VELK_ASSUME(packet != NULL, false);
    // Only what follows the last packet played is in time; before the first one (WAIT) nothing is late.
    if (jb->state == VELK_JITTER_PLAY && velk_jitter_packet_is_same_source(packet, jb->last) &&
        !velk_rtp_timestamp_after(packet->timestamp, jb->last->timestamp)) {
        velk_log(VELK_LOG_DEBUG,
                 "[jitter_buffer]: (%p) Late packet from SSRC 0x%X with timestamp %u, current timestamp is %u\n",
                 (void*)jb, packet->ssrc, packet->timestamp, jb->last->timestamp);
        return false;
    }
    for (velk_jitter_packet_t* r = jb->head; r; r = r->next) {
        // Timestamps of different sources are not comparable, so the walk stops here and the
        // packet goes on the newer side of the other source's packet.
        if (!velk_jitter_packet_is_same_source(packet, r)) {
            velk_jitter_buffer_insert_before(jb, r, packet);
            return true;
        }
        if (packet->timestamp == r->timestamp && packet->sequence == r->sequence) {
            velk_log(VELK_LOG_DEBUG,
                     "[jitter_buffer]: (%p) Duplicate packet from SSRC 0x%X with timestamp %u, sequence %u\n",
                     (void*)jb, packet->ssrc, packet->timestamp, packet->sequence);
            return false;
        }
        // Packets sharing a timestamp are ordered by sequence number, the higher one nearer the
        // head.
        if (velk_rtp_timestamp_after(packet->timestamp, r->timestamp) ||
            (packet->timestamp == r->timestamp && packet->sequence > r->sequence)) {
            velk_jitter_buffer_insert_before(jb, r, packet);
            return true;
        }
    }
    // Older than all queued packets, or the list is empty, so it plays next.
    velk_jitter_buffer_append(jb, packet);
    return true;
}

// Takes ownership of payload whatever the outcome: it is freed whenever false is returned, so the
// caller must not touch it afterwards.
bool velk_jitter_buffer_put(velk_jitter_buffer_t* jb, uint64_t now, uint32_t ssrc, uint32_t timestamp,
                            uint16_t sequence, uint8_t* payload, size_t size)
{
    if (!jb) {
        free(payload);
        VELK_ASSUME(jb != NULL, false);
    }
    // The first packet into an empty waiting buffer starts the delay clock and the count of
    // buffered time.
    if (jb->state == VELK_JITTER_WAIT && velk_jitter_buffer_is_empty(jb)) {
        jb->first_time = now;
        jb->buffered = 0;
        velk_log(VELK_LOG_DEBUG, "[jitter_buffer]: (%p) Put packet: first packet at %ju\n", (void*)jb,
                 (uintmax_t)now);
    } else if (jb->state != VELK_JITTER_WAIT && jb->state != VELK_JITTER_PLAY) {
        free(payload);
        return false;
    }
    size_t held = velk_jitter_buffer_count(jb);
    // A full buffer refuses the new packet rather than evicting a queued one, which leaves the
    // playing order untouched.
    if (held >= velk_jitter_buffer_capacity(jb)) {
        velk_log(VELK_LOG_WARNING,
                 "[jitter_buffer]: (%p) Buffer full (%zu packets): dropped packet with SSRC 0x%X sequence %u and "
                 "timestamp %u\n",
                 (void*)jb, held, ssrc, sequence, timestamp);
        free(payload);
        return false;
    }
    velk_jitter_packet_t* packet = velk_jitter_packet_new(ssrc, timestamp, sequence, payload, size);
    if (!packet) {
        free(payload);
        return false;
    }
    if (velk_jitter_buffer_insert(jb, packet)) {
        // Grows with each accepted packet and is not lowered by fetching; it matters only for
        // ending the wait.
        jb->buffered += jb->packet_duration;
        velk_log(VELK_LOG_DEBUG,
                 "[jitter_buffer]: (%p) Put packet: packet (%p) with SSRC 0x%X sequence %u and timestamp %u\n",
                 (void*)jb, (void*)packet, ssrc, sequence, timestamp);
        return true;
    }
    velk_log(VELK_LOG_DEBUG,
             "[jitter_buffer]: (%p) Failed to put packet: packet (%p) with SSRC 0x%X sequence %u and timestamp %u\n",
             (void*)jb, (void*)packet, ssrc, sequence, timestamp);
    // Releases the payload too, since insertion left the packet unlinked.
    velk_jitter_packet_free(packet);
    return false;
}

// Either reports a gap, leaving the list as it is, or removes the tail and records it as the last
// packet played.
int velk_jitter_buffer_fetch(velk_jitter_buffer_t* jb, velk_jitter_packet_t** p_packet)
{
    VELK_ASSUME(jb != NULL, VELK_JITTER_ERROR);
    VELK_ASSUME(p_packet != NULL, VELK_JITTER_ERROR);
    velk_jitter_packet_t* tail = jb->tail;
    // A distance of 1 is the normal step between packets; more means something is missing. Only
    // PLAY is checked, because in WAIT the last record does not yet describe a played packet of
    // this run.
    if (jb->state == VELK_JITTER_PLAY && tail && velk_jitter_packet_is_same_source(tail, jb->last) &&
        velk_jitter_packet_distance(jb, tail, jb->last) > 1) {
        // One report per gap, however many packets it spans: the tail then follows the "lost" one.
        jb->last->timestamp = tail->timestamp - jb->packet_duration;
        // With a duration of 100, last at 1000 and tail at 1300, last moves to 1200. The next
        // fetch sees a distance of 1 and delivers the tail, and a missing packet arriving after
        // this is refused as late.
        jb->last->sequence = static_cast<uint16_t>(tail->sequence - 1);
        velk_log(VELK_LOG_WARNING, "[jitter_buffer]: (%p) Fetch packet: Lost packet number %u with timestamp %u\n",
                 (void*)jb, jb->last->sequence, jb->last->timestamp);
        return VELK_JITTER_LOST;
    }
    velk_jitter_packet_t* packet = velk_jitter_buffer_pop_tail(jb);
    if (!packet)
        return VELK_JITTER_EMPTY;
    jb->last->ssrc = packet->ssrc;
    jb->last->timestamp = packet->timestamp;
    jb->last->sequence = packet->sequence;
    *p_packet = packet;
    return VELK_JITTER_PACKET;
}

static void velk_jitter_buffer_log_state(velk_jitter_buffer_t* jb, const char* what, uint64_t now)
{
    velk_log(VELK_LOG_DEBUG, "[jitter_buffer]: (%p) Get packet: %s (now: %ju time+jitter: %ju (%ju + %u) total_ptime: %u)\n",
             (void*)jb, what, (uintmax_t)now, (uintmax_t)(jb->first_time + jb->delay), (uintmax_t)jb->first_time,
             jb->delay, jb->buffered);
}

// Payload ownership passes to the caller with both VELK_JITTER_PACKET and
// VELK_JITTER_SSRC_CHANGED. With the other results nothing is handed out, and when the arguments
// are valid the outputs are zero and null.
int velk_jitter_buffer_get(velk_jitter_buffer_t* jb, uint64_t now, uint32_t* timestamp, uint32_t* ssrc,
                           uint8_t** payload, size_t* size)
{
    VELK_ASSUME(jb != NULL, VELK_JITTER_ERROR);
    VELK_ASSUME(timestamp != NULL && ssrc != NULL && payload != NULL && size != NULL, VELK_JITTER_ERROR);
    *timestamp = 0;
    *ssrc = 0;
    *payload = nullptr;
    *size = 0;
    int result = VELK_JITTER_EMPTY;
    velk_jitter_packet_t* packet = nullptr;
    if (jb->state == VELK_JITTER_WAIT) {
        if (velk_jitter_buffer_is_empty(jb)) {
            velk_log(VELK_LOG_DEBUG, "[jitter_buffer]: (%p) Get packet: Empty buffer in WAIT state\n", (void*)jb);
            return VELK_JITTER_EMPTY;
        }
        // Either condition ends the wait. With a delay of 300 and packets of 100, the third packet
        // ends it at once; a lone packet that came at 1000 is released from 1300 on.
        if (jb->buffered < jb->delay && now < jb->first_time + jb->delay) {
            velk_jitter_buffer_log_state(jb, "Initial wait", now);
            return VELK_JITTER_INITIAL_WAIT;
        }
        velk_jitter_buffer_log_state(jb, "WAIT state", now);
        result = velk_jitter_buffer_fetch(jb, &packet);
        // Switched after the fetch, so that the first packet skips the gap check.
        jb->state = VELK_JITTER_PLAY;
    } else if (jb->state == VELK_JITTER_PLAY) {
        if (velk_jitter_buffer_is_empty(jb)) {
            velk_log(VELK_LOG_WARNING, "[jitter_buffer]: (%p) Get Packet: Empty buffer in PLAY state\n", (void*)jb);
            return VELK_JITTER_EMPTY;
        }
        velk_jitter_buffer_log_state(jb, "PLAY state", now);
        result = velk_jitter_buffer_fetch(jb, &packet);
    }
    if (result != VELK_JITTER_PACKET || !packet)
        return result;
    // The packet being returned is still from the old source; the result announces that the next
    // one in line comes from another.
    if (jb->tail && !velk_jitter_packet_is_same_source(jb->tail, jb->last)) {
        velk_log(VELK_LOG_WARNING, "[jitter_buffer]: (%p) Get packet: SSRC changed\n", (void*)jb);
        result = VELK_JITTER_SSRC_CHANGED;
    }
    *timestamp = packet->timestamp;
    *ssrc = packet->ssrc;
    *payload = packet->payload;
    *size = packet->payload_size;
    // Frees the struct alone, because the payload now belongs to the caller.
    free(packet);
    return result;
}

// Returns to WAIT while keeping the queued packets, whose duration is counted afresh: three
// packets of 100 give 300. Clearing the last record drops the old playing position.
void velk_jitter_buffer_reset(velk_jitter_buffer_t* jb)
{
    VELK_ASSUME_VOID(jb != NULL);
    jb->buffered = static_cast<uint32_t>(jb->packet_duration * velk_jitter_buffer_count(jb));
    jb->first_time = 0;
    jb->state = VELK_JITTER_WAIT;
    jb->last->ssrc = 0;
    jb->last->timestamp = 0;
    jb->last->sequence = 0;
    velk_log(VELK_LOG_DEBUG, "[jitter_buffer]: (%p) Reset jitter buffer state\n", (void*)jb);
}

uint32_t velk_jitter_buffer_last_ssrc(velk_jitter_buffer_t* jb)
{
    VELK_ASSUME(jb != NULL, 0);
    return jb->last->ssrc;
}

// The part of a jump beyond the one packet step that is expected anyway: a jump of 500 with
// packets of 100 gives 400. The comparison keeps the unsigned subtraction from wrapping, so a jump
// of 100 or less gives 0.
uint32_t velk_jitter_buffer_jump_offset(uint32_t jump, uint32_t packet_duration)
{
    return jump > packet_duration ? jump - packet_duration : 0;
}
