// One received SIP message through the engine's receive path, next to bare libosip2 doing the
// same: a stray ACK goes from the TCP framing through parse, bounds and the transaction lookup
// to its handler and is answered by nobody (receive to dispatch); an OPTIONS also makes its
// server transaction and sends the 200 (the whole receive). The whole receive is timed as the
// program runs it, with its log callback (spdlog to a file, at its default level, info),
// beside a bare libosip2 program that gives the same answer over the same TCP connection:
// parse, server transaction, the same 200, printed once and sent. The kernel's TCP send of the
// 200 is inside both and is also timed alone.
// Each side is timed by the CPU clock of the thread doing the work (the core's events thread,
// the benchmark's own for the bare parse): on a busy machine the wall clock would also count
// the time each waited for a core. This machine's speed changes in phases of seconds, so the
// program's receive and the bare answer run in short rounds side by side, and their ratio is
// the median of the rounds' ratios.
#include <benchmark/benchmark.h>

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <osipparser2/osip_parser.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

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

/* ---- the program's log callback ---- */

/* The program's file sink as it writes: through a stdio buffer of 64 KiB, flushed on an
 * error (and by the program's flusher thread, which the benchmark leaves out). */
class ProgramFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ProgramFileSink(const std::string& path) : file_(std::fopen(path.c_str(), "we"))
    {
        if (file_)
            std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
    }
    ~ProgramFileSink() override
    {
        if (file_)
            std::fclose(file_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        if (file_)
            std::fwrite(formatted.data(), 1, formatted.size(), file_);
    }
    void flush_() override
    {
        if (file_)
            std::fflush(file_);
    }

private:
    std::FILE* file_;
};

/* What the program installs: the engine told its level (info), each line it still gets
 * written without its line end through spdlog to the log file, which takes it in batches
 * and an error at once. */
class ProgramLog {
public:
    ProgramLog()
    {
        char pattern[] = "/tmp/velk-bench-log-XXXXXX";
        const char* dir = mkdtemp(pattern);
        path_ = std::string(dir ? dir : "/tmp") + "/ptt-client.log";
        logger_ = std::make_shared<spdlog::logger>("bench", std::make_shared<ProgramFileSink>(path_));
        logger_->set_level(spdlog::level::info);
        logger_->flush_on(spdlog::level::err);
        instance_ = this;
    }
    ~ProgramLog()
    {
        instance_ = nullptr;
        logger_.reset();
        unlink(path_.c_str());
    }

    void install()
    {
        velk_log_set_callback(line);
        velk_log_set_level(VELK_LOG_INFO);
    }
    static void uninstall()
    {
        velk_log_set_callback(quiet);
        velk_log_set_level(VELK_LOG_DEBUG);
    }

private:
    static void line(int level, const char* text)
    {
        ProgramLog* log = instance_;
        if (!log || !text || level < 0 || level > 4)
            return;
        const auto as = level >= 4   ? spdlog::level::err
                        : level == 3 ? spdlog::level::warn
                        : level >= 1 ? spdlog::level::info
                                     : spdlog::level::debug;
        if (!log->logger_->should_log(as))
            return;
        size_t length = strlen(text);
        while (length > 0 && text[length - 1] == '\n')
            --length;
        for (size_t i = 0; i < length; ++i)
            if (static_cast<unsigned char>(text[i]) >= 0x80)
                return; // the program goes through a QString here; no line of this path does
        log->logger_->log(as, spdlog::string_view_t(text, length));
    }

    static ProgramLog* instance_;
    std::string path_;
    std::shared_ptr<spdlog::logger> logger_;
};

ProgramLog* ProgramLog::instance_ = nullptr;

ProgramLog& programLog()
{
    static ProgramLog log;
    return log;
}

/* ---- the engine's receive ---- */

/* One batch through the engine's receive, on the events thread: its CPU seconds. */
double engineBatch(SipSinkCore& sink, const std::vector<std::string>& messages)
{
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
    return seconds;
}

