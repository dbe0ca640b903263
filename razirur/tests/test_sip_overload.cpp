// A flood of requests over UDP from the proxy's own address, as a broken or hostile peer
// sends it: the engine keeps a bounded number of server transactions, refuses the rest with
// a 503 that says when to come back, and its registration still refreshes meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "test_net_support.h"
#include "test_sip_support.h"
#include "testbed.h"
#include "velk_log.h"
#include "velk_sip.h"
#include "velk_sip_reg.h"

namespace {

/* The proxy on one UDP socket: a registrar that takes every REGISTER, and, once asked, a
 * sender of new OPTIONS requests to the client that registered, up to 5,000 a second. It
 * keeps at most kWindow of them unanswered: what comes faster than a client can read is lost
 * in the kernel, whatever the client does, and so would be the answers to its REGISTERs. */
class FloodingRegistrar {
public:
    FloodingRegistrar() : peer_(Testbed::freePort())
    {
        if (peer_.port() != 0)
            thread_ = std::thread([this] { run(); });
    }
    ~FloodingRegistrar()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    /* Where the client listens: the registrar answers and floods there. */
    void setClientPort(int port) { client_ = port; }
    int port() const { return peer_.port(); }
    void flood(bool on) { flooding_ = on; }
    int registers() const { return registers_; }
    int refusedWithRetryAfter() const { return refusedWithRetryAfter_; }
    int answered() const { return answered_; }
    int sent() const { return sent_; }

private:
    void run()
    {
        while (!stop_) {
            for (std::string message = peer_.receive(5); !message.empty(); message = peer_.receive(0))
                take(message);
            if (flooding_ && client_ != 0)
                for (int i = 0; i < kBurst && sent_ - answered_ - refused_ < kWindow; ++i)
                    peer_.sendTo(client_, options(sent_++));
        }
    }

    void take(const std::string& message)
    {
        if (message.rfind("REGISTER ", 0) == 0) {
            ++registers_;
            peer_.sendTo(client_, registered(message));
        } else if (message.rfind("SIP/2.0 503 ", 0) == 0) {
            ++refused_;
            if (message.find("\r\nRetry-After: ") != std::string::npos)
                ++refusedWithRetryAfter_;
        } else if (message.rfind("SIP/2.0 200 ", 0) == 0) {
            ++answered_;
        }
    }

    /* The request's own header lines of a name, each with its line end. */
    static std::string headers(const std::string& message, const std::string& name, const std::string& extra = "")
    {
        std::string out;
        for (size_t at = message.find("\r\n" + name + ": "); at != std::string::npos;
             at = message.find("\r\n" + name + ": ", at + 2)) {
            const size_t end = message.find("\r\n", at + 2);
            out += message.substr(at + 2, end - at - 2) + extra + "\r\n";
        }
        return out;
    }

    static std::string registered(const std::string& request)
    {
        return "SIP/2.0 200 OK\r\n" + headers(request, "Via") + headers(request, "From") +
               headers(request, "To", ";tag=registrar") + headers(request, "Call-ID") + headers(request, "CSeq") +
               headers(request, "Contact", ";expires=3600") + "Expires: 3600\r\nContent-Length: 0\r\n\r\n";
    }

    std::string options(int n) const
    {
        const std::string id = std::to_string(n);
        return "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_.port()) + ";branch=z9hG4bKflood" + id + "\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:flood@poc.test>;tag=f" + id + "\r\n"
               "To: <sip:alice@poc.test>\r\n"
               "Call-ID: flood" + id + "@127.0.0.1\r\n"
               "CSeq: 1 OPTIONS\r\n"
               "Content-Length: 0\r\n\r\n";
    }

    static const int kBurst = 25; // every 5 ms at the most
    static const int kWindow = 200;

    UdpPeer peer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flooding_{false};
    std::atomic<int> client_{0};
    std::atomic<int> registers_{0};
    std::atomic<int> refused_{0};
    std::atomic<int> refusedWithRetryAfter_{0};
    std::atomic<int> answered_{0};
    std::atomic<int> sent_{0};
};

void quiet(int, const char*) {}

TEST(Overload, AFloodIsRefusedBeyondTheBoundWhileTheRegistrationRefreshes)
{
    velk_log_set_callback(quiet);
    velk_log_set_level(VELK_LOG_INFO);
    {
        FloodingRegistrar proxy;
        ASSERT_NE(0, proxy.port());
        SipHarness sip;
        sip.configure("alice", "poc.test", "pw", "sip:127.0.0.1:" + std::to_string(proxy.port()), VELK_TRANSPORT_UDP);
        ASSERT_TRUE(sip.connect(VELK_TRANSPORT_UDP));
        int clientPort = 0;
        sip.onLoop([&] { clientPort = sip.core->net->localPort(); });
        proxy.setClientPort(clientPort);
        sip.startRegistration();
        ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 1; }, 30000));

        int mostKept = 0;
        auto watchKept = [&] {
            sip.onLoop([&] { mostKept = std::max(mostKept, velk_sip_server_transactions(sip.core)); });
        };
        proxy.flood(true);
        EXPECT_TRUE(sip.waitFor([&](const SipHarness::Outcomes&) {
            watchKept();
            return proxy.refusedWithRetryAfter() > 0;
        }, 120000)) << proxy.sent() << " sent, " << proxy.answered() << " answered";
        EXPECT_GT(proxy.answered(), 0) << "the requests up to the bound are answered";

        // The refresh goes out, and its answer comes in, among the flood's requests.
        const int registersBefore = proxy.registers();
        sip.onLoop([&] { velk_sip_reg_refresh(sip.core); });
        EXPECT_TRUE(sip.waitFor([&](const SipHarness::Outcomes& o) {
            watchKept();
            return o.registered == 2;
        }, 120000)) << proxy.registers() - registersBefore << " REGISTERs during the flood";
        proxy.flood(false);

        EXPECT_LE(mostKept, VELK_SIP_SERVER_TRANSACTIONS_MAX);
        EXPECT_GE(mostKept, VELK_SIP_SERVER_TRANSACTIONS_LOW) << "the bound was reached";
        const SipHarness::Outcomes outcomes = sip.outcomes();
        EXPECT_TRUE(outcomes.registrationFailed.empty());
        EXPECT_TRUE(outcomes.unregistered.empty());
    }
    velk_log_set_level(VELK_LOG_DEBUG);
    velk_log_set_callback(nullptr);
}

} // namespace
