/*
 * Checks the connection state machine of the SIP service by calling its operations and comparing
 * both the state reached and the exact list of side effects. Harness plays everything around the
 * service (event emitter, event loop, client and observer) and writes short strings into one log
 * guarded by a mutex. Most steps run on the loop thread through onLoop, which waits for them, and
 * the test thread then collects the log with take.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <event2/thread.h>

#include "lambda_runnable.h"
#include "log_capture.h"
#include "velk_async.h"
#include "velk_sip_service.h"

namespace {

typedef VelkSipService S;


/* The core's side of the service, recorded: emitted codes, client calls, observer calls. */
class Harness : public VelkEventEmitter, public VelkEventLoop, public VelkSipClient, public VelkSipObserver {
public:
    Harness() : service(this, this, this)
    {
        // libevent gives locks only to event bases created after this call, so it has to come
        // before loop.init().
        evthread_use_pthreads();
        loop.init();
        loop.start();
        service.addObserver(this);
    }
    // The destructor body runs before the members are destroyed, so the service, the mutex and the
    // log still exist while the loop is told to stop.
    ~Harness() { loop.stop(); }

    // Keeps only the code and the first argument: code 3 with 8 is logged as "e3:8". For code 33
    // the number after the colon is the seconds left in the countdown, not a state.
    void emit(int code, intptr_t a, intptr_t, void*) override { record("e" + std::to_string(code) + ":" + std::to_string(a)); }
    void post(const VelkEvent&) override {}
    bool isLoopThread() override { return loop.isCurrentThread(); }
    bool post(QRunnable* r) override
    {
        loop.post(r);
        return true;
    }
    bool postDelayed(QRunnable* r, int ms) override
    {
        // Splits the delay because tv_usec must stay below one million: 1500 ms becomes 1 s and
        // 500,000 microseconds.
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        loop.post(r, &tv);
        return true;
    }
    // Only recorded and never answered, so the service stays in CONNECTING until a test plays the
    // answer with registered, unregistered or one of the failures.
    void connect() override { record("connect"); }
    int disconnect() override
    {
        record("disconnect");
        // Calls back into the service while its own disconnect is still running. The client call
        // is recorded first so that the log shows it before the event it leads to.
        if (cancelOnDisconnect)
            service.unregistered(3); // a registration under way is cancelled at once
        return 0;
    }
    void reconnect() override { record("reconnect"); }
    void connectionLost() override { record("connectionLost"); }
    void onSipConnected() override { record("obs+"); }
    void onSipDisconnected() override { record("obs-"); }

    void record(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(what);
    }
    // Empties the log as it reads it, so each call returns only what was recorded since the one
    // before. Tests also use this to throw away the effects of their set-up.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
    // Returns once the function has run on the loop thread, which is why callers may capture
    // locals by reference and check results straight after.
    void onLoop(std::function<void()> f) { loop.runOnThreadAndWait(new Lambda(std::move(f))); }

    VelkAsync::Loop loop;
    VelkSipServiceImpl service;
    bool cancelOnDisconnect = false;
    std::mutex mutex;
    std::vector<std::string> log;
};

typedef std::function<void(VelkSipServiceImpl&)> Step;

struct Transition {
    const char* name;
    std::vector<Step> reach;   // operations that bring the service to the starting state
    int from;
    Step trigger;
    int to;
    std::vector<std::string> effects; // emitted codes (code:state), client and observer calls
};

