#include <gtest/gtest.h>

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "log_capture.h"
#include "testbed.h"
#include "test_net_support.h"
#include "test_sip_support.h"
#include "velk_sip.h"
#include "velk_sip_message.h"

namespace {

/* A core connected over TCP to a plain peer standing in for the proxy: what the engine
 * answers comes back on the peer's connection. */
class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sip.configure("alice", "poc.test", "pw", "sip:127.0.0.1:" + std::to_string(peer.port()) + ";transport=tcp",
                      VELK_TRANSPORT_TCP);
        // A local port below the kernel's ephemeral range, which no other socket of a busy
        // machine can be given once its connection is closed.
        sip.onLoop([&] { sip.core->net->setLocalPort(Testbed::freePort()); });
        ASSERT_TRUE(sip.connect(VELK_TRANSPORT_TCP, 1));
        ASSERT_GE(peer.accept(), 0);
    }

    /* Hands the text to the stack as the transport would and returns what the peer gets. */
    std::string deliver(const std::string& text, int waitMs = 1000)
    {
        std::string copy = text;
        sip.onLoop([&] { velk_sip_receive(sip.core, &copy[0], copy.size()); });
        return peer.receive(waitMs);
    }

    TcpPeer peer;
    SipHarness sip;
};

std::string request(const std::string& method, const std::string& extra = std::string(),
                    const std::string& cseq = "1")
{
    static int branch = 0;
    ++branch;
    return sipText(method + " sip:alice@127.0.0.1 SIP/2.0\n"
                   "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKrecv" + std::to_string(branch) + "\n"
                   "From: <sip:bob@poc.test>;tag=b1\n"
                   "To: <sip:alice@poc.test>\n"
                   "Call-ID: recv" + std::to_string(branch) + "@127.0.0.1\n"
                   "CSeq: " + cseq + " " + method + "\n" + extra +
                   "Content-Length: 0\n\n");
}

std::string statusLine(const std::string& response)
{
    return response.substr(0, response.find("\r\n"));
}

struct Answered {
    const char* name;
    std::string text;
    const char* status; // empty: nothing may come back
};

/* Every request gets its final answer; broken requests get 400 or, when they cannot be
 * answered or parsed at all, are dropped; broken responses are dropped. The engine keeps
 * working after each. */
TEST_F(ReceiveTest, EveryRequestIsAnsweredAndBrokenMessagesAreRefused)
{
    std::string withNul = request("OPTIONS", "Subject: a\n");
    withNul[withNul.find("Subject: a") + 9] = '\0';
    const Answered cases[] = {
        {"OPTIONS", request("OPTIONS"), "SIP/2.0 200 OK"},
        {"INFO outside a dialog", request("INFO"), "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"UPDATE outside a dialog", request("UPDATE"), "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"REFER", request("REFER", "Refer-To: <sip:carol@poc.test>\n"), "SIP/2.0 501 Not Implemented"},
        {"SUBSCRIBE", request("SUBSCRIBE", "Event: presence\n"), "SIP/2.0 405 Method Not Allowed"},
        {"REGISTER", request("REGISTER"), "SIP/2.0 405 Method Not Allowed"},
        {"unknown method", request("FROBNICATE"), "SIP/2.0 501 Not Implemented"},
        {"huge CSeq", request("OPTIONS", "", "36893488147419103232"), "SIP/2.0 400 Bad Request"},
        {"negative Content-Length", sipText("MESSAGE sip:alice@127.0.0.1 SIP/2.0\n"
                                            "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKneg\n"
                                            "From: <sip:bob@poc.test>;tag=b1\nTo: <sip:alice@poc.test>\n"
                                            "Call-ID: neg@127.0.0.1\nCSeq: 1 MESSAGE\n"
                                            "Content-Length: -999\n\nhello"),
         "SIP/2.0 400 Bad Request"},
        {"Expires out of range", request("OPTIONS", "Expires: 99999999999\n"), "SIP/2.0 400 Bad Request"},
        {"Max-Forwards out of range", request("OPTIONS", "Max-Forwards: 300\n"), "SIP/2.0 400 Bad Request"},
        {"unbalanced quotes", sipText("OPTIONS sip:alice@127.0.0.1 SIP/2.0\n"
                                      "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKq\n"
                                      "From: \"Bob <sip:bob@poc.test>;tag=b1\nTo: <sip:alice@poc.test>\n"
                                      "Call-ID: q@127.0.0.1\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n"),
         ""},
        {"NUL in a header", withNul, ""},
        {"no Call-ID", sipText("OPTIONS sip:alice@127.0.0.1 SIP/2.0\n"
                               "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKc\n"
                               "From: <sip:bob@poc.test>;tag=b1\nTo: <sip:alice@poc.test>\n"
                               "CSeq: 1 OPTIONS\nContent-Length: 0\n\n"),
         ""},
        {"response with huge CSeq", sipText("SIP/2.0 200 OK\n"
                                            "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKr\n"
                                            "From: <sip:alice@poc.test>;tag=a\nTo: <sip:bob@poc.test>;tag=b\n"
                                            "Call-ID: r@127.0.0.1\nCSeq: 99999999999999999999 MESSAGE\n"
                                            "Content-Length: 0\n\n"),
         ""},
        {"garbage", std::string("\x01\x02 not sip at all\r\n\r\n"), ""},
    };
    for (const Answered& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = deliver(c.text, std::string(c.status).empty() ? 300 : 2000);
        if (std::string(c.status).empty())
            EXPECT_EQ("", answer);
        else
            EXPECT_EQ(c.status, statusLine(answer)) << answer;
    }
    EXPECT_EQ("SIP/2.0 200 OK", statusLine(deliver(request("OPTIONS"))));
}

