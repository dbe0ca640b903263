#include "testbed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace Testbed {

namespace {

std::string envOr(const char* name, const std::string& fallback)
{
    const char* value = getenv(name);
    return value && *value ? value : fallback;
}

std::string trim(const std::string& text)
{
    const char* space = " \t\r\n";
    size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos)
        return "";
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

bool toPort(const std::string& text, int* port)
{
    char* end = nullptr;
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end || value < 1 || value > 65535)
        return false;
    *port = static_cast<int>(value);
    return true;
}

// "alice,bob,carol"
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!trim(item).empty())
            items.push_back(trim(item));
    return items;
}

bool makeDirs(const std::string& path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

bool canBind(int type, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

} // namespace

std::string dir()
{
    return envOr("VELK_TESTBED_DIR", "");
}

std::string sourceDir()
{
    return envOr("VELK_SOURCE_DIR", "");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool readEnvFile(const std::string& path, std::map<std::string, std::string>* values,
                 std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "can't read " + path;
        return false;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            *error = path + ":" + std::to_string(number) + ": not KEY=value";
            return false;
        }
        (*values)[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
    }
    return true;
}

bool Kamailio::load(Kamailio* kamailio, std::string* error)
{
    if (dir().empty()) {
        *error = "VELK_TESTBED_DIR is not set; run the test through ctest";
        return false;
    }
    std::string path = dir() + "/kamailio.env";
    std::map<std::string, std::string> values;
    if (!readEnvFile(path, &values, error)) {
        *error += " (is the test declared with FIXTURES kamailio?)";
        return false;
    }
    auto need = [&](const std::string& key, std::string* out) {
        auto found = values.find(key);
        if (found == values.end() || found->second.empty()) {
            *error = path + " lacks " + key;
            return false;
        }
        *out = found->second;
        return true;
    };
    auto needPort = [&](const std::string& key, int* port) {
        std::string text;
        if (!need(key, &text))
            return false;
        if (!toPort(text, port)) {
            *error = path + ": " + key + " is no port: " + text;
            return false;
        }
        return true;
    };

    Kamailio loaded;
    std::string users, pid;
    if (!need("HOST", &loaded.host) || !need("DOMAIN", &loaded.domain)
        || !need("REALM", &loaded.realm) || !needPort("SIP_PORT", &loaded.sipPort)
        || !needPort("SIP_PORT_NOQOP", &loaded.sipPortNoQop)
        || !needPort("XCAP_PORT", &loaded.xcapPort) || !need("XCAP_ROOT", &loaded.xcapRoot)
        || !needPort("FOCUS_PORT", &loaded.focusPort) || !needPort("RLS_PORT", &loaded.rlsPort) || !need("USERS", &users) || !need("PID", &pid) || !need("LOG", &loaded.logPath))
        return false;
    for (const auto& user : splitList(users)) {
        Account account{user, ""};
        if (!need("PASSWORD_" + user, &account.password))
            return false;
        loaded.accounts.push_back(account);
    }
    loaded.pid = static_cast<pid_t>(atol(pid.c_str()));
    *kamailio = loaded;
    return true;
}

const Account* Kamailio::account(const std::string& user) const
{
    for (const auto& account : accounts)
        if (account.user == user)
            return &account;
    return nullptr;
}

std::string Kamailio::aor(const std::string& user) const
{
    return "sip:" + user + "@" + domain;
}

std::string Kamailio::sipAddress(bool qop) const
{
    return host + ":" + std::to_string(qop ? sipPort : sipPortNoQop);
}

namespace {

/* Test programs run side by side under ctest, and two of them could pick the same free port
 * between its check and its bind: each port handed out is also held by a lock file of the
 * test bed's folder, which the kernel releases with the process. Outside ctest there is no
 * folder, and the process's own bookkeeping alone decides. */
bool reservePortsAcrossProcesses(int port, int span, std::vector<int>* held)
{
    if (dir().empty())
        return true;
    const std::string folder = dir() + "/ports";
    if (!makeDirs(folder))
        return true;
    std::vector<int> taken;
    for (int p = port; p < port + span; ++p) {
        const std::string path = folder + "/" + std::to_string(p) + ".lock";
        const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (fd >= 0)
                close(fd);
            for (int other : taken)
                close(other);
            return false;
        }
        taken.push_back(fd);
    }
    held->insert(held->end(), taken.begin(), taken.end());
    return true;
}

} // namespace

