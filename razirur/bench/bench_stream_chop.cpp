// Throughput of the TCP stream cutter on pipelined SIP messages, in bytes per second.
#include <algorithm>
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

/* The whole burst received at once, in a buffer of its size, as one large read leaves it. */
VelkSipStream received(const std::string& wire)
{
    VelkSipStream stream;
    stream.buffer = QByteArray(wire.data(), static_cast<int>(wire.size()));
    stream.cursor = stream.buffer.size();
    return stream;
}

void BM_StreamChop(benchmark::State& state)
{
    velk_log_set_callback(quiet);
    const std::string one = message(static_cast<int>(state.range(0)));
    std::string wire;
    for (int i = 0; i < 32; ++i)
        wire += one;
    for (auto _ : state) {
        VelkSipStream stream = received(wire);
        char* msg = nullptr;
        while (velk_utils_sip_stream_chop(stream, &msg) == VELK_STREAM_MESSAGE)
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
        VelkSipStream stream = received(wire);
        char* msg = nullptr;
        int64_t cut = 0;
        while (velk_utils_sip_stream_chop(stream, &msg) == VELK_STREAM_MESSAGE) {
            free(msg);
            ++cut;
        }
        if (cut != state.range(0))
            state.SkipWithError("messages lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_StreamChopBurst)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

/* One message whose header of N bytes arrives 16 bytes at a time, each piece followed by a
 * cut as a read is. The search for the header's end goes on where it stopped, so the time
 * grows with N: a 512 KB header takes about eight times as long as a 64 KB one (the ratio
 * printed at the end), where searching from the front at every piece made it some 60 times. */
void BM_StreamChopHeaderInPieces(benchmark::State& state)
{
    velk_log_set_callback(quiet);
    const std::string header = "MESSAGE sip:bob@poc.test SIP/2.0\r\nX-Filler: " +
        std::string(static_cast<size_t>(state.range(0)) - 64, 'f') + "\r\nContent-Length: 0\r\n\r\n";
    const int piece = 16;
    for (auto _ : state) {
        VelkSipStream stream;
        char* msg = nullptr;
        int cut = 0;
        for (size_t at = 0; at < header.size(); at += piece) {
            stream.append(header.data() + at, static_cast<int>(std::min(header.size() - at, size_t(piece))));
            if (velk_utils_sip_stream_chop(stream, &msg) == VELK_STREAM_MESSAGE) {
                free(msg);
                ++cut;
            }
        }
        if (cut != 1)
            state.SkipWithError("the message was not cut");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(header.size()));
}

BENCHMARK(BM_StreamChopHeaderInPieces)->Arg(64 << 10)->Arg(512 << 10)->Arg(1000 << 10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv, {{"BM_StreamChopBurst/20000", "BM_StreamChopBurst/10000"},
                                      {"BM_StreamChopBurst/40000", "BM_StreamChopBurst/10000"},
                                      {"BM_StreamChopHeaderInPieces/524288", "BM_StreamChopHeaderInPieces/65536"}});
}
