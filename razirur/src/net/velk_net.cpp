#include "velk_net.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <netdb.h>
#include <set>
#include <string>
#include <sys/socket.h>

#include <mutex>

#include <event2/event.h>

#include "velk_async.h"
#include "velk_log.h"
#include "velk_net_tcp.h"
#include "velk_utils.h"

namespace VelkNet {

namespace {

const char kDefaultSipPort[] = "5060";

/* An address field that any thread may read while another sets it: each distinct text is
 * kept for the service's life, so a pointer handed out never dangles, and the current one
 * is swapped atomically. A device has few addresses, so the kept texts stay few. */
class AddressText {
public:
    const char* get() const { return current_.load(std::memory_order_acquire); }
    void set(const char* text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto kept = texts_.insert(text).first;
        current_.store(kept->c_str(), std::memory_order_release);
    }

private:
    std::mutex mutex_;
    std::set<std::string> texts_; // nodes never move: their texts stay where they are
    std::atomic<const char*> current_{""};
};

struct LocalAddress {
    QByteArray text;
    int port = 0;
    bool ipv6 = false;
};

bool readLocalAddress(int fd, LocalAddress* out)
{
    struct sockaddr_storage local;
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
    const auto* address = reinterpret_cast<const sockaddr*>(&local);
    out->text = velk_net_address_text(address);
    out->port = velk_net_address_port(address);
    out->ipv6 = address->sa_family == AF_INET6;
    return true;
}

void setSendTimeout(int fd, int milliseconds)
{
    const struct timeval timeout = velk_utils_ms_to_timeval(milliseconds);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0)
        velk_log(VELK_LOG_WARNING, "[net]: Could not set a send time-out on socket %d: %s\n", fd, strerror(errno));
}

int boundPort(int fd)
{
    LocalAddress local;
    return readLocalAddress(fd, &local) ? local.port : -1;
}

struct addrinfo makeHints(int flags, int socktype, int protocol)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = flags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    return hints;
}

} // namespace

class ServiceImpl : public Service {
public:
    ServiceImpl(const std::shared_ptr<VelkAsync::Loop>& loop, const Timing& timing);
    ~ServiceImpl() override;
    ServiceImpl(const ServiceImpl&) = delete;
    ServiceImpl& operator=(const ServiceImpl&) = delete;

    bool connect(velk_transport_t transport) override;
    int close() override;

    void setFramingCallback(FramingCallback* callback) override { tcp_.setFramingCallback(callback); }
    void setReceiveCallback(ReceiveCallback* callback) override;
    void setReregisterCallback(QRunnable* runnable) override { reregister_.reset(runnable); }
    void setErrorCallback(ErrorCallback* callback) override { error_.reset(callback); }

    const char* localIp() const override { return localIp_.get(); }
    void setLocalIp(const char* address) override;
    int localPort() const override { return ports_.local; }
    void setLocalPort(int port) override { ports_.local = port; }
    const char* nattedIp() const override { return nattedIp_.get(); }
    void setNattedIp(const char* address) override;
    int nattedPort() const override { return nattedPort_; }
    void setNattedPort(int port) override { nattedPort_ = port; }

    VelkSipUri proxyUri() const override { return proxyUri_; }
    const char* proxyUriString() const override { return proxyUri_.toString(); }
    void setProxyUri(const VelkSipUri& uri) override { proxyUri_ = uri; }

    QSharedPointer<Socket> socket(velk_transport_t transport) override;
    bool mediaViaProxy() const override { return ipv6_; }

    void onTcpConnectionClosed();
    static void onReregisterTimer(int fd, short events, ServiceImpl* service);
    static void onUdpRead(evutil_socket_t fd, short events, void* arg);

private:
    // The largest UDP payload: a registrar that lists many bindings answers with several kB.
    enum { UDP_READ_SIZE = 65535 };

    QByteArray proxyHost() const { return QByteArray(proxyUri_.host()); }
    QByteArray proxyPort() const;
    bool tcpConnect(const char* host, const char* port);
    bool connectUdp(const char* host, const char* port);
    bool openTcp(const TcpSocketPtr& connection, struct addrinfo* addresses);
    void storeLocalAddress(const LocalAddress& address);
    void followLocalPortSoon();
    void followLocalPort();
    QSharedPointer<Socket> udpOrInvalid() const;
    void dropUdpSocket();
    void closeNow();
    void reportError(velk_transport_t transport, Operation operation);
    void receiveDatagram(int fd);

