// One received SIP message through the engine's receive path, next to a bare libosip2 parse
// of the same bytes: a stray ACK goes from the TCP framing through parse, bounds and the
// transaction lookup to its handler and is answered by nobody (receive to dispatch); an
// OPTIONS also makes its server transaction and sends the 200 (the whole receive). The
// kernel's TCP send of that 200 is inside the whole figure and is also timed alone, so that
// the reader sees what is the engine's and what the kernel's.
// Each side is timed by the CPU clock of the thread doing the work (the core's events
// thread, the benchmark's own for the bare parse): on a busy machine the wall clock would
// also count the time each waited for a core, and the hand-over to the events thread.
#include <benchmark/benchmark.h>

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <ctime>
#include <string>
#include <vector>

#include "../fuzz/sip_sink.h"
#include "support/bench_ratio.h"
#include "velk_log.h"
#include "velk_net.h"
#include "velk_net_tcp.h"
#include "velk_sip_message.h"
#include "velk_utils.h"

namespace {

const int kBatch = 100;

void quiet(int, const char*) {}

/* One core for every benchmark of the program: its connection is the one each writes on. */
SipSinkCore& sharedSink()
{
    static SipSinkCore sink;
    return sink;
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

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
    SipSinkCore& sink = sharedSink();
    static int round = 0;
    for (auto _ : state) {
        const std::vector<std::string> messages = batch(++round, method);
        double seconds = 0;
        sink.onLoop([&] {
            const double start = threadCpuSeconds();
            for (const std::string& text : messages) {
                VelkSipStream stream;
                stream.append(text.data(), static_cast<int>(text.size()));
                char* message = nullptr;
                if (velk_utils_sip_stream_chop(stream, &message) == VELK_STREAM_MESSAGE) {
                    velk_sip_receive(sink.core, message, strlen(message));
                    free(message);
                }
            }
            velk_sip_run_transaction_timers(sink.core);
            seconds = threadCpuSeconds() - start;
        });
        state.SetIterationTime(seconds);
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

/* Waits (untimed) until the peer has acknowledged everything written: in the receive path each
 * 200 leaves on an idle connection and is transmitted at once, where back-to-back writes would
 * only be queued behind unacknowledged data. */
void waitUntilAcknowledged(int fd)
{
    int pending = 0;
    while (ioctl(fd, SIOCOUTQ, &pending) == 0 && pending > 0)
        sched_yield();
}

/* The 200 that the receive path sends, written on the same connection by the same thread:
 * the kernel's share of BM_ReceivePath. */
void BM_SendResponse(benchmark::State& state)
{
    velk_log_set_callback(quiet);
    SipSinkCore& sink = sharedSink();
    std::string response;
    int fd = -1;
    sink.onLoop([&] {
        const std::string options = request("OPTIONS", 0);
        osip_message_t* parsed = nullptr;
        osip_message_init(&parsed);
        osip_message_t* answer = nullptr;
        char* text = nullptr;
        size_t length = 0;
        if (osip_message_parse(parsed, options.data(), options.size()) == 0 &&
            velk_sip_new_response_message(sink.core, parsed, 200, "OK", &answer) &&
            osip_message_to_str(answer, &text, &length) == 0 && text)
            response.assign(text, length);
        osip_free(text);
        osip_message_free(answer);
        osip_message_free(parsed);
        const QSharedPointer<VelkNet::Socket> socket = sink.core->net->socket(VELK_TRANSPORT_TCP);
        fd = socket && socket->isValid() ? socket->fd() : -1;
    });
    if (response.empty() || fd < 0) {
        state.SkipWithError("no response or no connection");
        return;
    }
    for (auto _ : state) {
        double seconds = 0;
        sink.onLoop([&] {
            for (int i = 0; i < kBatch; ++i) {
                waitUntilAcknowledged(fd);
                const double start = threadCpuSeconds();
                benchmark::DoNotOptimize(velk_net_send(fd, response.data(), response.size()));
                seconds += threadCpuSeconds() - start;
            }
        });
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BareParse(benchmark::State& state)
{
    int round = 0;
    for (auto _ : state) {
        const std::vector<std::string> messages = batch(++round);
        const double start = threadCpuSeconds();
        for (const std::string& text : messages) {
            osip_message_t* message = nullptr;
            osip_message_init(&message);
            benchmark::DoNotOptimize(osip_message_parse(message, text.data(), text.size()));
            osip_message_free(message);
        }
        state.SetIterationTime(threadCpuSeconds() - start);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_ReceiveToDispatch)->UseManualTime();
BENCHMARK(BM_ReceivePath)->UseManualTime();
BENCHMARK(BM_SendResponse)->UseManualTime();
BENCHMARK(BM_BareParse)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string parse = "BM_BareParse/manual_time";
    const std::string whole = "BM_ReceivePath/manual_time";
    const std::string send = "BM_SendResponse/manual_time";
    reporter.printRatio("BM_ReceiveToDispatch/manual_time", parse, "<= 2 (frame, parse, dispatch)");
    reporter.printRatio(whole, parse, "<= 6 (with the transaction and the 200 sent)");
    reporter.printRatio(send, parse, "none (the kernel's TCP send of the 200, inside the figure above)");
    const double theirs = reporter.time(parse);
    if (theirs > 0 && reporter.time(whole) > 0 && reporter.time(send) > 0)
        printf("ratio (%s - %s) / %s: %.3f  (the engine's part of the whole receive)\n", whole.c_str(), send.c_str(),
               parse.c_str(), (reporter.time(whole) - reporter.time(send)) / theirs);
    benchmark::Shutdown();
    return 0;
}
