// Connecting, registering, staying connected and reconnecting, against the real registrar.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QTemporaryDir>

#include "lambda_runnable.h"
#include "log_capture.h"
#include "testbed.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_sip_control.h"
#include "velk_sip_reg.h"
#include "velk_sip_service.h"

namespace {

using Clock = std::chrono::steady_clock;
typedef std::pair<int, long> Code; // event code and its first argument

std::mutex g_mutex;
std::vector<Code> g_codes;

void onEvent(int code, intptr_t a, intptr_t, void*)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_codes.emplace_back(code, static_cast<long>(a));
}

int onAudio(int, int, int16_t*) { return 0; }

std::vector<Code> codes()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_codes;
}

void clearCodes()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_codes.clear();
}

/* Waits until the codes seen so far end with `tail` (or contain it when `anywhere`). */
bool waitForCodes(const std::vector<Code>& wanted, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        auto seen = codes();
        size_t at = 0;
        for (const Code& c : seen)
            if (at < wanted.size() && c == wanted[at])
                ++at;
        if (at == wanted.size())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int count(int code)
{
    int n = 0;
    for (const Code& c : codes())
        n += c.first == code;
    return n;
}

typedef VelkSipService S;

class Connection : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clearCodes();
        ASSERT_EQ(velk_init(onEvent, onAudio), 1);
    }
    void TearDown() override
    {
        if (core)
            velk_free(core);
        velk_deinit();
    }
    /* A core logged in as `user` at the given registrar. */
    void makeCore(const Testbed::Kamailio& kamailio, const std::string& user, const std::string& password,
                  int transport = 2)
    {
        velk_set_settings_path(dir.filePath("ptt_settings.ini").toUtf8().constData());
        core = velk_new();
        ASSERT_NE(core, nullptr);
        VelkSettingsData* settings = velk_get_settings(core);
        velk_settings_set_string(settings, VELK_SETTINGS_POC_USER, user.c_str());
        velk_settings_set_string(settings, VELK_SETTINGS_POC_DOMAIN, kamailio.domain.c_str());
        velk_settings_set_string(settings, VELK_SETTINGS_POC_USER_PASSWORD, password.c_str());
        std::string proxy = "sip:" + kamailio.sipAddress(true);
        velk_settings_set_string(settings, VELK_SETTINGS_SIP_PROXY_ADDRESS, proxy.c_str());
        velk_set_sip_transport(core, transport);
        sip = velk_get_sip_service(core);
    }

    QTemporaryDir dir;
    velk* core = nullptr;
    VelkSipService* sip = nullptr;
};

Testbed::Kamailio sharedKamailio()
{
    Testbed::Kamailio kamailio;
    std::string error;
    EXPECT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
    return kamailio;
}

TEST_F(Connection, RegistersAndUnregistersOverEachTransport)
{
    Testbed::Kamailio kamailio = sharedKamailio();
    for (int transport : {2, 1}) {
        clearCodes();
        makeCore(kamailio, "alice", kamailio.account("alice")->password, transport);
        sip->connect(S::ONLINE);
        ASSERT_TRUE(waitForCodes({{2, S::CONNECTING}, {0, S::CONNECTED}}, 5000)) << "transport " << transport;
        EXPECT_TRUE(sip->isConnected());
        sip->disconnect();
        ASSERT_TRUE(waitForCodes({{1, S::DISCONNECTED}}, 5000)) << "transport " << transport;
        EXPECT_EQ(sip->state(), S::DISCONNECTED);
        velk_free(core);
        core = nullptr;
    }
}

