/*
 * Drives a scripted SIP peer against the engine's transport, once over TCP and once over UDP. Each
 * round starts the peer on a free port, connects a fresh NetHarness to it and writes a hand-built
 * OPTIONS straight to the socket. The answer travels back through the service's receive path into
 * the harness's recorder, where the test reads it. The peer must be listening before the request
 * leaves, and each transport has its own way of waiting for that.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_net_support.h"
#include "testbed.h"

namespace {

/* True once someone has bound the UDP port: our own bind is then refused. */
bool waitUntilUdpBound(int port, int ms)
{
    // A new socket is made for each try, because one whose bind succeeded would itself hold the
    // port. With ms at 5000 this gives up to 100 tries, 50 ms apart; with ms at 0 it returns false
    // without trying.
    for (int waited = 0; waited < ms; waited += 50) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
        ::close(fd);
        if (taken)
            return true;
        usleep(50 * 1000);
    }
    return false;
}

struct SippCase {
    const char* name;
    Testbed::Transport peerTransport;
    velk_transport_t transport;
    const char* uriTransport;
};

/* A scripted SIP peer answers an OPTIONS sent through the transport; the 200 comes back
 * through the framing (TCP) or datagram (UDP) receive path. */
TEST(SippPeer, AnswersOptionsOverEachTransport)
{
    const SippCase cases[] = {
        {"tcp", Testbed::Transport::Tcp, VELK_TRANSPORT_TCP, "tcp"},
        {"udp", Testbed::Transport::Udp, VELK_TRANSPORT_UDP, "udp"},
    };
    for (const SippCase& c : cases) {
        SCOPED_TRACE(c.name);
        Testbed::Sipp::Options options;
        options.scenario = "options_uas.xml";
        options.remote = "127.0.0.1:" + std::to_string(Testbed::freePort());
        options.transport = c.peerTransport;
        options.localPort = Testbed::freePort();
        Testbed::Sipp sipp(options);
        std::string error;
        ASSERT_TRUE(sipp.start(&error)) << error;
        // A UDP socket connects even when nobody is bound at the other end, so the connect loop
        // below can't show that the peer is ready. Without this wait the OPTIONS could be sent to
        // a closed port and be lost.
        if (c.peerTransport == Testbed::Transport::Udp) {
            ASSERT_TRUE(waitUntilUdpBound(options.localPort, 5000)) << sipp.report();
        }

        NetHarness net;
        net.setProxy("sip:127.0.0.1:" + std::to_string(options.localPort) + ";transport=" + c.uriTransport);
        bool connected = false;
        // Over TCP a refused connect means the peer isn't listening yet. Fifty tries with 100 ms
        // pauses allow about five seconds, plus the time the connects take.
        for (int attempt = 0; attempt < 50 && !connected; ++attempt) { // until sipp listens
            connected = net.service->connect(c.transport);
            if (!connected)
                usleep(100 * 1000);
        }
        ASSERT_TRUE(connected);
        const auto socket = net.service->socket(c.transport);
        ASSERT_TRUE(socket->isValid());
        const std::string local = std::string(net.service->localIp()) + ":" + std::to_string(net.service->localPort());
        // Built only after the connect, since Via and Contact carry the local address and port
        // read from the service. The empty line after Content-Length: 0 ends the message.
        const std::string options_request =
            "OPTIONS sip:127.0.0.1:" + std::to_string(options.localPort) + " SIP/2.0\r\n"
            "Via: SIP/2.0/" + (c.transport == VELK_TRANSPORT_TCP ? "TCP " : "UDP ") + local + ";branch=z9hG4bK-net-1;rport\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:alice@example.com>;tag=net1\r\n"
            "To: <sip:127.0.0.1>\r\n"
            "Call-ID: net-options-1@127.0.0.1\r\n"
            "CSeq: 1 OPTIONS\r\n"
            "Contact: <sip:alice@" + local + ">\r\n"
            "Content-Length: 0\r\n\r\n";
        ASSERT_EQ(static_cast<ssize_t>(options_request.size()),
                  velk_net_send(socket->fd(), options_request.data(), options_request.size()));
        ASSERT_TRUE(net.recorder.waitForMessages(1, 5000)) << sipp.report();
        const std::string response = net.recorder.messages()[0];
        EXPECT_EQ(0u, response.find("SIP/2.0 200 OK\r\n")) << response;
        EXPECT_NE(std::string::npos, response.find("Call-ID: net-options-1@127.0.0.1")) << response;
        // The 200 alone isn't enough: the peer's own verdict on its scenario has to agree.
        EXPECT_EQ(Testbed::Sipp::kAllCallsPassed, sipp.wait()) << sipp.report();
    }
}

} // namespace
