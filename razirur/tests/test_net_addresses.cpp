// The transport's address fields are read by every thread that builds a SIP message, while the
// REGISTER handler (events thread) and a sender's reconnect (its own thread) set them again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_sip_support.h"
#include "velk.h"
#include "velk_sip_message.h"
#include "velk_sip_reg.h"

namespace {

const char kMappedAddress[] = "10.20.30.40";
const char kMappedPort[] = "40000";

/* A registrar on 127.0.0.1 behind a pretend NAT: it answers every REGISTER with a 200 whose
 * Via carries received and rport, and every other request with a plain 200. Once it has
 * answered a REGISTER it drops the connection: the engine re-registers a moment later, and
 * meanwhile whichever thread sends next opens the new connection. No REGISTER is lost so. */
class NatRegistrar {
public:
    NatRegistrar()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 8) != 0
            || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~NatRegistrar()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (auto& connection : connections_)
            ::close(connection.first);
        if (listener_ >= 0)
            ::close(listener_);
    }

    int port() const { return port_; }

    int count(const std::string& method)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[method];
    }

    /* The first Via of every MESSAGE received. */
    std::vector<std::string> messageVias()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return vias_;
    }

private:
    static std::string header(const std::string& message, const std::string& name)
    {
        const size_t at = message.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return std::string();
        const size_t start = at + 2;
        return message.substr(start, message.find("\r\n", start) - start);
    }

    static std::string answer(const std::string& request, const std::string& method)
    {
        std::string via = header(request, "Via");
        if (method == "REGISTER") {
            const size_t rport = via.find(";rport");
            const std::string mapping = std::string(";received=") + kMappedAddress + ";rport=" + kMappedPort;
            if (rport != std::string::npos && (rport + 6 == via.size() || via[rport + 6] == ';'))
                via.replace(rport, 6, mapping);
            else
                via += mapping;
        }
        std::string to = header(request, "To");
        if (to.find(";tag=") == std::string::npos)
            to += ";tag=nat1";
        std::string response = "SIP/2.0 200 OK\r\n" + via + "\r\n" + header(request, "From") + "\r\n" + to + "\r\n"
            + header(request, "Call-ID") + "\r\n" + header(request, "CSeq") + "\r\n";
        if (method == "REGISTER")
            response += header(request, "Contact") + ";expires=600\r\n";
        return response + "Content-Length: 0\r\n\r\n";
    }

    /* Answers the complete requests in the connection's bytes; false when it is to be dropped. */
    bool serveRequests(int fd, std::string& pending)
    {
        bool registered = false;
        for (;;) {
            while (pending.compare(0, 2, "\r\n") == 0)
                pending.erase(0, 2);
            const size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos)
                return !registered;
            const std::string length = header(pending.substr(0, end + 2), "Content-Length");
            const size_t body = length.empty() ? 0 : std::stoul(length.substr(16));
            if (pending.size() < end + 4 + body)
                return !registered;
            const std::string request = pending.substr(0, end + 4 + body);
            pending.erase(0, end + 4 + body);
            const std::string method = request.substr(0, request.find(' '));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++counts_[method];
                if (method == "MESSAGE")
                    vias_.push_back(header(request, "Via"));
            }
            const std::string response = answer(request, method);
            if (::send(fd, response.data(), response.size(), MSG_NOSIGNAL) < 0)
                return false;
            registered = registered || method == "REGISTER";
        }
    }

    void serve()
    {
        while (!stop_) {
            std::vector<pollfd> watched{{listener_, POLLIN, 0}};
            for (auto& connection : connections_)
                watched.push_back({connection.first, POLLIN, 0});
            if (poll(watched.data(), watched.size(), 50) <= 0)
                continue;
            if (watched[0].revents & POLLIN)
                connections_[::accept(listener_, nullptr, nullptr)] = std::string();
            for (size_t i = 1; i < watched.size(); ++i) {
                if (!watched[i].revents)
                    continue;
                const int fd = watched[i].fd;
                char chunk[8192];
                const ssize_t count = recv(fd, chunk, sizeof(chunk), 0);
                if (count <= 0) {
                    ::close(fd);
                    connections_.erase(fd);
                    closing_.erase(fd);
                } else if (!closing_.count(fd)) {
                    connections_[fd].append(chunk, static_cast<size_t>(count));
                    if (!serveRequests(fd, connections_[fd])) {
                        // A half close: what was answered still arrives, and what comes
                        // after is read and dropped until the engine closes its end.
                        shutdown(fd, SHUT_WR);
                        closing_.insert(fd);
                    }
                }
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::map<int, std::string> connections_; // the server thread's own
    std::set<int> closing_;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::vector<std::string> vias_;
};

void sendMessages(VelkCore* core, int count)
{
    for (int i = 0; i < count; ++i) {
        osip_message_t* request = nullptr;
        if (!velk_sip_new_request_message(core, &request, "MESSAGE", "sip:bob@poc.test"))
            continue;
        osip_message_set_to(request, "<sip:bob@poc.test>");
        velk_sip_send_request(core, request);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

/* Two threads send while the engine re-registers again and again, its connection being lost
 * after each REGISTER and reopened by whichever thread sends next. Every message goes out
 * with one of the two addresses the engine had, whole; ThreadSanitizer sees the rest. */
TEST(AddressFields, SendsFromTwoThreadsDuringReregistration)
{
    NatRegistrar registrar;
    ASSERT_GT(registrar.port(), 0);
    SipHarness sip;
    ASSERT_NE(nullptr, sip.core);
    sip.configure("alice", "poc.test", "pw", "sip:127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp",
                  VELK_TRANSPORT_TCP);
    velk_set_nat_traversal(sip.core, true);
    ASSERT_TRUE(sip.connect(VELK_TRANSPORT_TCP, 20));
    sip.startRegistration();
    ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered >= 1; }, 10000));

    std::atomic<bool> enough{false};
    auto sender = [&] {
        while (!enough)
            sendMessages(sip.core, 10);
    };
    std::thread first(sender);
    std::thread second(sender);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (registrar.count("REGISTER") < 5 && std::chrono::steady_clock::now() < deadline) {
        // A reconnect can find the old port still closing and fail the REGISTER: start again.
        sip.onLoop([&] {
            if (velk_sip_reg_get_state(sip.core) == VELK_SIP_REG_STATE_UNREGISTERED)
                velk_sip_reg_register(sip.core, nullptr, nullptr, velk_sip_reg_error_callback);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool reregistered = registrar.count("REGISTER") >= 5;
    enough = true;
    first.join();
    second.join();
    EXPECT_TRUE(reregistered) << registrar.count("REGISTER") << " REGISTERs";
    EXPECT_GT(registrar.count("MESSAGE"), 0);
    for (const std::string& via : registrar.messageVias()) {
        const bool local = via.find(" 127.0.0.1:") != std::string::npos;
        const bool mapped = via.find(std::string(" ") + kMappedAddress + ":" + kMappedPort) != std::string::npos;
        EXPECT_TRUE(local || mapped) << via;
    }
}

} // namespace
