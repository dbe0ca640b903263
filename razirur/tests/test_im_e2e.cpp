// Messages between two engine test drivers (separate processes) relayed by the test bed's
// kamailio, media through the content test server, and a receiver killed before it stored.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QSqlDatabase>
#include <QSqlQuery>

#include "driver_process.h"
#include "test_media_upload_server.h"
#include "testbed.h"
#include "velk_settings_keys.h"

namespace {

constexpr int kOutcomeMs = 40000; // the proxy gives up on a silent recipient after 5 s

struct Client {
    std::string user;
    std::string base; // settings file and log without their endings
    Testbed::DriverProcess driver;
};

/* The words after "value call-id ". */
std::string callIdOf(const std::string& answer)
{
    const std::string prefix = "value call-id ";
    return answer.compare(0, prefix.size(), prefix) == 0 ? answer.substr(prefix.size()) : std::string();
}

class MessagesE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        static int serial = 0;
        scratch = Testbed::dir() + "/im-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        ASSERT_EQ(system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "'").c_str()), 0);
        setenv("VELK_DRIVER_LOG", "1", 1); // the drivers' engine log goes to their log files
        UploadServer::Options options;
        options.user = "alice";
        options.password = kamailio.account("alice")->password;
        ASSERT_TRUE(upload.start(options, &error)) << error;
        for (const char* user : {"alice", "bob"}) {
            clients.emplace_back(new Client);
            clients.back()->user = user;
            clients.back()->base = scratch + "/" + user;
            ASSERT_NO_FATAL_FAILURE(start(*clients.back(), true));
        }
    }

    void TearDown() override
    {
        for (auto& client : clients)
            (void)client->driver.quit();
    }

    Client& alice() { return *clients[0]; }
    Client& bob() { return *clients[1]; }
    std::string aor(const Client& client) const { return kamailio.aor(client.user); }

    /* Starts the client's driver on its own settings and store; registers it when asked. */
    void start(Client& client, bool connect)
    {
        std::string error;
        ASSERT_TRUE(client.driver.start(VELK_DRIVER_PATH, client.base + ".ini", client.base + ".log", &error)) << error;
        const std::vector<std::pair<int, std::string>> settings = {
            {VELK_SETTINGS_POC_USER, client.user},
            {VELK_SETTINGS_POC_DOMAIN, kamailio.domain},
            {VELK_SETTINGS_POC_USER_PASSWORD, kamailio.account(client.user)->password},
            {VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:" + kamailio.sipAddress(true)},
            {VELK_SETTINGS_SIP_TRANSPORT, "2"},
            {VELK_SETTINGS_MESSAGE_DATABASE_DIR, client.base + "-store"},
            {VELK_SETTINGS_RCS_SERVER_URL, upload.url()},
        };
        for (const auto& setting : settings)
            ASSERT_EQ(client.driver.command("set " + std::to_string(setting.first) + " " + setting.second), "ok");
        if (!connect)
            return;
        const size_t from = client.driver.lineCount();
        ASSERT_EQ(client.driver.command("connect"), "ok");
        ASSERT_GE(client.driver.waitFor("event SipRegistered", 10000, from), 0) << report();
    }

    /* A new driver for the client, on the same settings and store, not registered. */
    void restart(size_t index)
    {
        std::unique_ptr<Client> fresh(new Client);
        fresh->user = clients[index]->user;
        fresh->base = clients[index]->base;
        clients[index] = std::move(fresh);
        start(*clients[index], false);
    }

    /* Sends one command that answers with a Call-ID; the Call-ID. */
    std::string send(Client& from, const std::string& command)
    {
        const std::string callId = callIdOf(from.driver.command(command));
        EXPECT_FALSE(callId.empty()) << command << "\n" << report();
        return callId;
    }

    /* "sent" or "failed": how the sender's message ended; "" when it did not within `ms`. */
    std::string outcome(Client& from, const std::string& callId, int ms = kOutcomeMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (const std::string& line : from.driver.lines()) {
                if (line == "sent " + callId)
                    return "sent";
                if (line == "failed " + callId)
                    return "failed";
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::string();
            (void)from.driver.waitFor("sent " + callId, static_cast<int>(std::min<long long>(left.count(), 200)));
        }
    }

    /* The "stored" lines of one conversation, as the client's store holds it now. */
    std::vector<std::string> stored(Client& client, const std::string& peer)
    {
        const size_t from = client.driver.lineCount();
        EXPECT_EQ(client.driver.command("conversation " + peer), "ok");
        std::vector<std::string> rows;
        const std::vector<std::string> lines = client.driver.lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].compare(0, 7, "stored ") == 0)
                rows.push_back(lines[i]);
        return rows;
    }

    bool logContains(const Client& client, const std::string& fragment)
    {
        return Testbed::readFile(client.base + ".log").find(fragment) != std::string::npos;
    }

    /* Waits for a line of the client's engine log. */
    bool waitForLog(const Client& client, const std::string& fragment, int ms = 30000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!logContains(client, fragment)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string report() const
    {
        std::string text;
        for (const auto& client : clients)
            text += "== " + client->user + "\n" + client->driver.transcript();
        return text;
    }

    Testbed::Kamailio kamailio;
    UploadServer upload;
    std::string scratch;
    std::vector<std::unique_ptr<Client>> clients;
};

} // namespace