int freePort(int span)
{
    // Below the kernel's ephemeral range (32768 up), so no outgoing
    // connection takes the port between this check and the bind.
    constexpr int kFirst = 20000, kLast = 32000;
    static std::mutex mutex;
    static std::set<int> handedOut;
    static std::vector<int> lockFiles; // open for the process's life
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    std::uniform_int_distribution<int> pick(kFirst, kLast - span);
    for (int attempt = 0; attempt < 500; ++attempt) {
        int port = pick(random);
        bool free = true;
        for (int p = port; free && p < port + span; ++p)
            free = !handedOut.count(p) && canBind(SOCK_STREAM, p) && canBind(SOCK_DGRAM, p);
        if (!free || !reservePortsAcrossProcesses(port, span, &lockFiles))
            continue;
        for (int p = port; p < port + span; ++p)
            handedOut.insert(p);
        return port;
    }
    return 0;
}

Process::~Process()
{
    kill();
}

bool Process::start(const std::vector<std::string>& argv, const std::string& outputPath,
                    std::string* error)
{
    if (running()) {
        *error = "already running";
        return false;
    }
    if (argv.empty()) {
        *error = "no command";
        return false;
    }
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);

    // The child gets default signal handling whatever the test changed, and
    // a process group of its own so a terminal's signals don't reach it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM})
        sigaddset(&defaults, signal);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int result = posix_spawnp(&pid, args[0], &files, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        *error = "can't start " + argv[0] + ": " + strerror(result);
        return false;
    }
    pid_ = pid;
    return true;
}

