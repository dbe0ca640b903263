// Presence through the test bed: carol, the engine's test driver, publishes her status to
// kamailio's presence server, over TCP (a registered flow kamailio takes unchallenged) or over
// UDP (where it challenges every PUBLISH); alice, a core in this process, subscribes to her
// contact list, which kamailio hands to the test bed's resource-list server, which watches carol
// at kamailio and tells alice in RFC 4662 bodies. Carol publishes, as no other test does:
// kamailio gives a user's watchers one of the documents his clients published, and other tests
// publish as bob.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QTemporaryDir>

#include "driver_process.h"
#include "lambda_runnable.h"
#include "registered_driver.h"
#include "testbed.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_presence.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_sip_service.h"
#include "velk_subscription.h"
#include "velk_user_factory.h"

namespace {

constexpr int kWaitMs = 30000;
const char* const kPublisher = "carol"; // whose status alice watches

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<int> g_codes;
std::vector<intptr_t> g_subscribed; // the first argument of each code 16: 1 subscribed, 0 ended

void onNotification(int code, intptr_t a, intptr_t, void*)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_codes.push_back(code);
    if (code == VELK_EVENT_PRESENCE_SUBSCRIBED)
        g_subscribed.push_back(a);
    g_changed.notify_all();
}

int noAudio(int, int, int16_t*) { return 0; }

bool waitForCode(int code, int ms = kWaitMs)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (int seen : g_codes)
            if (seen == code)
                return true;
        return false;
    });
}

/* PUT of one XCAP document with Digest; the HTTP status. */
long putXcap(const std::string& url, const std::string& user, const std::string& password,
             const std::string& contentType, const std::string& body)
{
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

/* The messages of the server's trace that it "sent to" or "received from" someone, whole. */
std::vector<std::string> traced(const std::string& trace, const std::string& direction)
{
    std::vector<std::string> messages;
    const std::string mark = "--- " + direction + " ";
    for (size_t at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1)) {
        const size_t start = trace.find('\n', at);
        const size_t end = trace.find("\n--- ", at + 1);
        if (start != std::string::npos && start < end)
            messages.push_back(trace.substr(start + 1, end == std::string::npos ? end : end - start - 1));
    }
    return messages;
}

std::string headerOf(const std::string& message, const std::string& name)
{
    const size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    const size_t value = at + name.size() + 4;
    return message.substr(value, message.find("\r\n", value) - value);
}

struct Publisher {
    const char* name;
    const char* transport; // the publisher's setting sip_transport
    int first;             // the statuses he publishes, in order
    int then;
};

