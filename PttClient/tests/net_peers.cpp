#include "net_peers.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "testbed.h"

namespace NetTest {

namespace {

const char kOwnResolverVariable[] = "PTT_OWN_NAME_SERVER";
const int kPollMs = 20;

bool fail(std::string* error, const std::string& what)
{
    if (error)
        *error = what + ": " + strerror(errno);
    return false;
}

/* The question's name in lower case, dotted, and where the question ends (after its type and
 * class); false when the query is not one question of the usual form. */
bool readQuestion(const std::vector<unsigned char>& query, std::string* name, int* type, size_t* end)
{
    if (query.size() < 12 || query[4] != 0 || query[5] != 1)
        return false;
    size_t at = 12;
    name->clear();
    while (at < query.size() && query[at] != 0) {
        const size_t length = query[at];
        if (length > 63 || at + 1 + length > query.size())
            return false;
        if (!name->empty())
            *name += '.';
        for (size_t i = 0; i < length; ++i)
            *name += char(std::tolower(query[at + 1 + i]));
        at += 1 + length;
    }
    if (at + 5 > query.size())
        return false;
    *type = (query[at + 1] << 8) | query[at + 2];
    *end = at + 5;
    return true;
}

void append16(std::vector<unsigned char>* out, unsigned value)
{
    out->push_back((value >> 8) & 0xff);
    out->push_back(value & 0xff);
}

} // namespace

/* ---- name server ---- */

NameServer::~NameServer()
{
    stop();
}

bool NameServer::start(const std::string& address, std::string* error)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        *error = "not an IPv4 address: " + address;
        return false;
    }
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return fail(error, "socket");
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail(error, "bind " + address + ":53");
    thread_ = std::thread([this] { serve(); });
    return true;
}

void NameServer::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

void NameServer::setName(const std::string& name, const std::string& ipv4)
{
    std::lock_guard<std::mutex> lock(mutex_);
    name_.clear();
    for (char c : name)
        name_ += char(std::tolower(static_cast<unsigned char>(c)));
    inet_pton(AF_INET, ipv4.c_str(), &address_);
}

void NameServer::setAnswering(bool answering)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answering_ = answering;
}

int NameServer::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return int(held_.size());
}

void NameServer::answerHeld()
{
    std::vector<Query> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting.swap(held_);
    }
    for (const Query& query : waiting)
        answer(query);
}

void NameServer::serve()
{
    while (!stopping_) {
        pollfd wait{fd_, POLLIN, 0};
        if (poll(&wait, 1, kPollMs) <= 0)
            continue;
        Query query;
        query.bytes.resize(4096);
        query.fromLength = sizeof query.from;
        const ssize_t n = recvfrom(fd_, query.bytes.data(), query.bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&query.from), &query.fromLength);
        if (n <= 0)
            continue;
        query.bytes.resize(size_t(n));
        ++queries_;
        bool now;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            now = answering_;
            if (!now)
                held_.push_back(query);
        }
        if (now)
            answer(query);
    }
}

void NameServer::answer(const Query& query)
{
    std::string name;
    int type = 0;
    size_t end = 0;
    if (!readQuestion(query.bytes, &name, &type, &end))
        return;
    in_addr address;
    bool known;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        known = name == name_;
        address = address_;
    }
    // The header and the question as asked (without the additional records of EDNS), then
    // the one answer of an A query for the known name.
    std::vector<unsigned char> reply(query.bytes.begin(), query.bytes.begin() + long(end));
    const bool withAddress = known && type == 1;
    reply[2] = 0x80 | (query.bytes[2] & 0x01); // a response; recursion desired as asked
    reply[3] = known ? 0x80 : 0x83;             // recursion available; no error, or no such name
    reply[6] = 0;
    reply[7] = withAddress ? 1 : 0;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (withAddress) {
        append16(&reply, 0xc00c); // the question's name
        append16(&reply, 1);      // A
        append16(&reply, 1);      // IN
        append16(&reply, 0);
        append16(&reply, 60); // seconds to keep it
        append16(&reply, 4);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
        reply.insert(reply.end(), bytes, bytes + 4);
    }
    if (sendto(fd_, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&query.from),
               query.fromLength) == ssize_t(reply.size()))
        ++answered_;
}

/* ---- TCP relay ---- */

TcpRelay::~TcpRelay()
{
    stop();
}