    // Declared in reverse order of their release at destruction.
    std::shared_ptr<VelkAsync::Loop> loop_;
    VelkSipUri proxyUri_;
    TcpQueueImpl tcp_;
    mutable std::mutex udpMutex_; // senders on other threads read the UDP socket
    QSharedPointer<SocketImpl> udp_;
    QSharedPointer<ReceiveCallback> udpReceive_;
    QSharedPointer<ErrorCallback> error_;
    QSharedPointer<QRunnable> reregister_;
    QSharedPointer<VelkAsync::Timer> reregisterTimer_;
    QSharedPointer<VelkAsync::Timer> retiredReregisterTimer_;
    AddressText localIp_;
    AddressText nattedIp_;

    LocalPorts ports_;
    std::atomic<int> nattedPort_{999};
    std::atomic<bool> ipv6_{false};
    int reregisterDelayMs_ = 0;
    Timing timing_;
    std::mutex tcpConnectMutex_; // one TCP connect at a time, whichever thread asks
    char udpBuffer_[UDP_READ_SIZE + 1];
};

std::shared_ptr<Service> Service::create(const std::shared_ptr<VelkAsync::Loop>& loop, const Timing& timing)
{
    return std::make_shared<ServiceImpl>(loop, timing);
}

ServiceImpl::ServiceImpl(const std::shared_ptr<VelkAsync::Loop>& loop, const Timing& timing)
    : loop_(loop), tcp_(loop), timing_(timing)
{
    typedef void (ServiceImpl::*Method)();
    tcp_.setConnectionClosedRunnable(
        new VelkRunnable::RunMethodPtr0<ServiceImpl, Method>(this, &ServiceImpl::onTcpConnectionClosed));
    tcp_.setIdleTimeout(timing_.idleTimeoutMs);
}

ServiceImpl::~ServiceImpl()
{
    dropUdpSocket();
    tcp_.clear();
}

void ServiceImpl::setReceiveCallback(ReceiveCallback* callback)
{
    QSharedPointer<ReceiveCallback> shared(callback);
    tcp_.setReceiveCallback(shared);
    udpReceive_ = shared;
}

void ServiceImpl::setLocalIp(const char* address)
{
    VELK_ASSUME_VOID(address != NULL);
    velk_log(VELK_LOG_INFO, "[net]: nat: Set local-ip to: %s\n", address);
    localIp_.set(address);
}

void ServiceImpl::setNattedIp(const char* address)
{
    VELK_ASSUME_VOID(address != NULL);
    velk_log(VELK_LOG_INFO, "[net]: nat: Set natted-ip to: %s\n", address);
    nattedIp_.set(address);
}

QByteArray ServiceImpl::proxyPort() const
{
    const char* port = proxyUri_.port();
    return velk_str_is_empty(port) ? QByteArray(kDefaultSipPort) : QByteArray(port);
}

void ServiceImpl::reportError(velk_transport_t transport, Operation operation)
{
    if (error_)
        error_->call(transport, operation);
}

/* ---- connecting ---- */

bool ServiceImpl::connect(velk_transport_t transport)
{
    const QByteArray host = proxyHost();
    const QByteArray port = proxyPort();
    if (!tcpConnect(host.constData(), port.constData())) {
        if (transport != VELK_TRANSPORT_UDP) {
            velk_log(VELK_LOG_ERROR, "[net]: Cannot connect using TCP\n");
            reportError(VELK_TRANSPORT_TCP, CONNECT);
            return false;
        }
        // A proxy that speaks only UDP is still reachable when UDP is what was asked for.
        velk_log(VELK_LOG_WARNING, "[net]: Cannot connect using TCP\n");
    } else if (transport == VELK_TRANSPORT_TCP) {
        return true;
    }
    if (!connectUdp(host.constData(), port.constData())) {
        velk_log(VELK_LOG_ERROR, "[net]: Cannot connect using UDP\n");
        reportError(VELK_TRANSPORT_UDP, CONNECT);
        return false;
    }
    return true;
}

void ServiceImpl::storeLocalAddress(const LocalAddress& address)
{
    setLocalIp(address.text.constData());
    setNattedIp(localIp());
    ipv6_ = address.ipv6;
}