Step connectOnline = [](VelkSipServiceImpl& s) { s.connect(S::ONLINE); };
Step connectOffline = [](VelkSipServiceImpl& s) { s.connect(S::OFFLINE); };
Step registered = [](VelkSipServiceImpl& s) { s.registered(); };
Step disconnect = [](VelkSipServiceImpl& s) { s.disconnect(); };
Step lost = [](VelkSipServiceImpl& s) { s.NetworkConnectionLost(); };
Step available = [](VelkSipServiceImpl& s) { s.networkConnectionAvailable(); };
Step networkError = [](VelkSipServiceImpl& s) { s.networkError(); };
Step serverError = [](VelkSipServiceImpl& s) { s.serverError(); };
Step reconnect = [](VelkSipServiceImpl& s) { s.reconnect(); };
Step unregistered(int reason)
{
    return [reason](VelkSipServiceImpl& s) { s.unregistered(reason); };
}
Step failed(int status)
{
    return [status](VelkSipServiceImpl& s) { s.registrationFailed(status); };
}

// These lists copy the steps above during static initialization, which follows the order of
// definition within a file. Moved above the steps, they would copy function objects that are not
// yet initialized.
const std::vector<Step> kConnecting = {connectOnline};
const std::vector<Step> kConnected = {connectOnline, registered};
const std::vector<Step> kTimeout = {connectOnline, unregistered(2)};
const std::vector<Step> kNetworkLost = {connectOffline};
const std::vector<Step> kDisconnecting = {connectOnline, registered, disconnect};

