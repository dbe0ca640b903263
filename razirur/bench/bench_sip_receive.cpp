// One received SIP message through the engine's receive path (TCP framing, parse, bounds,
// transaction, dispatch and the 200 it answers), next to a bare libosip2 parse of the
// same bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../fuzz/sip_sink.h"
#include "support/bench_ratio.h"
#include "velk_log.h"
#include "velk_net_tcp.h"
#include "velk_utils.h"

namespace {

const int kBatch = 100;

void quiet(int, const char*) {}

std::string options(int n)
{
    std::string text = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\n"
                       "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKbench" + std::to_string(n) + "\n"
                       "Max-Forwards: 70\n"
                       "From: \"Bob\" <sip:bob@poc.test>;tag=b" + std::to_string(n) + "\n"
                       "To: <sip:alice@poc.test>\n"
                       "Call-ID: bench" + std::to_string(n) + "@127.0.0.1\n"
                       "CSeq: 1 OPTIONS\n"
                       "Contact: <sip:bob@127.0.0.1:5999;transport=tcp>\n"
                       "User-Agent: bench\n"
                       "Content-Length: 0\n\n";
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

/* Distinct branches, so that no message is taken for a retransmission. */
std::vector<std::string> batch(int round)
{
    std::vector<std::string> messages;
    for (int i = 0; i < kBatch; ++i)
        messages.push_back(options(round * kBatch + i));
    return messages;
}

void BM_ReceivePath(benchmark::State& state)
{
    velk_log_set_callback(quiet);
    static SipSinkCore sink;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<std::string> messages = batch(++round);
        state.ResumeTiming();
        sink.onLoop([&] {
            for (const std::string& text : messages) {
                QByteArray buffer(text.data(), static_cast<int>(text.size()));
                int cursor = buffer.size();
                int size = 0;
                char* message = nullptr;
                if (velk_utils_sip_stream_chop(buffer, &cursor, &size, &message) == VELK_STREAM_MESSAGE) {
                    velk_sip_receive(sink.core, message, strlen(message));
                    free(message);
                }
            }
            velk_sip_run_transaction_timers(sink.core);
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BareParse(benchmark::State& state)
{
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<std::string> messages = batch(++round);
        state.ResumeTiming();
        for (const std::string& text : messages) {
            osip_message_t* message = nullptr;
            osip_message_init(&message);
            benchmark::DoNotOptimize(osip_message_parse(message, text.data(), text.size()));
            osip_message_free(message);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_ReceivePath);
BENCHMARK(BM_BareParse);

} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv, {{"BM_ReceivePath", "BM_BareParse"}});
}
