// The jitter buffer's insert path under arbitrary arrivals, pulls and resets. Each operation
// takes 6 bytes: kind, time step, source, timestamp (2 bytes, in steps of 100 from just below
// 2^32, so that streams cross the wrap), sequence.
#include <cstdint>
#include <cstdlib>

#include "velk_jitter_buffer.h"
#include "velk_log.h"

namespace {

void quiet_log(int, const char*)
{
}

/* The list must read the same both ways and end where head and tail say. */
void check_links(const velk_jitter_buffer_t* jb)
{
    size_t forward = 0;
    const velk_jitter_packet_t* last = nullptr;
    for (const velk_jitter_packet_t* p = jb->head; p; p = p->next) {
        if (p->previous != last)
            __builtin_trap();
        last = p;
        ++forward;
    }
    if (last != jb->tail)
        __builtin_trap();
    size_t backward = 0;
    for (const velk_jitter_packet_t* p = jb->tail; p; p = p->previous)
        ++backward;
    if (forward != backward)
        __builtin_trap();
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velk_log_set_callback(quiet_log);
    static const uint32_t sources[4] = {0, 0x11111111, 0x22222222, 0xFFFFFFFF};
    velk_jitter_buffer_t* jb = velk_jitter_buffer_new(2400, 800);
    uint64_t now = 1000000;
    for (size_t at = 0; at + 6 <= size; at += 6) {
        const uint8_t* op = data + at;
        now += op[1] * 10;
        uint32_t ssrc = sources[op[2] & 3];
        uint32_t timestamp = (uint32_t(op[3]) << 8 | op[4]) * 100u - 3276800u;
        uint16_t sequence = op[5];
        switch (op[0] % 4) {
        case 0:
        case 1: {
            size_t length = op[5] % 8;
            uint8_t* payload = static_cast<uint8_t*>(malloc(length + 1));
            velk_jitter_buffer_put(jb, now, ssrc, timestamp, sequence, payload, length);
            break;
        }
        case 2: {
            uint32_t ts, source;
            uint8_t* payload = nullptr;
            size_t length;
            int result = velk_jitter_buffer_get(jb, now, &ts, &source, &payload, &length);
            if ((result == VELK_JITTER_PACKET || result == VELK_JITTER_SSRC_CHANGED) != (payload != nullptr))
                __builtin_trap();
            free(payload);
            break;
        }
        default:
            velk_jitter_buffer_reset(jb);
            break;
        }
        check_links(jb);
        if (velk_jitter_buffer_count(jb) > velk_jitter_buffer_capacity(jb))
            __builtin_trap();
    }
    velk_jitter_buffer_free(jb);
    return 0;
}