bool TcpRelay::start(const std::string& listenHost, int listenPort, const std::string& targetHost, int targetPort,
                     std::string* error)
{
    target_.sin_family = AF_INET;
    target_.sin_port = htons(uint16_t(targetPort));
    if (inet_pton(AF_INET, targetHost.c_str(), &target_.sin_addr) != 1) {
        *error = "not an IPv4 address: " + targetHost;
        return false;
    }
    port_ = listenPort ? listenPort : Testbed::freePort();
    sockaddr_storage local{};
    socklen_t length;
    if (listenHost.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(uint16_t(port_));
        if (inet_pton(AF_INET6, listenHost.c_str(), &in6->sin6_addr) != 1) {
            *error = "not an address: " + listenHost;
            return false;
        }
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&local);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(uint16_t(port_));
        if (inet_pton(AF_INET, listenHost.c_str(), &in4->sin_addr) != 1) {
            *error = "not an address: " + listenHost;
            return false;
        }
        length = sizeof *in4;
    }
    listener_ = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int yes = 1;
    if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&local), length) != 0 || listen(listener_, 8) != 0)
        return fail(error, "listen on [" + listenHost + "]:" + std::to_string(port_));
    thread_ = std::thread([this] { serve(); });
    return true;
}

void TcpRelay::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

void TcpRelay::serve()
{
    // Pairs of (accepted, onward) descriptors; a pair ends when either side closes.
    std::vector<std::pair<int, int>> pairs;
    while (!stopping_) {
        std::vector<pollfd> waits{{listener_, POLLIN, 0}};
        for (const auto& pair : pairs) {
            waits.push_back({pair.first, POLLIN, 0});
            waits.push_back({pair.second, POLLIN, 0});
        }
        if (poll(waits.data(), waits.size(), kPollMs) <= 0)
            continue;
        const size_t polled = pairs.size(); // a pair accepted now is polled from the next turn
        if (waits[0].revents & POLLIN) {
            const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                const int onward = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (onward >= 0 && ::connect(onward, reinterpret_cast<sockaddr*>(&target_), sizeof target_) == 0) {
                    pairs.push_back({accepted, onward});
                    ++connections_;
                } else {
                    close(accepted);
                    if (onward >= 0)
                        close(onward);
                }
            }
        }
        std::vector<std::pair<int, int>> open(pairs.begin() + long(polled), pairs.end());
        for (size_t i = 0; i < polled; ++i) {
            bool ended = false;
            for (int side = 0; side < 2 && !ended; ++side) {
                const pollfd& wait = waits[1 + 2 * i + side];
                if (!(wait.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const int to = side == 0 ? pairs[i].second : pairs[i].first;
                char buffer[16384];
                const ssize_t n = read(wait.fd, buffer, sizeof buffer);
                ended = n <= 0 || send(to, buffer, size_t(n), MSG_NOSIGNAL) != n;
            }
            if (ended) {
                close(pairs[i].first);
                close(pairs[i].second);
            } else {
                open.push_back(pairs[i]);
            }
        }
        pairs.swap(open);
    }
    for (const auto& pair : pairs) {
        close(pair.first);
        close(pair.second);
    }
}

/* ---- own resolver ---- */

bool inOwnResolver()
{
    return getenv(kOwnResolverVariable) != nullptr;
}

std::string ownNameServerAddress()
{
    const char* address = getenv(kOwnResolverVariable);
    return address ? address : "";
}

namespace {

int runToEnd(const std::vector<std::string>& argv, const std::string& output)
{
    Testbed::Process process;
    std::string error;
    if (!process.start(argv, output, &error))
        return -1;
    int status = -1;
    return process.wait(240000, &status) ? status : -1;
}

} // namespace

OwnResolverRun rerunWithOwnResolver(const std::string& test, std::string* report)
{
    const std::string base = (Testbed::dir().empty() ? std::string("/tmp") : Testbed::dir()) + "/resolver-" +
                             std::to_string(getpid());
    if (runToEnd({"/usr/bin/unshare", "-m", "/bin/true"}, base + ".probe") != 0) {
        *report = "mount namespaces are not permitted here: " + Testbed::readFile(base + ".probe");
        return OwnResolverRun::NotPermitted;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        *report = "cannot find this program";
        return OwnResolverRun::Failed;
    }
    // A loopback address of this process's own: tests side by side each have their server.
    const unsigned pid = unsigned(getpid());
    const std::string address = "127." + std::to_string(64 + (pid >> 16) % 64) + "." + std::to_string((pid >> 8) & 0xff) +
                                "." + std::to_string(pid & 0xff);
    const std::string conf = base + ".resolv.conf";
    std::ofstream(conf) << "nameserver " << address << "\noptions timeout:2 attempts:1\n";
    setenv(kOwnResolverVariable, address.c_str(), 1);
    const int status = runToEnd({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                 "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" --gtest_filter=\"$3\"", "sh",
                                 conf, self, test},
                                base + ".out");
    unsetenv(kOwnResolverVariable);
    *report = Testbed::readFile(base + ".out");
    unlink((base + ".probe").c_str());
    unlink((base + ".out").c_str());
    unlink(conf.c_str());
    return status == 0 ? OwnResolverRun::Passed : OwnResolverRun::Failed;
}

} // namespace NetTest
