#include "velk_net_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <unistd.h>

#include <event2/event.h>

#include "velk_async.h"
#include "velk_log.h"
#include "velk_utils.h"

namespace VelkNet {

/* ---- sockets ---- */

SocketImpl::SocketImpl(velk_transport_t transport) : kind(transport) {}

SocketImpl::~SocketImpl()
{
    // The event goes first: once the descriptor is closed its number can be reused by
    // another thread's new socket, whose registration a late delete would remove.
    if (receiveEvent) {
        velk_log(VELK_LOG_DEBUG, "[net]: Deleting socket recv event\n");
        event_free(receiveEvent);
        receiveEvent = nullptr;
    }
    if (descriptor != -1)
        velk_log(VELK_LOG_DEBUG, "[net]: Closing socket: %d\n", descriptor);
    closeDescriptor();
}

void SocketImpl::closeDescriptor()
{
    if (descriptor == -1)
        return;
    ::close(descriptor);
    descriptor = -1;
}

TcpSocketImpl::TcpSocketImpl(velk_transport_t transport) : SocketImpl(transport) {}

TcpSocketImpl::~TcpSocketImpl()
{
    background.detach();
    continuation.reset();
}

QSharedPointer<Socket> velk_net_invalid_socket()
{
    static const QSharedPointer<Socket> invalid(new SocketImpl(VELK_TRANSPORT_AUTOMATIC));
    return invalid;
}

/* ---- addresses ---- */

const char* velk_net_family_name(int family)
{
    switch (family) {
    case AF_UNIX: return "AF_UNIX";
    case AF_INET: return "AF_INET";
    case AF_APPLETALK: return "AF_APPLETALK";
    case AF_IPX: return "AF_IPX";
    case AF_INET6: return "AF_INET6";
    default: return "(unknown)";
    }
}

const char* velk_net_socktype_name(int socktype)
{
    switch (socktype) {
    case SOCK_STREAM: return "SOCK_STREAM";
    case SOCK_DGRAM: return "SOCK_DGRAM";
    case SOCK_RAW: return "SOCK_RAW";
    case SOCK_RDM: return "SOCK_RDM";
    case SOCK_SEQPACKET: return "SOCK_SEQPACKET";
    default: return "(unknown)";
    }
}

QByteArray velk_net_address_text(const struct sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (address->sa_family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    else if (address->sa_family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    else
        return QByteArray("(unknown addr family)");
    if (!inet_ntop(address->sa_family, raw, text, sizeof(text)))
        return QByteArray();
    return QByteArray(text);
}

int velk_net_address_port(const struct sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

namespace {

/* The system's protocol database is a file, opened and read through on every look-up: each
 * connect did that once per address. Its names do not change while the program runs, so each
 * number is looked up once; the texts are kept for the process's life. Null when unknown. */
const char* protocolName(int number)
{
    static std::mutex mutex;
    static std::map<int, std::string> names;
    static std::set<int> unknown;
    std::lock_guard<std::mutex> lock(mutex);
    const auto known = names.find(number);
    if (known != names.end())
        return known->second.c_str();
    if (unknown.count(number))
        return nullptr;
    struct protoent entry;
    struct protoent* found = nullptr;
    char scratch[1024];
    getprotobynumber_r(number, &entry, scratch, sizeof(scratch), &found);
    if (!found || !found->p_name) {
        unknown.insert(number);
        return nullptr;
    }
    return names.emplace(number, found->p_name).first->second.c_str();
}

} // namespace

void velk_net_dump_addrinfo(const struct addrinfo* address)
{
    const char* protocol = protocolName(address->ai_protocol);
    velk_log(VELK_LOG_DEBUG, "[net]: addrinfo.family:   %s\n", velk_net_family_name(address->ai_family));
    velk_log(VELK_LOG_DEBUG, "[net]: addrinfo.socktype: %s\n", velk_net_socktype_name(address->ai_socktype));
    velk_log(VELK_LOG_DEBUG, "[net]: addrinfo.protocol: %s\n", protocol ? protocol : "(null)");
    velk_log(VELK_LOG_DEBUG, "[net]: addrinfo.address:  %s\n",
             velk_net_address_text(address->ai_addr).constData());
}

/* ---- set-up ---- */

namespace {

int openDescriptor(const struct addrinfo* address)
{
    int fd = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (fd < 0)
        velk_log(VELK_LOG_ERROR, "[net]: Error in tcp socket: %s\n", strerror(errno));
    return fd;
}

bool reuseAddress(SocketImpl& socket)
{
    if (setsockopt(socket.descriptor, SOL_SOCKET, SO_REUSEADDR, &socket.optionValue,
                   sizeof(socket.optionValue)) == 0)
        return true;
    velk_log(VELK_LOG_WARNING, "[net]: Socket: Setting SO_REUSEADDR failed: %s\n", strerror(errno));
    return false;
}

/* Binds to the wildcard address of the family with the given port (0: the system picks).
 * 0 when bound, otherwise the error. */
int bindLocal(int fd, int family, int port)
{
    struct sockaddr_storage local;
    memset(&local, 0, sizeof(local));
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(*in);
    } else if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(*in6);
    } else {
        velk_log(VELK_LOG_ERROR, "[net]: sockAddr: Unrecognized address family\n");
        return EAFNOSUPPORT;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0)
        return 0;
    const int error = errno;
    if (error == EADDRINUSE)
        velk_log(VELK_LOG_ERROR, "[net]: Socket: port %d in use\n", port);
    else
        velk_log(VELK_LOG_ERROR, "[net]: Socket: Error binding port %d\n", port);
    return error;
}

bool failSetUp(SocketImpl& socket)
{
    socket.closeDescriptor();
    return false;
}

} // namespace

namespace {

/* errno of the last bind or connect attempt on this thread, for telling a busy port from a
 * refusal. */
thread_local int g_setUpErrno = 0;

bool openBoundTcp(TcpSocketImpl& socket, const struct addrinfo* address, int port, int timeoutMs)
{
    socket.descriptor = openDescriptor(address);
    if (socket.descriptor < 0) {
        socket.descriptor = -1;
        return false;
    }
    if (!reuseAddress(socket))
        return failSetUp(socket);
    if (port != 0)
        velk_log(VELK_LOG_INFO, "[net]: Try to bind tcp local port: %d\n", port);
    // Bound before the connect also when the system picks the port: a port that a connect
    // takes by itself is shared with connections to other destinations, and a server that
    // tells its clients apart by address and port loses this connection when one of those
    // to another of its ports comes and goes. A port taken by bind is this socket's alone.
    g_setUpErrno = bindLocal(socket.descriptor, address->ai_family, port);
    if (g_setUpErrno != 0)
        return failSetUp(socket);
    // Linux has no per-socket SIGPIPE switch: velk_net_send passes MSG_NOSIGNAL instead.
    int result = VELK_NET_CONNECT_SUCCESS;
    if (velk_net_connect_with_timeout(socket.descriptor, address->ai_addr, address->ai_addrlen,
                                      timeoutMs, &result) != 0) {
        velk_log(VELK_LOG_ERROR, "[net]: Error in tcp connect: %s\n", velk_net_connect_result_name(result));
        return failSetUp(socket);
    }
    velk_log(VELK_LOG_INFO, "[net]: TCP connected with socket: %d\n", socket.descriptor);
    return true;
}

} // namespace

bool velk_net_open_tcp(LocalPorts& ports, TcpSocketImpl& socket, const struct addrinfo* address,
                       int timeoutMs)
{
    if (ports.local == 0 && ports.lastTcp != 0)
        ports.local = ports.lastTcp.load();
    const int port = ports.local;
    velk_log(VELK_LOG_INFO, "[net]: tcp using local port: %d\n", port);
    if (openBoundTcp(socket, address, port, timeoutMs))
        return true;
    if (port == 0)
        return false;
    if (g_setUpErrno == EADDRNOTAVAIL) {
        // The old connection from this port to the proxy still lingers (closing, or held by a
        // sender): the same address pair can't be used again yet, so take a fresh port.
        velk_log(VELK_LOG_WARNING, "[net]: tcp local port %d still bound towards the proxy, using a new port\n", port);
    } else if (g_setUpErrno == EADDRINUSE && port == ports.connected) {
        // Another socket holds the lost connection's port: the system shares a port it gave
        // one connection with connections elsewhere, and anyone may bind it once ours is
        // gone. A working reconnect is worth more than the old port. A port that no
        // connection had yet was asked for, and stays a failure.
        velk_log(VELK_LOG_WARNING, "[net]: tcp local port %d is taken, using a new port\n", port);
    } else {
        return false;
    }
    return openBoundTcp(socket, address, 0, timeoutMs);
}

bool velk_net_open_udp(int localPort, SocketImpl& socket, const struct addrinfo* address)
{
    socket.descriptor = openDescriptor(address);
    if (socket.descriptor < 0) {
        socket.descriptor = -1;
        return false;
    }
    if (!reuseAddress(socket))
        return failSetUp(socket);
    velk_log(VELK_LOG_INFO, "[net]: Try to bind udp local port: %d\n", localPort);
    if (bindLocal(socket.descriptor, address->ai_family, localPort) != 0)
        return failSetUp(socket);
    return true;
}

/* ---- connect with time-out ---- */

namespace {

/* A connect to a near peer (loopback, this host) has often finished by the time the connect
 * call returns. Then there is nothing to wait for, and the private event base that waiting
 * builds (an epoll instance with its wake-up descriptors, some 40 µs) is not needed. */
bool alreadyWritable(int fd)
{
    struct pollfd entry = {fd, POLLOUT, 0};
    int ready;
    do
        ready = ::poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready == 1 && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

/* Waits for the pending connect; the outcome is the socket's pending error, not mere
 * writability: a refused connect also reports the descriptor writable. */
int awaitConnect(int fd, int timeoutMs)
{
    if (!alreadyWritable(fd)) {
        const struct timeval timeout = velk_utils_ms_to_timeval(timeoutMs);
        short fired = 0;
        if (velk_utils_poll(fd, EV_WRITE, &timeout, &fired) < 0)
            return VELK_NET_CONNECT_POLL_FAILED;
        if (fired & EV_TIMEOUT)
            return VELK_NET_CONNECT_TIMEOUT;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0)
        return VELK_NET_CONNECT_SUCCESS;
    velk_log(VELK_LOG_WARNING, "[net]: Socket connect error: %s\n", strerror(error));
    return VELK_NET_CONNECT_FAILED;
}

int startConnect(int fd, const struct sockaddr* address, socklen_t length, int timeoutMs)
{
    if (evutil_make_socket_nonblocking(fd) != 0)
        return VELK_NET_CONNECT_MODE_FAILED;
    if (::connect(fd, address, length) == 0)
        return VELK_NET_CONNECT_SUCCESS;
    const int error = errno;
    g_setUpErrno = error;
    velk_log(VELK_LOG_WARNING, "[net]: Socket connect error: %s\n", strerror(error));
    if (error != EINPROGRESS)
        return VELK_NET_CONNECT_FAILED;
    return awaitConnect(fd, timeoutMs);
}

} // namespace

int velk_net_connect_with_timeout(int fd, const struct sockaddr* address, socklen_t length,
                                  int timeoutMs, int* result)
{
    int code = startConnect(fd, address, length, timeoutMs);
    if (velk_net_set_blocking(fd) != 0 && code == VELK_NET_CONNECT_SUCCESS)
        code = VELK_NET_CONNECT_MODE_FAILED;
    if (result)
        *result = code;
    return code == VELK_NET_CONNECT_SUCCESS ? 0 : -1;
}

const char* velk_net_connect_result_name(int result)
{
    switch (result) {
    case VELK_NET_CONNECT_SUCCESS: return "Success";
    case VELK_NET_CONNECT_FAILED: return "Failed to connect socket";
    case VELK_NET_CONNECT_POLL_FAILED: return "Failed to poll socket state";
    case VELK_NET_CONNECT_MODE_FAILED: return "Failed to set socket mode";
    case VELK_NET_CONNECT_TIMEOUT: return "Timeout";
    default: return "Unknown result";
    }
}

int velk_net_set_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        velk_log(VELK_LOG_ERROR, "fcntl(%d, F_GETFL) failed", fd);
        return -1;
    }
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        velk_log(VELK_LOG_ERROR, "fcntl(%d, F_SETFL) failed", fd);
        return -1;
    }
    return 0;
}

