// Raw TCP bytes from the proxy through framing, parse, checks and dispatch, on the events
// thread as the transport delivers them; the engine's answers go to a discarding peer.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "sip_sink.h"
#include "velk_net_tcp.h"
#include "velk_utils.h"

VELK_FUZZ_LEAK_CHECK_AT_EXIT_ONLY

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SipSinkCore& s = SipSinkCore::shared();
    VelkSipStream stream;
    stream.append(reinterpret_cast<const char*>(data), static_cast<int>(size));
    s.onLoop([&] {
        for (;;) {
            char* message = nullptr;
            if (velk_utils_sip_stream_chop(stream, &message) != VELK_STREAM_MESSAGE)
                break;
            velk_sip_receive(s.core, message, strlen(message));
            free(message);
        }
        s.forgetDialogs();
    });
    return 0;
}
