#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "log_capture.h"
#include "test_net_support.h"
#include "testbed.h"
#include "velk_net_tcp.h"

namespace {

int boundPort(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

/* A message of exactly `size` bytes: the body fills what the head leaves. */
std::string messageOfSize(const std::string& firstLine, size_t size)
{
    size_t body = 0;
    while (sipMessage(firstLine, std::string(body, 'x')).size() < size)
        ++body;
    return sipMessage(firstLine, std::string(body, 'x'));
}

std::string proxyUri(int port, const char* transport = "tcp")
{
    return "sip:127.0.0.1:" + std::to_string(port) + ";transport=" + transport;
}

/* ---- framing a real TCP stream ---- */

class TcpStreamWith : public ::testing::Test {
protected:
    explicit TcpStreamWith(const VelkNet::Timing& timing) : net(timing) {}
    void SetUp() override
    {
        ASSERT_GT(peer.port(), 0);
        net.setProxy(proxyUri(peer.port()));
        // A local port below the kernel's ephemeral range: once the connection closes, no
        // other socket on a busy machine can be given it before the reconnect takes it again.
        net.service->setLocalPort(Testbed::freePort());
        ASSERT_TRUE(net.service->connect(VELK_TRANSPORT_TCP));
        ASSERT_GE(peer.accept(), 0);
    }

    TcpPeer peer;
    NetHarness net;
};

class TcpStream : public TcpStreamWith {
protected:
    TcpStream() : TcpStreamWith(NetHarness::fastTiming()) {}
};

/* A re-registration delay far longer than a reconnect takes on a busy machine, for tests that
 * must act inside the delay. */
class TcpStreamLongDelay : public TcpStreamWith {
protected:
    TcpStreamLongDelay() : TcpStreamWith(longDelay()) {}
    static VelkNet::Timing longDelay()
    {
        VelkNet::Timing timing = NetHarness::fastTiming();
        timing.reregisterDelayMs = 3000;
        return timing;
    }
};

TEST_F(TcpStream, MessageSplitAcrossManySegmentsArrivesWhole)
{
    const std::string body(700, 'b');
    const std::string first = sipMessage("MESSAGE sip:alice@example.com SIP/2.0", body);
    const std::string second = sipMessage("SIP/2.0 200 OK");
    ASSERT_TRUE(peer.send(first + second, 7, 1));

    ASSERT_TRUE(net.recorder.waitForMessages(2, 5000));
    const auto messages = net.recorder.messages();
    EXPECT_EQ(first, messages[0]);
    EXPECT_EQ(second, messages[1]);
}

TEST_F(TcpStream, MessagesLargerThanOneReadChunk)
{
    struct Case {
        const char* name;
        size_t totalSize;
    };
    const Case cases[] = {{"exactly one chunk", 2048}, {"chunk and a half", 3000}, {"several chunks", 9000}};
    size_t expected = 0;
    std::vector<std::string> sent;
    for (const Case& c : cases) {
        const std::string padded = messageOfSize("NOTIFY sip:alice@example.com SIP/2.0", c.totalSize);
        ASSERT_EQ(c.totalSize, padded.size()) << c.name;
        sent.push_back(padded);
        ASSERT_TRUE(peer.send(padded));
        ASSERT_TRUE(net.recorder.waitForMessages(++expected, 5000)) << c.name << ": not delivered without more data";
    }
    EXPECT_EQ(sent, net.recorder.messages());
}

TEST_F(TcpStream, BurstIsDeliveredOneMessagePerLoopTurn)
{
    // Work posted while the first message is delivered must run before the second.
    std::vector<std::string> order;
    std::mutex orderMutex;
    net.recorder.onMessage = [&](const std::string& message) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(message.substr(0, message.find(' ')));
        if (order.size() == 1) {
            net.loop->runOnThread(VelkRunnable::func(
                [](std::vector<std::string>* list, std::mutex* mutex) {
                    std::lock_guard<std::mutex> inner(*mutex);
                    list->push_back("posted");
                    return 0;
                },
                &order, &orderMutex));
        }
    };
    ASSERT_TRUE(peer.send("\r\n\r\n" + sipMessage("INFO sip:a@b SIP/2.0", "one") + sipMessage("BYE sip:a@b SIP/2.0")
                          + sipMessage("ACK sip:a@b SIP/2.0")));
    ASSERT_TRUE(net.recorder.waitForMessages(3, 5000));
    std::lock_guard<std::mutex> lock(orderMutex);
    EXPECT_EQ((std::vector<std::string>{"INFO", "posted", "BYE", "ACK"}), order);
}

TEST_F(TcpStream, PeerCloseSchedulesOneReregistrationAndReconnectReusesThePort)
{
    LogCapture log;
    const int localPort = net.service->localPort();
    ASSERT_GT(localPort, 0);
    peer.closeConnection();
    ASSERT_TRUE(log.waitFor("[net]: TCP connection closed by remote\n", 3000));
    EXPECT_EQ(0, net.recorder.reregisters()) << "the re-registration waits for its delay";
    ASSERT_TRUE(net.recorder.waitForReregisters(1, 3000));

    // The next send that needs TCP opens a new connection from the same local port.
    auto socket = net.service->socket(VELK_TRANSPORT_TCP);
    ASSERT_TRUE(socket->isValid()) << [&] {
        std::string all;
        for (const std::string& line : log.texts())
            all += line;
        return all;
    }();
    EXPECT_EQ(VELK_TRANSPORT_TCP, socket->transport());
    ASSERT_GE(peer.accept(), 0);
    EXPECT_EQ(localPort, net.service->localPort());
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(localPort, ntohs(local.sin_port));
    EXPECT_TRUE(net.recorder.failures().empty()) << "a lost TCP connection is not a transport error";
}

TEST_F(TcpStreamLongDelay, LossesWithinTheDelayGiveOneReregistration)
{
    LogCapture log;
    peer.closeConnection();
    ASSERT_TRUE(log.waitFor("[net]: Removed TCP connection", 3000));
    auto again = net.service->socket(VELK_TRANSPORT_TCP); // reconnect at once, inside the delay
    ASSERT_TRUE(again->isValid());
    again.reset();
    ASSERT_GE(peer.accept(), 0);
    log.clear();
    peer.closeConnection();
    ASSERT_TRUE(log.waitFor("closed by remote", 3000));
    EXPECT_EQ(0, net.recorder.reregisters()) << "both losses fell inside the first delay";
    ASSERT_TRUE(net.recorder.waitForReregisters(1, 8000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, net.recorder.reregisters());

    // A loss after the re-registration ran starts a new delay.
    ASSERT_TRUE(net.service->socket(VELK_TRANSPORT_TCP)->isValid());
    ASSERT_GE(peer.accept(), 0);
    peer.closeConnection();
    EXPECT_TRUE(net.recorder.waitForReregisters(2, 8000));
}

TEST_F(TcpStream, ConnectionStillHeldBySenderDoesNotBlockTheReconnect)
{
    LogCapture log;
    auto held = net.service->socket(VELK_TRANSPORT_TCP); // a sender keeps the old connection open
    const int localPort = net.service->localPort();
    peer.closeConnection();
    ASSERT_TRUE(log.waitFor("[net]: Removed TCP connection", 3000));
    auto fresh = net.service->socket(VELK_TRANSPORT_TCP);
    ASSERT_TRUE(fresh->isValid());
    EXPECT_EQ(VELK_TRANSPORT_TCP, fresh->transport());
    EXPECT_NE(held->fd(), fresh->fd());
    ASSERT_GE(peer.accept(), 0);
    EXPECT_TRUE(log.contains("still bound towards the proxy, using a new port"));
    EXPECT_NE(localPort, boundPort(fresh->fd()));
    EXPECT_EQ(boundPort(fresh->fd()), net.service->localPort()) << "the port announced is the port bound";
    ASSERT_TRUE(peer.send(sipMessage("SIP/2.0 200 OK")));
    EXPECT_TRUE(net.recorder.waitForMessages(1, 3000));
}

/* A proxy that stops reading fills the connection: the send gives up after its time-out
 * instead of holding the events thread, and the connection counts as lost. */
TEST_F(TcpStream, SendToAProxyThatStopsReadingGivesUpAndLosesTheConnection)
{
    LogCapture log;
    const int fd = net.service->socket(VELK_TRANSPORT_TCP)->fd();
    const std::string chunk(64 * 1024, 'x');
    std::atomic<bool> returned{false};
    net.loop->runOnThread(VelkRunnable::func(
        [](int socket, const std::string* bytes, std::atomic<bool>* done) {
            while (velk_net_send(socket, bytes->data(), bytes->size()) > 0) {
            }
            *done = true;
            return 0;
        },
        fd, &chunk, &returned));
    for (int i = 0; i < 600 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!returned)
        peer.closeConnection(); // frees the events thread, so that the test can end
    ASSERT_TRUE(returned) << "the send blocked the events thread";
    EXPECT_TRUE(log.contains("timed out, dropping the connection"));
    EXPECT_TRUE(net.recorder.waitForReregisters(1, 10000)) << "the connection was not dropped";
    EXPECT_TRUE(log.waitFor("[net]: Removed TCP connection", 3000));
}

/* A proxy that answers and closes at once: what arrived before the close is still delivered,
 * however many messages it holds. */
TEST_F(TcpStream, MessagesThatArrivedBeforeTheCloseAreDelivered)
{
    LogCapture log;
    const std::string first = sipMessage("SIP/2.0 200 OK", "one");
    const std::string second = sipMessage("SIP/2.0 202 Accepted", "two");
    const std::string third = sipMessage("NOTIFY sip:alice@example.com SIP/2.0");
    ASSERT_TRUE(peer.send(first + second + third));
    peer.closeConnection();
    ASSERT_TRUE(net.recorder.waitForReregisters(1, 5000));
    EXPECT_EQ((std::vector<std::string>{first, second, third}), net.recorder.messages());
    EXPECT_TRUE(log.contains("[net]: TCP connection closed by remote"));
}

/* A peer that floods the connection faster than messages are delivered (one per loop turn)
 * waits in its own send buffer: the engine holds at most one message's worth of unprocessed
 * bytes and a read chunk more, stops reading over it, and reads on as it delivers. Nothing is
 * lost or reordered. */
TEST_F(TcpStream, FloodingPeerIsHeldToOneMessageOfUnprocessedBytes)
{
    const int count = 8000;
    const std::string one = messageOfSize("MESSAGE sip:alice@example.com SIP/2.0", 1000);
    std::string flood;
    for (int i = 0; i < count; ++i) {
        const std::string number = std::to_string(10000 + i); // ends the body: the order shows
        flood += one.substr(0, one.size() - number.size()) + number;
    }
    QSharedPointer<VelkNet::Socket> socket = net.service->socket(VELK_TRANSPORT_TCP);
    auto* connection = dynamic_cast<VelkNet::TcpSocketImpl*>(socket.data());
    ASSERT_NE(nullptr, connection);
    int mostHeld = 0; // read on the events thread, where the stream lives
    net.recorder.onMessage = [&](const std::string&) { mostHeld = std::max(mostHeld, connection->stream.cursor); };
    std::thread writer([&] { EXPECT_TRUE(peer.send(flood)); });
    const bool all = net.recorder.waitForMessages(count, 120000);
    writer.join();
    ASSERT_TRUE(all);
    net.onLoop([] {}); // the last onMessage has returned
    EXPECT_LE(mostHeld, VELK_SIP_MAX_MESSAGE_SIZE + VelkNet::TcpQueueImpl::READ_CHUNK);
    const auto messages = net.recorder.messages();
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(flood.substr(static_cast<size_t>(i) * 1000, 1000), messages[i]) << "message " << i;
}

/* A body may hold zero bytes (a compressed receipt): the message is handed on whole. */
TEST_F(TcpStream, MessageWithZeroBytesInItsBodyIsDeliveredWhole)
{
    std::string body("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03receipt", 18);
    body[12] = '\0';
    const std::string withNul = sipMessage("MESSAGE sip:alice@example.com SIP/2.0", body);
    const std::string after = sipMessage("SIP/2.0 200 OK");
    ASSERT_TRUE(peer.send("\r\n\r\n" + withNul + "\r\n" + after));
    ASSERT_TRUE(net.recorder.waitForMessages(2, 5000));
    EXPECT_EQ((std::vector<std::string>{withNul, after}), net.recorder.messages());
}

TEST_F(TcpStream, ConnectionIsProbedWhileIdle)
{
    const int fd = net.service->socket(VELK_TRANSPORT_TCP)->fd();
    const std::pair<int, int> options[] = {{SOL_SOCKET, SO_KEEPALIVE}, {IPPROTO_TCP, TCP_KEEPIDLE},
        {IPPROTO_TCP, TCP_KEEPINTVL}, {IPPROTO_TCP, TCP_KEEPCNT}};
    const int expected[] = {1, VelkNet::BackgroundMode::IDLE_SECONDS, VelkNet::BackgroundMode::INTERVAL_SECONDS,
        VelkNet::BackgroundMode::PROBE_COUNT};
    for (size_t i = 0; i < 4; ++i) {
        int value = -1;
        socklen_t length = sizeof(value);
        ASSERT_EQ(0, getsockopt(fd, options[i].first, options[i].second, &value, &length));
        EXPECT_EQ(expected[i], value) << "option " << i;
    }
}

TEST_F(TcpStream, BrokenStreamClosesTheConnection)
{
    LogCapture log;
    ASSERT_TRUE(peer.send("MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 4294967200\r\n\r\nxx"));
    ASSERT_TRUE(net.recorder.waitForReregisters(1, 3000));
    EXPECT_TRUE(log.contains("[net]: Broken SIP stream on TCP connection"));
    EXPECT_TRUE(net.recorder.messages().empty());
    EXPECT_EQ("", peer.receive(1000)) << "the engine closed its end";
}

TEST_F(TcpStream, CloseForgetsTheLocalPortAndSchedulesNothing)
{
    ASSERT_GT(net.service->localPort(), 0);
    EXPECT_EQ(0, net.service->close());
    EXPECT_EQ(0, net.service->localPort());
    EXPECT_EQ("", peer.receive(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0, net.recorder.reregisters());
    EXPECT_TRUE(net.service->connect(VELK_TRANSPORT_TCP));
    EXPECT_GE(peer.accept(), 0);
    EXPECT_GT(net.service->localPort(), 0);
}

TEST(TcpIdle, ClosesAfterTheIdleIntervalEvenWhileSending)
{
    VelkNet::Timing timing = NetHarness::fastTiming();
    timing.idleTimeoutMs = 600;
    TcpPeer peer;
    NetHarness net(timing);
    net.setProxy(proxyUri(peer.port()));
    LogCapture log;
    ASSERT_TRUE(net.service->connect(VELK_TRANSPORT_TCP));
    ASSERT_GE(peer.accept(), 0);

    // Data from the peer restarts the interval; our own keep-alives do not.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(peer.send(sipMessage("OPTIONS sip:a@b SIP/2.0")));
    ASSERT_TRUE(net.recorder.waitForMessages(1, 2000));
    const auto fd = net.service->socket(VELK_TRANSPORT_TCP)->fd();
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(log.contains("because no activity")) << "closed early, at keep-alive " << i;
        EXPECT_EQ(4, velk_net_send(fd, "\r\n\r\n", 4));
    }
    ASSERT_TRUE(log.waitFor("[net]: Closing tcp socket because no activity\n", 3000));
    EXPECT_TRUE(net.recorder.waitForReregisters(1, 3000));
    EXPECT_EQ("\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n", peer.receive(1000));
}

/* ---- connect failures ---- */

TEST(TcpConnect, RefusedIsAConnectFailure)
{
    // A port bound without a listener refuses every connect, and, held for the whole test,
    // cannot be taken by another test's listener meanwhile.
    int bound = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(bound, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length));
    const int port = ntohs(address.sin_port);
    NetHarness net;
    net.setProxy(proxyUri(port));
    LogCapture log;
    EXPECT_FALSE(net.service->connect(VELK_TRANSPORT_TCP));
    EXPECT_TRUE(log.contains("[net]: Error in tcp connect: Failed to connect socket\n"));
    EXPECT_TRUE(log.contains("[net]: Cannot connect using TCP\n"));
    const auto failures = net.recorder.failures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(VELK_TRANSPORT_TCP, failures[0].transport);
    EXPECT_EQ(VelkNet::CONNECT, failures[0].operation);
    EXPECT_TRUE(net.service->socket(VELK_TRANSPORT_UDP)->isInvalid());
    close(bound);
}

TEST(TcpConnect, PeerThatNeverAnswersTimesOut)
{
    // A listener whose accept queue is full drops further handshakes unanswered.
    TcpPeer silent(0, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(silent.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    NetHarness net;
    net.setProxy(proxyUri(silent.port(), "udp"));
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(net.service->connect(VELK_TRANSPORT_AUTOMATIC));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "the wait is the injected one";
    EXPECT_TRUE(log.contains("[net]: Error in tcp connect: Timeout\n"));
    const auto failures = net.recorder.failures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(VELK_TRANSPORT_TCP, failures[0].transport);
    EXPECT_EQ(VelkNet::CONNECT, failures[0].operation);
    EXPECT_TRUE(net.service->socket(VELK_TRANSPORT_UDP)->isInvalid()) << "automatic does not fall back to UDP";
    for (int fd : fillers)
        ::close(fd);
}

TEST(TcpConnect, TakenLocalPortFailsAndLeaksNoDescriptor)
{
    TcpPeer peer;
    TcpPeer occupant; // listens on the port the service is told to bind
    NetHarness net;
    net.setProxy(proxyUri(peer.port()));
    net.service->setLocalPort(occupant.port());
    LogCapture log;
    const int before = openDescriptorCount();
    EXPECT_FALSE(net.service->connect(VELK_TRANSPORT_TCP));
    EXPECT_TRUE(log.contains("[net]: Socket: port " + std::to_string(occupant.port()) + " in use\n"));
    EXPECT_EQ(before, openDescriptorCount());
}

bool bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

bool writeText(const char* path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.close();
    return !out.fail();
}

/* A server that tells its clients apart by address and port loses a connection whose port
 * the system also handed to a connection to another of its ports. */
TEST(TcpConnect, APortTheSystemPicksIsSharedWithNoOtherConnection)
{
    if (!Testbed::inOwnNetwork()) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string report;
        const auto run = Testbed::rerunInOwnNetwork(std::string(test->test_suite_name()) + "." + test->name(), &report);
        if (run == Testbed::OwnNetworkRun::NotPermitted)
            GTEST_SKIP() << report;
        EXPECT_TRUE(run == Testbed::OwnNetworkRun::Passed) << report;
        return;
    }
    ASSERT_TRUE(bringLoopbackUp());
    // Two ports to pick from: a connect that may share takes the one the service has.
    ASSERT_TRUE(writeText("/proc/sys/net/ipv4/ip_local_port_range", "40000 40001"));
    TcpPeer proxy(Testbed::freePort());
    TcpPeer elsewhere(Testbed::freePort());
    ASSERT_GT(proxy.port(), 0);
    ASSERT_GT(elsewhere.port(), 0);
    NetHarness net;
    net.setProxy(proxyUri(proxy.port()));
    ASSERT_TRUE(net.service->connect(VELK_TRANSPORT_TCP));
    ASSERT_GE(proxy.accept(), 0);
    const int port = boundPort(net.service->socket(VELK_TRANSPORT_TCP)->fd());

    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(elsewhere.port()));
    ASSERT_EQ(0, ::connect(other, reinterpret_cast<sockaddr*>(&address), sizeof(address))) << strerror(errno);
    EXPECT_NE(port, boundPort(other)) << "another connection was given the service's port";
    ::close(other);
}

TEST(TcpConnect, ProxyWithoutPortUsesTheSipPort)
{
    NetHarness net;
    net.setProxy("sip:127.0.0.1");
    LogCapture log;
    (void)net.service->connect(VELK_TRANSPORT_TCP);
    EXPECT_TRUE(log.contains("[net]: SIP Proxy address: 127.0.0.1:5060\n"));
}

TEST(TcpConnect, UnresolvableProxyFails)
{
    NetHarness net;
    net.setProxy("sip:no-such-host.invalid:5060");
    LogCapture log;
    EXPECT_FALSE(net.service->connect(VELK_TRANSPORT_TCP));
    EXPECT_TRUE(log.contains("[net]: Got error from getaddrinfo: "));
    ASSERT_EQ(1u, net.recorder.failures().size());
}

TEST(ConnectWithTimeout, ResultNames)
{
    const std::pair<int, const char*> names[] = {{0, "Success"}, {1, "Failed to connect socket"},
        {2, "Failed to poll socket state"}, {3, "Failed to set socket mode"}, {4, "Timeout"}, {5, "Unknown result"},
        {-1, "Unknown result"}};
    for (const auto& name : names)
        EXPECT_STREQ(name.second, VelkNet::velk_net_connect_result_name(name.first));
}

/* ---- UDP and the choice of socket ---- */

class Proxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(tcp.port(), 0);
        udp.reset(new UdpPeer(tcp.port()));
        ASSERT_EQ(tcp.port(), udp->port());
        net.setProxy(proxyUri(tcp.port()));
    }

    // Below the ephemeral range and free for both: a port the system picks for the listener
    // may still carry the UDP socket of another test's service, which binds its TCP number.
    TcpPeer tcp{Testbed::freePort()};
    std::unique_ptr<UdpPeer> udp;
    NetHarness net;
};

