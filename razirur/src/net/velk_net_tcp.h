#ifndef VELK_NET_TCP_H
#define VELK_NET_TCP_H

#include <atomic>
#include <sys/socket.h>

#include <QByteArray>
#include <QList>
#include <mutex>
#include <QRunnable>
#include <QSharedPointer>

#include <event2/util.h>

#include "velk_net.h"
#include "velk_net_keepalive.h"

/* Largest SIP message a TCP peer may announce; a longer one breaks the stream. */
enum { VELK_SIP_MAX_MESSAGE_SIZE = 1024 * 1024 };

/* Result of cutting the TCP stream: a message, not enough bytes yet, or a broken stream. */
enum velk_stream_result {
    VELK_STREAM_INCOMPLETE = 0,
    VELK_STREAM_MESSAGE = 1,
    VELK_STREAM_BROKEN = -1,
};

/* What one TCP connection has received of its SIP stream and not yet cut into messages.
 * The valid bytes are the last `cursor` bytes of `buffer`: append received data at its end.
 * The bytes in front of them were consumed; the cutter drops them now and then, so that a
 * burst costs time linear in its bytes. `size` is the size of the next message once its
 * header is complete (0 before, VELK_STREAM_BROKEN once the stream is broken); `searched`
 * counts the valid bytes already searched in vain for the end of that header, so that a
 * header arriving in many pieces is searched once. */
struct VelkSipStream {
    QByteArray buffer;
    int cursor = 0;
    int size = 0;
    int searched = 0;

    /* Appends received bytes as valid ones. */
    void append(const char* bytes, int count);
};

/* Cuts at most one SIP message off the front of a stream. A signed, unreadable or oversized
 * Content-Length, or a header longer than VELK_SIP_MAX_MESSAGE_SIZE, breaks the stream: the
 * result is VELK_STREAM_BROKEN and `size` stays at VELK_STREAM_BROKEN, so the connection must
 * be dropped. On a message `*msg` receives a new zero-terminated text the caller frees with
 * free(). */
int velk_utils_sip_stream_chop(VelkSipStream& stream, char** msg);

struct event;

namespace VelkAsync {
class Loop;
class Timer;
}

namespace VelkNet {

/* A transport socket: its descriptor and its receive event on the loop, both owned. */
class SocketImpl : public Socket {
public:
    explicit SocketImpl(velk_transport_t transport);
    ~SocketImpl() override;
    SocketImpl(const SocketImpl&) = delete;
    SocketImpl& operator=(const SocketImpl&) = delete;

    bool isValid() const override { return descriptor != -1; }
    bool isInvalid() const override { return descriptor == -1; }
    int fd() const override { return descriptor; }
    velk_transport_t transport() const override { return kind; }

    /* Closes the descriptor, if open, and marks the socket closed. */
    void closeDescriptor();

    int descriptor = -1;
    struct event* receiveEvent = nullptr;
    velk_transport_t kind;
    int optionValue = 1;
};

/* A TCP connection: the socket plus the bytes received and not yet cut into messages. */
class TcpSocketImpl : public SocketImpl {
public:
    explicit TcpSocketImpl(velk_transport_t transport);
    ~TcpSocketImpl() override;

    VelkSipStream stream;
    /* Set while the connection holds too much unprocessed to read more. */
    bool receivePaused = false;
    BackgroundMode background;
    /* Present while the delivery of a further message waits for the next loop turn. */
    QSharedPointer<VelkAsync::Timer> continuation;
};

typedef QSharedPointer<TcpSocketImpl> TcpSocketPtr;

/* The local port every SIP socket binds to, the port of the last TCP connection made
 * while that was already known (reused when the local port was forgotten), and the port the
 * last TCP connection had (a reconnect that finds it taken moves to a fresh one). */
struct LocalPorts {
    std::atomic<int> local{0};
    std::atomic<int> lastTcp{0};
    std::atomic<int> connected{0};
};

/* The open TCP connections (at most one in practice) and their receive path. The list may
 * be changed from a sending thread; everything else runs on the events thread. */
class TcpQueueImpl {
public:
    enum { READ_CHUNK = 2048 };

