// Shared body of the codec fuzz targets: the input is one received payload, decoded as the
// playback pull does (and once more as a lost packet, which uses the state it left).
#ifndef VELK_FUZZ_CODEC_DECODE_H
#define VELK_FUZZ_CODEC_DECODE_H

#include <cstddef>
#include <cstdint>

#include <event2/buffer.h>

#include "velk_codec.h"
#include "velk_log.h"

static void velk_fuzz_quiet_log(int, const char*)
{
}

static int velk_fuzz_codec_decode(const PayloadType* payload_type, const uint8_t* data, size_t size)
{
    static bool initialised = false;
    if (!initialised) {
        velk_log_set_callback(velk_fuzz_quiet_log);
        velk_codec_init();
        initialised = true;
    }
    static velk_codec_t* codec = velk_codec_new(payload_type);
    static evbuffer* out = evbuffer_new();
    int decoded = velk_codec_decode(codec, data, size, out);
    if (decoded >= 0 && evbuffer_get_length(out) != static_cast<size_t>(decoded) * 2)
        __builtin_trap(); // what a decode reports must be what it appended
    evbuffer_drain(out, evbuffer_get_length(out));
    velk_codec_decode(codec, nullptr, 0, out);
    evbuffer_drain(out, evbuffer_get_length(out));
    if (size > 0 && data[0] == 0xFF)
        velk_codec_reset(codec);
    return 0;
}

#endif