TEST_F(Proxy, AutomaticOpensBothOnOneLocalPort)
{
    bool connected = false;
    net.onLoop([&] { connected = net.service->connect(VELK_TRANSPORT_AUTOMATIC); });
    ASSERT_TRUE(connected);
    ASSERT_GE(tcp.accept(), 0);
    const auto udpSocket = net.service->socket(VELK_TRANSPORT_UDP);
    ASSERT_TRUE(udpSocket->isValid());
    EXPECT_EQ(VELK_TRANSPORT_UDP, udpSocket->transport());
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(udpSocket->fd(), reinterpret_cast<sockaddr*>(&local), &length);
    EXPECT_EQ(net.service->localPort(), ntohs(local.sin_port));
    EXPECT_STREQ("127.0.0.1", net.service->localIp());
    EXPECT_STREQ(net.service->localIp(), net.service->nattedIp());
    EXPECT_EQ(999, net.service->nattedPort());
    EXPECT_FALSE(net.service->mediaViaProxy());
    EXPECT_TRUE(net.service->connect(VELK_TRANSPORT_AUTOMATIC)) << "connecting again changes nothing";
    EXPECT_EQ(udpSocket->fd(), net.service->socket(VELK_TRANSPORT_UDP)->fd());
}

/* A 200 to REGISTER that lists every binding of the user, as a registrar with many of them
 * sends it. */