TEST_F(Connection, WrongPasswordFailsOnceWithoutReconnecting)
{
    Testbed::Kamailio kamailio = sharedKamailio();
    makeCore(kamailio, "bob", "not-the-password");
    sip->connect(S::ONLINE);
    ASSERT_TRUE(waitForCodes({{2, S::CONNECTING}, {3, S::UNAUTHORIZED}}, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(count(33), 0); // no countdown
    EXPECT_EQ(count(2), 1);  // and no new attempt
    EXPECT_EQ(sip->state(), S::UNAUTHORIZED);
}

TEST_F(Connection, NetworkLostAndBack)
{
    Testbed::Kamailio kamailio = sharedKamailio();
    makeCore(kamailio, "carol", kamailio.account("carol")->password);
    sip->connect(S::ONLINE);
    ASSERT_TRUE(waitForCodes({{0, S::CONNECTED}}, 5000));
    clearCodes();
    velk_network_lost(core);
    ASSERT_TRUE(waitForCodes({{1, S::NETWORK_LOST}}, 3000));
    EXPECT_EQ(sip->state(), S::NETWORK_LOST);
    velk_network_available(core);
    ASSERT_TRUE(waitForCodes({{1, S::NETWORK_LOST}, {2, S::CONNECTING}, {0, S::CONNECTED}}, 5000));
}

TEST_F(Connection, InvalidSettingsFailTheConnect)
{
    Testbed::Kamailio kamailio = sharedKamailio();
    makeCore(kamailio, "alice", kamailio.account("alice")->password);
    velk_settings_set_string(velk_get_settings(core), VELK_SETTINGS_POC_DOMAIN, "");
    LogCapture log;
    sip->connect(S::ONLINE);
    ASSERT_TRUE(waitForCodes({{2, S::CONNECTING}, {3, S::UNAUTHORIZED}}, 3000));
    EXPECT_TRUE(log.contains("[sip]: connect: Failed to load settings\n"));
}

/* A registrar of this test's own, so it can be taken away and brought back. */
class PrivateRegistrar {
public:
    PrivateRegistrar() : dir_(Testbed::dir() + "/connection-" + std::to_string(getpid())) {}
    ~PrivateRegistrar() { script("stop"); }
    bool start(Testbed::Kamailio* kamailio)
    {
        if (!script("start"))
            return false;
        std::map<std::string, std::string> env;
        std::string error;
        if (!Testbed::readEnvFile(dir_ + "/kamailio.env", &env, &error))
            return false;
        kamailio->host = env["HOST"];
        kamailio->domain = env["DOMAIN"];
        kamailio->sipPort = atoi(env["SIP_PORT"].c_str());
        kamailio->accounts = {{"alice", env["PASSWORD_alice"]}};
        return true;
    }
    bool script(const char* name)
    {
        std::string command = Testbed::sourceDir() + "/testbed/kamailio/" + name + " " + dir_ + " >/dev/null 2>&1";
        return system(command.c_str()) == 0;
    }

private:
    std::string dir_;
};

TEST_F(Connection, LostRegistrarGivesTheCountdownAndReconnects)
{
    PrivateRegistrar registrar;
    Testbed::Kamailio kamailio;
    ASSERT_TRUE(registrar.start(&kamailio));
    makeCore(kamailio, "alice", kamailio.accounts[0].password);
    sip->connect(S::ONLINE);
    ASSERT_TRUE(waitForCodes({{0, S::CONNECTED}}, 5000));
    clearCodes();
    ASSERT_TRUE(registrar.script("pause"));
    // The lost connection re-registers, fails, and the countdown runs ten ticks.
    std::vector<Code> countdown;
    for (long s = 10; s >= 1; --s)
        countdown.emplace_back(33, s);
    ASSERT_TRUE(waitForCodes(countdown, 20000));
    ASSERT_TRUE(registrar.script("resume"));
    ASSERT_TRUE(waitForCodes({{34, 0}, {2, S::CONNECTING}, {0, S::CONNECTED}}, 30000));
    EXPECT_TRUE(sip->isConnected());
}

/* Work done in one turn of the core's events thread, so nothing can come in between. */
void onEventsThread(velk* core, std::function<void()> work)
{
    static_cast<VelkCore*>(core)->loop->runOnThreadAndWait(new Lambda(std::move(work)));
}

int regState(velk* core)
{
    int state = 0;
    onEventsThread(core, [&] { state = velk_sip_reg_get_state(core); });
    return state;
}

/* A registrar of testbed/sipp/registrar/, for answers kamailio won't withhold on demand. It
 * leaves the client's SUBSCRIBE and PUBLISH after the registration unanswered. */
class ScriptedRegistrar {
public:
    ScriptedRegistrar(const std::string& scenario, Testbed::Transport transport, int calls = 1)
    {
        Testbed::Sipp::Options options;
        options.scenario = "registrar/" + scenario;
        options.remote = "127.0.0.1:" + std::to_string(Testbed::freePort());
        options.transport = transport;
        options.localPort = Testbed::freePort();
        options.calls = calls;
        options.timeoutSeconds = 90;
        options.extraArgs = {"-default_behaviors", "all,-abortunexp"};
        sipp.reset(new Testbed::Sipp(options));
        transport_ = transport;
        peer.host = "127.0.0.1";
        peer.domain = "poc.test";
        peer.sipPort = options.localPort;
    }
    /* Starts sipp and waits until its port is bound, so that the core's first connect finds it. */
    bool start(std::string* error)
    {
        if (!sipp->start(error))
            return false;
        const char* table = transport_ == Testbed::Transport::Tcp ? "/proc/net/tcp" : "/proc/net/udp";
        char wanted[16];
        snprintf(wanted, sizeof wanted, ":%04X ", peer.sipPort);
        for (int waited = 0; waited < 10000; waited += 20) {
            std::ifstream lines(table);
            std::string line;
            while (std::getline(lines, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                const bool listening = transport_ == Testbed::Transport::Udp || state == "0A";
                if ((local + " ").find(wanted) != std::string::npos && listening)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        *error = "sipp never bound its port: " + sipp->report();
        return false;
    }
    int registers() const
    {
        const std::string trace = sipp->messages();
        int n = 0;
        for (size_t at = 0; (at = trace.find("REGISTER sip:", at)) != std::string::npos; at += 13)
            ++n;
        return n;
    }

    std::unique_ptr<Testbed::Sipp> sipp;
    Testbed::Kamailio peer;

private:
    Testbed::Transport transport_;
};

bool waitUntil(const std::function<bool()>& condition, int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

/* After the wall clock stepped back, the last keep-alive seems to lie ahead: the next tick
 * sends one rather than wait until the clock has caught up. */
TEST_F(Connection, KeepAliveAfterTheClockSteppedBack)
{
    Testbed::Kamailio kamailio = sharedKamailio();
    makeCore(kamailio, "alice", kamailio.account("alice")->password);
    sip->connect(S::ONLINE);
    ASSERT_TRUE(waitForCodes({{0, S::CONNECTED}}, 5000));
    auto* vcore = static_cast<VelkCore*>(core);
    LogCapture log;
    int32_t before = 0, after = 0;
    onEventsThread(core, [&] {
        before = static_cast<int32_t>(time(nullptr));
        vcore->last_tcp_keepalive = before + 3600; // as written before the clock went back an hour
        velk_sip_timers(core, 3);
        after = vcore->last_tcp_keepalive;
    });
    EXPECT_TRUE(log.contains("[sip]: Sending SIP TCP keepalive\n"));
    EXPECT_LE(after, before + 5);
}

/* A connection to a scripted registrar. */
class ScriptedConnection : public Connection {
protected:
    /* Starts the registrar and registers a core with it; the codes so far are forgotten. */
    void registerWith(ScriptedRegistrar& registrar)
    {
        std::string error;
        ASSERT_TRUE(registrar.start(&error)) << error;
        makeCore(registrar.peer, "alice", "secret");
        sip->connect(S::ONLINE);
        ASSERT_TRUE(waitForCodes({{0, S::CONNECTED}}, 10000)) << registrar.sipp->report();
        clearCodes();
    }
};

/* However fast a connect follows a disconnect, it registers once the un-REGISTER settled. */
TEST_F(Connection, ConnectRightAfterDisconnectRegistersAgain)
{
    Testbed::Kamailio kamailio = sharedKamailio();
    makeCore(kamailio, "alice", kamailio.account("alice")->password);
    sip->connect(S::ONLINE);
    ASSERT_TRUE(waitForCodes({{0, S::CONNECTED}}, 5000));
    clearCodes();
    int regDuring = 0;
    onEventsThread(core, [&] {
        sip->disconnect();
        sip->connect(S::ONLINE);
        regDuring = velk_sip_reg_get_state(core);
    });
    EXPECT_EQ(regDuring, VELK_SIP_REG_STATE_UNREGISTERING); // the connect came while the un-REGISTER was out
    ASSERT_TRUE(waitForCodes({{2, S::CONNECTING}, {0, S::CONNECTED}}, 10000)) << sip->stateName();
    EXPECT_TRUE(sip->isConnected());
    EXPECT_EQ(regState(core), VELK_SIP_REG_STATE_REGISTERED);
}

/* A disconnect while a refresh is out un-registers the binding the registrar holds; the late
 * answer to the refresh changes nothing, and the disconnect ends with its event. */
TEST_F(ScriptedConnection, DisconnectDuringRefreshUnregisters)
{
    ScriptedRegistrar registrar("refresh_overtaken.xml", Testbed::Transport::Tcp);
    ASSERT_NO_FATAL_FAILURE(registerWith(registrar));
    int regDuring = 0;
    onEventsThread(core, [&] {
        velk_sip_timers(core, 3600); // the registration is due for its refresh within the hour
        regDuring = velk_sip_reg_get_state(core);
        sip->disconnect();
    });
    EXPECT_EQ(regDuring, VELK_SIP_REG_STATE_AUTHORIZING);
    ASSERT_TRUE(waitForCodes({{1, S::DISCONNECTED}}, 10000)) << registrar.sipp->report();
    EXPECT_EQ(sip->state(), S::DISCONNECTED);
    EXPECT_EQ(Testbed::Sipp::kAllCallsPassed, registrar.sipp->wait()) << registrar.sipp->report();
    EXPECT_EQ(count(2), 0);
}

/* The user's disconnect stands even when the un-REGISTER is never answered: no retry state,
 * and a network lost and back does not connect on its own. */
TEST_F(ScriptedConnection, UnansweredUnregisterStillEndsDisconnected)
{
    ScriptedRegistrar registrar("unregister_unanswered.xml", Testbed::Transport::Tcp);
    ASSERT_NO_FATAL_FAILURE(registerWith(registrar));
    sip->disconnect();
    ASSERT_TRUE(waitForCodes({{1, S::DISCONNECTED}}, 60000)) << sip->stateName();
    EXPECT_EQ(sip->state(), S::DISCONNECTED);
    velk_network_lost(core);
    velk_network_available(core);
    onEventsThread(core, [] {}); // both have been handled
    EXPECT_EQ(count(2), 0);
    EXPECT_EQ(count(33), 0);
    EXPECT_EQ(sip->state(), S::DISCONNECTED);
}

/* Gone offline while connecting, the attempt's time-out leaves the service waiting for the
 * network, and the network's return starts the next attempt. */
TEST_F(ScriptedConnection, TimeOutWhileOfflineWaitsForTheNetwork)
{
    ScriptedRegistrar registrar("silent.xml", Testbed::Transport::Tcp, 2);
    std::string error;
    ASSERT_TRUE(registrar.start(&error)) << error;
    makeCore(registrar.peer, "alice", "secret");
    onEventsThread(core, [&] {
        sip->connect(S::ONLINE);
        sip->connect(S::OFFLINE);
    });
    ASSERT_TRUE(waitUntil([&] { return registrar.registers() == 1; }, 10000)) << registrar.sipp->report();
    ASSERT_TRUE(waitUntil([&] { return regState(core) == VELK_SIP_REG_STATE_UNREGISTERED; }, 60000));
    EXPECT_EQ(sip->state(), S::NETWORK_LOST);
    clearCodes();
    velk_network_available(core);
    ASSERT_TRUE(waitForCodes({{2, S::CONNECTING}}, 5000)) << sip->stateName();
    EXPECT_TRUE(waitUntil([&] { return registrar.registers() == 2; }, 10000)) << registrar.sipp->report();
    sip->disconnect();
}

/* A 200 listing many bindings, over UDP: it registers, or when the answer can't be used the
 * REGISTER's time-out leads into the countdown; it never stays CONNECTING. */
TEST_F(ScriptedConnection, LargeAnswerOverUdpNeverLeavesConnecting)
{
    ScriptedRegistrar registrar("large_answer.xml", Testbed::Transport::Udp);
    std::string error;
    ASSERT_TRUE(registrar.start(&error)) << error;
    makeCore(registrar.peer, "alice", "secret", 1);
    sip->connect(S::ONLINE);
    ASSERT_TRUE(waitUntil([&] { return count(0) > 0 || count(33) > 0; }, 60000))
        << sip->stateName() << "\n" << registrar.sipp->report();
    EXPECT_NE(sip->state(), S::CONNECTING);
}

} // namespace
