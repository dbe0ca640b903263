/*
 * Provides the two sides of a network test: plain loopback peers on one, and a VelkNet service
 * running on its own event loop on the other. What the service reports goes through small callback
 * adapters into a Recorder, which stores it under a mutex and wakes waiting test threads. The
 * peers use blocking sockets and poll with a timeout before they accept or read, so a silent
 * engine makes a call return empty-handed instead of hanging the test.
 */
#include "test_net_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <event2/thread.h>

#include "velk_net_tcp.h"
#include "velk_utils.h"

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Also true on a hangup or socket error, since poll reports those unasked. The caller's recv then
// returns 0 or less, which is how a closed connection is noticed.
bool readable(int fd, int ms)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, ms) > 0;
}

} // namespace

// Port 0 lets the system choose, and port_ then holds the real number read back from the socket.
// If bind or listen fails, listener_ is -1 and accept returns -1 at once.
TcpPeer::TcpPeer(int port, int backlog)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = loopback(port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || listen(listener_, backlog) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    port_ = boundPort(listener_);
}

TcpPeer::~TcpPeer()
{
    closeConnection();
    closeListener();
}

// Holds one connection at a time: a newly arrived one replaces and closes the previous one, while
// a timeout leaves the previous one open.
int TcpPeer::accept(int ms)
{
    if (listener_ < 0 || !readable(listener_, ms))
        return -1;
    closeConnection();
    connection_ = ::accept(listener_, nullptr, nullptr);
    // Without this, Nagle's algorithm could join the small pieces written by send, and the
    // receiver would not see a message split up.
    int on = 1;
    setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return connection_;
}

// Splits the bytes to exercise the receiver's framing: 10 bytes with a piece of 4 go out as 4, 4
// and 2. A piece of 0 means everything in one write, and empty input returns true without writing.
bool TcpPeer::send(const std::string& bytes, size_t piece, int pauseMs)
{
    if (piece == 0)
        piece = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t length = std::min(piece, bytes.size() - at);
        if (::send(connection_, bytes.data() + at, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
            return false;
        if (pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

std::string TcpPeer::receive(int ms)
{
    std::string out;
    char chunk[4096];
    while (connection_ >= 0 && readable(connection_, ms)) {
        ssize_t count = recv(connection_, chunk, sizeof(chunk), 0);
        if (count <= 0)
            break;
        out.append(chunk, static_cast<size_t>(count));
        // The full timeout applies only to the first bytes. After that, 50 ms of silence counts as
        // the end, so a reply in several segments is still gathered whole.
        ms = 50;
    }
    return out;
}

void TcpPeer::closeConnection()
{
    if (connection_ >= 0)
        ::close(connection_);
    connection_ = -1;
}

void TcpPeer::closeListener()
{
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
}

UdpPeer::UdpPeer(int port)
{
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    port_ = boundPort(fd_);
}

UdpPeer::~UdpPeer()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool UdpPeer::sendTo(int port, const std::string& bytes)
{
    sockaddr_in address = loopback(port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address))
        == static_cast<ssize_t>(bytes.size());
}

std::string UdpPeer::receive(int ms)
{
    if (fd_ < 0 || !readable(fd_, ms))
        return std::string();
    // Larger than the biggest UDP payload, so no datagram is cut short. An empty datagram gives
    // the same result as a timeout.
    char datagram[65536];
    ssize_t count = recv(fd_, datagram, sizeof(datagram), 0);
    return count > 0 ? std::string(datagram, static_cast<size_t>(count)) : std::string();
}

// The hook runs before the lock is taken, so it may call the recorder's own getters without
// deadlock. It also runs before the message is stored, so once waitForMessages has counted a
// message, its hook has finished.
void Recorder::message(const char* text, unsigned long length)
{
    std::string copy(text, length);
    if (onMessage)
        onMessage(copy);
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(copy);
    changed_.notify_all();
}

void Recorder::failure(velk_transport_t transport, VelkNet::Operation operation)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back({transport, operation});
    changed_.notify_all();
}

void Recorder::reregister()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++reregisters_;
    changed_.notify_all();
}

// The predicate is called with mutex_ held, so it must read the fields directly; calling
// messages() or another locking getter from it would deadlock. It is checked before the first
// wait, so events that came earlier count too.
template <typename Predicate>
bool Recorder::waitUntil(int ms, Predicate predicate)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), predicate);
}