    explicit TcpQueueImpl(const std::shared_ptr<VelkAsync::Loop>& loop);
    ~TcpQueueImpl();
    TcpQueueImpl(const TcpQueueImpl&) = delete;
    TcpQueueImpl& operator=(const TcpQueueImpl&) = delete;

    void add(const TcpSocketPtr& connection);
    TcpSocketPtr find(int fd) const;
    void remove(int fd);
    void clear();
    bool isEmpty() const;
    /* The first connection, or the shared invalid socket when there is none. */
    QSharedPointer<Socket> first() const;

    /* Makes the connection's receive event on the loop and arms it. */
    bool armReceive(const TcpSocketPtr& connection);
    /* Delivers at most one complete message of the connection with this descriptor. */
    void process(int fd);

    void setFramingCallback(FramingCallback* callback);
    void setReceiveCallback(const QSharedPointer<ReceiveCallback>& callback);
    void setConnectionClosedRunnable(QRunnable* runnable);
    void setIdleTimeout(int milliseconds) { idleTimeoutMs_ = milliseconds; }

    static void onTcpRead(evutil_socket_t fd, short events, void* arg);

private:
    void read(int fd);
    void rearm(const TcpSocketPtr& connection);
    /* Reads one chunk at the cursor: the count, 0 at the peer's close, -1 on an error. */
    ssize_t readChunk(const TcpSocketPtr& connection, bool wait);
    void dropConnection(int fd);
    /* Delivers the complete messages still buffered, then drops the connection. */
    void dropLostConnection(int fd);
    /* Cuts one message off and hands it on; false when none was complete. */
    bool deliverOne(const TcpSocketPtr& connection, int fd);
    void scheduleContinuation(const TcpSocketPtr& connection, int fd);

    mutable std::mutex mutex_; // std::mutex: ThreadSanitizer sees its waits, unlike a contended QMutex
    QList<TcpSocketPtr> connections_;
    std::shared_ptr<VelkAsync::Loop> loop_;
    QSharedPointer<FramingCallback> framing_callback;
    QSharedPointer<ReceiveCallback> receive_callback;
    QSharedPointer<QRunnable> connectionClosed_;
    /* The continuation whose callback is running, kept alive until the next one starts. */
    QSharedPointer<VelkAsync::Timer> retiredContinuation_;
    int idleTimeoutMs_ = 3600 * 1000;
};

/* The process-wide socket that stands for "nothing to send on". */
QSharedPointer<Socket> velk_net_invalid_socket();

/* Opens, binds and connects a TCP socket for one resolved address. */
bool velk_net_open_tcp(LocalPorts& ports, TcpSocketImpl& socket, const struct addrinfo* address,
                       int timeoutMs);
/* Opens and binds (to the local port, 0 letting the system pick) a UDP socket for the
 * address's family. It stays unconnected: requests may come from any address. */
bool velk_net_open_udp(int localPort, SocketImpl& socket, const struct addrinfo* address);

/* Result codes of a connect with time-out. */
enum velk_net_connect_result {
    VELK_NET_CONNECT_SUCCESS = 0,
    VELK_NET_CONNECT_FAILED = 1,
    VELK_NET_CONNECT_POLL_FAILED = 2,
    VELK_NET_CONNECT_MODE_FAILED = 3,
    VELK_NET_CONNECT_TIMEOUT = 4,
};
/* Connects and waits up to timeoutMs; 0 on success, -1 otherwise, the code in *result. */
int velk_net_connect_with_timeout(int fd, const struct sockaddr* address, socklen_t length,
                                  int timeoutMs, int* result);
const char* velk_net_connect_result_name(int result);
int velk_net_set_blocking(int fd);

/* Puts a TCP connection into background mode (probes of an idle connection). */
void socket_set_background_mode(const TcpSocketPtr& tcpSocket);

/* Logs one resolved address, and its pieces' names. */
void velk_net_dump_addrinfo(const struct addrinfo* address);
const char* velk_net_family_name(int family);
const char* velk_net_socktype_name(int socktype);
/* Address text of a socket address: IPv4 or IPv6 notation, "(unknown addr family)", or
 * empty when the conversion fails. */
QByteArray velk_net_address_text(const struct sockaddr* address);
int velk_net_address_port(const struct sockaddr* address);

} // namespace VelkNet

#endif
