// `make run`'s script: against the local test bed when the user has no server, the program
// alone otherwise, and everything it started stopped once the program ends, here by a Ctrl-C
// as a terminal sends it. The program runs offscreen.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QTemporaryDir>

#include "testbed.h"

namespace {

using Clock = std::chrono::steady_clock;

// The banner's line written once the program's services are up.
const char kStarted[] = "[AppDelegate] PTT UUID:";

bool waitUntil(const std::function<bool()>& condition, int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool alive(pid_t pid)
{
    // A zombie is gone for good.
    const std::string stat = Testbed::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

/* scripts/run-client in a process group of its own, as a terminal's foreground job. */
class RunClient {
public:
    ~RunClient()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool start(const std::string& userData, const std::string& home)
    {
        const std::string output = home + ".out";
        const std::string leakOptions = leakCheckerOptions(home + ".lsan.supp");
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            setenv("XDG_DATA_HOME", userData.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("LSAN_OPTIONS", leakOptions.c_str(), 1);
            freopen(output.c_str(), "w", stdout);
            dup2(1, 2);
            execl("/bin/bash", "bash", PTT_SOURCE_DIR "/scripts/run-client", PTT_BUILD_DIR, home.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        output_ = output;
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }
    std::string output() const { return Testbed::readFile(output_); }

    /* Ctrl-C to the job; its exit status once it ended, -1 when it did not within `ms`. */
    int interrupt(int ms)
    {
        kill(-pid_, SIGINT);
        int status = 0;
        const bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    /* The leak checker's options for the program: ours, and the suppression of Qt 5's
     * offscreen platform, which never deletes its screen (the tests' own main suppresses it
     * too), in a file of its own since the checker reads one. */
    static std::string leakCheckerOptions(const std::string& path)
    {
        const char* given = getenv("LSAN_OPTIONS");
        std::string options = given ? given : "", suppressions;
        const size_t at = options.find("suppressions=");
        if (at != std::string::npos) {
            const size_t end = options.find(':', at);
            suppressions = Testbed::readFile(options.substr(at + 13, end == std::string::npos ? end : end - at - 13));
        }
        std::ofstream(path) << suppressions << "\nleak:libqoffscreen.so\n";
        return options + (options.empty() ? "" : ":") + "suppressions=" + path;
    }

    pid_t pid_ = -1;
    std::string output_;
};

std::string settingsIn(const std::string& userData)
{
    return userData + "/ptt-client/ptt_settings.ini";
}

void writeFile(const std::string& path, const std::string& text)
{
    QDir().mkpath(QString::fromStdString(path.substr(0, path.rfind('/'))));
    std::ofstream(path) << text;
}

std::vector<pid_t> testbedPids(const std::map<std::string, std::string>& env)
{
    std::vector<pid_t> pids;
    for (const char* key : {"PID", "POC_PID", "XCAP_SERVER_PID", "UPLOAD_PID"})
        pids.push_back(static_cast<pid_t>(std::stol(env.at(key))));
    return pids;
}

TEST(RunClient, WithoutAServerTheProgramMeetsTheTestBedAndBobAndACtrlCStopsThemAll)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const std::string userData = scratch.filePath("user-data").toStdString();
    const std::string home = scratch.filePath("home").toStdString();
    RunClient run;
    ASSERT_TRUE(run.start(userData, home));
    const std::string bobOut = home + "/bob/bob.out";
    // Bob is in the group and answering once the script hands over to the program.
    ASSERT_TRUE(waitUntil([&] { return run.output().find(kStarted) != std::string::npos; }, 60000))
        << run.output();
    const std::string bob = Testbed::readFile(bobOut);
    EXPECT_NE(bob.find("event CallEstablished"), std::string::npos) << bob;
    EXPECT_NE(bob.find("state CONNECTED"), std::string::npos) << bob;
    EXPECT_EQ(bob.find("error"), std::string::npos) << bob;

    std::map<std::string, std::string> env;
    std::string error;
    ASSERT_TRUE(Testbed::readEnvFile(home + "/testbed/testbed.env", &env, &error)) << error;
    // Alice's settings point at this test bed; her password is not in clear.
    const std::string alice = Testbed::readFile(home + "/data/ptt-client/ptt_settings.ini");
    EXPECT_NE(alice.find("sip_proxy_address=sip:127.0.0.1:" + env.at("SIP_PORT")), std::string::npos) << alice;
    EXPECT_NE(alice.find("poc_user=alice"), std::string::npos) << alice;
    EXPECT_NE(alice.find("xcap_root_uri=" + env.at("XCAP_SERVER_ROOT")), std::string::npos) << alice;
    EXPECT_NE(alice.find("autoconnect=false"), std::string::npos) << alice;
    EXPECT_EQ(alice.find(env.at("PASSWORD_alice")), std::string::npos) << alice;
    const std::vector<pid_t> servers = testbedPids(env);
    for (pid_t pid : servers)
        EXPECT_TRUE(alive(pid)) << pid;

    EXPECT_EQ(run.interrupt(30000), 0) << run.output();
    for (pid_t pid : servers)
        EXPECT_FALSE(alive(pid)) << "test-bed server " << pid << " outlived the program";
    EXPECT_NE(Testbed::readFile(bobOut).find("event SipUnregistered"), std::string::npos)
        << "bob did not un-register\n" << Testbed::readFile(bobOut);
    EXPECT_FALSE(QDir(QString::fromStdString(userData)).exists()) << "the user's own data folder was touched";
}

TEST(RunClient, AUserWithAServerGetsTheProgramAloneAndOneWithoutAProxyTheTestBed)
{
    const struct {
        const char* settings;
        bool testBed;
    } cases[] = {
        {"[default]\nsip_proxy_address=sip:127.0.0.1:9\n", false},
        {"[default]\npoc_user=alice\nsip_proxy_address=\n", true},
        {"[default]\nsip_proxy_address=\"\"\n", true},
    };
    for (const auto& c : cases) {
        QTemporaryDir scratch;
        ASSERT_TRUE(scratch.isValid());
        const std::string userData = scratch.filePath("user-data").toStdString();
        const std::string home = scratch.filePath("home").toStdString();
        writeFile(settingsIn(userData), c.settings);
        RunClient run;
        ASSERT_TRUE(run.start(userData, home));
        ASSERT_TRUE(waitUntil([&] { return run.output().find(kStarted) != std::string::npos; }, 60000))
            << run.output();
        EXPECT_EQ(QFileInfo::exists(QString::fromStdString(home + "/testbed/testbed.env")), c.testBed) << c.settings;
        if (!c.testBed) { // the script became the program, on the user's own settings
            EXPECT_NE(run.output().find("[AppDelegate] PID: " + std::to_string(run.pid())), std::string::npos);
            EXPECT_NE(run.output().find("[PttService] Settings: Reused stored settings"), std::string::npos);
        }
        EXPECT_EQ(run.interrupt(30000), 0) << run.output();
        if (c.testBed) {
            EXPECT_EQ(Testbed::readFile(settingsIn(userData)), c.settings) << "the user's settings were changed";
        }
    }
}

} // namespace
