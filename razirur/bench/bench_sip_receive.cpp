// One received SIP message through the engine's receive path, next to a bare libosip2 parse
// of the same bytes: a stray ACK goes from the TCP framing through parse, bounds and the
// transaction lookup to its handler and is answered by nobody (receive to dispatch); an
// OPTIONS also makes its server transaction and sends the 200 (the whole receive).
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

std::string request(const std::string& method, int n)
{
    std::string text = method + " sip:alice@127.0.0.1 SIP/2.0\n"
                       "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKbench" + std::to_string(n) + "\n"
                       "Max-Forwards: 70\n"
                       "From: \"Bob\" <sip:bob@poc.test>;tag=b" + std::to_string(n) + "\n"
                       "To: <sip:alice@poc.test>\n"
                       "Call-ID: bench" + std::to_string(n) + "@127.0.0.1\n"
                       "CSeq: 1 " + method + "\n"
                       "Contact: <sip:bob@127.0.0.1:5999;transport=tcp>\n"
                       "User-Agent: bench\n"
                       "Content-Length: 0\n\n";
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

/* Distinct branches, so that no message is taken for a retransmission. */
std::vector<std::string> batch(int round, const std::string& method = "OPTIONS")
{
    std::vector<std::string> messages;
    for (int i = 0; i < kBatch; ++i)
        messages.push_back(request(method, round * kBatch + i));
    return messages;
}

void receive(benchmark::State& state, const std::string& method)
{
    velk_log_set_callback(quiet);
    static SipSinkCore sink;
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<std::string> messages = batch(++round, method);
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

void BM_ReceiveToDispatch(benchmark::State& state)
{
    receive(state, "ACK");
}

void BM_ReceivePath(benchmark::State& state)
{
    receive(state, "OPTIONS");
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

BENCHMARK(BM_ReceiveToDispatch);
BENCHMARK(BM_ReceivePath);
BENCHMARK(BM_BareParse);

} // namespace

int main(int argc, char** argv)
{
    return runWithTargets(argc, argv,
                          std::vector<RatioTarget>{
                              {"BM_ReceiveToDispatch", "BM_BareParse", "<= 2 (frame, parse, dispatch)"},
                              {"BM_ReceivePath", "BM_BareParse", "<= 6 (with the transaction and the 200 sent)"},
                          });
}
