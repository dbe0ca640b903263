// Network loss and return as the kernel announces them: each test runs itself again in a
// network namespace of its own (unshare -n) and changes a link there, so that the
// reachability monitor hears real rtnetlink announcements; and the server's name looked up
// with a name server of the test's own (in a mount namespace of its own, unshare -m).
// Skipped where namespaces are not allowed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "app_notifications.h"
#include "app_shell.h"
#include "location_service.h"
#include "net_peers.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "ptt_service_events.h"
#include "qstring_print.h"
#include "reachability_monitor.h"
#include "services_support.h"
#include "settings_service.h"
#include "testbed.h"

using namespace ServicesTest;

namespace {

// Tests how the reachability monitor and the PTT service follow a link that comes and goes, and
// how a server's name is looked up. A link test runs twice: the outer run only probes for
// permission, starts the same program again under unshare and passes on the result, while the
// inner run, known by an environment variable, does the real work. Fixtures set up before the test
// body decides which run this is, so their set-up checks for it too. The inner run changes links
// with the ip command and then waits for notifications, log lines or states.
const char kInNamespace[] = "PTT_IN_OWN_NETWORK";
// A veth pair: the kernels here may lack the dummy link type.
const char kLink[] = "d0";
// The other end of the pair. A veth end has a carrier only while both ends are up, so this one has
// to be raised too.
const char kPeer[] = "d1";
const char kLocalAddress[] = "10.9.9.1/24";
// A numeric address, so no name lookup takes part. No interface here ever holds it: the tests ask
// for a route to it, not for an answer from it.
const char kServerHost[] = "10.9.9.2";

bool inOwnNetwork()
{
    return qEnvironmentVariableIsSet(kInNamespace);
}

/* Runs a command to its end; its exit status, or -1. */
int run(const std::vector<std::string>& argv, const std::string& output)
{
    Testbed::Process process;
    std::string error;
    if (!process.start(argv, output, &error))
        return -1;
    int status = -1;
    return process.wait(60000, &status) ? status : -1;
}

bool ip(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The process id keeps an outer and an inner run from writing to the same file; later commands
    // of one process reuse the name.
    return run(argv, std::string(PTT_TEST_WORK_DIR) + "/ip-" + std::to_string(getpid()) + ".out") == 0;
}

enum RerunResult { RanAndPassed, RanAndFailed, NotPermitted };

/* This test again, alone, in a network namespace of its own. */
RerunResult rerunInOwnNetwork(std::string* report)
{
    // Tried with a harmless command first, so that a refusal by the system becomes a skip and is
    // not mistaken for a failure of the test itself.
    const std::string probe = std::string(PTT_TEST_WORK_DIR) + "/unshare-probe-" + std::to_string(getpid()) + ".out";
    if (run({"/usr/bin/unshare", "-n", "/bin/true"}, probe) != 0) {
        *report = "network namespaces are not permitted here: " + Testbed::readFile(probe);
        return NotPermitted;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The full name, such as Reachability.TheInternetNeedsADefaultRoute, is used as the filter so
    // that the inner process runs this one test and no other.
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const std::string output = std::string(PTT_TEST_WORK_DIR) + "/netns-" + name + "-" + std::to_string(getpid()) + ".out";
    char self[4096] = {};
    // readlink writes no terminating zero. The buffer starts zeroed and its last byte is withheld,
    // so the path ends properly; both an error (-1) and an empty result count as failure.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        *report = "cannot find this program";
        return RanAndFailed;
    }
    // The child inherits this variable and so runs the test body instead of starting yet another
    // process.
    setenv(kInNamespace, "1", 1);
    const int status = run({"/usr/bin/unshare", "-n", self, "--gtest_filter=" + name}, output);
    // Removed again, or later tests in this outer process would take themselves for inner runs and
    // change the links of the machine's own network.
    unsetenv(kInNamespace);
    *report = Testbed::readFile(output);
    return status == 0 ? RanAndPassed : RanAndFailed;
}

// A macro and not a function, because its returns and GTEST_SKIP, which returns as well, must
// leave the test body itself. It has to stand first in the body; in the inner run it does nothing
// and the body goes on.
#define RUN_IN_OWN_NETWORK()                                                                       \
    if (!inOwnNetwork()) {                                                                         \
        std::string report;                                                                        \
        switch (rerunInOwnNetwork(&report)) {                                                      \
        case NotPermitted:                                                                         \
            GTEST_SKIP() << report;                                                                \
        case RanAndFailed:                                                                         \
            ADD_FAILURE() << report;                                                               \
            return;                                                                                \
        case RanAndPassed:                                                                         \
            return;                                                                                \
        }                                                                                          \
    }

void linkUp()
{
    ASSERT_TRUE(ip({"link", "add", kLink, "type", "veth", "peer", "name", kPeer}));
    ASSERT_TRUE(ip({"addr", "add", kLocalAddress, "dev", kLink}));
    ASSERT_TRUE(ip({"link", "set", kPeer, "up"}));
    // Raised last, when the address is set and the peer is up, so that the link has its carrier
    // and its route at once.
    ASSERT_TRUE(ip({"link", "set", kLink, "up"}));
}

void linkDown()
{
    // The address stays on the interface, but the kernel drops the connected route, and with it
    // the way to the server.
    ASSERT_TRUE(ip({"link", "set", kLink, "down"}));
}

TEST(Reachability, FollowsTheLinkAndTellsOfEachChange)
{
    RUN_IN_OWN_NETWORK();
    auto monitor = ReachabilityMonitor::forHost(kServerHost);
    monitor->setSettleTime(50);
    // A fresh network namespace has only a loopback that is down, so there is no route yet. The
    // status can be asked for before the monitor is started.
    EXPECT_EQ(monitor->currentStatus(), ReachabilityMonitor::NotReachable);
    ASSERT_TRUE(monitor->start());
    int changes = 0;
    // Only its address matters: it is the key under which the observer is added and later removed.
    const int owner = 0;
    NotificationCenter::defaultCenter().addObserver(ReachabilityMonitor::kChangedNotification, &owner,
                                                    [&](const Notification& n) {
                                                        EXPECT_EQ(n.object, notificationObject(monitor.get()));
                                                        ++changes;
                                                    });
    linkUp();
    // The four ip commands of linkUp must arrive as one change; the settle time set above is there
    // to gather them.
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }));
    const ReachabilityMonitor::Route route = monitor->currentRoute();
    EXPECT_EQ(route.status, ReachabilityMonitor::ReachableViaWired);
    EXPECT_EQ(route.interfaceName, kLink);
    EXPECT_EQ(route.localAddress, "10.9.9.1");
    // Whether the link is told apart as virtual depends on the /sys the namespace sees.
    EXPECT_TRUE(route.interfaceKind == "virtual" || route.interfaceKind == "ethernet") << route.interfaceKind.toStdString();
    // For example "virtual (d0)" or "ethernet (d0)", depending on the kind found above.
    EXPECT_EQ(monitor->currentStatusText(), route.interfaceKind + " (d0)");

    linkDown();
    ASSERT_TRUE(waitUntil([&] { return changes == 2; }));
    EXPECT_EQ(monitor->currentStatus(), ReachabilityMonitor::NotReachable);
    EXPECT_EQ(monitor->currentStatusText(), "not reachable");
    // The observer holds references to local variables, so it must be gone before the test
    // returns.
    NotificationCenter::defaultCenter().removeObserver(&owner);
}