std::string registerOkWithBindings(int bindings)
{
    std::string contacts;
    for (int i = 0; i < bindings; ++i)
        contacts += "Contact: <sip:alice@192.0.2." + std::to_string(i % 250 + 1) + ":" + std::to_string(5060 + i)
            + ";transport=tcp>;expires=" + std::to_string(600 + i) + ";+sip.instance=\"<urn:uuid:00000000-0000-"
            + "0000-0000-" + std::to_string(100000000000LL + i) + ">\"\r\n";
    return sipMessage("SIP/2.0 200 OK", "", contacts);
}

TEST_F(Proxy, DatagramsAreDeliveredWhole)
{
    ASSERT_TRUE(net.service->connect(VELK_TRANSPORT_UDP));
    const std::string options = sipMessage("OPTIONS sip:a@b SIP/2.0");
    const std::string manyBindings = registerOkWithBindings(30);
    ASSERT_GT(manyBindings.size(), 3700u);
    const std::string large = messageOfSize("MESSAGE sip:a@b SIP/2.0", 60000);
    const std::string nul = sipMessage("MESSAGE sip:a@b SIP/2.0", std::string("a\0b", 3));
    for (const std::string* datagram : {&manyBindings, &large, &nul, &options})
        ASSERT_TRUE(udp->sendTo(net.service->localPort(), *datagram));
    ASSERT_TRUE(net.recorder.waitForMessages(4, 3000));
    EXPECT_EQ((std::vector<std::string>{manyBindings, large, nul, options}), net.recorder.messages());
    EXPECT_TRUE(net.recorder.failures().empty());
}