void socket_set_background_mode(const TcpSocketPtr& tcpSocket)
{
    VELK_ASSUME_VOID(!tcpSocket.isNull());
    (void)tcpSocket->background.attach(tcpSocket->descriptor);
}

/* ---- the connection list ---- */

namespace {

/* A connection that leaves the list stops receiving: its event and pending delivery go,
 * since both point back at the queue, which may not outlive a sender's reference. */
void detachFromLoop(const TcpSocketPtr& connection)
{
    if (connection->receiveEvent) {
        event_free(connection->receiveEvent);
        connection->receiveEvent = nullptr;
    }
    connection->continuation.reset();
}

} // namespace

TcpQueueImpl::TcpQueueImpl(const std::shared_ptr<VelkAsync::Loop>& loop) : loop_(loop) {}

TcpQueueImpl::~TcpQueueImpl()
{
    clear();
}

void TcpQueueImpl::add(const TcpSocketPtr& connection)
{
    int size = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.append(connection);
        size = connections_.size();
    }
    socket_set_background_mode(connection);
    velk_log(VELK_LOG_DEBUG, "[net]: New TCP connection: socket=%d list_size=%d\n", connection->descriptor, size);
}

TcpSocketPtr TcpQueueImpl::find(int fd) const
{
    QList<TcpSocketPtr> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        copy = connections_;
    }
    for (const TcpSocketPtr& connection : copy) {
        if (connection->descriptor == fd) {
            velk_log(VELK_LOG_DEBUG, "[net]: Found TCP connection: socket=%d list_size=%d\n", fd,
                     static_cast<int>(copy.size()));
            return connection;
        }
    }
    return TcpSocketPtr();
}

