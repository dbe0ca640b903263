// Time from connect to registered (code 0) against the test bed's registrar, beside sipp's
// REGISTER-with-Digest scenario against the same server; and the resident memory that a
// registered, idle core takes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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

std::atomic<int> g_lastCode{-1};

void onEvent(int code, intptr_t, intptr_t, void*)
{
    if (code <= 3)
        g_lastCode = code;
}
int onAudio(int, int, int16_t*) { return 0; }
void quiet(int, const char*) {}

bool waitForCode(int code)
{
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (g_lastCode != code)
        if (Clock::now() > deadline)
            return false;
    return true;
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

void BM_Register_Velk(benchmark::State& state)
{
    velk* core = newCore();
    VelkSipService* sip = velk_get_sip_service(core);
    for (auto _ : state) {
        auto start = Clock::now();
        sip->connect(VelkSipService::ONLINE);
        if (!waitForCode(0)) {
            state.SkipWithError("no registration");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        sip->disconnect();
        waitForCode(1);
    }
    velk_free(core);
}

/* Seconds from each call's first REGISTER sent to its 200 received, summed over the calls, from
 * the time stamps sipp writes beside every message it traces; false when none was complete. */
bool sippRegistrationSeconds(const std::string& messages, double* seconds, int* calls)
{
    static const std::regex stamp("^-{20,}.*?(\\d+):(\\d+):(\\d+\\.\\d+)");
    std::istringstream in(messages);
    std::string line;
    double at = 0, started = 0;
    bool inCall = false, sent = false, expectStartLine = false;
    *seconds = 0;
    *calls = 0;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, stamp)) {
            at = std::stod(match[1]) * 3600 + std::stod(match[2]) * 60 + std::stod(match[3]);
            expectStartLine = false;
            continue;
        }
        if (line.find("message sent") != std::string::npos || line.find("message received") != std::string::npos) {
            sent = line.find("sent") != std::string::npos;
            expectStartLine = true;
            continue;
        }
        if (!expectStartLine || line.empty() || line == "\r")
            continue;
        expectStartLine = false;
        if (sent && !inCall && line.rfind("REGISTER ", 0) == 0) {
            inCall = true;
            started = at;
        } else if (!sent && inCall && line.rfind("SIP/2.0 200", 0) == 0) {
            inCall = false;
            *seconds += at - started;
            ++*calls;
        }
    }
    return *calls > 0;
}

/* sipp's own time stamps give the exchange alone: dividing whole sipp runs by their calls
 * would count its start-up and the pauses between calls. */
void BM_Register_Sipp(benchmark::State& state)
{
    const int calls = 20;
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
        double seconds = 0;
        int measured = 0;
        if (!sippRegistrationSeconds(sipp.messages(), &seconds, &measured)) {
            state.SkipWithError("no complete registration in sipp's trace");
            break;
        }
        state.SetIterationTime(seconds / measured);
    }
}

BENCHMARK(BM_Register_Velk)->UseManualTime()->Unit(benchmark::kMillisecond);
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
    velk_log_set_callback(quiet);
    QTemporaryDir dir;
    g_dir = &dir;
    velk_init(onEvent, onAudio);
    printIdleCoreMemory();
    int result = runWithTargets(argc, argv,
                                std::vector<RatioTarget>{{"BM_Register_Velk/manual_time",
                                                          "BM_Register_Sipp/iterations:3/manual_time",
                                                          "<= 1.2 (connect to registered, against sipp's first "
                                                          "REGISTER sent to its 200 received)"}});
    velk_deinit();
    return result;
}
