// The TBCP/RTCP receive path: any datagram from the network, handed to a live call whose
// floor starts from a state the input chooses.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "velk.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_net.h"
#include "velk_rtcp.h"
#include "velk_session.h"
#include "velk_talkburst.h"

namespace {

void ignoreEvent(int, intptr_t, intptr_t, void*) {}
int noCapture(int, int, int16_t*) { return 0; }
void quietLog(int, const char*) {}

VelkCallData* fuzzCall()
{
    static VelkCallData* call = [] {
        velk_log_set_callback(quietLog);
        velk_init(ignoreEvent, noCapture);
        velk* core = velk_new(); // kept for the whole run
        if (!core)
            return static_cast<VelkCallData*>(nullptr);
        core->net->setLocalIp("127.0.0.1");
        return velk_call_new_with_id(core, "fuzz@127.0.0.1", VELK_CALL_DIRECTION_OUTGOING);
    }();
    return call;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VelkCallData* call = fuzzCall();
    if (!call || size == 0)
        return 0;
    {
        std::lock_guard<std::mutex> lock(call->talkburst->lock);
        call->talkburst->state = data[0] % 11; // the first byte picks the floor state
        call->last_tbcp_subtype = -1;
        call->last_tbcp_ssrc = 0;
    }
    velk_rtcp_process_datagram(call, data + 1, size - 1);
    return 0;
}