class PresenceThroughTheTestbed : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        ASSERT_TRUE(dir.isValid());
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_codes.clear();
        }
        ASSERT_EQ(velk_init(onNotification, noAudio), 1);
        ASSERT_NO_FATAL_FAILURE(giveAliceHerList());
    }

    void TearDown() override
    {
        freeAlice();
        velk_deinit();
    }

    /* An orderly end, which withdraws her publication: kamailio hands her watchers in later
     * tests one of her clients' documents, which would be hers until it expired. */
    void freeAlice()
    {
        if (!alice)
            return;
        if (velk_get_sip_service(alice)->isConnected()) {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                g_codes.clear();
            }
            velk_get_sip_service(alice)->disconnect();
            EXPECT_TRUE(waitForCode(VELK_EVENT_SIP_UNREGISTERED));
        }
        velk_free(alice);
        alice = nullptr;
    }

    /* Her contact list as the resource-list server reads it: the publisher, the one member. */
    void giveAliceHerList()
    {
        const std::string aor = kamailio.aor("alice");
        const std::string document =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<rls-services xmlns=\"urn:ietf:params:xml:ns:rls-services\" "
            "xmlns:rl=\"urn:ietf:params:xml:ns:resource-lists\">"
            "<service uri=\"sip:poccontacts_alice@" + kamailio.domain + ";pres-list=oma_pocbuddylist\">"
            "<list><rl:entry uri=\"" + kamailio.aor(kPublisher) + "\"/></list>"
            "<packages><package>presence</package></packages></service></rls-services>";
        const long status = putXcap(kamailio.xcapRoot + "/rls-services/users/" + aor + "/index", aor,
                                    kamailio.account("alice")->password, "application/rls-services+xml", document);
        ASSERT_TRUE(status == 200 || status == 201) << status;
    }

    /* Alice registered over TCP and subscribed to her list (which `rls` serves), as a PoC
     * service that connected; `subscribe` runs on her events thread and starts it. */
    void connectAlice(const Testbed::ResourceListServer& rls,
                      const std::function<void()>& subscribe = nullptr)
    {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_codes.clear();
            g_subscribed.clear();
        }
        velk_set_settings_path(dir.filePath("alice.ini").toUtf8().constData());
        alice = velk_new();
        ASSERT_NE(alice, nullptr);
        VelkSettingsData* settings = velk_get_settings(alice);
        velk_settings_set_string(settings, VELK_SETTINGS_POC_USER, "alice");
        velk_settings_set_string(settings, VELK_SETTINGS_POC_DOMAIN, kamailio.domain.c_str());
        velk_settings_set_string(settings, VELK_SETTINGS_POC_USER_PASSWORD, kamailio.account("alice")->password.c_str());
        velk_settings_set_string(settings, VELK_SETTINGS_SIP_PROXY_ADDRESS, ("sip:" + kamailio.sipAddress()).c_str());
        velk_settings_set_bool(settings, VELK_SETTINGS_PRESENCE_SUPPORT, true);
        velk_set_sip_transport(alice, 2);
        velk_get_sip_service(alice)->connect(VelkSipService::ONLINE);
        ASSERT_TRUE(waitForCode(VELK_EVENT_SIP_REGISTERED));
        if (subscribe)
            alice->loop->runOnThreadAndWait(new Lambda(subscribe));
        else
            velk_presence_start(alice);
        ASSERT_TRUE(waitForCode(VELK_EVENT_PRESENCE_SUBSCRIBED)) << rls.trace();
    }

    /* The publisher's status as alice holds it, read on her events thread. */
    int publisherAsAliceSees()
    {
        int status = -1;
        alice->loop->runOnThreadAndWait(new Lambda([&] {
            status = velk_get_user_factory(alice)->user(kamailio.aor(kPublisher).c_str(), "").presence().toStatus();
        }));
        return status;
    }

    bool aliceSees(int status)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (publisherAsAliceSees() == status)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void startPublisher(Testbed::DriverProcess& driver, const Publisher& p, const char* form)
    {
        std::string error;
        const QString base = QString("%1-%2-%3").arg(QString(kPublisher)).arg(form).arg(p.transport);
        ASSERT_TRUE(driver.start(VELK_DRIVER_PATH, dir.filePath(base + ".ini").toStdString(),
                                 dir.filePath(base + ".log").toStdString(), &error))
            << error;
        ASSERT_TRUE(Testbed::configureAccount(driver, kamailio, kPublisher, Testbed::freePort(2), "", &error)) << error;
        ASSERT_EQ(driver.command("set " + std::to_string(VELK_SETTINGS_SIP_TRANSPORT) + " " + p.transport), "ok");
        ASSERT_EQ(driver.command("set " + std::to_string(VELK_SETTINGS_PRESENCE_SUPPORT) + " 1"), "ok");
        ASSERT_EQ(driver.command("presence " + std::to_string(p.first)), "ok");
        const size_t from = driver.lineCount();
        ASSERT_EQ(driver.command("connect"), "ok");
        ASSERT_GE(driver.waitFor("event SipRegistered", kWaitMs, from), 0) << driver.transcript();
    }

    Testbed::Kamailio kamailio;
    QTemporaryDir dir;
    velk* alice = nullptr;
};

/* Each list form of the server (RFC 4662 bodies, or one PIDF NOTIFY a member), with carol
 * publishing over each transport: alice sees each status she publishes. */
TEST_F(PresenceThroughTheTestbed, ContactsPresenceFromPublishersOverTcpAndUdp)
{
    const Publisher publishers[] = {
        {"carol over TCP, unchallenged", "2", VelkPresencePoc::ONLINE, VelkPresencePoc::DO_NOT_DISTURB},
        {"carol over UDP, challenged", "1", VelkPresencePoc::OFFLINE, VelkPresencePoc::ONLINE},
    };
    for (const char* form : {"multipart", "pidf"}) {
        SCOPED_TRACE(form);
        Testbed::ResourceListServer rls;
        std::string error;
        ASSERT_TRUE(rls.start(kamailio, kamailio.xcapRoot, form, dir.filePath(QString("rls-") + form).toStdString(), &error)) << error;
        ASSERT_NO_FATAL_FAILURE(connectAlice(rls));
        for (const Publisher& p : publishers) {
            SCOPED_TRACE(p.name);
            Testbed::DriverProcess carol;
            ASSERT_NO_FATAL_FAILURE(startPublisher(carol, p, form));
            EXPECT_GE(carol.waitFor("event StatusPublished", kWaitMs), 0) << carol.transcript();
            EXPECT_TRUE(aliceSees(p.first)) << publisherAsAliceSees() << "\n" << rls.trace();
            ASSERT_EQ(carol.command("presence " + std::to_string(p.then)), "ok");
            EXPECT_TRUE(aliceSees(p.then)) << publisherAsAliceSees() << "\n" << rls.trace();
            // An orderly end withdraws her publication, so that the next case starts from nothing.
            const size_t from = carol.lineCount();
            ASSERT_EQ(carol.command("disconnect"), "ok");
            EXPECT_GE(carol.waitFor("event SipUnregistered", kWaitMs, from), 0) << carol.transcript();
            EXPECT_TRUE(carol.quit());
        }
        const std::string bodies = std::string(form) == "multipart"
                                       ? "Content-Type: multipart/related;type=\"application/rlmi+xml\""
                                       : "Content-Type: application/pidf+xml";
        EXPECT_NE(rls.trace().find(bodies), std::string::npos);
        freeAlice();
    }
}

