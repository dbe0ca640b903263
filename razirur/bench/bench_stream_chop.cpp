// Throughput of the TCP stream cutter on pipelined SIP messages, in bytes per second.
#include <cstdlib>
#include <string>

#include "support/bench_ratio.h"
#include "velk_log.h"
#include "velk_net_tcp.h"
#include "velk_utils.h"

namespace {

void quiet(int, const char*) {}

std::string message(int bodySize)
{
    std::string body(static_cast<size_t>(bodySize), 'x');
    return "MESSAGE sip:bob@poc.test SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK7781\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:alice@poc.test>;tag=8812\r\n"
           "To: <sip:bob@poc.test>\r\n"
           "Call-ID: 88127781@127.0.0.1\r\n"
           "CSeq: 20 MESSAGE\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n" + body;
}

void BM_StreamChop(benchmark::State& state)
{
    velk_log_set_callback(quiet);
    const std::string one = message(static_cast<int>(state.range(0)));
    std::string wire;
    for (int i = 0; i < 32; ++i)
        wire += one;
    for (auto _ : state) {
        QByteArray buffer(wire.data(), static_cast<int>(wire.size()));
        int cursor = buffer.size(), size = 0;
        char* msg = nullptr;
        while (velk_utils_sip_stream_chop(buffer, &cursor, &size, &msg) == VELK_STREAM_MESSAGE)
            free(msg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wire.size()));
}

BENCHMARK(BM_StreamChop)->Arg(0)->Arg(200)->Arg(2000);

/* A burst of N pipelined messages in one buffer, cut one by one as the TCP path does. The
 * time per burst grows with N, not N squared: 40,000 messages take about four times as long
 * as 10,000 (the ratios printed at the end). */
void BM_StreamChopBurst(benchmark::State& state)
{
    velk_log_set_callback(quiet);
    const std::string one = message(200);
    std::string wire;
    for (int64_t i = 0; i < state.range(0); ++i)
        wire += one;
    for (auto _ : state) {
        QByteArray buffer(wire.data(), static_cast<int>(wire.size()));
        int cursor = buffer.size(), size = 0;
        char* msg = nullptr;
        int64_t cut = 0;
        while (velk_utils_sip_stream_chop(buffer, &cursor, &size, &msg) == VELK_STREAM_MESSAGE) {
            free(msg);
            ++cut;
        }
        if (cut != state.range(0))
            state.SkipWithError("messages lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_StreamChopBurst)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv, {{"BM_StreamChopBurst/20000", "BM_StreamChopBurst/10000"},
                                      {"BM_StreamChopBurst/40000", "BM_StreamChopBurst/10000"}});
}
