// REGISTER, 401, REGISTER with Digest, 200 against the test bed's registrar, beside sipp's
// scenario of the same exchange against the same server: timed as sipp is (first REGISTER
// sent to 200 received) and from connect to registered (code 0), each with its parts; and the
// resident memory that a registered, idle core takes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <QTemporaryDir>

#include "support/bench_ratio.h"
#include "testbed.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_sip_service.h"

namespace {

using Clock = std::chrono::steady_clock;

/* When each step of one connect happened, in nanoseconds of the steady clock (0: not yet).
 * The engine's threads write them through the log and event callbacks. */
struct ConnectStamps {
    std::atomic<int64_t> start{0};
    std::atomic<int64_t> firstSent{0};  // the first REGISTER, after its send returned
    std::atomic<int64_t> challenge{0};  // the datagram that carried the 401, as it was read
    std::atomic<int64_t> secondSent{0}; // the REGISTER with Digest
    std::atomic<int64_t> ok{0};         // the datagram that carried the 200
    std::atomic<int64_t> registered{0}; // code 0 raised
    std::atomic<int64_t> lastReceived{0};
    // The same points on the CPU clock of the engine's thread that does the work, which a busy
    // machine's waits for a core do not move: from its first line for this connect on.
    std::atomic<int64_t> cpuStarted{0}, cpuFirstSent{0}, cpuChallenge{0}, cpuSecondSent{0}, cpuOk{0},
        cpuRegistered{0}, cpuLastReceived{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> portTaken{false}; // a local port the set-up wanted was held by another socket

    void reset()
    {
        for (std::atomic<int64_t>* stamp :
             {&start, &firstSent, &challenge, &secondSent, &ok, &registered, &lastReceived, &cpuStarted,
              &cpuFirstSent, &cpuChallenge, &cpuSecondSent, &cpuOk, &cpuRegistered, &cpuLastReceived})
            stamp->store(0);
        portTaken = false;
    }
    bool complete() const { return cpuStarted && firstSent && challenge && secondSent && ok && registered; }
};

ConnectStamps g_stamps;
std::mutex g_codeMutex;
std::condition_variable g_codeChanged;
int g_lastCode = -1;
int g_awaitedCode = -1;
int g_alsoAwaitedCode = -1;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t threadCpuNs()
{
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/* The waiter's own lines, if any, are not the engine's work. */
std::thread::id g_mainThread;

void onEvent(int code, intptr_t, intptr_t, void*)
{
    if (code > 3)
        return;
    if (code == 0 && g_stamps.armed.exchange(false)) {
        g_stamps.registered = nowNs();
        g_stamps.cpuRegistered = threadCpuNs();
    }
    std::lock_guard<std::mutex> lock(g_codeMutex);
    g_lastCode = code;
    // Waking the waiter for codes it does not wait for would cost the engine's thread a futex call.
    if (code == g_awaitedCode || code == g_alsoAwaitedCode)
        g_codeChanged.notify_all();
}
int onAudio(int, int, int16_t*) { return 0; }

bool startsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* The engine's own send and receive points, read from the lines it logs there: the
 * REGISTER-sent callback runs once its send has returned, and a datagram's line is logged
 * as it is read, before it is parsed. Every line is formatted whether anyone reads it or not,
 * so looking at them costs the engine nothing it would not spend anyway. */
void onLog(int, const char* text)
{
    if (!g_stamps.armed || std::this_thread::get_id() == g_mainThread)
        return;
    // The events thread's first line for a connect is its state change to connecting.
    if (!g_stamps.cpuStarted && startsWith(text, "[sip_service]: State change from"))
        g_stamps.cpuStarted = threadCpuNs();
    if (startsWith(text, "[net]: Socket: port ") && strstr(text, " in use"))
        g_stamps.portTaken = true;
    if (startsWith(text, "[net]: udp: Received UDP SIP message len") ||
        startsWith(text, "[net]: Received TCP SIP message")) {
        g_stamps.lastReceived = nowNs();
        g_stamps.cpuLastReceived = threadCpuNs();
    } else if (startsWith(text, "[sip]: sent: Callback for transaction-id")) {
        const int64_t at = nowNs(), cpu = threadCpuNs();
        if (!g_stamps.firstSent) {
            g_stamps.firstSent = at;
            g_stamps.cpuFirstSent = cpu;
        } else if (!g_stamps.secondSent) {
            g_stamps.secondSent = at;
            g_stamps.cpuSecondSent = cpu;
        }
    } else if (startsWith(text, "[sip]: reg: Processing '401' event")) {
        g_stamps.challenge = g_stamps.lastReceived.load();
        g_stamps.cpuChallenge = g_stamps.cpuLastReceived.load();
    } else if (startsWith(text, "[sip]: reg: Processing '200' event")) {
        g_stamps.ok = g_stamps.lastReceived.load();
        g_stamps.cpuOk = g_stamps.cpuLastReceived.load();
    }
}

/* Codes raised from now on are the ones waited for: a failed connect's code 3 is still the
 * last one when the next core's connect begins. */
void forgetLastCode()
{
    std::lock_guard<std::mutex> lock(g_codeMutex);
    g_lastCode = -1;
}

/* The code raised, when it is one of the two awaited; -1 when neither came in time. */
int waitForEither(int code, int otherCode)
{
    std::unique_lock<std::mutex> lock(g_codeMutex);
    g_awaitedCode = code;
    g_alsoAwaitedCode = otherCode;
    const bool raised = g_codeChanged.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return g_lastCode == code || g_lastCode == otherCode; });
    g_alsoAwaitedCode = -1;
    return raised ? g_lastCode : -1;
}

bool waitForCode(int code)
{
    return waitForEither(code, code) == code;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

Testbed::Kamailio g_kamailio;
QTemporaryDir* g_dir = nullptr;

velk* newCore()
{
    velk_set_settings_path(g_dir->filePath("ptt_settings.ini").toUtf8().constData());
    velk* core = velk_new();
    VelkSettingsData* settings = velk_get_settings(core);
    velk_settings_set_string(settings, VELK_SETTINGS_POC_USER, "alice");
    velk_settings_set_string(settings, VELK_SETTINGS_POC_DOMAIN, g_kamailio.domain.c_str());
    velk_settings_set_string(settings, VELK_SETTINGS_POC_USER_PASSWORD, g_kamailio.account("alice")->password.c_str());
    velk_settings_set_string(settings, VELK_SETTINGS_SIP_PROXY_ADDRESS, ("sip:" + g_kamailio.sipAddress(true)).c_str());
    velk_set_sip_transport(core, 1);
    return core;
}

double secondsBetween(int64_t from, int64_t to)
{
    return static_cast<double>(to - from) * 1e-9;
}

/* The parts of a registration, summed over the iterations and printed per iteration in µs. */
struct Parts {
    double setUp = 0, toChallenge = 0, answer = 0, toOk = 0, finish = 0;
    double setUpCpu = 0, answerCpu = 0, finishCpu = 0;
    int portsTaken = 0; // connects whose set-up found its port held by another program, done again

    void add(const ConnectStamps& s)
    {
        setUp += secondsBetween(s.start, s.firstSent);
        toChallenge += secondsBetween(s.firstSent, s.challenge);
        answer += secondsBetween(s.challenge, s.secondSent);
        toOk += secondsBetween(s.secondSent, s.ok);
        finish += secondsBetween(s.ok, s.registered);
        setUpCpu += secondsBetween(s.cpuStarted, s.cpuFirstSent);
        answerCpu += secondsBetween(s.cpuChallenge, s.cpuSecondSent);
        finishCpu += secondsBetween(s.cpuOk, s.cpuRegistered);
    }
    void report(benchmark::State& state, bool withEngineEnds) const
    {
        auto perIteration = [&](double seconds) {
            return benchmark::Counter(seconds * 1e6 / std::max<int64_t>(1, state.iterations()));
        };
        if (withEngineEnds)
            state.counters["set_up_us"] = perIteration(setUp);
        state.counters["to_401_us"] = perIteration(toChallenge);
        state.counters["answer_us"] = perIteration(answer);
        state.counters["to_200_us"] = perIteration(toOk);
        if (!withEngineEnds)
            return;
        state.counters["port_taken"] = benchmark::Counter(portsTaken);
        state.counters["finish_us"] = perIteration(finish);
        state.counters["set_up_cpu_us"] = perIteration(setUpCpu);
        state.counters["answer_cpu_us"] = perIteration(answerCpu);
        state.counters["finish_cpu_us"] = perIteration(finishCpu);
    }
};

enum class Span { ConnectToRegistered, Exchange };

enum class Outcome { Registered, PortTaken, Failed };

/* One connect per iteration, timed over the given span; every part is printed beside it:
 * set_up (connect to the first REGISTER sent: look-up, TCP and UDP sockets, building),
 * to_401 (the registrar's challenge), answer (ours: the 401 read to the REGISTER with Digest
 * sent), to_200 (the registrar's check) and finish (the 200 read to code 0); and our three
 * parts again as the events thread's CPU time (set_up from its state change on).
 * The UDP socket takes the port the system gave the TCP connection, and on a busy machine
 * another program's UDP socket (a test's RTP, a server) sometimes holds that port: the
 * connect then fails before any REGISTER, and the core keeps its connection and so the port
 * for its next try. That is PortTaken. */
Outcome timedConnect(velk* core, Parts* parts, double* seconds, Span span)
{
    VelkSipService* sip = velk_get_sip_service(core);
    g_stamps.reset();
    forgetLastCode();
    g_stamps.start = nowNs();
    g_stamps.armed = true;
    sip->connect(VelkSipService::ONLINE);
    const int code = waitForEither(0, 3);
    if (code == 3 && g_stamps.portTaken && !g_stamps.firstSent) {
        g_stamps.armed = false;
        return Outcome::PortTaken;
    }
    if (code != 0 || !g_stamps.complete())
        return Outcome::Failed;
    parts->add(g_stamps);
    *seconds = span == Span::Exchange ? secondsBetween(g_stamps.firstSent, g_stamps.ok)
                                      : secondsBetween(g_stamps.start, g_stamps.registered);
    sip->disconnect();
    return waitForCode(1) ? Outcome::Registered : Outcome::Failed;
}

/* Connects per core, as many as sipp's calls per run: both sides then register back to back
 * at the same pace, the first of each run included. A core kept for more would walk ever more
 * finished transactions, which a UDP client keeps for five seconds, in each pass.
 * Each connect also leaves its closed TCP connection waiting a minute in the kernel on the
 * half of the ephemeral ports that bind picks from: many full runs within a minute make the
 * kernel's search for a free port, and so set_up, take milliseconds. */
const int kConnectsPerRun = 20;

/* A new core in place of the given one (or of none). */
velk* renewCore(velk* core)
{
    if (core)
        velk_free(core);
    // A freed core leaves thousands of small blocks to the allocator, which the next core's
    // first large allocation would sort out inside its first connect: a cost of the
    // benchmark's renewal, which a client making one core never pays.
    malloc_trim(0);
    return newCore();
}

/* A set-up that found its port taken is no registration to time: a new core, with a new
 * connection and so a new port, connects again. */
const int kPortTakenTries = 5;

void runRegistrations(benchmark::State& state, Span span)
{
    Parts parts;
    velk* core = nullptr;
    int connects = 0;
    for (auto _ : state) {
        if (!core || connects == kConnectsPerRun) {
            state.PauseTiming();
            core = renewCore(core);
            connects = 0;
            state.ResumeTiming();
        }
        ++connects;
        double seconds = 0;
        Outcome outcome = timedConnect(core, &parts, &seconds, span);
        for (int retry = 0; outcome == Outcome::PortTaken && retry < kPortTakenTries; ++retry) {
            ++parts.portsTaken;
            state.PauseTiming();
            core = renewCore(core);
            connects = 1;
            state.ResumeTiming();
            outcome = timedConnect(core, &parts, &seconds, span);
        }
        if (outcome != Outcome::Registered) {
            state.SkipWithError("no registration, or one whose steps were not all seen");
            break;
        }
        state.SetIterationTime(seconds);
    }
    parts.report(state, true);
    if (core)
        velk_free(core);
}

void BM_Connect_To_Registered(benchmark::State& state)
{
    runRegistrations(state, Span::ConnectToRegistered);
}

/* The exchange sipp is timed over: the first REGISTER sent to the 200 received. */
void BM_Register_Exchange(benchmark::State& state)
{
    runRegistrations(state, Span::Exchange);
}

/* Per call, from the time stamps sipp writes beside every message it traces: its first
 * REGISTER sent, the 401 received, the REGISTER with Digest sent, the 200 received. Calls
 * not seen whole are left out; false when none was. */
bool sippRegistrations(const std::string& messages, Parts* parts, double* exchange, int* calls)
{
    static const std::regex stamp("^-{20,}.*?(\\d+):(\\d+):(\\d+\\.\\d+)");
    std::istringstream in(messages);
    std::string line;
    double at = 0, sent = 0, challenge = 0, answered = 0;
    int step = 0; // 0: before a call; 1: REGISTER sent; 2: 401 received; 3: REGISTER with Digest sent
    bool outgoing = false, expectStartLine = false;
    *parts = Parts();
    *exchange = 0;
    *calls = 0;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, stamp)) {
            at = std::stod(match[1]) * 3600 + std::stod(match[2]) * 60 + std::stod(match[3]);
            expectStartLine = false;
            continue;
        }
        if (line.find("message sent") != std::string::npos || line.find("message received") != std::string::npos) {
            outgoing = line.find("sent") != std::string::npos;
            expectStartLine = true;
            continue;
        }
        if (!expectStartLine || line.empty() || line == "\r")
            continue;
        expectStartLine = false;
        const bool isRegister = outgoing && line.rfind("REGISTER ", 0) == 0;
        if (isRegister && step == 0) {
            sent = at;
            step = 1;
        } else if (!outgoing && step == 1 && line.rfind("SIP/2.0 401", 0) == 0) {
            challenge = at;
            step = 2;
        } else if (isRegister && step == 2) {
            answered = at;
            step = 3;
        } else if (!outgoing && step == 3 && line.rfind("SIP/2.0 200", 0) == 0) {
            parts->toChallenge += challenge - sent;
            parts->answer += answered - challenge;
            parts->toOk += at - answered;
            *exchange += at - sent;
            ++*calls;
            step = 0;
        } else if (isRegister) {
            step = 1; // a call cut short: start again from this one
            sent = at;
        }
    }
    return *calls > 0;
}