bool Process::wait(int ms, int* status)
{
    if (!running())
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int raw = 0;
        pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            *status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
            return true;
        }
        if (done < 0 && errno != EINTR) {
            pid_ = -1; // not our child any more; nothing left to wait for
            *status = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Process::kill()
{
    if (!running())
        return;
    ::kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

Sipp::Sipp(Options options) : options_(std::move(options)) {}

std::vector<std::string> Sipp::arguments() const
{
    // sipp also binds an RTP echo port pair (port and port + 2) and a
    // control port; each run gets its own so parallel runs don't collide.
    int mediaPort = freePort(3);
    int controlPort = freePort();
    std::vector<std::string> args = {
        "sipp", options_.remote,
        "-sf", sourceDir() + "/testbed/sipp/" + options_.scenario,
        "-i", "127.0.0.1", "-bind_local",
        "-p", std::to_string(localPort_),
        "-mp", std::to_string(mediaPort),
        "-cp", std::to_string(controlPort),
        "-t", options_.transport == Transport::Tcp ? "t1" : "u1",
        "-m", std::to_string(options_.calls),
        "-timeout", std::to_string(options_.timeoutSeconds) + "s", "-timeout_error",
        "-nostdin",
        "-trace_msg", "-message_file", runDir_ + "/messages.log",
        "-trace_err", "-error_file", runDir_ + "/errors.log",
        "-trace_screen", "-screen_file", runDir_ + "/screen.log",
    };
    for (const auto& key : options_.keys) {
        args.insert(args.end(), {"-key", key.first, key.second});
    }
    if (!options_.authUser.empty())
        args.insert(args.end(), {"-au", options_.authUser, "-ap", options_.authPassword});
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    return args;
}

bool Sipp::start(std::string* error)
{
    if (dir().empty() || sourceDir().empty()) {
        *error = "VELK_TESTBED_DIR or VELK_SOURCE_DIR is not set; run the test through ctest";
        return false;
    }
    static std::atomic<int> runs{0};
    std::string stem = options_.scenario.substr(0, options_.scenario.rfind('.'));
    runDir_ = dir() + "/sipp/" + stem + "-" + std::to_string(getpid()) + "-"
        + std::to_string(++runs);
    if (!makeDirs(runDir_)) {
        *error = "can't make " + runDir_ + ": " + strerror(errno);
        return false;
    }
    localPort_ = options_.localPort ? options_.localPort : freePort();
    if (!localPort_) {
        *error = "no free port";
        return false;
    }
    return process_.start(arguments(), runDir_ + "/output.log", error);
}

int Sipp::wait()
{
    int status = -1;
    if (!process_.wait((options_.timeoutSeconds + 5) * 1000, &status)) {
        process_.kill();
        return -1;
    }
    return status;
}

int Sipp::run(std::string* error)
{
    if (!start(error))
        return -1;
    return wait();
}

std::string Sipp::messages() const
{
    return readFile(runDir_ + "/messages.log");
}

std::vector<std::string> Sipp::receivedResponses() const
{
    // The trace is a series of blocks, each opened by a line of dashes, then
    // "UDP message received [n] bytes :" (or "... sent ..."), an empty line
    // and the message.
    std::vector<std::string> responses;
    std::istringstream in(messages());
    std::string line, current;
    bool received = false, inHeaders = false;
    auto flush = [&] {
        if (!current.empty())
            responses.push_back(current);
        current.clear();
        inHeaders = false;
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("-----------------------------------------------", 0) == 0) {
            flush();
            received = false;
        } else if (line.find("message received") != std::string::npos) {
            received = true;
        } else if (received && current.empty() && line.rfind("SIP/2.0 ", 0) == 0) {
            current = line + "\n";
            inHeaders = true;
        } else if (inHeaders) {
            if (line.empty())
                inHeaders = false;
            else
                current += line + "\n";
        }
    }
    flush();
    return responses;
}

std::vector<int> Sipp::receivedStatusCodes() const
{
    std::vector<int> codes;
    for (const auto& response : receivedResponses())
        codes.push_back(atoi(response.c_str() + strlen("SIP/2.0 ")));
    return codes;
}

std::string Sipp::report() const
{
    std::string text = "sipp run in " + runDir_ + "\n--- messages\n" + messages();
    text += "--- errors\n" + readFile(runDir_ + "/errors.log");
    text += "--- output\n" + readFile(runDir_ + "/output.log");
    return text;
}

namespace {
const char kInOwnNetwork[] = "VELK_IN_OWN_NETWORK";

/* A command's exit status, or -1 when it did not end within a minute. */
int runToEnd(const std::vector<std::string>& argv, const std::string& output)
{
    Process process;
    std::string error;
    if (!process.start(argv, output, &error))
        return -1;
    int status = -1;
    return process.wait(60000, &status) ? status : -1;
}
} // namespace

bool ResourceListServer::start(const Kamailio& kamailio, const std::string& xcapRoot, const std::string& form,
                               const std::string& base, std::string* error)
{
    output_ = base + ".log";
    trace_ = base + ".trace";
    std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/testbed/rls/rls.py",
                                     "--port", std::to_string(kamailio.rlsPort),
                                     "--proxy", kamailio.sipAddress(),
                                     "--domain", kamailio.domain,
                                     "--xcap-root", xcapRoot,
                                     "--notify-form", form,
                                     "--trace", trace_};
    for (const Account& account : kamailio.accounts) {
        argv.push_back("--account");
        argv.push_back(kamailio.aor(account.user) + "=" + account.password);
    }
    if (!process_.start(argv, output_, error))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(output_).find("ready ") != std::string::npos)
            return true;
        int status = 0;
        if (process_.wait(50, &status))
            break;
    }
    *error = "the resource-list server did not start: " + readFile(output_);
    return false;
}

bool inOwnNetwork()
{
    return getenv(kInOwnNetwork) != nullptr;
}

OwnNetworkRun rerunInOwnNetwork(const std::string& test, std::string* report)
{
    const std::string base = (dir().empty() ? envOr("TMPDIR", "/tmp") : dir()) + "/netns-" + std::to_string(getpid());
    if (runToEnd({"/usr/bin/unshare", "-n", "/bin/true"}, base + ".probe") != 0) {
        *report = "network namespaces are not permitted here: " + readFile(base + ".probe");
        return OwnNetworkRun::NotPermitted;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        *report = "cannot find this program";
        return OwnNetworkRun::Failed;
    }
    setenv(kInOwnNetwork, "1", 1);
    const int status = runToEnd({"/usr/bin/unshare", "-n", self, "--gtest_filter=" + test}, base + ".out");
    unsetenv(kInOwnNetwork);
    *report = readFile(base + ".out");
    unlink((base + ".probe").c_str());
    unlink((base + ".out").c_str());
    return status == 0 ? OwnNetworkRun::Passed : OwnNetworkRun::Failed;
}

} // namespace Testbed
