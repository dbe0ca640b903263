// Logging in through PttService against the test bed's registrar and directory: the start-up
// events reach the shell and the start-up delegate as the login screen needs them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <QDir>
#include <QTemporaryDir>

#include "app_notifications.h"
#include "app_shell.h"
#include "location_service.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "reachability_monitor.h"
#include "services_support.h"
#include "settings_service.h"
#include "testbed.h"
#include "velk.h"

using namespace ServicesTest;

namespace {

/* Runs one of testbed/kamailio's scripts on a test bed folder and waits for it. */
bool kamailioScript(const std::string& script, const std::string& dir)
{
    Testbed::Process process;
    std::string error;
    // The script's output is kept beside the test bed's files, for example as start.out for the
    // script "start".
    const std::string output = dir + "/" + script + ".out";
    if (!process.start({"/bin/bash", Testbed::sourceDir() + "/testbed/kamailio/" + script, dir}, output, &error))
        return false;
    int status = -1;
    // True only when the script ended in time and with status 0. The status starts at -1, so a
    // value that was never filled in cannot pass for success.
    return process.wait(60000, &status) && status == 0;
}

// Runs the real service against a SIP registrar and an XCAP directory on this machine. A test
// calls configure(), then connect(), and waits for what the shell records. A derived fixture may
// ask for a registrar of its own through ownKamailio().
class Login : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        if (ownKamailio()) {
            // A registrar of this test's own, which it may stop and start again.
            ownDir = (home.path() + "/testbed").toStdString();
            QDir().mkpath(QString::fromStdString(ownDir));
            ASSERT_TRUE(kamailioScript("start", ownDir));
            // The old value is saved before it is overwritten, so that TearDown() can put it back.
            // getenv() may return null, which a std::string cannot be built from, hence the empty
            // string.
            sharedDir = getenv("VELK_TESTBED_DIR") ? getenv("VELK_TESTBED_DIR") : "";
            setenv("VELK_TESTBED_DIR", ownDir.c_str(), 1);
        }
        std::string error;
        // load() is given no folder, so the environment variable has to be set before this call.
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        // The directory takes its domain and accounts from the registrar just loaded, so both
        // servers know the same users.
        ASSERT_TRUE(xcap.start(kamailio.domain, kamailio.accounts, &error)) << error;
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        setAppShell(&shell);
        service = PttService::sharedInstance();
        ASSERT_NE(service->core(), nullptr);
        service->setStartupDelegate(&shell);
    }
    // The service is disposed of while its servers still run, and a registrar of the test's own is
    // stopped only after that.
    void TearDown() override
    {
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        setAppShell(nullptr);
        drainMainQueue();
        // ownDir is filled only for a registrar started here, so a shared one is neither stopped
        // nor has its variable changed.
        if (!ownDir.empty()) {
            EXPECT_TRUE(kamailioScript("stop", ownDir));
            setenv("VELK_TESTBED_DIR", sharedDir.c_str(), 1);
        }
    }
    virtual bool ownKamailio() const { return false; }
    // Has to come before connect(). It points the service at both servers and stores the login,
    // while the fixture's start leaves these settings alone.
    void configure(const std::string& user, const std::string& password)
    {
        SettingsService* settings = service->settings();
        settings->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, QString::fromStdString("sip:" + kamailio.sipAddress()));
        settings->setString(VELK_SETTINGS_POC_DOMAIN, QString::fromStdString(kamailio.domain));
        settings->setString(VELK_SETTINGS_XCAP_ROOT_URI, QString::fromStdString(xcap.root()));
        settings->saveLogin(QString::fromStdString(user), QString::fromStdString(password));
    }
    int sipState() { return service->sipService()->state(); }

    PrivateHome home;
    LogLines log;
    std::string ownDir, sharedDir;
    Testbed::Kamailio kamailio;
    XcapServer xcap;
    RecordingShell shell;
    PttService* service = nullptr;
};

TEST_F(Login, ConnectsAndShowsTheApplication)
{
    configure("alice", kamailio.account("alice")->password);
    ASSERT_TRUE(service->connect());
    ASSERT_TRUE(waitUntil([&] { return shell.count("displayAppView") == 1; }));
    EXPECT_TRUE(service->isConnected());
    // isConnecting() stays true once the connection stands, so it must not be read as the opposite
    // of isConnected().
    EXPECT_TRUE(service->isConnecting());
    EXPECT_EQ(shell.count("handleRegistrationFailure"), 0);
    EXPECT_TRUE(service->isWatchingReachability());
}

TEST_F(Login, WrongPasswordIsReportedAsUnauthorized)
{
    // The prefix makes the password differ from the real one whatever that is.
    configure("bob", "not-" + kamailio.account("bob")->password);
    ASSERT_TRUE(service->connect());
    ASSERT_TRUE(waitUntil([&] { return shell.count("handleRegistrationFailure") == 1; }));
    EXPECT_EQ(shell.lastValue("handleRegistrationFailure"), VelkSipService::UNAUTHORIZED);
    // The start screen may be shown more than once on the way, so only a minimum is checked, while
    // the failure has to be reported once.
    EXPECT_GE(shell.count("displayStartupView"), 1);
    EXPECT_EQ(shell.count("displayAppView"), 0);
    EXPECT_FALSE(service->isConnected());
}