/* Each kind leaves one process, crosses the proxy and is announced and kept by the other. */
TEST_F(MessagesE2E, EveryKindArrivesThroughTheProxy)
{
    const std::string file = scratch + "/photo.png";
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(3000, 'p');
    }
    struct Case {
        std::string command;
        std::string received; // bob's line
    } cases[] = {
        {"send-text " + aor(bob()) + " Hello Bob\\", "received text " + aor(alice()) + " Hello Bob\\\\"},
        {"send-callback " + aor(bob()), "received callback " + aor(alice()) + " "},
        {"send-advert " + aor(bob()) + " sip:team@" + kamailio.domain + " The Team",
         "received advert " + aor(alice()) + " sip:team@" + kamailio.domain + " The Team"},
        {"send-media " + aor(bob()) + " image/png " + file, "received media " + aor(alice()) + " image/png " + upload.url() + "/files/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const size_t from = bob().driver.lineCount();
        const std::string callId = send(alice(), c.command);
        EXPECT_EQ(outcome(alice(), callId), "sent") << report();
        const int at = bob().driver.waitFor(c.received, 10000, from);
        ASSERT_GE(at, 0) << report();
        EXPECT_EQ(bob().driver.lines()[at - 1], "event MessageReceived");
    }
    EXPECT_EQ(upload.authorised("POST").size(), 1u);

    // Reading the conversation marks it read (flags 0); in the order they came.
    const std::vector<std::string> rows = stored(bob(), aor(alice()));
    ASSERT_EQ(rows.size(), 4u) << report();
    EXPECT_EQ(rows[0], "stored 0 text " + aor(alice()) + " Hello Bob\\\\");
    EXPECT_EQ(rows[1], "stored 0 callback " + aor(alice()) + " ");
    // The sender keeps its own copies, sent.
    const std::vector<std::string> sent = stored(alice(), aor(bob()));
    ASSERT_EQ(sent.size(), 4u) << report();
    for (const std::string& row : sent)
        EXPECT_EQ(row.compare(0, 9, "stored 1 "), 0) << row;
}

/* The test holds the receiver's store file locked: first past the store's busy time-out,
 * so that the row cannot be written, then while the receiver is killed after the MESSAGE
 * came in and before its row was written. Nothing is acknowledged that is not kept: the
 * sender sees both messages fail, and every message it saw sent is in the store. */
