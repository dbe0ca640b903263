/*
 * Runs a baresip process as a SIP peer and lets a test steer and watch it. start() writes the
 * configuration, launches the process and waits in its log for the registration before it opens
 * the optional console and control connections. Each connection has a reader thread that stores
 * what arrives under one shared mutex and signals one condition variable, on which the waiting
 * methods sleep. stop() ends the process first, then the readers, then the sockets.
 */
#include "baresip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Testbed {

namespace {

using Clock = std::chrono::steady_clock;

const char kModulePath[] = "/usr/lib/baresip/modules";

// The flush pushes buffered text out before the result is taken, so a failed open or write shows
// up as false.
bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return bool(out.flush());
}

// A port of 0 means the feature was not asked for, and its lines are left out.
std::string configText(int sipPort, const Baresip::Options& options, int rtpStart, int controlPort, int consolePort)
{
    std::ostringstream out;
    out << "poll_method\t\tepoll\n"
        << "sip_listen\t\t127.0.0.1:" << sipPort << "\n"
        << "module_path\t\t" << kModulePath << "\n";
    for (const std::string& module : options.modules)
        out << "module\t\t\t" << module << "\n";
    if (consolePort > 0)
        out << "module\t\t\tcons.so\n"
            << "cons_listen\t\t127.0.0.1:" << consolePort << "\n";
    out << "module_tmp\t\taccount.so\n";
    for (const std::string& module : options.appModules)
        out << "module_app\t\t" << module << "\n";
    if (controlPort > 0)
        out << "module_app\t\tmenu.so\n"
            << "module_app\t\tctrl_tcp.so\n"
            << "ctrl_tcp_listen\t\t127.0.0.1:" << controlPort << "\n";
    // The upper bound is inclusive, hence the minus one: start 30002 with 10 ports gives
    // 30002-30011.
    if (rtpStart > 0)
        out << "rtp_ports\t\t" << rtpStart << "-" << rtpStart + options.rtpPorts - 1 << "\n";
    for (const std::string& line : options.config)
        out << line << "\n";
    return out.str();
}

std::string accountLine(const Kamailio& kamailio, const Account& account, const std::string& parameters)
{
    return "<sip:" + account.user + "@" + kamailio.domain + ";transport=tcp>;auth_pass=" + account.password
        + ";outbound=\"sip:" + kamailio.sipAddress(true) + ";transport=tcp\";regint=600" + parameters + "\n";
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

/* baresip says "bob@poc.test: {0/TCP/v4} 200 OK (...) [1 binding]" when the registrar took it. */
bool registeredIn(const std::string& output, const std::string& aor)
{
    std::istringstream in(output);
    // The address must open the line and be followed by ": ", so another account's 200 OK does not
    // count.
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, aor.size() + 2, aor + ": ") == 0 && line.find(" 200 OK") != std::string::npos)
            return true;
    return false;
}

