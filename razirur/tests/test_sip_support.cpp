/*
 * Drives the SIP registration of a real core from a test thread and collects what it reports.
 * Configuration, connecting and registering are run on the core's events thread through onLoop,
 * which blocks until the work has run. The registration callbacks and the recording service reach
 * the harness through g_harness and write outcomes_ under mutex_; outcomes() returns a copy for
 * the test thread. A test calls configure, connect and startRegistration in that order, then polls
 * with waitFor.
 */
#include "test_sip_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include <QTemporaryDir>

#include "velk.h"
#include "velk_settings.h"
#include "velk_sip.h"
#include "velk_sip_reg.h"
#include "velk_sip_service.h"
#include "velk_sip_uri.h"

namespace {

SipHarness* g_harness = nullptr;

void onEvent(int, intptr_t, intptr_t, void*) {}
int onAudio(int, int, int16_t*) { return 0; }

void onRegistered(velk*) { g_harness->recordRegistered(); }
void onUnregistered(velk*, int reason) { g_harness->recordUnregistered(reason); }

/* Stands in for the SIP service so that a test sees what the registration reports. */
class RecordingSipService : public VelkSipService {
public:
    void registrationFailed(int status) override { g_harness->recordFailure(status); }
    void networkError() override { g_harness->recordNetworkError(); }
};

// Copies the function but not what its lambda captured by reference, so the caller's frame must
// outlive run().
class Work : public QRunnable {
public:
    explicit Work(const std::function<void()>& work) : work_(work) {}
    void run() override { work_(); }

private:
    std::function<void()> work_;
};

} // namespace

std::string printed(osip_message_t* message)
{
    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(message, &text, &length) != OSIP_SUCCESS)
        return std::string();
    // The explicit length keeps a body that contains a zero byte whole.
    std::string result(text, length);
    osip_free(text);
    return result;
}

SipHarness::SipHarness()
{
    // Set before the core exists, because the callbacks use g_harness without a null check; for
    // the same reason the destructor clears it only after velk_free.
    g_harness = this;
    (void)velk_init(onEvent, onAudio);
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/velk-sip-XXXXXX";
    const char* dir = mkdtemp(pattern);
    settingsPath_ = std::string(dir ? dir : "/tmp") + "/ptt_settings.ini";
    velk_set_settings_path(settingsPath_.c_str());
    core = static_cast<VelkCore*>(velk_new());
    if (core)
        core->sip_service = std::make_shared<RecordingSipService>();
}

SipHarness::~SipHarness()
{
    velk_free(core);
    unlink(settingsPath_.c_str());
    g_harness = nullptr;
}

void SipHarness::configure(const std::string& user, const std::string& domain, const std::string& password,
                           const std::string& proxyUri, velk_transport_t transport)
{
    onLoop([&] {
        free(core->own_address);
        core->own_address = strdup(("sip:" + user + "@" + domain).c_str());
        free(core->nickname);
        core->nickname = strdup(user.c_str());
        velk_settings_set_string(core->settings.data(), VELK_SETTINGS_POC_USER_PASSWORD, password.c_str());
        core->sip_transport = transport;
        core->net->setProxyUri(VelkSipUri(proxyUri.c_str()));
    });
}

bool SipHarness::connect(velk_transport_t transport, int attempts)
{
    // The pause follows each failed attempt, so the default 50 attempts allow a peer about five
    // seconds to start.
    for (int i = 0; i < attempts; ++i) {
        bool connected = false;
        onLoop([&] { connected = core->net->connect(transport); });
        if (connected)
            return true;
        usleep(100 * 1000);
    }
    return false;
}

void SipHarness::startRegistration()
{
    onLoop([&] { velk_sip_reg_register(core, onRegistered, onUnregistered, velk_sip_reg_error_callback); });
}

void SipHarness::onLoop(const std::function<void()>& work)
{
    core->loop->runOnThreadAndWait(new Work(work));
}

bool SipHarness::waitFor(const std::function<bool(const Outcomes&)>& predicate, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // The predicate sees a snapshot and runs without mutex_ held, so it cannot block the
        // recording callbacks.
        if (predicate(outcomes()))
            return true;
        onLoop([&] { velk_sip_run_transaction_timers(core); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look after the deadline catches an outcome recorded during the final sleep; with
    // `ms` at zero it is the only check.
    return predicate(outcomes());
}

SipHarness::Outcomes SipHarness::outcomes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
}

int SipHarness::regState()
{
    int state = 0;
    onLoop([&] { state = velk_sip_reg_get_state(core); });
    return state;
}

void SipHarness::recordRegistered()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++outcomes_.registered;
}

void SipHarness::recordUnregistered(int reason)
{
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.unregistered.push_back(reason);
}

void SipHarness::recordFailure(int status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.registrationFailed.push_back(status);
}

void SipHarness::recordNetworkError()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++outcomes_.networkErrors;
}

// Takes bare "\n" line ends only: "a\nb" gives "a\r\nb", while an existing "\r\n" would become
// "\r\r\n".
std::string sipText(const std::string& lines)
{
    std::string text;
    for (char c : lines) {
        if (c == '\n')
            text += "\r\n";
        else
            text += c;
    }
    return text;
}