void receive(benchmark::State& state, const std::string& method)
{
    SipSinkCore& sink = sharedSink();
    static int round = 0;
    for (auto _ : state)
        state.SetIterationTime(engineBatch(sink, batch(++round, method)));
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ReceiveToDispatch(benchmark::State& state)
{
    velk_log_set_callback(quiet);
    receive(state, "ACK");
}

/* With a callback that drops every line it gets, at the engine's own default (every line). */
void BM_ReceivePath(benchmark::State& state)
{
    velk_log_set_callback(quiet);
    receive(state, "OPTIONS");
}

/* As the program runs it: its log callback at its default level. */
void BM_ReceivePath_ProgramLog(benchmark::State& state)
{
    programLog().install();
    receive(state, "OPTIONS");
    ProgramLog::uninstall();
}

/* ---- the same answer from bare libosip2 ---- */

/* A program on libosip2 alone: its own stack, whose server transactions answer every OPTIONS
 * with a 200 carrying the engine's own headers, printed in the send callback and written on
 * the engine's TCP connection; each transaction is ended and freed once it has answered. */
class BareAnswer {
public:
    explicit BareAnswer(int fd, osip_message_t* model) : fd_(fd), model_(model)
    {
        osip_init(&stack_);
        osip_set_application_context(stack_, this);
        osip_set_cb_send_message(stack_, send);
        osip_set_message_callback(stack_, OSIP_NIST_OPTIONS_RECEIVED, answer);
        osip_set_kill_transaction_callback(stack_, OSIP_NIST_KILL_TRANSACTION, kill);
    }
    ~BareAnswer()
    {
        freeKilled();
        osip_release(stack_);
        osip_message_free(model_);
    }

    void receive(const std::string& text)
    {
        osip_event_t* event = osip_parse(text.data(), text.size());
        if (!event)
            return;
        if (osip_find_transaction_and_add_event(stack_, event) != OSIP_SUCCESS) {
            osip_transaction_t* transaction = nullptr;
            if (osip_transaction_init(&transaction, NIST, stack_, event->sip) != OSIP_SUCCESS) {
                osip_event_free(event);
                return;
            }
            osip_transaction_add_event(transaction, event);
        }
        osip_nist_execute(stack_);
        // Over TCP an answered transaction is over (its timer J is zero): ended at once, so
        // that the stack holds only the transactions still open.
        runTimers();
    }
    void runTimers()
    {
        osip_timers_nist_execute(stack_);
        osip_nist_execute(stack_);
        freeKilled();
    }
    size_t answered() const { return answered_; }

private:
    static BareAnswer* of(osip_transaction_t* transaction)
    {
        return static_cast<BareAnswer*>(osip_get_application_context(static_cast<osip_t*>(transaction->config)));
    }

    static int send(osip_transaction_t* transaction, osip_message_t* message, char*, int, int)
    {
        char* text = nullptr;
        size_t length = 0;
        if (osip_message_to_str(message, &text, &length) != OSIP_SUCCESS)
            return -1;
        const ssize_t sent = ::send(of(transaction)->fd_, text, length, MSG_NOSIGNAL);
        osip_free(text);
        return sent == static_cast<ssize_t>(length) ? 0 : -1;
    }

    template <typename T>
    static void cloneList(const osip_list_t* from, osip_list_t* to, int (*clone)(const T*, T**))
    {
        osip_list_iterator_t it;
        for (auto* item = static_cast<T*>(osip_list_get_first(from, &it)); item;
             item = static_cast<T*>(osip_list_get_next(&it))) {
            T* copy = nullptr;
            if (clone(item, &copy) == OSIP_SUCCESS)
                osip_list_add(to, copy, -1);
        }
    }

    static void answer(int, osip_transaction_t* transaction, osip_message_t* request)
    {
        const osip_message_t* model = of(transaction)->model_;
        osip_message_t* response = nullptr;
        osip_message_init(&response);
        osip_from_clone(request->from, &response->from);
        osip_to_clone(request->to, &response->to);
        osip_call_id_clone(request->call_id, &response->call_id);
        osip_cseq_clone(request->cseq, &response->cseq);
        cloneList<osip_via_t>(&request->vias, &response->vias, osip_via_clone);
        char tag[16];
        snprintf(tag, sizeof tag, "%08x", osip_build_random_number());
        osip_to_set_tag(response->to, osip_strdup(tag));
        osip_message_set_version(response, osip_strdup("SIP/2.0"));
        osip_message_set_status_code(response, 200);
        osip_message_set_reason_phrase(response, osip_strdup("OK"));
        cloneList<osip_contact_t>(&model->contacts, &response->contacts, osip_contact_clone);
        cloneList<osip_allow_t>(&model->allows, &response->allows, osip_allow_clone);
        cloneList<osip_header_t>(&model->headers, &response->headers, osip_header_clone);
        osip_transaction_add_event(transaction, osip_new_outgoing_sipmessage(response));
        ++of(transaction)->answered_;
    }

    static void kill(int, osip_transaction_t* transaction)
    {
        BareAnswer* self = of(transaction);
        osip_remove_transaction(self->stack_, transaction);
        self->killed_.push_back(transaction);
    }

    void freeKilled()
    {
        for (osip_transaction_t* transaction : killed_)
            osip_transaction_free(transaction);
        killed_.clear();
    }

    int fd_;
    osip_message_t* model_; // the engine's 200: its Contact, Allow and other headers
    osip_t* stack_ = nullptr;
    std::vector<osip_transaction_t*> killed_;
    size_t answered_ = 0;
};

/* The engine's 200 to an OPTIONS and its connection's descriptor, on the events thread. */
bool engineAnswer(SipSinkCore& sink, std::string* text, osip_message_t** parsed, int* fd)
{
    sink.onLoop([&] {
        const std::string options = request("OPTIONS", 0);
        osip_message_t* question = nullptr;
        osip_message_init(&question);
        osip_message_t* answer = nullptr;
        char* printed = nullptr;
        size_t length = 0;
        if (osip_message_parse(question, options.data(), options.size()) == 0 &&
            velk_sip_new_response_message(sink.core, question, 200, "OK", &answer) &&
            osip_message_to_str(answer, &printed, &length) == 0 && printed)
            text->assign(printed, length);
        osip_free(printed);
        if (parsed)
            *parsed = answer;
        else
            osip_message_free(answer);
        osip_message_free(question);
        const QSharedPointer<VelkNet::Socket> socket = sink.core->net->socket(VELK_TRANSPORT_TCP);
        *fd = socket && socket->isValid() ? socket->fd() : -1;
    });
    return !text->empty() && *fd >= 0;
}

/* One batch through bare libosip2, on the events thread: its CPU seconds. A program of its own
 * would have no trace hook: libosip2's traces are off meanwhile. */
double bareBatch(SipSinkCore& sink, BareAnswer& bare, const std::vector<std::string>& messages)
{
    for (int level = 0; level < END_TRACE_LEVEL; ++level)
        osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
    double seconds = 0;
    sink.onLoop([&] {
        const double start = threadCpuSeconds();
        for (const std::string& message : messages)
            bare.receive(message);
        seconds = threadCpuSeconds() - start;
    });
    velk_log_set_level(velk_log_get_level()); // the engine's trace levels again
    return seconds;
}

/* The bare program over the engine's connection, answering with the engine's own 200; none,
 * and the run skipped, without a connection. */
std::unique_ptr<BareAnswer> makeBareAnswer(SipSinkCore& sink, benchmark::State& state)
{
    std::string text;
    osip_message_t* model = nullptr;
    int fd = -1;
    if (!engineAnswer(sink, &text, &model, &fd)) {
        osip_message_free(model);
        state.SkipWithError("no response or no connection");
        return nullptr;
    }
    return std::make_unique<BareAnswer>(fd, model);
}

void BM_BareAnswer(benchmark::State& state)
{
    SipSinkCore& sink = sharedSink();
    std::unique_ptr<BareAnswer> bare = makeBareAnswer(sink, state);
    if (!bare)
        return;
    static int round = 1000000;
    for (auto _ : state)
        state.SetIterationTime(bareBatch(sink, *bare, batch(++round)));
    if (bare->answered() != static_cast<size_t>(state.iterations()) * kBatch)
        state.SkipWithError("a request went unanswered");
    state.SetItemsProcessed(state.iterations() * kBatch);
}

/* The target's pair, a batch of each in turn, milliseconds apart: the engine's receive with
 * the program's log callback, then the bare answer. On this machine, whose speed changes in
 * phases of seconds, runs of one and then the other would compare different phases. The
 * counter "ratio" is the engine's CPU time over the bare program's for the whole run. */
void BM_ProgramVsBare(benchmark::State& state)
{
    SipSinkCore& sink = sharedSink();
    std::unique_ptr<BareAnswer> bare = makeBareAnswer(sink, state);
    if (!bare)
        return;
    static int round = 2000000;
    double engine = 0;
    double alone = 0;
    for (auto _ : state) {
        programLog().install();
        const double ours = engineBatch(sink, batch(++round));
        ProgramLog::uninstall();
        const double theirs = bareBatch(sink, *bare, batch(++round));
        engine += ours;
        alone += theirs;
        state.SetIterationTime(ours + theirs);
    }
    state.counters["engine_us"] = engine * 1e6 / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["bare_us"] = alone * 1e6 / (static_cast<double>(state.iterations()) * kBatch);
    state.counters["ratio"] = alone > 0 ? engine / alone : 0;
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
    if (!engineAnswer(sink, &response, nullptr, &fd)) {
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

/* The "ratio" counter of every run of the pair, sorted. */
class PairReporter : public RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto ratio = run.counters.find("ratio");
            if (!run.error_occurred && ratio != run.counters.end() && ratio->second.value > 0)
                ratios.push_back(ratio->second.value);
        }
        RatioReporter::ReportRuns(runs);
    }
    std::vector<double> ratios;
};