void TcpQueueImpl::remove(int fd)
{
    TcpSocketPtr removed;
    int size = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < connections_.size(); ++i) {
            if (connections_[i]->descriptor == fd) {
                removed = connections_.takeAt(i);
                break;
            }
        }
        size = connections_.size();
    }
    if (!removed)
        return;
    velk_log(VELK_LOG_DEBUG, "[net]: Removed TCP connection: socket=%d list_size=%d\n", fd, size);
    detachFromLoop(removed);
}

void TcpQueueImpl::clear()
{
    QList<TcpSocketPtr> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(connections_);
    }
    for (const TcpSocketPtr& connection : old)
        detachFromLoop(connection);
}

bool TcpQueueImpl::isEmpty() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.isEmpty();
}

QSharedPointer<Socket> TcpQueueImpl::first() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_.isEmpty())
        return velk_net_invalid_socket();
    return connections_.first();
}

void TcpQueueImpl::setFramingCallback(FramingCallback* callback)
{
    framing_callback = QSharedPointer<FramingCallback>(callback);
}

void TcpQueueImpl::setReceiveCallback(const QSharedPointer<ReceiveCallback>& callback)
{
    receive_callback = callback;
}

void TcpQueueImpl::setConnectionClosedRunnable(QRunnable* runnable)
{
    connectionClosed_ = QSharedPointer<QRunnable>(runnable);
}