TEST_F(MessagesE2E, ReceiverThatCannotStoreOrIsKilledLosesNothingAcknowledged)
{
    const std::string first = send(alice(), "send-text " + aor(bob()) + " before the crash");
    ASSERT_EQ(outcome(alice(), first), "sent") << report();
    ASSERT_GE(bob().driver.waitFor("received text " + aor(alice()) + " before the crash", 10000), 0) << report();

    const QString storeFile = QString::fromStdString(bob().base + "-store/messages.db");
    {
        QSqlDatabase lock = QSqlDatabase::addDatabase("QSQLITE", "lock");
        lock.setDatabaseName(storeFile);
        ASSERT_TRUE(lock.open());
        ASSERT_TRUE(QSqlQuery(lock).exec("BEGIN EXCLUSIVE;"));
        const std::string refused = send(alice(), "send-text " + aor(bob()) + " not kept");
        EXPECT_EQ(outcome(alice(), refused), "failed") << report();
        // The proxy may give up first; the receiver still ends the handling unannounced.
        ASSERT_TRUE(waitForLog(bob(), "[im]: Cannot store received message")) << report();
        EXPECT_LT(bob().driver.waitFor("received text " + aor(alice()) + " not kept", 0), 0) << report();

        const std::string during = send(alice(), "send-text " + aor(bob()) + " during the crash");
        ASSERT_TRUE(waitForLog(bob(), "Got message text:during the crash")) << report();
        bob().driver.kill();
        ASSERT_TRUE(QSqlQuery(lock).exec("ROLLBACK;"));
        lock.close();
        EXPECT_EQ(outcome(alice(), during), "failed") << report();
    }
    QSqlDatabase::removeDatabase("lock");

    const std::string after = send(alice(), "send-text " + aor(bob()) + " while it is down");
    EXPECT_EQ(outcome(alice(), after), "failed") << report();

    ASSERT_NO_FATAL_FAILURE(restart(1));
    const std::vector<std::string> rows = stored(bob(), aor(alice()));
    EXPECT_EQ(rows, std::vector<std::string>{"stored 0 text " + aor(alice()) + " before the crash"}) << report();
}

/* The peer commands the application's tests use besides messages. The test-bed proxy
 * challenges PUBLISH, which the engine does not answer, and no focus runs here: the test
 * follows each command to the request it sends. */
TEST_F(MessagesE2E, PresenceLocationAndUserCallCommandsSendTheirRequests)
{
    EXPECT_EQ(alice().driver.command("set " + std::to_string(VELK_SETTINGS_PRESENCE_SUPPORT) + " true"), "ok");
    EXPECT_EQ(alice().driver.command("set " + std::to_string(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED) + " true"), "ok");
    EXPECT_EQ(alice().driver.command("presence 9"), "error presence needs 1, 2 or 3");
    EXPECT_EQ(alice().driver.command("presence 2"), "ok");
    EXPECT_TRUE(waitForLog(alice(), "[presence]: Publish willingnes:")) << report();
    EXPECT_EQ(alice().driver.command("get " + std::to_string(VELK_SETTINGS_PRESENCE_STATUS)),
              "value " + std::to_string(VELK_SETTINGS_PRESENCE_STATUS) + " 2");

    EXPECT_EQ(alice().driver.command("location 52000000"), "error location needs LAT LON RADIUS");
    EXPECT_EQ(alice().driver.command("location 52000000 13000000 10"), "ok");
    EXPECT_TRUE(waitForLog(alice(), "[presence]: PUBLISH: Sending location (lat:52.000000 long:13.000000 rad:10"))
        << report();

    EXPECT_EQ(alice().driver.command("call-user"), "error call-user needs a URI");
    const size_t from = alice().driver.lineCount();
    EXPECT_EQ(alice().driver.command("call-user " + aor(bob())), "ok");
    EXPECT_GE(alice().driver.waitFor("event CallOutgoing", 10000, from), 0) << report();
    EXPECT_TRUE(waitForLog(alice(), "[sip]: INVITE to ad-hoc")) << report();
    EXPECT_GE(alice().driver.waitFor("event CallEnded", 20000, from), 0) << report();
}