TEST_F(Login, EachContactEditIsSettledByItsOwnOutcome)
{
    configure("alice", kamailio.account("alice")->password);
    ASSERT_TRUE(service->connect());
    ASSERT_TRUE(waitUntil([&] { return shell.count("displayAppView") == 1; }));

    // What each edit hears: "ok" or the failure's reason.
    std::map<std::string, std::string> outcome;
    // The callbacks append to the outcome and do not assign it, so an edit settled twice would
    // read "okok" or "ok2" and fail the comparison. The name is captured as a pointer, which is
    // fine for the string literals used here.
    auto edit = [&](const char* name) {
        return std::make_pair([&outcome, name] { outcome[name] += "ok"; },
                              [&outcome, name](int reason) { outcome[name] += std::to_string(reason); });
    };
    auto bob = edit("bob");
    // This edit has to be finished first: it is what makes the later addition of the same user a
    // duplicate.
    service->addUser(VelkUser("sip:bob@poc.test", "Bob"), bob.first, bob.second);
    ASSERT_TRUE(waitUntil([&] { return outcome.count("bob") == 1; }));
    EXPECT_EQ(outcome["bob"], "ok");

    // Three edits at once, each with its own outcome, reported in the order they were made.
    auto again = edit("bob again"), carol = edit("carol"), dave = edit("dave");
    service->addUser(VelkUser("sip:bob@poc.test", "Bob"), again.first, again.second);
    service->addUser(VelkUser("sip:carol@poc.test", "Carol"), carol.first, carol.second);
    service->removeUser(VelkUser("sip:dave@poc.test", "Dave"), dave.first, dave.second);
    // The four entries are the first edit and the three just made; an entry appears once its edit
    // has been settled.
    ASSERT_TRUE(waitUntil([&] { return outcome.size() == 4; }));
    // Runs what is still queued, so a second report for one of the edits would show in the strings
    // below.
    drainMainQueue();
    EXPECT_EQ(outcome["bob again"], "2"); // already exists
    EXPECT_EQ(outcome["carol"], "ok");
    EXPECT_EQ(outcome["dave"], "0"); // no such contact
    EXPECT_EQ(service->pendingContactEdits(), 0);

    auto renamed = edit("renamed");
    // The replacement starts from the contact as the service now holds it. The new one has a
    // different address as well as a new name, and must be found under it.
    VelkUser carolNow = service->findUser("sip:carol@poc.test");
    ASSERT_FALSE(carolNow.isNull());
    service->replaceUser(carolNow, VelkUser("sip:carol2@poc.test", "Carol Two"), renamed.first, renamed.second);
    ASSERT_TRUE(waitUntil([&] { return outcome.count("renamed") == 1; }));
    EXPECT_EQ(outcome["renamed"], "ok");
    EXPECT_FALSE(service->findUser("sip:carol2@poc.test").isNull());
}

TEST_F(Login, AChangeToAnotherNetworkWhileConnectedReconnectsOverIt)
{
    configure("bob", kamailio.account("bob")->password);
    ASSERT_TRUE(service->connect());
    ASSERT_TRUE(waitUntil([&] { return shell.count("displayAppView") == 1; }));
    // What the monitor posts when the route to the server moved to another interface.
    NotificationCenter::defaultCenter().post(AppNotifications::kReachabilityChanged,
                                             notificationObject(service->pttReachability()));
    // Both lines are expected right after the post, so the service handles the change while the
    // notification is being posted.
    EXPECT_TRUE(log.contains("[PttService] Reachability seamlessly changed to: loopback (lo)"));
    EXPECT_TRUE(log.contains("[PttService] Network access brought back with: loopback (lo)"));
    // Lost first, then available: the engine drops the connection and registers again.
    ASSERT_TRUE(waitUntil([&] { return shell.count("displayAppView") == 2; }));
    EXPECT_TRUE(service->isConnected());
    // A notification of another monitor changes nothing.
    LogLines after;
    // It posts the same notification under another object. The service has to compare the object
    // with its own monitor, or a foreign one would make it reconnect.
    auto other = ReachabilityMonitor::forInternet();
    NotificationCenter::defaultCenter().post(AppNotifications::kReachabilityChanged, notificationObject(other.get()));
    EXPECT_FALSE(after.contains("[PttService]"));
}

/* Tests that stop the registrar or count its bindings: each has its own. */
class ServerLoss : public Login {
protected:
    // SetUp() asks this after the object is complete, so the override takes effect and a registrar
    // is started for this test alone.
    bool ownKamailio() const override { return true; }
    // Leaves the service logged in with "displayAppView" counted once. The tests below build on
    // that: a 2 means a new connection, a 1 that none was made.
    void connectAlice()
    {
        configure("alice", kamailio.account("alice")->password);
        ASSERT_TRUE(service->connect());
        ASSERT_TRUE(waitUntil([&] { return shell.count("displayAppView") == 1; }));
    }
};

