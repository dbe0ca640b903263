#include "velk_net.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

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

/* Where a UDP socket's datagrams go when the sender names no destination: the proxy. Kept by
 * descriptor, which is all that senders hold. */
class DatagramDestinations {
public:
    static DatagramDestinations& shared()
    {
        static DatagramDestinations destinations;
        return destinations;
    }

    void set(int fd, const sockaddr* address, socklen_t length)
    {
        Destination destination;
        memcpy(&destination.address, address, std::min<size_t>(length, sizeof(destination.address)));
        destination.length = length;
        std::lock_guard<std::mutex> lock(mutex_);
        destinations_[fd] = destination;
    }

    void forget(int fd)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        destinations_.erase(fd);
    }

    bool get(int fd, sockaddr_storage* address, socklen_t* length) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = destinations_.find(fd);
        if (found == destinations_.end())
            return false;
        *address = found->second.address;
        *length = found->second.length;
        return true;
    }

private:
    struct Destination {
        sockaddr_storage address;
        socklen_t length = 0;
    };
    mutable std::mutex mutex_;
    std::unordered_map<int, Destination> destinations_;
};

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    const auto* x = reinterpret_cast<const sockaddr*>(&a);
    const auto* y = reinterpret_cast<const sockaddr*>(&b);
    return x->sa_family == y->sa_family && velk_net_address_port(x) == velk_net_address_port(y) &&
           velk_net_address_text(x) == velk_net_address_text(y);
}

/* The SIP UDP socket. It is not connected: requests and responses may come from any address
 * (a proxy's other listeners, a server answering from another port), so its destination for
 * requests is kept beside it. */
class UdpSocketImpl : public SocketImpl {
public:
    UdpSocketImpl() : SocketImpl(VELK_TRANSPORT_UDP) {}
    ~UdpSocketImpl() override
    {
        // Before the base closes the descriptor, whose number may then be reused.
        if (descriptor != -1)
            DatagramDestinations::shared().forget(descriptor);
    }
};

/* ICMP errors of an unconnected socket are reported only when asked for; they name the
 * destination that refused, so that only the proxy's refusal counts. */
void receiveSendErrors(int fd, int family)
{
    const int on = 1;
    const int result = family == AF_INET6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on))
                                          : setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
    if (result != 0)
        velk_log(VELK_LOG_WARNING, "[net]: udp: Could not ask for send errors on socket %d: %s\n", fd, strerror(errno));
}

/* Where a TCP connection made by this connect went, and the local address the routing table
 * gave it: a datagram to the same address leaves from the same one. */
struct Route {
    sockaddr_storage peer;
    QByteArray local;
};

/* The local address a datagram to `destination` leaves from, as the routing table picks it:
 * the unconnected socket itself is bound to the wildcard address. A route that a connection
 * to that address has just taken says it without a probe socket, which the set-up pays some
 * 10 µs for. */