bool ServiceImpl::openTcp(const TcpSocketPtr& connection, struct addrinfo* addresses)
{
    for (struct addrinfo* address = addresses; address; address = address->ai_next) {
        velk_log(VELK_LOG_DEBUG, "[net]: Trying to connect to:\n");
        velk_net_dump_addrinfo(address);
        if (velk_net_open_tcp(ports_, *connection, address, timing_.connectTimeoutMs))
            return true;
    }
    return false;
}

bool ServiceImpl::tcpConnect(const char* host, const char* port)
{
    std::lock_guard<std::mutex> lock(tcpConnectMutex_);
    if (!tcp_.isEmpty()) {
        velk_log(VELK_LOG_DEBUG, "[net]: velk_net_tcp_connect: Connection already available\n");
        return true;
    }
    velk_log(VELK_LOG_INFO, "[net]: SIP Proxy address: %s:%s\n", host, port);
    const struct addrinfo hints = makeHints(0, SOCK_STREAM, IPPROTO_TCP);
    struct addrinfo* addresses = nullptr;
    if (!velk_net_dns_resolv(host, port, &hints, &addresses))
        return false;
    TcpSocketPtr connection(new TcpSocketImpl(VELK_TRANSPORT_TCP));
    const bool connected = openTcp(connection, addresses);
    freeaddrinfo(addresses);
    if (!connected)
        return false;

    // Sends run on the events thread too: a proxy that stops reading must not hold it.
    setSendTimeout(connection->descriptor, timing_.sendTimeoutMs);

    LocalAddress local;
    if (!readLocalAddress(connection->descriptor, &local)) {
        velk_log(VELK_LOG_ERROR, "[net]: Error in tcp getsockname\n");
        connection->closeDescriptor();
        return false;
    }
    velk_log(VELK_LOG_INFO, "[net]: tcp: Got local TCP address %s:%hu\n", local.text.constData(),
             static_cast<unsigned short>(local.port));
    storeLocalAddress(local);
    // When a fresh port had to be taken, announce the port the connection really has.
    const bool portMoved = ports_.local != 0 && ports_.local != local.port;
    if (ports_.local != 0)
        ports_.lastTcp = local.port;
    ports_.local = local.port;
    ports_.connected = local.port;
    if (portMoved) {
        velk_log(VELK_LOG_INFO, "[net]: tcp: local port is now %d\n", local.port);
        followLocalPortSoon();
    }

    tcp_.add(connection);
    if (!tcp_.armReceive(connection)) {
        // A connection that cannot receive would swallow every response: give it up.
        tcp_.remove(connection->descriptor);
        return false;
    }
    return true;
}

bool ServiceImpl::connectUdp(const char* host, const char* port)
{
    {
        std::lock_guard<std::mutex> lock(udpMutex_);
        if (udp_ && udp_->isValid() && boundPort(udp_->descriptor) == ports_.local) {
            velk_log(VELK_LOG_DEBUG, "[net]: UDP socket already connected\n");
            return true;
        }
    }
    velk_log(VELK_LOG_INFO, "[net]: udp: SIP Proxy address: %s:%s\n", host, port);
    const struct addrinfo hints = makeHints(AI_PASSIVE, SOCK_DGRAM, IPPROTO_UDP);
    struct addrinfo* addresses = nullptr;
    if (!velk_net_dns_resolv(host, port, &hints, &addresses))
        return false;

    dropUdpSocket();
    QSharedPointer<SocketImpl> udp(new SocketImpl(VELK_TRANSPORT_UDP));
    bool connected = false;
    for (struct addrinfo* address = addresses; address && !connected; address = address->ai_next) {
        velk_log(VELK_LOG_DEBUG, "[net]: Trying to connect to:\n");
        velk_net_dump_addrinfo(address);
        connected = velk_net_open_udp(ports_.local, *udp, address);
    }
    freeaddrinfo(addresses);
    {
        std::lock_guard<std::mutex> lock(udpMutex_);
        udp_ = udp;
    }
    if (!connected)
        return false;

    LocalAddress local;
    if (!readLocalAddress(udp->descriptor, &local)) {
        velk_log(VELK_LOG_ERROR, "[net]: udp: Error in getsockname\n");
        return false;
    }
    velk_log(VELK_LOG_INFO, "[net]: udp: Got local UDP address %s:%hu\n", local.text.constData(),
             static_cast<unsigned short>(local.port));
    storeLocalAddress(local);
    setLocalPort(local.port);

    velk_log(VELK_LOG_DEBUG, "[net]: udp: Adding SIP recv event\n");
    VELK_ASSUME(loop_ && loop_->base(), false);
    udp->receiveEvent = event_new(loop_->base(), udp->descriptor, EV_READ | EV_PERSIST,
                                  &ServiceImpl::onUdpRead, this);
    if (!udp->receiveEvent)
        return false;
    velk_log(VELK_LOG_DEBUG, "[net]: udp: Created SIP recv event\n");
    if (loop_->add(udp->receiveEvent, nullptr) != 0)
        return false;
    velk_log(VELK_LOG_DEBUG, "[net]: udp: Added SIP recv event\n");
    return true;
}