/* The UDP socket is not connected to the proxy: a datagram from any address is delivered with
 * its source; a message without a destination goes to the proxy, a response where it is told
 * to (a name there is not looked up: the proxy again); and a refusal by anyone but the proxy
 * is no failure of the transport. */
TEST_F(Proxy, DatagramsFromAnyAddressAndWhereDatagramsGo)
{
    std::string source;
    // Set before the connect, which hands the receive event to the events thread.
    net.recorder.onMessage = [&](const std::string&) {
        QByteArray address;
        int port = 0;
        if (net.service->datagramSource(&address, &port))
            source = address.toStdString() + ":" + std::to_string(port);
    };
    ASSERT_TRUE(net.service->connect(VELK_TRANSPORT_UDP));
    UdpPeer other;
    const std::string notify = sipMessage("NOTIFY sip:a@b SIP/2.0");
    ASSERT_TRUE(other.sendTo(net.service->localPort(), notify));
    ASSERT_TRUE(net.recorder.waitForMessages(1, 3000));
    EXPECT_EQ(notify, net.recorder.messages()[0]);
    EXPECT_EQ("127.0.0.1:" + std::to_string(other.port()), source);
    net.onLoop([&] {
        QByteArray address;
        int port = 0;
        EXPECT_FALSE(net.service->datagramSource(&address, &port)) << "known only while a datagram is handed on";
    });

    const int fd = net.service->socket(VELK_TRANSPORT_UDP)->fd();
    EXPECT_EQ(7, velk_net_send(fd, "request", 7));
    EXPECT_EQ("request", udp->receive(2000));
    EXPECT_EQ(8, velk_net_send_to(fd, "response", 8, "127.0.0.1", other.port()));
    EXPECT_EQ("response", other.receive(2000));
    EXPECT_EQ(4, velk_net_send_to(fd, "name", 4, "other.invalid", other.port()));
    EXPECT_EQ("name", udp->receive(2000));

    LogCapture log;
    const int closed = Testbed::freePort();
    EXPECT_EQ(4, velk_net_send_to(fd, "gone", 4, "127.0.0.1", closed));
    ASSERT_TRUE(log.waitFor("[net]: udp: A datagram to 127.0.0.1:" + std::to_string(closed) + " was refused", 3000));
    EXPECT_TRUE(net.recorder.failures().empty());
    // The socket still receives after that.
    ASSERT_TRUE(other.sendTo(net.service->localPort(), notify));
    EXPECT_TRUE(net.recorder.waitForMessages(2, 3000));
}