/* sipp's own time stamps give the exchange alone: dividing whole sipp runs by their calls
 * would count its start-up and the pauses between calls. */
void BM_Register_Sipp(benchmark::State& state)
{
    const int calls = kConnectsPerRun;
    Parts total;
    for (auto _ : state) {
        Testbed::Sipp::Options options;
        options.scenario = "register.xml";
        options.remote = g_kamailio.sipAddress(true);
        options.keys = {{"domain", g_kamailio.domain}, {"aor_user", "alice"}};
        options.authUser = "alice";
        options.authPassword = g_kamailio.account("alice")->password;
        options.calls = calls;
        options.extraArgs = {"-r", "1000", "-l", "1"};
        Testbed::Sipp sipp(options);
        std::string error;
        if (sipp.run(&error) != Testbed::Sipp::kAllCallsPassed) {
            state.SkipWithError(("sipp failed: " + error).c_str());
            break;
        }
        Parts parts;
        double exchange = 0;
        int measured = 0;
        if (!sippRegistrations(sipp.messages(), &parts, &exchange, &measured)) {
            state.SkipWithError("no complete registration in sipp's trace");
            break;
        }
        total.toChallenge += parts.toChallenge / measured;
        total.answer += parts.answer / measured;
        total.toOk += parts.toOk / measured;
        state.SetIterationTime(exchange / measured);
    }
    total.report(state, false);
}

