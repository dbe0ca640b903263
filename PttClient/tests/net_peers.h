// Network peers of a test's own: a name server that holds its answers back until the test
// lets them go, and a TCP relay that reaches a server over another address; plus this test
// run again with /etc/resolv.conf of its own, naming that name server.
#ifndef PTT_TEST_NET_PEERS_H
#define PTT_TEST_NET_PEERS_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace NetTest {

/* A DNS server on UDP port 53 of a loopback address (root). It knows one name, whose A query
 * it answers with one IPv4 address and whose AAAA query with no address; every other name
 * does not exist. Each query is kept unanswered until answerHeld(), or answered at once after
 * setAnswering(true). */
class NameServer {
public:
    ~NameServer();
    bool start(const std::string& address, std::string* error);
    void stop();
    void setName(const std::string& name, const std::string& ipv4);
    /* Answers the queries kept so far, on the calling thread. */
    void answerHeld();
    void setAnswering(bool answering);
    int queries() const { return queries_.load(); }
    int held() const;
    int answered() const { return answered_.load(); }

private:
    struct Query {
        sockaddr_storage from;
        socklen_t fromLength;
        std::vector<unsigned char> bytes;
    };
    void serve();
    void answer(const Query& query);

    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> queries_{0};
    std::atomic<int> answered_{0};
    mutable std::mutex mutex_;
    std::vector<Query> held_;  // under mutex_
    bool answering_ = false;   // under mutex_
    std::string name_;         // under mutex_, lower case
    in_addr address_{};        // under mutex_
};

/* Accepts TCP connections on [host]:port and carries each one's bytes both ways to and from
 * the target (an IPv4 address and port), as a router between two networks would. */
class TcpRelay {
public:
    ~TcpRelay();
    /* `listenHost` is an address literal, IPv4 or IPv6; `listenPort` 0 picks a port. */
    bool start(const std::string& listenHost, int listenPort, const std::string& targetHost, int targetPort,
               std::string* error);
    void stop();
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    sockaddr_in target_{};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
};

/* This program run again for one test ("Suite.Name") in a mount namespace of its own
 * (unshare -m, root), where /etc/resolv.conf names only the name server on
 * ownNameServerAddress() and gives up on a query after two seconds; inOwnResolver() is true
 * in that run. */
enum class OwnResolverRun { Passed, Failed, NotPermitted };
bool inOwnResolver();
std::string ownNameServerAddress();
OwnResolverRun rerunWithOwnResolver(const std::string& test, std::string* report);

} // namespace NetTest

/* Runs the test again with a resolver of its own (see rerunWithOwnResolver), skipped where that
 * is not permitted; in that run, it goes on. */
#define RUN_WITH_OWN_RESOLVER()                                                                       \
    if (!NetTest::inOwnResolver()) {                                                                  \
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();    \
        std::string report;                                                                           \
        switch (NetTest::rerunWithOwnResolver(std::string(info->test_suite_name()) + "." + info->name(), \
                                              &report)) {                                             \
        case NetTest::OwnResolverRun::NotPermitted:                                                   \
            GTEST_SKIP() << report;                                                                   \
        case NetTest::OwnResolverRun::Failed:                                                         \
            ADD_FAILURE() << report;                                                                  \
            return;                                                                                   \
        case NetTest::OwnResolverRun::Passed:                                                         \
            return;                                                                                   \
        }                                                                                             \
    }

#endif