/* When the reconnect has to take a fresh port, the UDP socket moves to it too: one port is
 * announced, and both transports answer on it. */
TEST_F(Proxy, UdpSocketFollowsTcpToAFreshPort)
{
    // A port below the kernel's ephemeral range: no connection elsewhere can share it, so
    // the reconnect fails only on the lingering pair.
    net.service->setLocalPort(Testbed::freePort());
    LogCapture log;
    bool connected = false;
    net.onLoop([&] { connected = net.service->connect(VELK_TRANSPORT_AUTOMATIC); });
    ASSERT_TRUE(connected);
    ASSERT_GE(tcp.accept(), 0);
    auto held = net.service->socket(VELK_TRANSPORT_TCP);
    tcp.closeConnection();
    ASSERT_TRUE(log.waitFor("[net]: Removed TCP connection", 3000));
    QSharedPointer<VelkNet::Socket> fresh;
    std::thread sender([&] { fresh = net.service->socket(VELK_TRANSPORT_TCP); });
    sender.join();
    ASSERT_TRUE(fresh->isValid());
    ASSERT_GE(tcp.accept(), 0);
    ASSERT_TRUE(log.contains("still bound towards the proxy, using a new port"));
    const int port = boundPort(fresh->fd());
    EXPECT_EQ(port, net.service->localPort());
    for (int i = 0; i < 100 && boundPort(net.service->socket(VELK_TRANSPORT_UDP)->fd()) != port; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(port, boundPort(net.service->socket(VELK_TRANSPORT_UDP)->fd()));
    const std::string options = sipMessage("OPTIONS sip:a@b SIP/2.0");
    ASSERT_TRUE(udp->sendTo(port, options));
    ASSERT_TRUE(net.recorder.waitForMessages(1, 3000));
    EXPECT_EQ(options, net.recorder.messages()[0]);
}

TEST_F(Proxy, ReconnectFindingItsOldPortTakenTakesAFreshOne)
{
    const int first = Testbed::freePort();
    net.service->setLocalPort(first);
    LogCapture log;
    bool connected = false;
    net.onLoop([&] { connected = net.service->connect(VELK_TRANSPORT_AUTOMATIC); });
    ASSERT_TRUE(connected);
    ASSERT_GE(tcp.accept(), 0);
    tcp.closeConnection();
    ASSERT_TRUE(log.waitFor("[net]: Removed TCP connection", 3000));
    // Someone else's listener on the lost connection's port.
    TcpPeer occupant(first);
    ASSERT_EQ(first, occupant.port());
    const auto fresh = net.service->socket(VELK_TRANSPORT_TCP);
    ASSERT_EQ(VELK_TRANSPORT_TCP, fresh->transport()) << "fell back to UDP";
    ASSERT_GE(tcp.accept(), 0);
    EXPECT_TRUE(log.contains("[net]: tcp local port " + std::to_string(first) + " is taken, using a new port\n"));
    const int port = boundPort(fresh->fd());
    EXPECT_NE(first, port);
    EXPECT_EQ(port, net.service->localPort());
}

TEST_F(Proxy, TransportTcpMakesNoUdpSocket)
{
    ASSERT_TRUE(net.service->connect(VELK_TRANSPORT_TCP));
    const auto none = net.service->socket(VELK_TRANSPORT_UDP);
    EXPECT_EQ(-1, none->fd());
    EXPECT_EQ(VELK_TRANSPORT_AUTOMATIC, none->transport());
    EXPECT_TRUE(none->isInvalid());
}

TEST(UdpOnlyProxy, ReachableWithTransportUdp)
{
    UdpPeer proxy;
    NetHarness net;
    net.setProxy(proxyUri(proxy.port(), "udp")); // nothing listens on TCP there
    LogCapture log;
    ASSERT_TRUE(net.service->connect(VELK_TRANSPORT_UDP));
    EXPECT_TRUE(net.recorder.failures().empty());
    const auto socket = net.service->socket(VELK_TRANSPORT_UDP);
    ASSERT_TRUE(socket->isValid());
    EXPECT_EQ(5, velk_net_send(socket->fd(), "hello", 5));
    EXPECT_EQ("hello", proxy.receive(2000));

    // A request that wants TCP falls back to the UDP socket.
    log.clear();
    const auto fallback = net.service->socket(VELK_TRANSPORT_TCP);
    EXPECT_EQ(socket->fd(), fallback->fd());
    const auto texts = log.texts();
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(), "[net]: Using UDP socket because cannot connect via TCP\n"));
}