/* Both sockets share the announced port: when TCP had to move to a fresh one, the UDP
 * socket follows it, on the events thread, which owns its receive event. */
void ServiceImpl::followLocalPortSoon()
{
    typedef void (ServiceImpl::*Method)();
    if (loop_ && loop_->isRunning() && !loop_->isCurrentThread())
        loop_->runOnThread(new VelkRunnable::RunMethodPtr0<ServiceImpl, Method>(this, &ServiceImpl::followLocalPort));
    else
        followLocalPort();
}

void ServiceImpl::followLocalPort()
{
    {
        std::lock_guard<std::mutex> lock(udpMutex_);
        if (!udp_ || udp_->isInvalid() || boundPort(udp_->descriptor) == ports_.local)
            return;
    }
    const QByteArray host = proxyHost();
    const QByteArray port = proxyPort();
    if (!connectUdp(host.constData(), port.constData())) {
        velk_log(VELK_LOG_ERROR, "[net]: Cannot connect using UDP\n");
        reportError(VELK_TRANSPORT_UDP, CONNECT);
    }
}

/* ---- choosing the socket ---- */

QSharedPointer<Socket> ServiceImpl::udpOrInvalid() const
{
    std::lock_guard<std::mutex> lock(udpMutex_);
    if (udp_)
        return udp_;
    return velk_net_invalid_socket();
}

QSharedPointer<Socket> ServiceImpl::socket(velk_transport_t transport)
{
    if (transport == VELK_TRANSPORT_UDP)
        return udpOrInvalid();
    bool haveConnection = !tcp_.isEmpty();
    if (!haveConnection) {
        const QByteArray host = proxyHost();
        const QByteArray port = proxyPort();
        haveConnection = tcpConnect(host.constData(), port.constData());
    }
    if (haveConnection) {
        QSharedPointer<Socket> first = tcp_.first();
        if (first->isValid())
            return first;
    }
    velk_log(VELK_LOG_WARNING, "[net]: Using UDP socket because cannot connect via TCP\n");
    return udpOrInvalid();
}

/* ---- closing ---- */

void ServiceImpl::dropUdpSocket()
{
    QSharedPointer<SocketImpl> old;
    {
        std::lock_guard<std::mutex> lock(udpMutex_);
        old.swap(udp_);
    }
    // A sender may still hold the socket; it must stop calling back into this service.
    if (old && old->receiveEvent) {
        event_free(old->receiveEvent);
        old->receiveEvent = nullptr;
    }
}

void ServiceImpl::closeNow()
{
    dropUdpSocket();
    tcp_.clear();
    ports_.lastTcp = 0;
    ports_.local = 0;
    ports_.connected = 0;
}

int ServiceImpl::close()
{
    // Receive state belongs to the events thread; a close from elsewhere is done there.
    if (loop_ && loop_->isRunning() && !loop_->isCurrentThread()) {
        typedef void (ServiceImpl::*Method)();
        loop_->runOnThreadAndWait(new VelkRunnable::RunMethodPtr0<ServiceImpl, Method>(this, &ServiceImpl::closeNow));
        return 0;
    }
    closeNow();
    return 0;
}

/* ---- lost connections ---- */

