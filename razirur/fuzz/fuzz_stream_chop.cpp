// Feeds arbitrary bytes to the TCP stream cutter in chunks whose sizes come from the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velk_log.h"
#include "velk_net_tcp.h"
#include "velk_utils.h"

namespace {
void quiet(int, const char*) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velk_log_set_callback(quiet);
    if (size < 1)
        return 0;
    size_t chunk = 1 + data[0] % 64; // the first byte picks the segment size
    VelkSipStream stream;
    for (size_t at = 1; at < size; at += chunk) {
        size_t n = size - at < chunk ? size - at : chunk;
        stream.append(reinterpret_cast<const char*>(data + at), static_cast<int>(n));
        for (;;) {
            char* msg = nullptr;
            int result = velk_utils_sip_stream_chop(stream, &msg);
            if (result == VELK_STREAM_BROKEN)
                return 0;
            if (result != VELK_STREAM_MESSAGE)
                break;
            if (strlen(msg) > static_cast<size_t>(VELK_SIP_MAX_MESSAGE_SIZE))
                abort();
            free(msg);
        }
        if (stream.cursor < 0 || stream.cursor > stream.buffer.size() || stream.searched > stream.cursor)
            abort();
    }
    return 0;
}