/* Requests that come over the connection itself, framed by the transport, are answered too;
 * a zero byte in a body (a compressed delivery receipt) is no reason to drop one. */
TEST_F(ReceiveTest, RequestsOverTheConnectionAreAnsweredWhateverTheirBodyHolds)
{
    const std::string receipt("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xb3\x01\x00", 13);
    const std::string text = "hello";
    for (const std::string* body : {&receipt, &text}) {
        SCOPED_TRACE(body == &text ? "plain text" : "compressed receipt");
        static int call = 0;
        const std::string id = std::to_string(++call);
        const std::string message = sipText("MESSAGE sip:alice@127.0.0.1 SIP/2.0\n"
                                            "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bKnul" + id + "\n"
                                            "From: <sip:bob@poc.test>;tag=b1\nTo: <sip:alice@poc.test>\n"
                                            "Call-ID: nul" + id + "@127.0.0.1\nCSeq: 1 MESSAGE\n"
                                            "Content-Type: message/imdn+xml\nContent-Encoding: gzip\n"
                                            "Content-Length: " + std::to_string(body->size()) + "\n\n") + *body;
        ASSERT_TRUE(peer.send(message));
        const std::string answer = peer.receive(3000);
        EXPECT_EQ(0u, answer.find("SIP/2.0 ")) << "no answer";
        EXPECT_NE(std::string::npos, answer.find("Call-ID: nul" + id + "@127.0.0.1")) << answer;
    }
}