// Tests the predicate before looking at the clock, so it runs at least once even with 0 ms and
// once more after the last sleep; the wait can therefore overrun slightly.
template <typename Predicate>
bool pollFor(Predicate predicate, int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!predicate()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

Baresip::~Baresip()
{
    stop();
}

bool Baresip::start(const Kamailio& kamailio, const std::string& dir, const Options& options, std::string* error)
{
    // Looked up before anything is written or launched, so an unknown user leaves no trace on
    // disk.
    const Account* account = kamailio.account(options.user);
    if (!account) {
        *error = "the test bed has no account " + options.user;
        return false;
    }
    aor_ = options.user + "@" + kamailio.domain;
    const std::string configDir = dir + "/baresip";
    // Results are ignored because the directories may exist already; a real failure surfaces when
    // the files below cannot be written. Parents of `dir` are not created.
    mkdir(dir.c_str(), 0755);
    mkdir(configDir.c_str(), 0755);
    const int sipPort = freePort(2); // SIP, and the next one for TLS should it listen there
    const int controlPort = options.control ? freePort() : 0;
    const int consolePort = options.console ? freePort() : 0;
    // baresip puts RTP on an even port of its range: the range starts even.
    const int rtpFree = options.rtpPorts > 0 ? freePort(options.rtpPorts + 1) : 0;
    // Rounds up to even, which is why one port more than the range was requested: for 10 ports, 11
    // starting at 30001 become 30002 to 30011, still inside the block.
    rtpStart_ = rtpFree + (rtpFree & 1);
    // Zero counts as a failure only for ports that were asked for, as the others are zero on
    // purpose.
    if (sipPort == 0 || (options.control && controlPort == 0) || (options.console && consolePort == 0)
        || (options.rtpPorts > 0 && rtpFree == 0)) {
        *error = "no free ports for baresip";
        return false;
    }
    if (!writeText(configDir + "/config", configText(sipPort, options, rtpStart_, controlPort, consolePort))
        || !writeText(configDir + "/accounts", accountLine(kamailio, *account, options.accountParameters))
        || !writeText(configDir + "/contacts", joined(options.contacts))) {
        *error = "cannot write baresip's configuration in " + configDir;
        return false;
    }
    outputPath_ = dir + "/baresip.log";
    if (!process_.start({"baresip", "-f", configDir}, outputPath_, error))
        return false;
    // Connecting below relies on this wait, since the modules are listening by the time the
    // registration succeeds. On this and later failures the process keeps running until stop() or
    // the destructor.
    if (!pollFor([&] { return registeredIn(output(), aor_); }, 15000)) {
        *error = "baresip did not register:\n" + output();
        return false;
    }
    if (options.console) {
        // Its console shows what it tells the user to whoever is connected: connected before the
        // test acts, it misses nothing.
        console_ = connectTo(consolePort);
        if (console_ < 0) {
            *error = std::string("cannot reach baresip's console: ") + strerror(errno) + "\n" + output();
            return false;
        }
        consoleReader_ = std::thread(&Baresip::readConsole, this);
    }
    return !options.control || connectControl(controlPort, error);
}

void Baresip::stop()
{
    // SIGINT makes it un-register before it ends; the process is killed if it does not end.
    if (process_.running()) {
        kill(process_.pid(), SIGINT);
        int status = 0;
        if (!process_.wait(10000, &status))
            process_.kill();
    }
    // Shutting down wakes a reader blocked in recv, which then leaves its loop. The descriptors
    // are closed only after the joins, so no reader can touch a number that has been reused.
    for (int* fd : {&control_, &console_})
        if (*fd >= 0)
            shutdown(*fd, SHUT_RDWR);
    for (std::thread* reader : {&reader_, &consoleReader_})
        if (reader->joinable())
            reader->join();
    // Resetting to -1 makes a second stop(), such as the destructor's after an explicit one, do
    // nothing here.
    for (int* fd : {&control_, &console_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

/* A TCP connection to one of its ports; they listen once its modules are loaded, which is before
 * it registers: no wait here. -1 with errno on failure. */
int Baresip::connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // close() may overwrite errno, which the callers print, so the connect failure is kept
        // across it.
        const int failure = errno;
        close(fd);
        errno = failure;
        fd = -1;
    }
    return fd;
}

bool Baresip::connectControl(int port, std::string* error)
{
    control_ = connectTo(port);
    if (control_ < 0) {
        *error = std::string("cannot reach baresip's ctrl_tcp: ") + strerror(errno) + "\n" + output();
        return false;
    }
    reader_ = std::thread(&Baresip::readControl, this);
    return true;
}

// Ends when the connection closes or fails. It does not set closed_, so a waitForConsole() pending
// then runs to its timeout.
void Baresip::readConsole()
{
    char chunk[4096];
    for (ssize_t got; (got = recv(console_, chunk, sizeof(chunk), 0)) > 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        consoleText_.append(chunk, static_cast<size_t>(got));
        changed_.notify_all();
    }
}

bool Baresip::waitForConsole(const std::string& text, int ms)
{
    // Searches everything shown since the connection was made, so text that came before the call
    // satisfies it at once.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return consoleText_.find(text) != std::string::npos; });
}

std::string Baresip::console() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return consoleText_;
}

/* Netstrings "LENGTH:JSON," of answers and events, until the connection ends. */
void Baresip::readControl()
{
    std::string buffer;
    char chunk[4096];
    for (ssize_t got; (got = recv(control_, chunk, sizeof(chunk), 0)) > 0;) {
        buffer.append(chunk, static_cast<size_t>(got));
        // One recv may bring several frames or part of one; complete frames are taken off the
        // front and the rest stays for the next chunk.
        for (;;) {
            const size_t colon = buffer.find(':');
            if (colon == std::string::npos)
                break;
            const size_t length = std::stoul(buffer.substr(0, colon));
            // Colon, payload and trailing comma must all be there: "2:{}," has its colon at 1 and
            // needs 1 + 1 + 2 + 1 = 5 bytes, the same count erased below.
            if (buffer.size() < colon + 1 + length + 1)
                break;
            const QJsonObject message =
                QJsonDocument::fromJson(QByteArray::fromStdString(buffer.substr(colon + 1, length))).object();
            buffer.erase(0, colon + 1 + length + 1);
            std::lock_guard<std::mutex> lock(mutex_);
            // Events keep their arrival order and are never removed, so their index serves as a
            // lasting number. Messages that are neither event nor response are dropped.
            if (message.value("event").toBool())
                events_.push_back({message.value("type").toString().toStdString(),
                                   message.value("param").toString().toStdString()});
            else if (message.value("response").toBool())
                answers_.push_back({message.value("token").toString().toStdString(),
                                    {message.value("ok").toBool(), message.value("data").toString().toStdString()}});
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Releases command() and waitForEvent(), which would otherwise sit out their full timeout for
    // something that can no longer arrive.
    closed_ = true;
    changed_.notify_all();
}

bool Baresip::command(const std::string& name, const std::string& params, std::string* data, int ms)
{
    std::string token;
    {
        // Taken under the lock so that callers on different threads get different tokens and each
        // finds its own answer.
        std::lock_guard<std::mutex> lock(mutex_);
        token = "t" + std::to_string(++nextToken_);
    }
    QJsonObject request;
    request.insert("command", QString::fromStdString(name));
    request.insert("params", QString::fromStdString(params));
    request.insert("token", QString::fromStdString(token));
    const QByteArray json = QJsonDocument(request).toJson(QJsonDocument::Compact);
    const std::string frame = std::to_string(json.size()) + ":" + json.toStdString() + ",";
    // Fails at once without a control connection. MSG_NOSIGNAL turns a closed peer into an error
    // here instead of a SIGPIPE that would end the test program.
    if (control_ < 0 || send(control_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    bool ok = false;
    const bool answered = changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        // Answers are searched before closed_ is considered, so one that arrived just before the
        // connection ended still counts. `data` is filled for a refused command too, whereas a
        // close without an answer leaves `ok` false.
        for (const auto& answer : answers_) {
            if (answer.first == token) {
                ok = answer.second.first;
                if (data)
                    *data = answer.second.second;
                return true;
            }
        }
        return closed_;
    });
    return answered && ok;
}

// Take eventCount() before the action and pass it as `from`, so older events of the same type do
// not match: with 3 events seen, only index 3 and up qualify. The result plus one is the next
// `from`.
int Baresip::waitForEvent(const std::string& type, int ms, size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (size_t i = from; i < events_.size(); ++i) {
            if (events_[i].type == type) {
                found = static_cast<int>(i);
                return true;
            }
        }
        return closed_;
    });
    return found;
}

size_t Baresip::eventCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

bool Baresip::waitForOutput(const std::string& text, int ms) const
{
    return pollFor([&] { return output().find(text) != std::string::npos; }, ms);
}

std::string Baresip::output() const
{
    // Reads the log afresh on each call, so pollers see what the process has added since.
    return readFile(outputPath_);
}

} // namespace Testbed
