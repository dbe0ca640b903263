#ifndef VELK_NET_H
#define VELK_NET_H

#include <cstddef>
#include <memory>
#include <sys/types.h>

#include <QByteArray>
#include <QRunnable>
#include <QSharedPointer>

#include "velk_callable.h"
#include "velk_sip_uri.h"

struct addrinfo;
struct VelkSipStream;

namespace VelkAsync {
class Loop;
}

/* The SIP transport kind; also the values of the `sip_transport` setting. */
typedef int velk_transport_t;
enum {
    VELK_TRANSPORT_AUTOMATIC = 0,
    VELK_TRANSPORT_UDP = 1,
    VELK_TRANSPORT_TCP = 2,
};

namespace VelkNet {

/* What failed, reported to the error callable with the transport of the failing socket. */
enum Operation {
    CONNECT = 0,
    SEND = 1,
    RECEIVE = 2,
};

/* Cuts one message off a TCP connection's receive state (velk_net_tcp.h): the state and a
 * place for the message. A message size left negative means the stream is broken. */
typedef VelkCallable::Callable2<VelkSipStream&, char**> FramingCallback;
/* Takes one complete SIP message: text and length. */
typedef VelkCallable::Callable2<char*, unsigned long> ReceiveCallback;
typedef VelkCallable::Callable2<velk_transport_t, Operation> ErrorCallback;

/* A socket to send one SIP message on. */
class Socket {
public:
    virtual ~Socket() = default;
    virtual bool isValid() const = 0;
    virtual bool isInvalid() const = 0;
    virtual int fd() const = 0;
    virtual velk_transport_t transport() const = 0;
};

/* Waits of the transport; only tests shorten them. */
struct Timing {
    int connectTimeoutMs = 10000;
    int idleTimeoutMs = 3600 * 1000;
    int reregisterDelayMs = 500;
    /* A TCP send that can't go on for this long loses the connection. */
    int sendTimeoutMs = 3000;
};

/* The SIP transport of one core: the TCP connection and the UDP socket to the SIP proxy.
 * connect, close and the receive path run on the events thread; socket may be called on
 * any thread (it may open the TCP connection there). */
class Service {
public:
    static std::shared_ptr<Service> create(const std::shared_ptr<VelkAsync::Loop>& loop,
                                          const Timing& timing = Timing());

    virtual ~Service() = default;

    /* Opens the TCP connection, then the UDP socket unless the transport is TCP. */
    virtual bool connect(velk_transport_t transport) = 0;
    /* Drops every socket and forgets the local port; returns 0. */
    virtual int close() = 0;

    /* The service owns each callable from then on; a new one replaces the previous. */
    virtual void setFramingCallback(FramingCallback* callback) = 0;
    virtual void setReceiveCallback(ReceiveCallback* callback) = 0;
    /* Run 500 ms after a TCP connection was lost (never deleted by running). */
    virtual void setReregisterCallback(QRunnable* runnable) = 0;
    virtual void setErrorCallback(ErrorCallback* callback) = 0;

    /* Address fields; a returned text stays valid until that address is set again. */
    virtual const char* localIp() const = 0;
    virtual void setLocalIp(const char* address) = 0;
    virtual int localPort() const = 0;
    virtual void setLocalPort(int port) = 0;
    virtual const char* nattedIp() const = 0;
    virtual void setNattedIp(const char* address) = 0;
    virtual int nattedPort() const = 0;
    virtual void setNattedPort(int port) = 0;

    virtual VelkSipUri proxyUri() const = 0;
    virtual const char* proxyUriString() const = 0;
    virtual void setProxyUri(const VelkSipUri& uri) = 0;

    /* The socket to send the next message on; never null, but invalid (descriptor -1)
     * when nothing can be sent. */
    virtual QSharedPointer<Socket> socket(velk_transport_t transport) = 0;
    /* True after a connect whose local address is IPv6: media then goes to the proxy. */
    virtual bool mediaViaProxy() const = 0;
    /* While the receive callable handles a datagram (events thread), the address and port it
     * came from; false otherwise, and for what came over TCP. */
    virtual bool datagramSource(QByteArray* address, int* port) const = 0;
};

} // namespace VelkNet

/* Resolves with the system resolver; on true the caller frees *result with freeaddrinfo. */
bool velk_net_dns_resolv(const char* host, const char* service, const struct addrinfo* hints,
                         struct addrinfo** result);
/* Text of the first address of a host name, or an empty array. */
QByteArray velk_net_resolve_host(const char* host);

/* Sends a whole SIP message (or keep-alive) on a transport socket without raising SIGPIPE;
 * a stream socket is written until everything went. Returns the bytes sent, or -1. A TCP
 * connection whose send time-out runs out is shut down: the read handler then drops it as
 * lost, and the re-registration opens a new one. */
ssize_t velk_net_send(int fd, const char* data, size_t length);
/* As velk_net_send; a UDP datagram goes to `host` and `port` when the host is a numeric
 * address of the socket's family (where a response is due), else to the proxy. */
ssize_t velk_net_send_to(int fd, const char* data, size_t length, const char* host, int port);

#endif