const int kRounds = 15;

} // namespace

int main(int argc, char** argv)
{
    parser_init(); // the bare parse may run before any core has set up libosip2
    benchmark::RegisterBenchmark("BM_ReceiveToDispatch", BM_ReceiveToDispatch)->UseManualTime();
    benchmark::RegisterBenchmark("BM_ReceivePath", BM_ReceivePath)->UseManualTime();
    benchmark::RegisterBenchmark("BM_ReceivePath_ProgramLog", BM_ReceivePath_ProgramLog)->UseManualTime();
    benchmark::RegisterBenchmark("BM_BareAnswer", BM_BareAnswer)->UseManualTime();
    for (int round = 0; round < kRounds; ++round)
        benchmark::RegisterBenchmark("BM_ProgramVsBare", BM_ProgramVsBare)->UseManualTime();
    benchmark::RegisterBenchmark("BM_SendResponse", BM_SendResponse)->UseManualTime();
    benchmark::RegisterBenchmark("BM_BareParse", BM_BareParse)->UseManualTime();
    std::vector<char*> args = withDefaultMinTime(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::vector<double>& ratios = reporter.ratios;
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty())
        printf("ratio BM_ReceivePath_ProgramLog / BM_BareAnswer (CPU time, batches in turn, median of %zu runs, "
               "lowest %.3f, highest %.3f): %.3f  target: <= 1.3\n",
               ratios.size(), ratios.front(), ratios.back(), ratios[ratios.size() / 2]);
    const std::string parse = "BM_BareParse/manual_time";
    reporter.printRatio("BM_ReceiveToDispatch/manual_time", parse, "<= 2 (frame, parse, dispatch)");
    reporter.printRatio("BM_ReceivePath/manual_time", parse, "none (every line formatted, then dropped)");
    reporter.printRatio("BM_BareAnswer/manual_time", parse, "none (what bare libosip2 needs for the answer)");
    reporter.printRatio("BM_SendResponse/manual_time", parse, "none (the kernel's TCP send of the 200, inside both)");
    benchmark::Shutdown();
    return 0;
}