TEST(SipService, TransitionsRaiseTheirEventsAndCalls)
{
    // In "refresh timed out", for example, unregistered(2) on a connected service emits code 1
    // with state 8 (TIMEOUT), tells the client and the observer that the connection is gone, and
    // starts the countdown at 10. An empty last list means the trigger must leave no trace in the
    // log.
    const Transition cases[] = {
        {"connect online", {}, S::DISCONNECTED, connectOnline, S::CONNECTING, {"e2:2", "connect"}},
        {"connect offline", {}, S::DISCONNECTED, connectOffline, S::NETWORK_LOST, {"e3:5"}},
        {"connect while connecting", kConnecting, S::CONNECTING, connectOnline, S::CONNECTING, {}},
        {"offline while connecting", kConnecting, S::CONNECTING, connectOffline, S::NETWORK_LOST, {"e3:5", "e3:5"}},
        {"registered", kConnecting, S::CONNECTING, registered, S::CONNECTED, {"e0:3", "obs+"}},
        {"409", kConnecting, S::CONNECTING, failed(409), S::CONFLICT, {"e3:10"}},
        {"403", kConnecting, S::CONNECTING, failed(403), S::UNAUTHORIZED, {"e3:9"}},
        {"transport failed", kConnecting, S::CONNECTING, networkError, S::NETWORK_ERROR, {"e3:6", "e33:10"}},
        {"server failed", kConnecting, S::CONNECTING, serverError, S::SERVER_ERROR, {"e3:7", "e33:10"}},
        {"5xx or time-out", kConnecting, S::CONNECTING, unregistered(2), S::TIMEOUT, {"e3:8", "e33:10"}},
        {"disconnect while connected", kConnected, S::CONNECTED, disconnect, S::DISCONNECTING, {"disconnect", "obs-"}},
        {"network lost while connected", kConnected, S::CONNECTED, lost, S::NETWORK_LOST, {"e1:5", "connectionLost", "obs-"}},
        {"refresh timed out", kConnected, S::CONNECTED, unregistered(2), S::TIMEOUT, {"e1:8", "connectionLost", "obs-", "e33:10"}},
        {"ended by the server", kConnected, S::CONNECTED, unregistered(0), S::DISCONNECTED_BY_SERVER, {"e1:12", "obs-"}},
        {"unregistered while connected", kConnected, S::CONNECTED, unregistered(1), S::DISCONNECTED, {"disconnect", "obs-", "e1:1"}},
        {"un-REGISTER answered", kDisconnecting, S::DISCONNECTING, unregistered(1), S::DISCONNECTED, {"e1:1"}},
        // After the user's disconnect nothing retries, whatever became of the un-REGISTER.
        {"un-REGISTER timed out", kDisconnecting, S::DISCONNECTING, unregistered(2), S::DISCONNECTED, {"e1:1"}},
        {"un-REGISTER cancelled", kDisconnecting, S::DISCONNECTING, unregistered(3), S::DISCONNECTED, {"e1:1"}},
        {"time-out after the user's disconnect", {connectOnline, registered, disconnect, unregistered(1)},
         S::DISCONNECTED, unregistered(2), S::DISCONNECTED, {}},
        // Offline, a failed attempt waits for the network, which then starts the next one.
        {"time-out while offline", {connectOnline, connectOffline}, S::NETWORK_LOST, unregistered(2),
         S::NETWORK_LOST, {}},
        {"network back after a time-out offline", {connectOnline, connectOffline, unregistered(2)},
         S::NETWORK_LOST, available, S::CONNECTING, {"e2:2", "reconnect"}},
        {"time-out after the server's end", {connectOnline, registered, unregistered(0)},
         S::DISCONNECTED_BY_SERVER, unregistered(2), S::DISCONNECTED_BY_SERVER, {}},
        {"lost while retrying", kTimeout, S::TIMEOUT, lost, S::NETWORK_LOST, {"e3:5"}},
        {"disconnect while retrying", kTimeout, S::TIMEOUT, disconnect, S::DISCONNECTED, {"e1:1"}},
        {"network back", kNetworkLost, S::NETWORK_LOST, available, S::CONNECTING, {"e2:2", "reconnect"}},
        {"offline again", kNetworkLost, S::NETWORK_LOST, connectOffline, S::NETWORK_LOST, {"e3:5"}},
        {"reconnect while connected", kConnected, S::CONNECTED, reconnect, S::CONNECTING,
         {"e1:5", "connectionLost", "obs-", "e2:2", "reconnect"}},
        {"unregistered 4 is ignored", kConnected, S::CONNECTED, unregistered(4), S::CONNECTED, {}},
        {"unregistered 1 while connecting", kConnecting, S::CONNECTING, unregistered(1), S::CONNECTING, {}},
        {"lost before connecting", {}, S::DISCONNECTED, lost, S::DISCONNECTED, {}},
        {"available outside network lost", kConnected, S::CONNECTED, available, S::CONNECTED, {}},
        {"reconnect while disconnected", {}, S::DISCONNECTED, reconnect, S::DISCONNECTED, {}},
        // A refusal stays what it is: the time-out that follows it does not fake a retry.
        {"time-out after a refusal", {connectOnline, failed(403)}, S::UNAUTHORIZED, unregistered(2), S::UNAUTHORIZED, {}},
        {"time-out after a conflict", {connectOnline, failed(409)}, S::CONFLICT, unregistered(2), S::CONFLICT, {}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.onLoop([&] {
            for (const auto& step : c.reach)
                step(h.service);
        });
        // Confirms the starting state before the trigger runs, so a wrong reach list stops the
        // test instead of giving a misleading result.
        ASSERT_EQ(h.service.state(), c.from) << c.name;
        h.take();
        h.onLoop([&] { c.trigger(h.service); });
        EXPECT_EQ(h.service.state(), c.to) << c.name;
        EXPECT_EQ(h.take(), c.effects) << c.name;
        h.onLoop([&] { h.service.disconnect(); }); // stops any countdown before the loop goes
    }
}

TEST(SipService, DisconnectWhileConnectingEndsCanceledWithOneEvent)
{
    Harness h;
    // Makes the client answer disconnect at once with unregistered(3), so the service ends in
    // CANCELED. The event still carries 1, the number that goes with DISCONNECTED in the table,
    // and must come only once.
    h.cancelOnDisconnect = true;
    h.onLoop([&] { h.service.connect(S::ONLINE); });
    h.take();
    h.onLoop([&] { h.service.disconnect(); });
    EXPECT_EQ(h.service.state(), S::CANCELED);
    EXPECT_EQ(h.take(), (std::vector<std::string>{"disconnect", "e1:1"}));
}

TEST(SipService, CallsFromOtherThreadsArePostedInOrder)
{
    Harness h;
    h.service.connect(S::ONLINE); // from the test thread: posted
    h.service.NetworkConnectionLost();
    // An empty call that waits its turn on the loop, so the two posted calls have run before the
    // checks below. The loss during CONNECTING changes neither the state nor the log.
    h.onLoop([] {});
    EXPECT_EQ(h.service.state(), S::CONNECTING);
    EXPECT_EQ(h.take(), (std::vector<std::string>{"e2:2", "connect"}));
}

TEST(SipService, ReconnectCountdownTicksThenConnectsAgain)
{
    Harness h;
    auto start = std::chrono::steady_clock::now();
    h.onLoop([&] {
        h.service.connect(S::ONLINE);
        h.service.unregistered(2);
    });
    std::vector<std::string> seen;
    // Leaves 3 s beyond the ten-second countdown. If the second connect never comes, the loop ends
    // here and the list comparison fails.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(13)) {
        auto more = h.take();
        seen.insert(seen.end(), more.begin(), more.end());
        // The first attempt also logs "connect", as the second entry; the size test keeps the loop
        // from stopping at that one.
        if (!seen.empty() && seen.back() == "connect" && seen.size() > 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> expected = {"e2:2", "connect", "e3:8"};
    for (int s = 10; s >= 1; --s)
        expected.push_back("e33:" + std::to_string(s));
    expected.insert(expected.end(), {"e34:0", "e2:2", "connect"});
    EXPECT_EQ(seen, expected);
    // Ten one-second steps, less 100 ms of tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9900));
    EXPECT_EQ(h.service.state(), S::CONNECTING);
}

TEST(SipService, DisconnectStopsTheCountdown)
{
    Harness h;
    h.onLoop([&] {
        h.service.connect(S::ONLINE);
        h.service.networkError();
    });
    // Long enough for the first one-second tick, so the disconnect meets a countdown that is
    // already moving.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    h.onLoop([&] { h.service.disconnect(); });
    // Drops the ticks so far and the disconnect's own event. The 1500 ms that follow are longer
    // than one tick, so a countdown still running would show up in the log.
    h.take();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(h.service.state(), S::DISCONNECTED);
}

TEST(SipService, NullObjectAndNames)
{
    // The base class used directly serves as a null object: it is built without an emitter, loop
    // or client, takes the same calls, and reports UNKNOWN.
    VelkSipService null;
    null.connect(S::ONLINE);
    null.disconnect();
    EXPECT_FALSE(null.isConnected());
    EXPECT_EQ(null.state(), S::UNKNOWN);
    EXPECT_STREQ(null.stateName(), "(unknown)");
    EXPECT_STREQ(S::nameOf(S::DISCONNECTED_BY_SERVER), "DISCONNECTED_BY_SERVER");
    // 13 is one above DISCONNECTED_BY_SERVER, which appears as 12 in the transition table; a
    // number without a state still gets a printable name.
    EXPECT_STREQ(S::nameOf(13), "(unknown)");
    EXPECT_STREQ(S::nameOf(-1), "(unknown)");
    EXPECT_TRUE(S::isRetryState(S::TIMEOUT));
    EXPECT_FALSE(S::isRetryState(S::UNAUTHORIZED));
    EXPECT_TRUE(S::isBusy(S::DISCONNECTING));
}

TEST(SipService, StateChangesAreLogged)
{
    // Declared before the harness so that it is destroyed after it and is still there while the
    // harness shuts down.
    LogCapture log;
    Harness h;
    h.onLoop([&] { h.service.connect(S::ONLINE); });
    EXPECT_TRUE(log.contains("[sip_service]: State change from DISCONNECTED  to CONNECTING\n"));
    h.onLoop([&] {
        h.service.registered();
        h.service.connect(S::ONLINE);
    });
    EXPECT_TRUE(log.contains("[sip_service]: connect: Already connected\n"));
    h.onLoop([&] { h.service.disconnect(); });
}

} // namespace