bool TcpQueueImpl::armReceive(const TcpSocketPtr& connection)
{
    velk_log(VELK_LOG_DEBUG, "[net]: Adding TCP SIP recv event\n");
    VELK_ASSUME(loop_ && loop_->base(), false);
    connection->receiveEvent = event_new(loop_->base(), connection->descriptor, EV_TIMEOUT | EV_READ,
                                         &TcpQueueImpl::onTcpRead, this);
    if (!connection->receiveEvent)
        return false;
    velk_log(VELK_LOG_DEBUG, "[net]: Created TCP SIP recv event\n");
    const struct timeval idle = velk_utils_ms_to_timeval(idleTimeoutMs_);
    if (loop_->add(connection->receiveEvent, &idle) != 0)
        return false;
    velk_log(VELK_LOG_DEBUG, "[net]: Added TCP SIP recv event\n");
    return true;
}

void TcpQueueImpl::rearm(const TcpSocketPtr& connection)
{
    if (!connection->receiveEvent)
        return;
    const struct timeval idle = velk_utils_ms_to_timeval(idleTimeoutMs_);
    loop_->add(connection->receiveEvent, &idle);
}

void TcpQueueImpl::dropConnection(int fd)
{
    if (!find(fd))
        return;
    remove(fd);
    if (connectionClosed_)
        connectionClosed_->run();
}