TEST(Reachability, TheInternetNeedsADefaultRoute)
{
    RUN_IN_OWN_NETWORK();
    // This monitor is not started, so both answers below have to come from asking at that moment,
    // not from announcements.
    auto monitor = ReachabilityMonitor::forInternet();
    linkUp();
    EXPECT_EQ(monitor->currentStatus(), ReachabilityMonitor::NotReachable); // a link, no way out
    // No gateway is needed, since the route names the device alone. It is the one thing that
    // changes between the two checks.
    ASSERT_TRUE(ip({"route", "add", "default", "dev", kLink}));
    EXPECT_EQ(monitor->currentStatus(), ReachabilityMonitor::ReachableViaWired);
}

/* The server by a name that only the test's own name server knows. */
class ReachabilityByName : public ::testing::Test {
protected:
    // The top-level domain "test" is reserved, so no public name server can know this name.
    static constexpr const char* kName = "server.ptt-resolver.test";

    void SetUp() override
    {
        // Set-up also happens in the outer run, which must neither start a name server nor count
        // changes.
        if (!NetTest::inOwnResolver())
            return;
        std::string error;
        ASSERT_TRUE(names.start(NetTest::ownNameServerAddress(), &error)) << error;
        NotificationCenter::defaultCenter().addObserver(ReachabilityMonitor::kChangedNotification, this,
                                                        [this](const Notification&) { ++changes; });
    }
    void TearDown() override
    {
        // The observer captures this fixture, so it is removed before the fixture goes away.
        NotificationCenter::defaultCenter().removeObserver(this);
        names.stop();
    }

    NetTest::NameServer names;
    int changes = 0;
};

TEST_F(ReachabilityByName, TheInternetStandsInWhileTheNameServerIsSilent)
{
    RUN_WITH_OWN_RESOLVER();
    names.setName(kName, "127.0.0.1");
    // The yardstick for the checks below; it depends on the machine, so it is measured and not
    // assumed.
    const ReachabilityMonitor::Route internet = ReachabilityMonitor::forInternet()->currentRoute();
    auto monitor = ReachabilityMonitor::forHost(kName);
    // Asked while the lookup waits for an answer: the internet's route, at once.
    EXPECT_EQ(monitor->currentRoute(), internet);
    EXPECT_FALSE(monitor->hostResolved());
    ASSERT_TRUE(monitor->start());
    // Now the query has surely reached the name server and is unanswered, so the next check covers
    // a lookup really under way.
    ASSERT_TRUE(waitUntil([&] { return names.held() >= 1; }));
    EXPECT_EQ(monitor->currentRoute(), internet);

    // Answering is switched on before the held queries are released, so that a query arriving in
    // between is not left waiting.
    names.setAnswering(true);
    names.answerHeld();
    ASSERT_TRUE(waitUntil([&] { return monitor->currentRoute().interfaceName == "lo"; }));
    EXPECT_TRUE(monitor->hostResolved());
    EXPECT_EQ(monitor->currentStatus(), ReachabilityMonitor::ReachableViaWired);
    drainMainQueue();
    // The server's own route for the stand-in is news only where it tells otherwise.
    EXPECT_EQ(changes, internet.status == ReachabilityMonitor::NotReachable ? 1 : 0);
}