/* The registrar's bindings of a user (a REGISTER without Contact), as Contact lines. */
std::string bindings(const Testbed::Kamailio& kamailio, const std::string& user)
{
    Testbed::Sipp::Options options;
    options.scenario = "shell/query_bindings.xml";
    options.remote = kamailio.sipAddress();
    options.keys = {{"domain", kamailio.domain}, {"aor_user", user}};
    options.authUser = user;
    options.authPassword = kamailio.account(user)->password;
    Testbed::Sipp sipp(options);
    std::string error;
    // An EXPECT and not an ASSERT, which could not be used in a function that returns a value. A
    // failed query is thus marked here even if the empty string returned looks like a user without
    // bindings.
    EXPECT_EQ(sipp.run(&error), Testbed::Sipp::kAllCallsPassed) << error << sipp.report();
    const std::vector<std::string> responses = sipp.receivedResponses();
    std::string contacts;
    if (responses.empty())
        return contacts;
    // Only the last response counts: a registrar that asks for credentials answers with a
    // challenge first, and the bindings come with the final answer. Both the full header name and
    // its short form "m:" are accepted, at the start of a line only.
    std::istringstream lines(responses.back());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Contact:", 0) == 0 || line.rfind("m:", 0) == 0)
            contacts += line + "\n";
    return contacts;
}

TEST_F(ServerLoss, LogOutUnregistersAndResetsTheStartScreen)
{
    connectAlice();
    // Shows that a binding exists before the log-out, so the empty result afterwards means that it
    // was removed.
    EXPECT_NE(bindings(kamailio, "alice").find("<sip:alice@127.0.0.1:"), std::string::npos);
    service->disconnect();
    ASSERT_TRUE(waitUntil([&] { return shell.count("resetStartup") == 1; }));
    // The un-registration is answered before the SIP service calls itself disconnected.
    ASSERT_TRUE(waitUntil([&] { return sipState() == VelkSipService::DISCONNECTED; }));
    EXPECT_EQ(bindings(kamailio, "alice"), "");
    EXPECT_GE(shell.count("displayStartupView"), 1);
    EXPECT_FALSE(service->isWatchingReachability());
}

TEST_F(ServerLoss, TheCountdownIsShownAndTheServiceComesBack)
{
    connectAlice();
    ASSERT_TRUE(kamailioScript("pause", ownDir));
    // Two ticks are the least that can show the countdown going down, which the end of the test
    // checks.
    ASSERT_TRUE(waitUntil([&] { return shell.count("handleTimerTick") >= 2; }));
    EXPECT_GE(shell.count("displayStartupView"), 1);
    ASSERT_TRUE(kamailioScript("resume", ownDir));
    // The countdown runs out, the engine connects again and the application is shown again.
    ASSERT_TRUE(waitUntil([&] { return shell.count("displayAppView") == 2; }, 60000));
    EXPECT_TRUE(service->isConnected());
    // The shell keeps its entries in order, so the values can be compared pair by pair. Each must
    // be smaller than the one before: 5, 4, 3 passes, while 5, 5 or a countdown that starts over
    // does not.
    std::vector<int> ticks;
    for (const auto& entry : shell.entries())
        if (entry.what == "handleTimerTick")
            ticks.push_back(entry.value);
    ASSERT_GE(ticks.size(), 2u);
    for (size_t i = 1; i < ticks.size(); ++i)
        EXPECT_LT(ticks[i], ticks[i - 1]) << "the seconds left count down";
}

// Cancels in the middle of a countdown, after at least one tick, and then checks that neither the
// countdown nor the connection comes back.
TEST_F(ServerLoss, CancellingStopsTheReconnection)
{
    connectAlice();
    ASSERT_TRUE(kamailioScript("pause", ownDir));
    ASSERT_TRUE(waitUntil([&] { return shell.count("handleTimerTick") >= 1; }));
    service->disconnect();
    ASSERT_TRUE(waitUntil([&] { return sipState() == VelkSipService::DISCONNECTED; }));
    // Counted only after the service is disconnected, so the ticks of the time before are already
    // in.
    const int ticks = shell.count("handleTimerTick");
    // The registrar is back before the long wait. A reconnection still running could therefore
    // succeed and would be seen as a second "displayAppView".
    ASSERT_TRUE(kamailioScript("resume", ownDir));
    // Past the moment a running countdown would have ended, nothing more has come.
    serveMainQueueFor(11000);
    EXPECT_LE(shell.count("handleTimerTick"), ticks + 1); // one may have been on its way
    EXPECT_EQ(shell.count("handleReconnectTimerDone"), 0);
    EXPECT_EQ(sipState(), VelkSipService::DISCONNECTED);
    EXPECT_EQ(shell.count("displayAppView"), 1);
}

} // namespace