TEST(UdpOnlyProxy, UnreachableWithTransportAutomatic)
{
    UdpPeer proxy;
    NetHarness net;
    net.setProxy(proxyUri(proxy.port(), "udp"));
    EXPECT_FALSE(net.service->connect(VELK_TRANSPORT_AUTOMATIC));
    ASSERT_EQ(1u, net.recorder.failures().size());
    EXPECT_EQ(VELK_TRANSPORT_TCP, net.recorder.failures()[0].transport);
}

TEST(UdpReceive, RefusedDatagramIsAReceiveError)
{
    // TCP there, nothing on UDP: the send is answered by an ICMP refusal. The TCP port is
    // taken first, so that no other test can take it between the two binds.
    TcpPeer tcp(Testbed::freePort());
    const int port = tcp.port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(port, UdpPeer(port).port()) << "a UDP socket already listens there";
    NetHarness net;
    net.setProxy(proxyUri(port));
    ASSERT_TRUE(net.service->connect(VELK_TRANSPORT_AUTOMATIC));
    const auto udp = net.service->socket(VELK_TRANSPORT_UDP);
    EXPECT_EQ(4, velk_net_send(udp->fd(), "\r\n\r\n", 4));
    for (int i = 0; i < 500 && net.recorder.failures().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(1u, net.recorder.failures().size());
    EXPECT_EQ(VELK_TRANSPORT_UDP, net.recorder.failures()[0].transport);
    EXPECT_EQ(VelkNet::RECEIVE, net.recorder.failures()[0].operation);
}

/* ---- address fields ---- */

TEST(Addresses, NullAddressIsRefused)
{
    NetHarness net;
    LogCapture log;
    EXPECT_STREQ("", net.service->localIp());
    EXPECT_STREQ("", net.service->nattedIp());
    net.service->setLocalIp("10.1.2.3");
    net.service->setLocalIp(nullptr);
    net.service->setNattedIp(nullptr);
    EXPECT_STREQ("10.1.2.3", net.service->localIp());
    EXPECT_STREQ("", net.service->nattedIp());
    EXPECT_TRUE(log.contains("Assumption 'address != NULL' failed in setLocalIp"));
    EXPECT_TRUE(log.contains("Assumption 'address != NULL' failed in setNattedIp"));
    EXPECT_TRUE(log.contains("[net]: nat: Set local-ip to: 10.1.2.3\n"));
    net.service->setNattedPort(5070);
    EXPECT_EQ(5070, net.service->nattedPort());
}

TEST(Addresses, Ipv6ConnectSendsMediaViaProxy)
{
    int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || listen(listener, 4) != 0) {
        if (listener >= 0)
            ::close(listener);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    NetHarness net;
    net.setProxy("sip:[::1]:" + std::to_string(ntohs(address.sin6_port)));
    ASSERT_TRUE(net.service->connect(VELK_TRANSPORT_TCP));
    EXPECT_TRUE(net.service->mediaViaProxy());
    EXPECT_STREQ("::1", net.service->localIp());
    ::close(listener);
}

TEST(Resolve, HostText)
{
    EXPECT_EQ(QByteArray("127.0.0.1"), velk_net_resolve_host("127.0.0.1"));
    EXPECT_EQ(QByteArray(), velk_net_resolve_host("no-such-host.invalid"));
    EXPECT_EQ(QByteArray(), velk_net_resolve_host(""));
    LogCapture log;
    EXPECT_FALSE(velk_net_dns_resolv("127.0.0.1", "5060", nullptr, nullptr));
    EXPECT_TRUE(log.contains("Assumption 'result != NULL' failed in velk_net_dns_resolv"));
}

/* The protocol's name is looked up once per number: later dumps must still name it. */
TEST(AddressDump, NamesTheProtocolOnEveryDump)
{
    const struct {
        int protocol;
        const char* line;
    } cases[] = {
        {IPPROTO_TCP, "[net]: addrinfo.protocol: tcp\n"},
        {IPPROTO_UDP, "[net]: addrinfo.protocol: udp\n"},
        {254, "[net]: addrinfo.protocol: (null)\n"}, // no name in the system's database
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        addrinfo entry{};
        entry.ai_family = AF_INET;
        entry.ai_socktype = SOCK_STREAM;
        entry.ai_protocol = c.protocol;
        entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
        entry.ai_addrlen = sizeof(address);
        LogCapture log;
        VelkNet::velk_net_dump_addrinfo(&entry);
        VelkNet::velk_net_dump_addrinfo(&entry);
        const std::vector<std::string> texts = log.texts();
        EXPECT_EQ(2, std::count(texts.begin(), texts.end(), std::string(c.line)));
        EXPECT_EQ(2, std::count(texts.begin(), texts.end(), std::string("[net]: addrinfo.address:  127.0.0.1\n")));
    }
}

/* ---- a sender thread opens the connection ---- */

TEST(SenderThread, OpensTheConnectionThatTheEventsThreadReads)
{
    TcpPeer peer;
    NetHarness net;
    net.setProxy(proxyUri(peer.port()));
    QSharedPointer<VelkNet::Socket> opened;
    std::thread sender([&] { opened = net.service->socket(VELK_TRANSPORT_TCP); });
    sender.join();
    ASSERT_TRUE(opened->isValid());
    ASSERT_GE(peer.accept(), 0);
    const std::string request = sipMessage("OPTIONS sip:proxy SIP/2.0");
    EXPECT_EQ(static_cast<ssize_t>(request.size()), velk_net_send(opened->fd(), request.data(), request.size()));
    EXPECT_EQ(request, peer.receive(2000));
    ASSERT_TRUE(peer.send(sipMessage("SIP/2.0 200 OK")));
    EXPECT_TRUE(net.recorder.waitForMessages(1, 3000));
}

TEST(Send, RefusesBadDescriptorAndNeverRaisesSigpipe)
{
    EXPECT_EQ(-1, velk_net_send(-1, "x", 1));
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    ::close(pair[1]);
    EXPECT_EQ(-1, velk_net_send(pair[0], "x", 1)) << "a closed peer is an error, not a signal";
    ::close(pair[0]);
}

} // namespace