BENCHMARK(BM_Connect_To_Registered)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Register_Exchange)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Register_Sipp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void printIdleCoreMemory()
{
    long before = residentKiB();
    velk* core = newCore();
    velk_get_sip_service(core)->connect(VelkSipService::ONLINE);
    bool registered = waitForCode(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = residentKiB();
    printf("resident memory of a registered idle core: %ld KiB%s\n", after - before,
           registered ? "" : " (not registered)");
    velk_get_sip_service(core)->disconnect();
    waitForCode(1);
    velk_free(core);
}

} // namespace

int main(int argc, char** argv)
{
    std::string error;
    if (!Testbed::Kamailio::load(&g_kamailio, &error)) {
        fprintf(stderr, "no test-bed kamailio: %s\n", error.c_str());
        return 1;
    }
    g_mainThread = std::this_thread::get_id();
    velk_log_set_callback(onLog);
    QTemporaryDir dir;
    g_dir = &dir;
    velk_init(onEvent, onAudio);
    printIdleCoreMemory();
    const std::string sippRun = "BM_Register_Sipp/iterations:3/manual_time";
    int result = runWithTargets(
        argc, argv,
        std::vector<RatioTarget>{
            {"BM_Register_Exchange/manual_time", sippRun,
             "<= 1.2 (first REGISTER sent to 200 received, the span sipp is timed over)"},
            {"BM_Connect_To_Registered/manual_time", sippRun,
             "none (also counts the set-up before the first REGISTER, which sipp's figure leaves out)"}});
    velk_deinit();
    return result;
}
