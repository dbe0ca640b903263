#ifndef VELK_TEST_TESTBED_H
#define VELK_TEST_TESTBED_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

/* Access to the real peers of testbed/: where the running servers listen, free
 * ports for a test's own sockets, and child processes such as sipp. */
namespace Testbed {

/* $VELK_TESTBED_DIR: where the fixtures of this ctest run keep their files. */
std::string dir();
/* $VELK_SOURCE_DIR: the source tree, holding testbed/sipp/ and the like. */
std::string sourceDir();

/* KEY=value lines; blank lines and lines starting with '#' are skipped.
 * False with a reason when the file can't be read or a line has no '='. */
bool readEnvFile(const std::string& path, std::map<std::string, std::string>* values,
                 std::string* error);

struct Account {
    std::string user;
    std::string password;
};

/* The kamailio of the `kamailio` fixture, as testbed/kamailio/start wrote it
 * down in $VELK_TESTBED_DIR/kamailio.env. */
struct Kamailio {
    std::string host;
    std::string domain;
    std::string realm;
    int sipPort = 0;      // UDP and TCP; Digest challenges with qop=auth
    int sipPortNoQop = 0; // UDP and TCP; Digest challenges without qop
    int xcapPort = 0;     // HTTP with Digest
    std::string xcapRoot; // "http://host:port/xcap-root"
    int focusPort = 0;    // TCP; where kamailio sends new PoC sessions (the test starts the focus)
    int rlsPort = 0;      // UDP; where kamailio sends list subscriptions (the test starts rls.py)
    std::vector<Account> accounts;
    pid_t pid = 0;
    std::string logPath;

    static bool load(Kamailio* kamailio, std::string* error);
    /* Null when the fixture has no such user. */
    const Account* account(const std::string& user) const;
    /* "sip:user@domain" */
    std::string aor(const std::string& user) const;
    /* "host:port" */
    std::string sipAddress(bool qop = true) const;
};

/* A port of 127.0.0.1, free for UDP and TCP when asked, below the ephemeral
 * range, and never handed out twice by one process. With `span` > 1 the
 * ports up to port + span - 1 are free as well. Returns 0 when none is found. */
int freePort(int span = 1);

/* A child process with its standard output and error in a file. The
 * destructor kills it and waits for it, so it never outlives the test. */
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& outputPath,
               std::string* error);
    /* Waits up to `ms` for the end; true with the exit status (128 + signal
     * number when a signal ended it). */
    bool wait(int ms, int* status);
    /* SIGKILL and wait; nothing when it isn't running. */
    void kill();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

enum class Transport { Udp, Tcp };

/* One sipp run of a scenario in testbed/sipp/, on its own ports, bounded by
 * a call count and a global timeout so it can't hang. Its message trace,
 * errors and screen go to a directory of its own under $VELK_TESTBED_DIR/sipp/. */
class Sipp {
public:
    struct Options {
        std::string scenario; // file name in testbed/sipp/, e.g. "register.xml"
        std::string remote;   // "host:port"
        Transport transport = Transport::Udp;
        std::map<std::string, std::string> keys; // [key] values of the scenario
        std::string authUser;                    // for [authentication]
        std::string authPassword;
        int calls = 1;
        int timeoutSeconds = 10;
        int localPort = 0; // 0: a free one
        std::vector<std::string> extraArgs; // further sipp options, e.g. a call rate
    };

    /* sipp's exit status when every call passed. */
    static constexpr int kAllCallsPassed = 0;

    explicit Sipp(Options options);

    bool start(std::string* error);
    /* Waits for the end, at most the scenario timeout and some slack, and
     * kills sipp after that. The exit status, or -1 when it had to be killed
     * or never started. */
    int wait();
    /* start() and wait() in one. */
    int run(std::string* error);

    int localPort() const { return localPort_; }
    const std::string& runDir() const { return runDir_; }
    /* Every message sipp sent and received, as it traced them. */
    std::string messages() const;
    /* Status codes of the responses sipp received, in order. */
    std::vector<int> receivedStatusCodes() const;
    /* The received responses (start line to the end of the headers). */
    std::vector<std::string> receivedResponses() const;
    /* The messages, errors and screen, for a failure report. */
    std::string report() const;

private:
    std::vector<std::string> arguments() const;

    Options options_;
    int localPort_ = 0;
    std::string runDir_;
    Process process_;
};

/* The whole file, or an empty string. */
std::string readFile(const std::string& path);

/* testbed/rls/rls.py on the port kamailio sends list subscriptions to, serving the fixture's
 * accounts with the lists their rls-services documents under `xcapRoot` name, its NOTIFY
 * bodies in `form` ("multipart" or "pidf"). Its output and its trace of every message go to
 * `base` + ".log" and ".trace". A test that runs it holds the ctest resource lock "rls". */
class ResourceListServer {
public:
    bool start(const Kamailio& kamailio, const std::string& xcapRoot, const std::string& form,
               const std::string& base, std::string* error);
    std::string trace() const { return readFile(trace_); }

private:
    Process process_;
    std::string output_, trace_;
};

/* This program run again for one test ("Suite.Name"), in a network namespace of its own
 * (unshare -n, which needs root), where the test may change how the system's network
 * behaves without touching any other test. inOwnNetwork() is true in that run. */
enum class OwnNetworkRun { Passed, Failed, NotPermitted };
bool inOwnNetwork();
OwnNetworkRun rerunInOwnNetwork(const std::string& test, std::string* report);

} // namespace Testbed

#endif