bool localAddressTowards(const struct addrinfo* destination, const Route* route, QByteArray* text)
{
    if (route) {
        sockaddr_storage to;
        memset(&to, 0, sizeof(to));
        memcpy(&to, destination->ai_addr, std::min<size_t>(destination->ai_addrlen, sizeof(to)));
        if (sameAddress(to, route->peer)) {
            *text = route->local;
            return true;
        }
    }
    const int probe = ::socket(destination->ai_family, SOCK_DGRAM, IPPROTO_UDP);
    if (probe < 0)
        return false;
    LocalAddress local;
    const bool found = ::connect(probe, destination->ai_addr, destination->ai_addrlen) == 0 &&
                       readLocalAddress(probe, &local);
    ::close(probe);
    if (found)
        *text = local.text;
    return found;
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
    bool datagramSource(QByteArray* address, int* port) const override;

    void onTcpConnectionClosed();
    static void onReregisterTimer(int fd, short events, ServiceImpl* service);
    static void onUdpRead(evutil_socket_t fd, short events, void* arg);

private:
    // The largest UDP payload: a registrar that lists many bindings answers with several kB.
    enum { UDP_READ_SIZE = 65535 };

    QByteArray proxyHost() const { return QByteArray(proxyUri_.host()); }
    QByteArray proxyPort() const;
    bool tcpConnect(const char* host, const char* port, Route* made = nullptr);
    bool connectUdp(const char* host, const char* port, const Route* route = nullptr);
    const struct addrinfo* openTcp(const TcpSocketPtr& connection, struct addrinfo* addresses);
    void storeLocalAddress(const LocalAddress& address);
    void followLocalPortSoon();
    void followLocalPort();
    QSharedPointer<Socket> udpOrInvalid() const;
    void dropUdpSocket();
    void closeNow();
    void reportError(velk_transport_t transport, Operation operation);
    void receiveDatagram(int fd);
    bool proxyRefusedDatagram(int fd, bool* anyRefusal);
    void deliverDatagram(size_t count, const sockaddr_storage& source);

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
    const sockaddr_storage* datagramSource_ = nullptr; // while a datagram is handed on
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
    Route route;
    route.peer.ss_family = AF_UNSPEC; // none unless this connect makes a connection
    if (!tcpConnect(host.constData(), port.constData(), &route)) {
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
    if (!connectUdp(host.constData(), port.constData(), &route)) {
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

/* The address connected to, or null. */
const struct addrinfo* ServiceImpl::openTcp(const TcpSocketPtr& connection, struct addrinfo* addresses)
{
    for (struct addrinfo* address = addresses; address; address = address->ai_next) {
        velk_log(VELK_LOG_DEBUG, "[net]: Trying to connect to:\n");
        velk_net_dump_addrinfo(address);
        if (velk_net_open_tcp(ports_, *connection, address, timing_.connectTimeoutMs))
            return address;
    }
    return nullptr;
}

bool ServiceImpl::tcpConnect(const char* host, const char* port, Route* made)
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
    const struct addrinfo* peer = openTcp(connection, addresses);
    sockaddr_storage peerAddress;
    memset(&peerAddress, 0, sizeof(peerAddress));
    if (peer)
        memcpy(&peerAddress, peer->ai_addr, std::min<size_t>(peer->ai_addrlen, sizeof(peerAddress)));
    freeaddrinfo(addresses);
    if (!peer)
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
    if (made) {
        made->peer = peerAddress;
        made->local = local.text;
    }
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

bool ServiceImpl::connectUdp(const char* host, const char* port, const Route* route)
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
    QSharedPointer<SocketImpl> udp(new UdpSocketImpl());
    struct addrinfo* proxy = nullptr;
    for (struct addrinfo* address = addresses; address && !proxy; address = address->ai_next) {
        velk_log(VELK_LOG_DEBUG, "[net]: Trying to connect to:\n");
        velk_net_dump_addrinfo(address);
        if (velk_net_open_udp(ports_.local, *udp, address))
            proxy = address;
    }
    LocalAddress local;
    bool known = false;
    if (proxy) {
        DatagramDestinations::shared().set(udp->descriptor, proxy->ai_addr, proxy->ai_addrlen);
        receiveSendErrors(udp->descriptor, proxy->ai_family);
        known = readLocalAddress(udp->descriptor, &local) && localAddressTowards(proxy, route, &local.text);
    }
    freeaddrinfo(addresses);
    {
        std::lock_guard<std::mutex> lock(udpMutex_);
        udp_ = udp;
    }
    if (!proxy)
        return false;
    if (!known) {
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

/* Empties the socket's queue of send errors (which keeps waking the receive event while it
 * holds any): true when one was the proxy refusing a datagram. */
bool ServiceImpl::proxyRefusedDatagram(int fd, bool* anyRefusal)
{
    sockaddr_storage proxy;
    socklen_t proxyLength = 0;
    const bool haveProxy = DatagramDestinations::shared().get(fd, &proxy, &proxyLength);
    bool refused = false;
    *anyRefusal = false;
    for (;;) {
        sockaddr_storage destination;
        memset(&destination, 0, sizeof(destination));
        char data[1];
        char control[512];
        struct iovec part = {data, sizeof(data)};
        struct msghdr error;
        memset(&error, 0, sizeof(error));
        error.msg_name = &destination;
        error.msg_namelen = sizeof(destination);
        error.msg_iov = &part;
        error.msg_iovlen = 1;
        error.msg_control = control;
        error.msg_controllen = sizeof(control);
        if (recvmsg(fd, &error, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return refused;
        *anyRefusal = true;
        if (haveProxy && sameAddress(destination, proxy)) {
            refused = true;
        } else {
            const auto* address = reinterpret_cast<const sockaddr*>(&destination);
            velk_log(VELK_LOG_DEBUG, "[net]: udp: A datagram to %s:%d was refused\n",
                     velk_net_address_text(address).constData(), velk_net_address_port(address));
        }
    }
}

void ServiceImpl::receiveDatagram(int fd)
{
    ssize_t count;
    sockaddr_storage source;
    do {
        socklen_t sourceLength = sizeof(source);
        // MSG_TRUNC reports the datagram's real length, so a cut one is recognised.
        count = recvfrom(fd, udpBuffer_, UDP_READ_SIZE, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&source),
                         &sourceLength);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        const int error = errno;
        bool anyRefusal = false;
        const bool proxyRefused = proxyRefusedDatagram(fd, &anyRefusal);
        // Woken without a datagram (one with a bad checksum is dropped by the kernel), or by a
        // peer other than the proxy refusing an answer: nothing the connection depends on.
        if ((error == EAGAIN || error == EWOULDBLOCK || anyRefusal) && !proxyRefused)
            return;
        errno = error;
    }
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
    deliverDatagram(static_cast<size_t>(count), source);
}

void ServiceImpl::deliverDatagram(size_t count, const sockaddr_storage& source)
{
    datagramSource_ = &source;
    udpReceive_->call(udpBuffer_, static_cast<unsigned long>(count));
    datagramSource_ = nullptr;
}

bool ServiceImpl::datagramSource(QByteArray* address, int* port) const
{
    if (!datagramSource_)
        return false;
    const auto* source = reinterpret_cast<const sockaddr*>(datagramSource_);
    *address = velk_net_address_text(source);
    *port = velk_net_address_port(source);
    return true;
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

namespace {

ssize_t sendDatagram(int fd, const char* data, size_t length, const sockaddr_storage* to, socklen_t toLength)
{
    ssize_t count;
    do {
        count = sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), toLength);
    } while (count < 0 && errno == EINTR);
    return count;
}

/* A numeric address of the socket's family: no name is looked up on the sending path. */
bool numericAddress(int fd, const char* host, int port, sockaddr_storage* out, socklen_t* length)
{
    sockaddr_storage local;
    socklen_t localLength = sizeof(local);
    if (velk_str_is_empty(host) || port <= 0 || port > 65535 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = reinterpret_cast<sockaddr*>(&local)->sa_family;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &found) != 0 || !found)
        return false;
    memcpy(out, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof(*out)));
    *length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

} // namespace

ssize_t velk_net_send_to(int fd, const char* data, size_t length, const char* host, int port)
{
    if (fd < 0 || (!data && length > 0))
        return -1;
    if (isStreamSocket(fd))
        return velk_net_send(fd, data, length);
    sockaddr_storage to;
    socklen_t toLength = 0;
    if (!numericAddress(fd, host, port, &to, &toLength))
        return velk_net_send(fd, data, length);
    return sendDatagram(fd, data, length, &to, toLength);
}

ssize_t velk_net_send(int fd, const char* data, size_t length)
{
    if (fd < 0 || (!data && length > 0))
        return -1;
    // The SIP UDP socket is not connected: a plain send on it would only fail first.
    sockaddr_storage proxy;
    socklen_t proxyLength = 0;
    const bool datagram = VelkNet::DatagramDestinations::shared().get(fd, &proxy, &proxyLength);
    size_t sent = 0;
    while (sent < length) {
        ssize_t count = datagram ? sendDatagram(fd, data + sent, length - sent, &proxy, proxyLength)
                                 : send(fd, data + sent, length - sent, MSG_NOSIGNAL);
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