int boundPort(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

/* A reconnect that had to take a fresh local port (the old connection is still held by a
 * sender) announces that port in its Contact and Via, where the proxy will look for it. */
TEST_F(ReceiveTest, FreshLocalPortIsTheOneAnnounced)
{
    LogCapture log;
    const auto held = sip.core->net->socket(VELK_TRANSPORT_TCP);
    const int oldPort = boundPort(held->fd());
    peer.closeConnection();
    ASSERT_TRUE(log.waitFor("[net]: Removed TCP connection", 3000));
    const auto fresh = sip.core->net->socket(VELK_TRANSPORT_TCP);
    ASSERT_TRUE(fresh->isValid());
    ASSERT_GE(peer.accept(), 0);
    const int port = boundPort(fresh->fd());
    ASSERT_NE(oldPort, port);

    const std::string answer = deliver(request("OPTIONS"), 2000);
    EXPECT_EQ("SIP/2.0 200 OK", statusLine(answer));
    EXPECT_NE(std::string::npos, answer.find("<sip:alice@127.0.0.1:" + std::to_string(port) + ";transport=TCP>"))
        << answer;
    osip_message_t* built = nullptr;
    ASSERT_TRUE(velk_sip_new_request_message(sip.core, &built, "MESSAGE", "sip:bob@poc.test"));
    const std::string text = printed(built);
    osip_message_free(built);
    EXPECT_NE(std::string::npos, text.find("Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";")) << text;
}

/* The server transactions are bounded: answered ones over TCP never count against the bound,
 * while transactions that must stay (here over UDP) fill it, and a new request beyond it gets
 * a 503 with Retry-After at once, without a transaction; a request inside a dialog still has
 * room of its own and gets its normal answer. The refusals are logged once. */
TEST_F(ReceiveTest, RequestsBeyondTheTransactionBoundAreRefusedWithRetryAfter)
{
    auto options = [](const std::string& protocol, int n) {
        return sipText("OPTIONS sip:alice@127.0.0.1 SIP/2.0\n"
                       "Via: SIP/2.0/" + protocol + " 127.0.0.1:5999;branch=z9hG4bKbound" + protocol +
                       std::to_string(n) + "\n"
                       "From: <sip:bob@poc.test>;tag=b1\nTo: <sip:alice@poc.test>\n"
                       "Call-ID: bound" + protocol + std::to_string(n) + "@127.0.0.1\nCSeq: 1 OPTIONS\n"
                       "Content-Length: 0\n\n");
    };
    auto deliverAll = [&](const std::string& protocol, int from, int count) {
        sip.onLoop([&] {
            for (int n = from; n < from + count; ++n) {
                std::string text = options(protocol, n);
                velk_sip_receive(sip.core, &text[0], text.size());
            }
        });
    };
    auto kept = [&] {
        int count = 0;
        sip.onLoop([&] { count = velk_sip_server_transactions(sip.core); });
        return count;
    };
    auto count = [](const std::string& text, const std::string& what) {
        int found = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++found;
        return found;
    };
    const int bound = VELK_SIP_SERVER_TRANSACTIONS_MAX;
    int answered = 0;
    int delivered = 0;
    for (; delivered < bound + 50; delivered += 50) {
        deliverAll("TCP", delivered, 50);
        answered += count(peer.receive(2000), "SIP/2.0 200 OK\r\n");
    }
    EXPECT_EQ(delivered, answered) << "answered transactions are no reason to refuse";

    LogCapture log;
    deliverAll("UDP", 0, bound);
    EXPECT_EQ(bound, kept());
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const std::string refused = deliver(options("TCP", 10000 + n));
        EXPECT_EQ("SIP/2.0 503 Service Unavailable", statusLine(refused)) << refused;
        EXPECT_NE(std::string::npos, refused.find("\r\nRetry-After: 10\r\n")) << refused;
        EXPECT_NE(std::string::npos, refused.find("Call-ID: boundTCP" + std::to_string(10000 + n) + "@127.0.0.1"));
    }
    EXPECT_EQ(bound, kept()) << "a refused request leaves no transaction";
    std::string logged;
    for (const std::string& line : log.texts())
        logged += line;
    EXPECT_EQ(1, count(logged, "[sip]: Refusing new requests: 512 transactions kept\n")) << logged;

    std::string info = request("INFO");
    const std::string to = "To: <sip:alice@poc.test>";
    info.replace(info.find(to), to.size(), to + ";tag=a1");
    const std::string inDialog = deliver(info);
    EXPECT_EQ("SIP/2.0 481 Call/Transaction Does Not Exist", statusLine(inDialog)) << inDialog;
}

/* The 405 names what the client does allow. */
TEST_F(ReceiveTest, NotAllowedNamesTheAllowedMethods)
{
    const std::string answer = deliver(request("PUBLISH", "Event: presence\n"));
    EXPECT_EQ("SIP/2.0 405 Method Not Allowed", statusLine(answer));
    EXPECT_NE(std::string::npos, answer.find("Allow: INVITE,ACK,CANCEL,BYE,NOTIFY,REFER,MESSAGE")) << answer;
}

} // namespace
