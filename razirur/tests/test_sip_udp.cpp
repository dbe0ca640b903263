// The SIP UDP socket towards peers other than the one its requests go to: a datagram from any
// address is taken, a response goes where the request's top Via says (RFC 3261 section 18.2,
// RFC 3581), a response from another port than the request went to still completes its
// transaction, and a proxy with several listeners reaches the client from each of them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_net_support.h"
#include "test_sip_support.h"
#include "testbed.h"
#include "velk_sip_reg.h"

namespace {

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/* sipp, on a port of its own, sends a NOTIFY to the client at `target` through `remote` (the
 * client itself, or a proxy) and expects the 489 back. */
std::unique_ptr<Testbed::Sipp> notifyFromStranger(const std::string& remote, const std::string& target,
                                                  const std::string& via, int localPort)
{
    Testbed::Sipp::Options options;
    options.scenario = "presence/notify_stranger.xml";
    options.remote = remote;
    options.transport = Testbed::Transport::Udp;
    options.localPort = localPort;
    options.keys = {{"via", via}, {"target", target}};
    return std::unique_ptr<Testbed::Sipp>(new Testbed::Sipp(options));
}

std::string clientAddress(SipHarness& sip)
{
    int port = 0;
    sip.onLoop([&] { port = sip.core->net->localPort(); });
    return "127.0.0.1:" + std::to_string(port);
}

struct Stranger {
    const char* name;
    const char* via;         // %d: sipp's port
    const char* answeredVia; // what the 489's Via must carry besides the source address; null: nothing
};

TEST(UdpFromAnywhere, RequestFromAnotherPeerIsAnsweredWhereItsViaSays)
{
    const Stranger cases[] = {
        {"sent-by is the source", "SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-stranger-1", nullptr},
        // The Via names a port nobody listens on; rport asks for the source port instead.
        {"rport asks for the source port", "SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK-stranger-2",
         "rport=%d;"},
        {"a name as sent-by", "SIP/2.0/UDP stranger.invalid:%d;branch=z9hG4bK-stranger-3", ""},
    };
    for (const Stranger& c : cases) {
        SCOPED_TRACE(c.name);
        SipHarness sip;
        // The proxy the client's requests would go to: nobody there.
        sip.configure("alice", "poc.test", "secret", "sip:127.0.0.1:" + std::to_string(Testbed::freePort()) +
                      ";transport=udp", VELK_TRANSPORT_UDP);
        ASSERT_TRUE(sip.connect(VELK_TRANSPORT_UDP));
        const int port = Testbed::freePort();
        char via[200], answered[200];
        snprintf(via, sizeof(via), c.via, port);
        snprintf(answered, sizeof(answered), c.answeredVia ? c.answeredVia : "", port);
        auto sipp = notifyFromStranger(clientAddress(sip), clientAddress(sip), via, port);
        std::string error;
        ASSERT_EQ(Testbed::Sipp::kAllCallsPassed, sipp->run(&error)) << error << sipp->report();
        const std::vector<std::string> responses = sipp->receivedResponses();
        ASSERT_EQ(1u, responses.size()) << sipp->report();
        if (c.answeredVia) {
            EXPECT_TRUE(has(responses[0], answered)) << responses[0];
            EXPECT_TRUE(has(responses[0], "received=127.0.0.1")) << responses[0];
        }
        else
            EXPECT_FALSE(has(responses[0], "received=")) << responses[0];
    }
}

/* The header lines of a request that its response copies. */
std::string copiedHeaders(const std::string& request)
{
    std::istringstream in(request);
    std::string line, copied;
    while (std::getline(in, line) && line != "\r") {
        for (const char* name : {"Via:", "From:", "Call-ID:", "CSeq:", "Contact:"})
            if (line.compare(0, strlen(name), name) == 0)
                copied += line + "\n";
        if (line.compare(0, 3, "To:") == 0)
            copied += line.substr(0, line.size() - 1) + ";tag=elsewhere\r\n";
    }
    return copied;
}

/* A registrar whose answer leaves from another port than the REGISTER went to: the 200 still
 * completes the REGISTER's transaction. */
TEST(UdpFromAnywhere, AnswerFromAnotherPortCompletesTheTransaction)
{
    UdpPeer proxy, answering;
    SipHarness sip;
    sip.configure("alice", "poc.test", "secret", "sip:127.0.0.1:" + std::to_string(proxy.port()) + ";transport=udp",
                  VELK_TRANSPORT_UDP);
    ASSERT_TRUE(sip.connect(VELK_TRANSPORT_UDP));
    sip.startRegistration();
    const std::string request = proxy.receive(5000);
    ASSERT_EQ(0u, request.find("REGISTER ")) << request;
    const std::string ok = "SIP/2.0 200 OK\r\n" + copiedHeaders(request) + "Content-Length: 0\r\n\r\n";
    int clientPort = 0;
    sip.onLoop([&] { clientPort = sip.core->net->localPort(); });
    ASSERT_TRUE(answering.sendTo(clientPort, ok));
    EXPECT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 1; }, 10000)) << ok;
}

/* kamailio relays a request to the client from another of its listeners than the one the
 * client registered over; the answer goes back through kamailio. */
TEST(UdpFromAnywhere, ProxyReachesTheClientFromItsOtherListener)
{
    Testbed::Kamailio kamailio;
    std::string error;
    ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
    const Testbed::Account* alice = kamailio.account("alice");
    ASSERT_NE(nullptr, alice);
    SipHarness sip;
    sip.configure("alice", kamailio.domain, alice->password, "sip:" + kamailio.sipAddress(false) + ";transport=udp",
                  VELK_TRANSPORT_UDP);
    ASSERT_TRUE(sip.connect(VELK_TRANSPORT_UDP));
    sip.startRegistration();
    ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 1; }, 10000));

    const int port = Testbed::freePort();
    auto sipp = notifyFromStranger(kamailio.sipAddress(true), clientAddress(sip),
                                   "SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK-relayed-1",
                                   port);
    const int result = sipp->run(&error);
    // Leave no binding behind for the tests that message or call alice later.
    sip.onLoop([&] { velk_sip_reg_unregister(sip.core); });
    EXPECT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return !o.unregistered.empty(); }, 10000));
    ASSERT_EQ(Testbed::Sipp::kAllCallsPassed, result) << error << sipp->report();
}

} // namespace