/* ---- receiving ---- */

void TcpQueueImpl::onTcpRead(evutil_socket_t fd, short events, void* arg)
{
    auto* queue = static_cast<TcpQueueImpl*>(arg);
    velk_log(VELK_LOG_DEBUG, "[net]: Received TCP SIP message\n");
    if (events == EV_TIMEOUT) {
        velk_log(VELK_LOG_INFO, "[net]: Closing tcp socket because no activity\n");
        queue->dropConnection(fd);
        return;
    }
    if (events == EV_READ) {
        queue->read(fd);
        return;
    }
    TcpSocketPtr connection = queue->find(fd);
    if (!connection) {
        velk_log(VELK_LOG_WARNING, "[net]: Could not find connection object on TCP recv callback\n");
        return;
    }
    queue->rearm(connection);
    velk_log(VELK_LOG_WARNING, "[net]: Unknown recv tcp event: %d\n", events);
}

ssize_t TcpQueueImpl::readChunk(const TcpSocketPtr& connection, bool wait)
{
    // The valid bytes end the buffer (the cutter drops consumed ones from its front).
    QByteArray& buffer = connection->stream.buffer;
    const int end = buffer.size();
    if (end > INT_MAX - READ_CHUNK) {
        errno = ENOBUFS;
        return -1;
    }
    buffer.resize(end + READ_CHUNK);
    ssize_t count;
    do {
        count = recv(connection->descriptor, buffer.data() + end, READ_CHUNK, wait ? 0 : MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    const int error = errno;
    if (count > 0)
        connection->stream.cursor += static_cast<int>(count);
    buffer.resize(end + (count > 0 ? static_cast<int>(count) : 0));
    if (count > 0)
        velk_log(VELK_LOG_DEBUG, "[net]: tcp nb_read: %jd\n", static_cast<intmax_t>(count));
    errno = error; // the caller tells a failed read from a read that found nothing
    return count;
}

namespace {

/* A connection holding more than one message's worth of unprocessed bytes reads no more until
 * it has delivered some: a peer that floods it waits in its own send buffer, not in ours. Over
 * this bound the front of the buffer is always a complete message or a broken stream, since
 * no message may be longer. */
bool holdsTooMuch(const TcpSocketImpl& connection)
{
    return connection.stream.cursor > VELK_SIP_MAX_MESSAGE_SIZE;
}

} // namespace

void TcpQueueImpl::read(int fd)
{
    TcpSocketPtr connection = find(fd);
    if (!connection) {
        velk_log(VELK_LOG_WARNING, "[net]: Could not find connection object on TCP recv callback\n");
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[net]: tcp reading: (fd=%d cursor=%d) \n", fd, connection->stream.cursor);
    // The event said readable, so this read does not wait; a spurious wake-up finds nothing.
    ssize_t count = readChunk(connection, false);
    if (count == 0) {
        velk_log(VELK_LOG_INFO, "[net]: TCP connection closed by remote\n");
        dropLostConnection(fd);
        return;
    }
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        velk_log(VELK_LOG_ERROR, "[net]: Error reading tcp: %d: %s\n", errno, strerror(errno));
        dropLostConnection(fd);
        return;
    }
    while (count == READ_CHUNK && !holdsTooMuch(*connection)) {
        velk_log(VELK_LOG_DEBUG, "[net]: TCP new buffer size: %d\n", connection->stream.cursor + READ_CHUNK);
        count = readChunk(connection, false);
        if (count == 0) {
            velk_log(VELK_LOG_INFO, "[net]: TCP connection closed by remote(2)\n");
            dropLostConnection(fd);
            return;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            velk_log(VELK_LOG_ERROR, "[net]: Error reading tcp: %d: %s\n", errno, strerror(errno));
            dropLostConnection(fd);
            return;
        }
    }
    if (holdsTooMuch(*connection)) {
        velk_log(VELK_LOG_DEBUG, "[net]: TCP connection %d holds %d bytes, reading paused\n", fd,
                 connection->stream.cursor);
        connection->receivePaused = true;
    } else {
        rearm(connection);
    }
    if (!connection->continuation)
        process(fd);
}

void TcpQueueImpl::scheduleContinuation(const TcpSocketPtr& connection, int fd)
{
    typedef void (TcpQueueImpl::*ProcessMethod)(int);
    auto* deliver = new VelkCallable::Call0MethodPtr1<TcpQueueImpl, ProcessMethod, int>(
        this, &TcpQueueImpl::process, fd);
    QSharedPointer<VelkAsync::Timer> timer(
        new VelkAsync::Timer(new VelkCallable::Call0Ignore2<int, short>(deliver)));
    connection->continuation = timer;
    timer->setInterval(0);
    loop_->add(*timer);
}

namespace {

/* The CR LF pairs in front of the next message, which the cutter skips as keep-alives
 * while the size of that message is not yet known. */
int keepaliveBytesAhead(const VelkSipStream& stream)
{
    if (stream.size != 0)
        return 0;
    const int cursor = stream.cursor;
    if (cursor < 0 || cursor > stream.buffer.size())
        return 0;
    const char* valid = stream.buffer.constData() + (stream.buffer.size() - cursor);
    int skipped = 0;
    while (cursor - skipped >= 2 && valid[skipped] == '\r' && valid[skipped + 1] == '\n')
        skipped += 2;
    return skipped;
}

} // namespace

bool TcpQueueImpl::deliverOne(const TcpSocketPtr& connection, int fd)
{
    char* message = nullptr;
    VelkSipStream& stream = connection->stream;
    const int skipped = keepaliveBytesAhead(stream);
    const int before = stream.cursor;
    framing_callback->call(stream, &message);
    if (stream.size < 0) {
        free(message);
        velk_log(VELK_LOG_ERROR, "[net]: Broken SIP stream on TCP connection %d, closing it\n", fd);
        dropConnection(fd);
        return false;
    }
    if (!message)
        return false;
    // The framed length, not strlen: a body may hold a zero byte (a compressed receipt).
    const int length = before - stream.cursor - skipped;
    receive_callback->call(message, static_cast<unsigned long>(length > 0 ? length : 0));
    free(message);
    return true;
}

void TcpQueueImpl::process(int fd)
{
    VELK_ASSUME_VOID(!framing_callback.isNull());
    VELK_ASSUME_VOID(!receive_callback.isNull());
    TcpSocketPtr connection = find(fd);
    if (!connection)
        return;
    if (connection->continuation) {
        // This may be the timer whose callback is running now: keep it alive until then.
        retiredContinuation_ = connection->continuation;
        connection->continuation.reset();
    }
    // The receiver may have closed the transport meanwhile.
    if (!deliverOne(connection, fd) || find(fd) != connection)
        return;
    if (connection->receivePaused && !holdsTooMuch(*connection)) {
        connection->receivePaused = false;
        rearm(connection);
    }
    scheduleContinuation(connection, fd);
}

void TcpQueueImpl::dropLostConnection(int fd)
{
    // What came before the loss still counts: a proxy often answers and then closes.
    TcpSocketPtr connection = find(fd);
    if (connection && !framing_callback.isNull() && !receive_callback.isNull()) {
        while (find(fd) == connection && deliverOne(connection, fd)) {
        }
    }
    dropConnection(fd);
}

} // namespace VelkNet

/* ---- cutting the SIP stream of a TCP connection ---- */

void VelkSipStream::append(const char* bytes, int count)
{
    buffer.append(bytes, count);
    cursor += count;
}

namespace {

/* The valid bytes are the last `cursor` bytes of the buffer; those in front of them were
 * consumed already and are dropped only now and then, so that cutting a burst of messages
 * does not move the rest of the buffer once per message. */
const char* validBytes(const VelkSipStream& stream)
{
    return stream.buffer.constData() + (stream.buffer.size() - stream.cursor);
}

/* Drops the consumed bytes once they outnumber the valid ones: each byte is moved at most
 * about once over the life of the buffer. */
void dropConsumed(VelkSipStream& stream)
{
    const int consumed = stream.buffer.size() - stream.cursor;
    if (stream.cursor == 0)
        stream.buffer.clear();
    else if (consumed >= stream.cursor)
        stream.buffer.remove(0, consumed);
}

void skipKeepalives(VelkSipStream& stream)
{
    while (stream.cursor >= 2 && memcmp(validBytes(stream), "\r\n", 2) == 0) {
        stream.cursor -= 2;
        stream.searched = stream.searched > 2 ? stream.searched - 2 : 0;
        velk_log(VELK_LOG_DEBUG, "[utils]: Skipped TCP keepalive: cursor=%d, left=%d\n", stream.cursor, stream.size);
    }
}

/* Index (from the first valid byte) of the final LF of the first CR LF CR LF, or -1. The
 * search goes on where the last one stopped: the bytes searched then are still there, and the
 * last three of them may begin the blank line. */
int findHeaderEnd(VelkSipStream& stream)
{
    const char* bytes = validBytes(stream);
    const int cursor = stream.cursor;
    for (int i = stream.searched; cursor - i >= 4; ++i) {
        const void* found = memchr(bytes + i, '\r', static_cast<size_t>(cursor - i - 3));
        if (!found)
            break;
        i = static_cast<int>(static_cast<const char*>(found) - bytes);
        if (memcmp(bytes + i, "\r\n\r\n", 4) == 0)
            return i + 3;
    }
    stream.searched = cursor > 3 ? cursor - 3 : 0;
    return -1;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

/* Header names are case-insensitive, and "l" is the compact form (RFC 3261, 7.3). */
bool namesContentLength(const char* name, size_t length)
{
    static const char kName[] = "content-length";
    if (length == 1)
        return name[0] == 'l' || name[0] == 'L';
    if (length != sizeof(kName) - 1)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (tolower(static_cast<unsigned char>(name[i])) != kName[i])
            return false;
    return true;
}

/* Skips the white space after the colon, a folded line break included. */
const char* skipSeparator(const char* at, const char* end)
{
    for (;;) {
        while (at < end && isBlank(*at))
            ++at;
        if (end - at >= 3 && at[0] == '\r' && at[1] == '\n' && isBlank(at[2]))
            at += 3;
        else
            return at;
    }
}

/* Reads the digits of a Content-Length value. Returns the value, -2 when there are no digits,
 * the value is over the message bound or has a sign. */
long readContentLength(const char* at, const char* end)
{
    long value = 0;
    int digits = 0;
    while (at < end && isdigit(static_cast<unsigned char>(*at))) {
        value = value * 10 + (*at - '0');
        if (value > VELK_SIP_MAX_MESSAGE_SIZE)
            return -2;
        ++at;
        ++digits;
    }
    return digits > 0 ? value : -2;
}

/* The value of one header line [at, end) when it is a Content-Length line: >= 0 the length,
 * -1 another header, -2 a Content-Length that can't be read or is out of bounds. */
long lineContentLength(const char* at, const char* end)
{
    const char* name = at;
    while (at < end && *at != ':' && !isBlank(*at) && *at != '\r')
        ++at;
    const size_t nameLength = static_cast<size_t>(at - name);
    while (at < end && isBlank(*at))
        ++at;
    if (at == end || *at != ':' || !namesContentLength(name, nameLength))
        return -1;
    return readContentLength(skipSeparator(at + 1, end), end);
}

/* Finds the announced body length in the header part [0, headerEnd]: >= 0 the length,
 * -1 no Content-Length header, -2 a header that can't be read or is out of bounds. A zero
 * byte ends the search. */
long headerContentLength(const char* bytes, int headerEnd)
{
    const char* end = bytes + headerEnd + 1;
    const char* zero = static_cast<const char*>(memchr(bytes, '\0', static_cast<size_t>(headerEnd + 1)));
    if (zero)
        end = zero;
    // Every header line follows a CR LF; the start line comes first, and a line that begins
    // with white space continues the one before.
    for (const char* at = bytes; end - at > 2;) {
        const char* lineEnd = static_cast<const char*>(memchr(at, '\r', static_cast<size_t>(end - at)));
        if (!lineEnd || end - lineEnd < 2)
            return -1;
        at = lineEnd + 2;
        if (lineEnd[1] != '\n' || at == end || isBlank(*at))
            continue;
        const long value = lineContentLength(at, end);
        if (value != -1)
            return value;
    }
    return -1;
}

int markBroken(VelkSipStream& stream, char** msg)
{
    stream.size = VELK_STREAM_BROKEN;
    *msg = nullptr;
    return VELK_STREAM_BROKEN;
}

/* Sets the size of the next message from its header, when the header is complete. */
int measureNextMessage(VelkSipStream& stream, char** msg)
{
    skipKeepalives(stream);
    const int headerEnd = findHeaderEnd(stream);
    if (headerEnd >= 0) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Header end detected at %d\n", headerEnd);
        stream.searched = 0; // the next search is for the next message
        long length = headerContentLength(validBytes(stream), headerEnd);
        if (length == -1) {
            velk_log(VELK_LOG_DEBUG, "[sip]: No Content-Length found. Message is complete\n");
            stream.size = headerEnd + 1;
        } else if (length < 0 || length + headerEnd + 1 > VELK_SIP_MAX_MESSAGE_SIZE) {
            velk_log(VELK_LOG_WARNING, "[sip]: Error getting Content-Length\n");
            return markBroken(stream, msg);
        } else {
            velk_log(VELK_LOG_DEBUG, "[sip]: Found content_length: %u and adding it\n", static_cast<unsigned>(length));
            stream.size = static_cast<int>(length) + headerEnd + 1;
        }
    } else if (stream.cursor > VELK_SIP_MAX_MESSAGE_SIZE) {
        velk_log(VELK_LOG_WARNING, "[sip]: SIP header exceeds %d bytes\n", VELK_SIP_MAX_MESSAGE_SIZE);
        return markBroken(stream, msg);
    }
    if (stream.cursor == 0)
        dropConsumed(stream); // only keep-alives were there
    return VELK_STREAM_INCOMPLETE;
}

} // namespace

int velk_utils_sip_stream_chop(VelkSipStream& stream, char** msg)
{
    VELK_ASSUME(msg != NULL, VELK_STREAM_INCOMPLETE);
    *msg = nullptr;
    if (stream.size < 0)
        return VELK_STREAM_BROKEN; // a broken stream stays broken
    if (stream.cursor < 0 || stream.cursor > stream.buffer.size() || stream.searched < 0 ||
        stream.searched > stream.cursor)
        return markBroken(stream, msg);
    velk_log(VELK_LOG_DEBUG, "[utils]: Looking for SIP message: cursor=%d, left=%d\n", stream.cursor, stream.size);

    if (stream.size == 0 && measureNextMessage(stream, msg) == VELK_STREAM_BROKEN)
        return VELK_STREAM_BROKEN;
    if (stream.size <= 0 || stream.cursor < stream.size)
        return VELK_STREAM_INCOMPLETE;

    velk_log(VELK_LOG_DEBUG, "[sip]: Message to generate is %d bytes\n", stream.size);
    char* text = static_cast<char*>(malloc(static_cast<size_t>(stream.size) + 1));
    if (!text)
        return VELK_STREAM_INCOMPLETE;
    memcpy(text, validBytes(stream), static_cast<size_t>(stream.size));
    text[stream.size] = '\0';
    stream.cursor -= stream.size;
    dropConsumed(stream);
    stream.size = 0;
    *msg = text;
    return VELK_STREAM_MESSAGE;
}