TEST_F(ReachabilityByName, ALookupThatFailedIsTriedAgain)
{
    RUN_WITH_OWN_RESOLVER();
    names.setAnswering(true);
    names.setName("another.ptt-resolver.test", "127.0.0.1"); // the server's name does not exist yet
    auto monitor = ReachabilityMonitor::forHost(kName);
    ASSERT_TRUE(monitor->start());
    // Waits until the first query has been answered without the name. Were the name added earlier,
    // the first lookup could succeed and no retry would be tested.
    ASSERT_TRUE(waitUntil([&] { return names.answered() >= 1; }));
    EXPECT_FALSE(monitor->hostResolved());

    names.setName(kName, "127.0.0.1");
    // Nothing here asks the monitor to look again, beyond reading its state, so a second lookup
    // has to be its own doing.
    ASSERT_TRUE(waitUntil([&] { return monitor->hostResolved(); }));
    ASSERT_TRUE(waitUntil([&] { return monitor->currentRoute().interfaceName == "lo"; }));
}

class OwnNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!inOwnNetwork())
            return;
        ASSERT_TRUE(home.isValid());
        // Set before the service is created, so that a request for a location source gets none.
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        setAppShell(&shell);
        service = PttService::sharedInstance();
        ASSERT_NE(service->core(), nullptr);
        service->setStartupDelegate(&shell);
        service->pttReachability()->setSettleTime(50);
        SettingsService* settings = service->settings();
        settings->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, QString("sip:%1:5060").arg(kServerHost));
        settings->setString(VELK_SETTINGS_POC_DOMAIN, "poc.test");
        settings->saveLogin("alice", "secret");
    }
    void TearDown() override
    {
        if (!inOwnNetwork())
            return;
        LocationService::disposeSharedInstance();
        // The service was given a pointer to the shell, so it is disposed of while the shell is
        // still set and alive. Work left in the queue is drained last, before the members are
        // destroyed.
        PttService::disposeSharedInstance();
        setAppShell(nullptr);
        drainMainQueue();
    }
    int sipState() { return service->sipService()->state(); }

    PrivateHome home;
    LogLines log;
    RecordingShell shell;
    PttService* service = nullptr;
};

TEST_F(OwnNetwork, ConnectingOfflineWaitsForTheNetworkAndEachChangeIsHeardOnce)
{
    RUN_IN_OWN_NETWORK();
    EXPECT_FALSE(service->isNetworkReachable());
    ASSERT_TRUE(service->connect());
    ASSERT_TRUE(service->connect()); // a second connect must not double what follows
    ASSERT_TRUE(waitUntil([&] { return sipState() == VelkSipService::NETWORK_LOST; }));

    // The PoC service going down while the SIP service waits for the network: the start
    // screen, but no reset, so that the network's return is still heard.
    PttServiceEventHandler handler;
    handler.handle(VelkPocDisconnectedEvent());
    // The hidden HUD is the sign that the event has been handled; only then do the counts below
    // mean anything.
    ASSERT_TRUE(waitUntil([&] { return shell.count("hideHUD") == 1; }));
    drainMainQueue();
    EXPECT_GE(shell.count("displayStartupView"), 1);
    EXPECT_EQ(shell.count("resetStartup"), 0);
    EXPECT_TRUE(service->isWatchingReachability());

    linkUp();
    ASSERT_TRUE(log.waitFor("[PttService] Network access brought back with: "));
    // The closing quote ties the match to the end of a quoted status text, such as "virtual (d0)".
    EXPECT_TRUE(log.contains(" (d0)"));
    ASSERT_TRUE(waitUntil([&] { return sipState() != VelkSipService::NETWORK_LOST; }));
    EXPECT_TRUE(service->isNetworkReachable());

    linkDown();
    ASSERT_TRUE(log.waitFor("[PttService] No network reachability"));
    EXPECT_FALSE(service->isNetworkReachable());
    // Lets queued repeats arrive first, so that the exact counts below would catch them.
    drainMainQueue();
    // Two connects came before the link, so an observer registered twice would show here as 2.
    EXPECT_EQ(log.count("[PttService] Network access brought back with:"), 1);
    EXPECT_EQ(log.count("[PttService] No network reachability"), 1);
    // The network went from none to d0 and back to none, never from one usable route to another.
    EXPECT_EQ(log.count("[PttService] Reachability seamlessly changed to:"), 0);
}

} // namespace