/* A contact added right after connecting renews the list subscription while its first
 * SUBSCRIBE is still unanswered (both asked for in one turn of alice's events thread): the
 * server must end up holding the subscription alice follows, so that it refuses none of its
 * NOTIFYs and carol's status keeps reaching her, through a refresh of that subscription and a
 * renewal of it by another contact added later. */
TEST_F(PresenceThroughTheTestbed, AListChangeBeforeTheFirstAnswerKeepsTheSubscriptionTheServerHolds)
{
    Testbed::ResourceListServer rls;
    std::string error;
    ASSERT_TRUE(rls.start(kamailio, kamailio.xcapRoot, "multipart", dir.filePath("rls-renewed").toStdString(), &error))
        << error;
    auto addContact = [this](const char* user) {
        velk_add_local_user(alice, velk_get_user_factory(alice)->user(kamailio.aor(user).c_str(), user));
    };
    ASSERT_NO_FATAL_FAILURE(connectAlice(rls, [&] {
        velk_presence_start(alice);
        addContact("dave");
    }));
    // One subscription followed and nothing asked of the server left unanswered.
    auto settled = [this] {
        bool done = false;
        alice->loop->runOnThreadAndWait(new Lambda([&] {
            done = alice->subscriptions->presence_dialog && !alice->subscriptions->presence_pending_call_id;
        }));
        return done;
    };
    auto waitSettled = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!settled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return settled();
    };
    ASSERT_TRUE(waitSettled()) << rls.trace();

    Testbed::DriverProcess carol;
    const Publisher p = {"carol over TCP", "2", VelkPresencePoc::ONLINE, VelkPresencePoc::DO_NOT_DISTURB};
    ASSERT_NO_FATAL_FAILURE(startPublisher(carol, p, "renewed"));
    EXPECT_TRUE(aliceSees(p.first)) << publisherAsAliceSees() << "\n" << rls.trace();

    struct Step {
        const char* name;
        std::function<void()> onAlicesThread;
        int carolThen;
    };
    const Step steps[] = {
        {"a refresh", [this] { EXPECT_EQ(velk_sip_subscribe_presence(alice, false), 1); }, p.then},
        {"another contact", [&] { addContact("erin"); }, VelkPresencePoc::ONLINE},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        size_t subscribed = 0;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            subscribed = g_subscribed.size();
        }
        alice->loop->runOnThreadAndWait(new Lambda(step.onAlicesThread));
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            ASSERT_TRUE(g_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
                return g_subscribed.size() > subscribed && g_subscribed.back() == 1;
            })) << rls.trace();
        }
        ASSERT_TRUE(waitSettled()) << rls.trace();
        ASSERT_EQ(carol.command("presence " + std::to_string(step.carolThen)), "ok");
        EXPECT_TRUE(aliceSees(step.carolThen)) << publisherAsAliceSees() << "\n" << rls.trace();
    }

    // Every NOTIFY of the server was taken, and its last one is of the dialog alice follows.
    std::string lastNotify;
    for (const std::string& message : traced(rls.trace(), "received from"))
        EXPECT_FALSE(message.compare(0, 8, "SIP/2.0 ") == 0 && headerOf(message, "CSeq").find(" NOTIFY") != std::string::npos
                     && message.compare(8, 3, "200") != 0)
            << message;
    for (const std::string& message : traced(rls.trace(), "sent to")) // alice is its only subscriber
        if (message.compare(0, 7, "NOTIFY ") == 0)
            lastNotify = message;
    std::string followed;
    alice->loop->runOnThreadAndWait(new Lambda([&] {
        if (alice->subscriptions->presence_dialog)
            followed = alice->subscriptions->presence_dialog->call_id;
    }));
    EXPECT_EQ(headerOf(lastNotify, "Call-ID"), followed) << rls.trace();

    const size_t from = carol.lineCount();
    ASSERT_EQ(carol.command("disconnect"), "ok");
    EXPECT_GE(carol.waitFor("event SipUnregistered", kWaitMs, from), 0) << carol.transcript();
    EXPECT_TRUE(carol.quit());
    freeAlice();
}

} // namespace
