#ifndef VELK_TEST_NET_SUPPORT_H
#define VELK_TEST_NET_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velk_async.h"
#include "velk_net.h"

/* Plain peers on 127.0.0.1 for the transport tests: a TCP listener that accepts and
 * writes what it is told, and a UDP socket. Each gets a port of its own. */
class TcpPeer {
public:
    /* Listens on a free port (or `port`); `backlog` as given to listen. */
    explicit TcpPeer(int port = 0, int backlog = 8);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    int port() const { return port_; }
    /* Waits up to `ms` for a connection; the accepted descriptor, or -1. */
    int accept(int ms = 3000);
    /* Writes to the last accepted connection in pieces of `piece` bytes, each its own segment. */
    bool send(const std::string& bytes, size_t piece = 0, int pauseMs = 0);
    /* Reads what arrives on the last accepted connection within `ms`. */
    std::string receive(int ms);
    void closeConnection();
    void closeListener();

private:
    int listener_ = -1;
    int connection_ = -1;
    int port_ = 0;
};

class UdpPeer {
public:
    explicit UdpPeer(int port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int port() const { return port_; }
    bool sendTo(int port, const std::string& bytes);
    std::string receive(int ms);

private:
    int fd_ = -1;
    int port_ = 0;
};

/* What the service hands to the engine, recorded for the test thread to wait on. */
class Recorder {
public:
    struct Failure {
        velk_transport_t transport;
        VelkNet::Operation operation;
    };

    void message(const char* text, unsigned long length);
    void failure(velk_transport_t transport, VelkNet::Operation operation);
    void reregister();

    bool waitForMessages(size_t count, int ms);
    bool waitForReregisters(int count, int ms);
    std::vector<std::string> messages();
    std::vector<Failure> failures();
    int reregisters();

    /* Called on the events thread with each message before it is stored. */
    std::function<void(const std::string&)> onMessage;

private:
    template <typename Predicate>
    bool waitUntil(int ms, Predicate predicate);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    std::vector<Failure> failures_;
    int reregisters_ = 0;
};

/* A running events loop and a service on it, wired to a Recorder the way the core wires
 * the SIP stack (the real stream cutter frames TCP). */
class NetHarness {
public:
    explicit NetHarness(const VelkNet::Timing& timing = fastTiming());
    ~NetHarness();

    static VelkNet::Timing fastTiming();
    void setProxy(const std::string& uri);
    /* Runs a function on the events thread and waits for it. */
    void onLoop(const std::function<void()>& work);

    std::shared_ptr<VelkAsync::Loop> loop;
    std::shared_ptr<VelkNet::Service> service;
    Recorder recorder;
};

std::string sipMessage(const std::string& firstLine, const std::string& body = std::string(),
                       const std::string& extraHeaders = std::string());
int openDescriptorCount();

#endif