void ServiceImpl::onTcpConnectionClosed()
{
    if (reregisterTimer_)
        return;
    reregisterDelayMs_ = timing_.reregisterDelayMs;
    typedef void (*Handler)(int, short, ServiceImpl*);
    auto* callback = new VelkCallable::Call2Func3Post<int, short, Handler, ServiceImpl*>(
        &ServiceImpl::onReregisterTimer, this);
    reregisterTimer_.reset(new VelkAsync::Timer(callback));
    reregisterTimer_->setInterval(reregisterDelayMs_);
    loop_->add(*reregisterTimer_);
}

void ServiceImpl::onReregisterTimer(int, short, ServiceImpl* service)
{
    // The timer whose callback is running stays alive until the next loss replaces it.
    service->retiredReregisterTimer_ = service->reregisterTimer_;
    service->reregisterTimer_.reset();
    if (service->reregister_)
        service->reregister_->run();
}

/* ---- UDP ---- */

void ServiceImpl::onUdpRead(evutil_socket_t fd, short events, void* arg)
{
    velk_log(VELK_LOG_DEBUG, "[net]: udp: Receiving UDP SIP message: fd:%d event:%d\n", fd, events);
    static_cast<ServiceImpl*>(arg)->receiveDatagram(fd);
}

void ServiceImpl::receiveDatagram(int fd)
{
    ssize_t count;
    do {
        // MSG_TRUNC reports the datagram's real length, so a cut one is recognised.
        count = recv(fd, udpBuffer_, UDP_READ_SIZE, MSG_DONTWAIT | MSG_TRUNC);
    } while (count < 0 && errno == EINTR);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return; // woken without a datagram (one with a bad checksum is dropped by the kernel)
    if (count > UDP_READ_SIZE) {
        velk_log(VELK_LOG_WARNING, "[net]: udp: Dropped UDP SIP message len %jd, longer than %d\n",
                 static_cast<intmax_t>(count), UDP_READ_SIZE);
        return;
    }
    if (count <= 0) {
        velk_log(VELK_LOG_ERROR, "[net]: udp: Recv returned %jd\n", static_cast<intmax_t>(count));
        reportError(VELK_TRANSPORT_UDP, RECEIVE);
        return;
    }
    velk_log(VELK_LOG_INFO, "[net]: udp: Received UDP SIP message len %jd:/%d\n", static_cast<intmax_t>(count),
             UDP_READ_SIZE);
    udpBuffer_[count] = '\0';
    VELK_ASSUME_VOID(!udpReceive_.isNull());
    udpReceive_->call(udpBuffer_, static_cast<unsigned long>(count));
}

} // namespace VelkNet

/* ---- resolution and sending ---- */

bool velk_net_dns_resolv(const char* host, const char* service, const struct addrinfo* hints,
                         struct addrinfo** result)
{
    VELK_ASSUME(result != NULL, false);
    *result = nullptr;
    const int code = getaddrinfo(host, service, hints, result);
    if (code != 0) {
        velk_log(VELK_LOG_ERROR, "[net]: Got error from getaddrinfo: %s\n", gai_strerror(code));
        *result = nullptr;
        return false;
    }
    if (!*result) {
        velk_log(VELK_LOG_ERROR, "[net]: Cannot resolve %s:%s\n", host ? host : "", service ? service : "");
        return false;
    }
    return true;
}

QByteArray velk_net_resolve_host(const char* host)
{
    struct addrinfo* addresses = nullptr;
    if (velk_str_is_empty(host) || getaddrinfo(host, nullptr, nullptr, &addresses) != 0 || !addresses)
        return QByteArray();
    QByteArray text = VelkNet::velk_net_address_text(addresses->ai_addr);
    freeaddrinfo(addresses);
    return text;
}

namespace {

bool isStreamSocket(int fd)
{
    int type = 0;
    socklen_t length = sizeof(type);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

} // namespace

ssize_t velk_net_send(int fd, const char* data, size_t length)
{
    if (fd < 0 || (!data && length > 0))
        return -1;
    size_t sent = 0;
    while (sent < length) {
        const ssize_t count = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (count >= 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && isStreamSocket(fd)) {
            // The send time-out ran out: the peer stopped reading, and part of a message may
            // be out. The connection is lost; shutting it down lets the read handler see that.
            const int error = errno;
            velk_log(VELK_LOG_WARNING, "[net]: Send on socket %d timed out, dropping the connection\n", fd);
            shutdown(fd, SHUT_RDWR);
            errno = error;
        }
        return -1;
    }
    return static_cast<ssize_t>(sent);
}