bool Recorder::waitForMessages(size_t count, int ms)
{
    return waitUntil(ms, [&] { return messages_.size() >= count; });
}

bool Recorder::waitForReregisters(int count, int ms)
{
    return waitUntil(ms, [&] { return reregisters_ >= count; });
}

// Returns a copy, so the caller can go through it while the loop thread adds more.
std::vector<std::string> Recorder::messages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<Recorder::Failure> Recorder::failures()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

int Recorder::reregisters()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reregisters_;
}

namespace {

// This and the next two adapters keep a plain pointer to the recorder, which must therefore
// outlive every callback the service can still make.
class RecordMessage : public VelkNet::ReceiveCallback {
public:
    explicit RecordMessage(Recorder* recorder) : recorder_(recorder) {}
    void call(char* text, unsigned long length) override { recorder_->message(text, length); }

private:
    Recorder* recorder_;
};

class RecordFailure : public VelkNet::ErrorCallback {
public:
    explicit RecordFailure(Recorder* recorder) : recorder_(recorder) {}
    void call(velk_transport_t transport, VelkNet::Operation operation) override
    {
        recorder_->failure(transport, operation);
    }

private:
    Recorder* recorder_;
};

class RecordReregister : public QRunnable {
public:
    explicit RecordReregister(Recorder* recorder) : recorder_(recorder) {}
    void run() override { recorder_->reregister(); }

private:
    Recorder* recorder_;
};

class RunFunction : public QRunnable {
public:
    explicit RunFunction(std::function<void()> work) : work_(std::move(work)) {}
    void run() override { work_(); }

private:
    std::function<void()> work_;
};

typedef int (*ChopFunction)(VelkSipStream&, char**);

} // namespace

NetHarness::NetHarness(const VelkNet::Timing& timing)
{
    // libevent has to be told to use threads before an event base is created, so this comes ahead
    // of the loop. The static makes it happen once per process, however many harnesses are built.
    static bool threadsReady = evthread_use_pthreads() == 0;
    (void)threadsReady;
    loop = std::make_shared<VelkAsync::Loop>();
    loop->init();
    loop->start();
    service = VelkNet::Service::create(loop, timing);
    service->setFramingCallback(
        new VelkCallable::Call2Func2<VelkSipStream&, char**, ChopFunction>(velk_utils_sip_stream_chop));
    service->setReceiveCallback(new RecordMessage(&recorder));
    service->setReregisterCallback(new RecordReregister(&recorder));
    service->setErrorCallback(new RecordFailure(&recorder));
}

NetHarness::~NetHarness()
{
    // The service is closed while the loop still runs, and the loop is stopped before the service
    // reference is dropped. The loop is destroyed last.
    service->close();
    loop->stop();
    service.reset();
    loop->destroy();
}

// Short limits let tests of timeouts finish in about half a second. The idle limit stays at a
// minute so that it doesn't cut in during them.
VelkNet::Timing NetHarness::fastTiming()
{
    VelkNet::Timing timing;
    timing.connectTimeoutMs = 500;
    timing.idleTimeoutMs = 60 * 1000;
    timing.reregisterDelayMs = 500;
    timing.sendTimeoutMs = 500;
    return timing;
}

void NetHarness::setProxy(const std::string& uri)
{
    VelkSipUri proxy(uri.c_str());
    proxy.validate();
    service->setProxyUri(proxy);
}

void NetHarness::onLoop(const std::function<void()>& work)
{
    loop->runOnThreadAndWait(new RunFunction(work));
}

std::string sipMessage(const std::string& firstLine, const std::string& body, const std::string& extraHeaders)
{
    // Content-Length is counted from the body in bytes, so "hello" gives 5. It follows
    // extraHeaders directly, so each extra header must bring its own line ending.
    return firstLine + "\r\n"
        "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK-test\r\n"
        "Call-ID: a84b4c76e66710@127.0.0.1\r\n"
        "CSeq: 1 OPTIONS\r\n"
        + extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Useful only for comparing two readings: the total includes the "." and ".." entries and the
// descriptor opendir itself uses. Three open descriptors therefore give 6, and a directory that
// can't be opened gives 0.
int openDescriptorCount()
{
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (fds && readdir(fds))
        ++count;
    if (fds)
        closedir(fds);
    return count;
}
