// Publications and subscriptions of one engine core against scripted SIP peers (sipp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCryptographicHash>

#include "lambda_runnable.h"
#include "log_capture.h"
#include "testbed.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_presence.h"
#include "velk_publication.h"
#include "velk_settings.h"
#include "velk_sip.h"
#include "velk_sip_control.h"
#include "velk_sip_reg.h"
#include "velk_sip_service.h"
#include "velk_subscription.h"
#include "velk_user_factory.h"

namespace {

struct Notification {
    int code;
    intptr_t a;
    intptr_t b;
    std::string uri; // for codes 17 and 18
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Notification> g_notifications;

void onNotification(int code, intptr_t a, intptr_t b, void*)
{
    Notification n{code, a, b, ""};
    if (code == VELK_EVENT_USER_LOCATION || code == VELK_EVENT_USER_PRESENCE)
        n.uri = reinterpret_cast<const VelkUser*>(a)->uri();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_notifications.push_back(n);
    g_changed.notify_all();
}

int noAudio(int, int, int16_t*)
{
    return 0;
}


/* One core whose SIP stack talks TCP to a sipp peer and whose SIP service is CONNECTED. */
class PresenceOverSip : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(velk_init(onNotification, noAudio), 1);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_notifications.clear();
        }
        settingsPath = Testbed::dir() + "/presence_sipp_" + std::to_string(getpid()) + ".ini";
        unlink(settingsPath.c_str());
        velk_set_settings_path(settingsPath.c_str());
        core = velk_new();
        ASSERT_NE(core, nullptr);
        core->own_address = strdup("sip:alice@127.0.0.1");
        core->sip_transport = VELK_TRANSPORT_TCP;
    }

    void TearDown() override
    {
        if (core) {
            onLoop([this] { core->net->close(); });
            velk_free(core);
        }
        unlink(settingsPath.c_str());
    }

    void onLoop(std::function<void()> work) { core->loop->runOnThreadAndWait(new Lambda(std::move(work))); }

    /* Starts the peer and connects the core's transport to it. */
    void startPeer(const std::string& scenario, const std::map<std::string, std::string>& keys, int calls = 1)
    {
        Testbed::Sipp::Options options;
        options.scenario = "presence/" + scenario;
        options.remote = "127.0.0.1:" + std::to_string(Testbed::freePort());
        options.transport = Testbed::Transport::Tcp;
        options.localPort = Testbed::freePort();
        options.keys = keys;
        options.timeoutSeconds = 20;
        options.calls = calls;
        sipp.reset(new Testbed::Sipp(options));
        std::string error;
        ASSERT_TRUE(sipp->start(&error)) << error;
        bool connected = false;
        onLoop([this, &options] {
            VelkSipUri proxy(("sip:127.0.0.1:" + std::to_string(options.localPort) + ";transport=tcp").c_str());
            proxy.validate();
            core->net->setProxyUri(proxy);
        });
        for (int attempt = 0; attempt < 50 && !connected; ++attempt) { // until sipp listens
            onLoop([this, &connected] { connected = core->net->connect(VELK_TRANSPORT_TCP); });
            if (!connected)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(connected);
    }

    void becomeConnected()
    {
        core->sip_service->connect(VelkSipService::ONLINE);
        onLoop([this] { core->sip_service->registered(); });
        ASSERT_TRUE(core->sip_service->isConnected());
    }

    /* Waits until `done` holds on the events thread. */
    bool waitOnLoop(std::function<bool()> done, int ms = 10000)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            bool holds = false;
            onLoop([&] { holds = done(); });
            if (holds)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool waitForCode(int code, size_t count = 1, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        return g_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return codes(code).size() >= count; });
    }

    /* Under g_mutex. */
    std::vector<Notification> codes(int code)
    {
        std::vector<Notification> found;
        for (const Notification& n : g_notifications)
            if (n.code == code)
                found.push_back(n);
        return found;
    }

    std::vector<Notification> codesLocked(int code)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return codes(code);
    }

    int finish()
    {
        return sipp->wait();
    }

    std::string settingsPath;
    velk* core = nullptr;
    std::unique_ptr<Testbed::Sipp> sipp;
};

/* The requests of one method that sipp received, each from its request line to the end. */
std::vector<std::string> receivedRequests(const std::string& messages, const std::string& method)
{
    std::vector<std::string> found;
    const std::string start = "\n" + method + " sip:";
    for (size_t at = messages.find(start); at != std::string::npos; at = messages.find(start, at + 1)) {
        const size_t end = messages.find("-----------------------------------------------", at);
        found.push_back(messages.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    }
    return found;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

VelkPublishInfo statusRecord(velk* core)
{
    return velk_publish_map_get(core->publish_map, VELK_PUBLISH_PRESENCE_STATUS);
}

/* Initial, refresh, modification refused with 412, the initial publication again, removal. */
TEST_F(PresenceOverSip, PublicationLifeCycleWithEntityTags)
{
    startPeer("publish_etag.xml", {}, 5);
    becomeConnected();
    int32_t now = 0;
    onLoop([&] {
        now = velk_publish_now();
        EXPECT_EQ(velk_sip_publish(core, VELK_PUBLISH_PRESENCE_STATUS, 300, "<d>first document</d>"), 1);
        EXPECT_TRUE(statusRecord(core)->initial);
        EXPECT_EQ(statusRecord(core)->refresh_time, now + 32); // the retry, should no answer come
    });
    ASSERT_TRUE(waitOnLoop([&] { return statusRecord(core)->etag == "e1"; })) << sipp->report();
    onLoop([&] {
        VelkPublishInfo record = statusRecord(core);
        EXPECT_FALSE(record->initial);
        EXPECT_EQ(record->attempts, 0);
        EXPECT_EQ(record->expiry, 3600);
        EXPECT_GE(record->refresh_time, now + 3500);
        velk_sip_publish_refresh_due(core, record->refresh_time - 1); // not yet due
        velk_sip_publish_refresh_due(core, record->refresh_time + 1);
    });
    ASSERT_TRUE(waitForCode(VELK_EVENT_STATUS_PUBLISHED)); // the first 200 raised it
    ASSERT_TRUE(waitOnLoop([&] { return statusRecord(core)->etag == "e2"; })) << sipp->report();

    onLoop([&] { EXPECT_EQ(velk_sip_publish(core, VELK_PUBLISH_PRESENCE_STATUS, 300, "<d>second document</d>"), 1); });
    ASSERT_TRUE(waitOnLoop([&] { return statusRecord(core)->initial; })) << sipp->report(); // the 412
    onLoop([&] {
        VelkPublishInfo record = statusRecord(core);
        EXPECT_EQ(record->etag, QByteArray("e2"));
        velk_sip_publish_refresh_due(core, record->refresh_time + 1); // the retry
    });
    ASSERT_TRUE(waitOnLoop([&] { return statusRecord(core)->etag == "e3"; })) << sipp->report();
    onLoop([&] {
        EXPECT_EQ(statusRecord(core)->expiry, 600);
        EXPECT_EQ(velk_sip_unpublish_event(core, VELK_PUBLISH_PRESENCE_STATUS), 1);
        EXPECT_EQ(statusRecord(core)->refresh_time, 0); // removing
    });
    ASSERT_TRUE(waitOnLoop([&] { return !velk_sip_has_publication(core, VELK_PUBLISH_PRESENCE_STATUS); }))
        << sipp->report();
    EXPECT_EQ(finish(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    EXPECT_EQ(codesLocked(VELK_EVENT_STATUS_PUBLISHED).size(), 4u); // every 200 of the status kind

    const std::vector<std::string> publishes = receivedRequests(sipp->messages(), "PUBLISH");
    ASSERT_EQ(publishes.size(), 5u) << sipp->messages();
    struct Expected {
        const char* ifMatch; // null: none
        const char* expires;
        const char* body;    // null: none
    };
    const Expected expected[] = {
        {nullptr, "Expires: 300", "first document"},
        {"SIP-If-Match: e1", "Expires: 3600", nullptr},
        {"SIP-If-Match: e2", "Expires: 3600", "second document"}, // the record's expiry, not 300
        {nullptr, "Expires: 3600", "second document"},
        {"SIP-If-Match: e3", "Expires: 0", nullptr},
    };
    for (size_t i = 0; i < publishes.size(); ++i) {
        SCOPED_TRACE(publishes[i]);
        EXPECT_EQ(has(publishes[i], "SIP-If-Match:"), expected[i].ifMatch != nullptr);
        if (expected[i].ifMatch) {
            EXPECT_TRUE(has(publishes[i], expected[i].ifMatch));
        }
        EXPECT_TRUE(has(publishes[i], expected[i].expires));
        EXPECT_TRUE(has(publishes[i], "Event: presence"));
        EXPECT_EQ(has(publishes[i], "Content-Type: application/pidf+xml"), expected[i].body != nullptr);
        if (expected[i].body) {
            EXPECT_TRUE(has(publishes[i], expected[i].body));
        }
    }
}

/* The server ends the registration through the reg package: DISCONNECTED_BY_SERVER. */
/* A server that does not know the PoC settings event (489) is not asked again: neither the
 * retry, nor a republication, nor a refresh pass sends the PUBLISH until the records are
 * emptied by the next registration; other publications go on. */
TEST_F(PresenceOverSip, BadEventEndsThatPublication)
{
    startPeer("publish_bad_event.xml", {}, 2);
    becomeConnected();
    auto settingsRecord = [this] { return velk_publish_map_get(core->publish_map, VELK_PUBLISH_SETTINGS); };
    onLoop([&] { EXPECT_EQ(velk_sip_publish_poc_settings(core), 1); });
    ASSERT_TRUE(waitOnLoop([&] { return settingsRecord()->refresh_time == 0; })) << sipp->report(); // the 489
    onLoop([&] {
        velk_sip_publish_refresh_due(core, velk_publish_now() + 3600);
        EXPECT_EQ(velk_sip_publish_poc_settings(core), 0);
        EXPECT_EQ(velk_sip_unpublish_event(core, VELK_PUBLISH_SETTINGS), 1); // nothing to withdraw
        EXPECT_EQ(velk_sip_publish(core, VELK_PUBLISH_PRESENCE_STATUS, 300, "<d>status</d>"), 1);
    });
    ASSERT_TRUE(waitOnLoop([&] { return statusRecord(core)->etag == "p1"; })) << sipp->report();
    EXPECT_EQ(finish(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    int settingsPublishes = 0;
    for (const std::string& publish : receivedRequests(sipp->messages(), "PUBLISH"))
        settingsPublishes += has(publish, "Event: poc-settings");
    EXPECT_EQ(settingsPublishes, 1) << sipp->messages(); // over TCP, any repeat came before the status
}

TEST_F(PresenceOverSip, RegNotifyTerminatedDisconnectsByServer)
{
    LogCapture log;
    startPeer("reg_terminated.xml", {{"aor", "alice@127.0.0.1"}}, 2);
    core->sip_service->connect(VelkSipService::ONLINE);
    onLoop([&] {
        velk_sip_reg_register(core, velk_sip_on_registered, velk_sip_on_unregistered, velk_sip_reg_error_callback);
    });
    ASSERT_TRUE(waitOnLoop([&] { return core->reg_subscription_refresh != 0; })) << sipp->report();
    onLoop([&] {
        // The 202 counts: refreshed 100 s before the granted 600 s.
        EXPECT_NE(core->subscriptions->reg_dialog, nullptr);
    });
    EXPECT_EQ(finish(), Testbed::Sipp::kAllCallsPassed) << sipp->report(); // 481, then 200
    ASSERT_TRUE(waitOnLoop([&] { return core->sip_service->state() == VelkSipService::DISCONNECTED_BY_SERVER; }))
        << core->sip_service->stateName();
    onLoop([&] { EXPECT_EQ(core->subscriptions->reg_dialog, nullptr); });
    // The 200 left on the connection the NOTIFY came on, before the end closed it: no
    // connection was opened to carry it, nor left open after the end.
    const std::vector<std::string> lines = log.texts();
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return has(line, "[net]: New TCP connection");
              }));
}

/* The buddy-list subscription: code 16, a PIDF NOTIFY turned into codes 17 and 18, NOTIFYs of
 * other dialogs refused, and the un-SUBSCRIBE ending it with code 16 (0, 0). */
TEST_F(PresenceOverSip, PresenceListSubscriptionAndNotify)
{
    startPeer("presence_list.xml", {{"aor_user", "alice"}, {"domain", "127.0.0.1"}, {"buddy", "sip:bob@127.0.0.1"}});
    becomeConnected();
    velk_presence_start(core); // from another thread: posted
    ASSERT_TRUE(waitForCode(VELK_EVENT_PRESENCE_SUBSCRIBED)) << sipp->report();
    Notification subscribed = codesLocked(VELK_EVENT_PRESENCE_SUBSCRIBED).front();
    EXPECT_EQ(subscribed.a, 1);
    EXPECT_EQ(subscribed.b, 600);
    EXPECT_TRUE(core->presence_subscribed);

    ASSERT_TRUE(waitForCode(VELK_EVENT_USER_PRESENCE)) << sipp->report();
    EXPECT_EQ(codesLocked(VELK_EVENT_USER_PRESENCE).front().uri, "sip:bob@127.0.0.1");
    ASSERT_EQ(codesLocked(VELK_EVENT_USER_LOCATION).size(), 1u);
    EXPECT_EQ(codesLocked(VELK_EVENT_USER_LOCATION).front().uri, "sip:bob@127.0.0.1");
    VelkUser bob = velk_get_user_factory(core)->user("sip:bob@127.0.0.1", "");
    EXPECT_EQ(bob.presence().toStatus(), VelkPresencePoc::ONLINE);
    EXPECT_EQ(bob.location().latitude, 48137154);
    EXPECT_EQ(bob.location().radius, 15);

    // Wait until the forged NOTIFY was refused, then leave.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    onLoop([&] { EXPECT_EQ(velk_sip_subscribe_presence(core, true), 1); });
    ASSERT_TRUE(waitForCode(VELK_EVENT_PRESENCE_SUBSCRIBED, 2)) << sipp->report();
    Notification ended = codesLocked(VELK_EVENT_PRESENCE_SUBSCRIBED).back();
    EXPECT_EQ(ended.a, 0);
    EXPECT_EQ(ended.b, 0);
    EXPECT_EQ(finish(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    EXPECT_EQ(bob.presence().toStatus(), VelkPresencePoc::ONLINE); // the forged NOTIFY changed nothing
}

/* The list's states as RFC 4662 bodies: each PIDF part is read, a resource whose subscription
 * is terminated goes offline, a pending one keeps what it had. */
TEST_F(PresenceOverSip, PresenceListInMultipartBodies)
{
    startPeer("presence_list_multipart.xml",
              {{"aor_user", "alice"}, {"domain", "127.0.0.1"}, {"buddy", "sip:bob@127.0.0.1"}});
    becomeConnected();
    VelkUserFactory* users = velk_get_user_factory(core);
    VelkUser bob = users->user("sip:bob@127.0.0.1", "");
    VelkUser carol = users->user("sip:carol@127.0.0.1", "");
    VelkUser dave = users->user("sip:dave@127.0.0.1", "");
    carol.setPresence(VelkPresencePoc(VelkPresencePoc::ONLINE));
    dave.setPresence(VelkPresencePoc(VelkPresencePoc::DO_NOT_DISTURB));
    auto status = [](const VelkUser& user) { return user.presence().toStatus(); };

    velk_presence_start(core);
    ASSERT_TRUE(waitForCode(VELK_EVENT_PRESENCE_SUBSCRIBED)) << sipp->report();
    ASSERT_TRUE(waitOnLoop([&] { return status(bob) == VelkPresencePoc::ONLINE; })) << sipp->report();
    EXPECT_TRUE(waitOnLoop([&] { return status(carol) == VelkPresencePoc::OFFLINE; }));
    EXPECT_EQ(status(dave), VelkPresencePoc::DO_NOT_DISTURB);
    ASSERT_TRUE(waitForCode(VELK_EVENT_USER_PRESENCE));
    EXPECT_EQ(codesLocked(VELK_EVENT_USER_PRESENCE).front().uri, "sip:bob@127.0.0.1");

    // The refresh brings the partial state: bob's subscription ended.
    onLoop([&] { EXPECT_EQ(velk_sip_subscribe_presence(core, false), 1); });
    EXPECT_TRUE(waitOnLoop([&] { return status(bob) == VelkPresencePoc::OFFLINE; })) << sipp->report();
    EXPECT_EQ(status(dave), VelkPresencePoc::DO_NOT_DISTURB);
    onLoop([&] { EXPECT_EQ(velk_sip_subscribe_presence(core, true), 1); });
    EXPECT_EQ(finish(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
}

/* ---- challenges ---- */

struct Challenge {
    const char* name;
    const char* scenario;
    int status;        // 401 or 407
    bool qop;
    bool accepted;     // the server takes the credentials in the end
    size_t requests;   // what the server receives
};

const Challenge kChallenges[] = {
    {"407 with qop", "challenged.xml", 407, true, true, 2},
    {"401 without qop", "challenged.xml", 401, false, true, 2},
    {"stale nonce answered again", "challenged_stale.xml", 407, true, true, 3},
    {"refused credentials not sent again", "challenged_twice.xml", 407, true, false, 2},
};

std::map<std::string, std::string> challengeKeys(const Challenge& c)
{
    const std::string header = c.status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
    const std::string qop = c.qop ? ", qop=\"auth\"" : "";
    const std::string second = std::string(c.scenario) == "challenged_stale.xml" ? "second\", stale=true" : "first\"";
    return {
        {"status", std::to_string(c.status)},
        {"challenge", header + ": Digest realm=\"poc.test\", nonce=\"first\"" + qop + ", algorithm=MD5"},
        {"again", header + ": Digest realm=\"poc.test\", nonce=\"" + second + qop + ", algorithm=MD5"},
    };
}

std::string headerLine(const std::string& request, const std::string& name)
{
    const size_t at = request.find("\n" + name + ":");
    if (at == std::string::npos)
        return std::string();
    return request.substr(at + 1, request.find('\r', at + 1) - at - 1);
}

/* A parameter of a Digest credentials line, without its quotes. */
std::string digestParameter(const std::string& credentials, const std::string& name)
{
    size_t at = 0;
    while ((at = credentials.find(name + "=", at)) != std::string::npos) {
        const bool own = at > 0 && (credentials[at - 1] == ' ' || credentials[at - 1] == ',');
        at += name.size() + 1;
        if (!own)
            continue;
        if (credentials[at] == '"')
            return credentials.substr(at + 1, credentials.find('"', at + 1) - at - 1);
        return credentials.substr(at, credentials.find_first_of(", ", at) - at);
    }
    return std::string();
}

std::string md5Hex(const std::string& text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5).toHex().toStdString();
}

/* RFC 2617 computed here, apart from the engine: the response the credentials must carry. */
bool digestIsValid(const std::string& credentials, const std::string& method, const std::string& password)
{
    const std::string ha1 = md5Hex(digestParameter(credentials, "username") + ":" +
                                   digestParameter(credentials, "realm") + ":" + password);
    const std::string ha2 = md5Hex(method + ":" + digestParameter(credentials, "uri"));
    const std::string nonce = digestParameter(credentials, "nonce");
    const std::string qop = digestParameter(credentials, "qop");
    const std::string expected =
        qop.empty() ? md5Hex(ha1 + ":" + nonce + ":" + ha2)
                    : md5Hex(ha1 + ":" + nonce + ":" + digestParameter(credentials, "nc") + ":" +
                             digestParameter(credentials, "cnonce") + ":" + qop + ":" + ha2);
    return expected == digestParameter(credentials, "response");
}

/* What every answer to a challenge must be: the same request of the same Call-ID in a new
 * transaction (new branch, next CSeq), with credentials of the challenge's kind. */
void expectAnswers(const std::vector<std::string>& requests, const Challenge& c)
{
    const std::string answer = c.status == 401 ? "Authorization" : "Proxy-Authorization";
    const std::string other = c.status == 401 ? "Proxy-Authorization" : "Authorization";
    EXPECT_EQ(headerLine(requests[0], answer), "");
    for (size_t i = 1; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        const std::string credentials = headerLine(requests[i], answer);
        EXPECT_TRUE(has(credentials, "Digest ")) << credentials;
        EXPECT_EQ(headerLine(requests[i], other), "");
        EXPECT_TRUE(has(credentials, "username=\"sip:alice@127.0.0.1\""));
        const std::string method = requests[i].substr(0, requests[i].find(' '));
        EXPECT_TRUE(has(credentials, "uri=\"" + requests[i].substr(method.size() + 1, requests[i].find(' ', method.size() + 1) - method.size() - 1) + "\""));
        EXPECT_TRUE(digestIsValid(credentials, method, "secret"));
        EXPECT_TRUE(has(credentials, i == 1 ? "nonce=\"first\"" : "nonce=\"second\""));
        EXPECT_EQ(has(credentials, "nc=00000001"), c.qop);
        EXPECT_EQ(has(credentials, "qop=auth"), c.qop);
        EXPECT_EQ(headerLine(requests[i], "Call-ID"), headerLine(requests[0], "Call-ID"));
        EXPECT_NE(headerLine(requests[i], "CSeq"), headerLine(requests[i - 1], "CSeq"));
        EXPECT_NE(headerLine(requests[i], "Via"), headerLine(requests[i - 1], "Via"));
        EXPECT_EQ(headerLine(requests[i], "Event"), headerLine(requests[0], "Event"));
    }
}

/* A challenged PUBLISH is answered once with the account's credentials, a second time only
 * when the nonce went stale; credentials refused again end that attempt. */
TEST_F(PresenceOverSip, ChallengedPublicationIsAnsweredOnce)
{
    for (const Challenge& c : kChallenges) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        onLoop([&] {
            velk_publish_map_clean(core->publish_map);
            velk_settings_set_string(core->settings.data(), VELK_SETTINGS_POC_USER_PASSWORD, "secret");
        });
        startPeer(c.scenario, challengeKeys(c));
        becomeConnected();
        onLoop([&] { EXPECT_EQ(velk_sip_publish(core, VELK_PUBLISH_PRESENCE_STATUS, 300, "<d>status</d>"), 1); });
        EXPECT_EQ(finish(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
        if (c.accepted) {
            ASSERT_TRUE(waitOnLoop([&] { return statusRecord(core)->etag == "e1"; })) << sipp->report();
        } else {
            ASSERT_TRUE(log.waitFor("[sip]: auth: PUBLISH challenged again (407)", 5000));
            onLoop([&] {
                EXPECT_TRUE(statusRecord(core)->etag.isNull());
                EXPECT_TRUE(statusRecord(core)->initial); // the retry is an initial publication again
            });
        }
        const std::vector<std::string> publishes = receivedRequests(sipp->messages(), "PUBLISH");
        ASSERT_EQ(publishes.size(), c.requests) << sipp->messages();
        expectAnswers(publishes, c);
        for (const std::string& publish : publishes)
            EXPECT_TRUE(has(publish, "<d>status</d>"));
        onLoop([&] { core->net->close(); });
    }
}

/* The reg SUBSCRIBE and the presence list SUBSCRIBE answer their challenges the same way. */
TEST_F(PresenceOverSip, ChallengedSubscriptionsAreAnswered)
{
    struct Case {
        const char* package;
        Challenge challenge;
    };
    const Case cases[] = {
        {"reg", kChallenges[0]},
        {"presence", kChallenges[1]},
        {"reg", kChallenges[3]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.package) + ": " + c.challenge.name);
        LogCapture log;
        onLoop([&] { velk_settings_set_string(core->settings.data(), VELK_SETTINGS_POC_USER_PASSWORD, "secret"); });
        startPeer(c.challenge.scenario, challengeKeys(c.challenge));
        becomeConnected();
        const bool reg = std::string(c.package) == "reg";
        onLoop([&] {
            EXPECT_EQ(reg ? velk_sip_subscribe_reg(core, "3600") : velk_sip_subscribe_presence(core, false), 1);
        });
        EXPECT_EQ(finish(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
        if (!c.challenge.accepted)
            EXPECT_TRUE(log.waitFor("[sip]: auth: SUBSCRIBE challenged again (407)", 5000));
        else if (reg)
            EXPECT_TRUE(waitOnLoop([&] { return core->subscriptions->reg_dialog != nullptr; })) << sipp->report();
        else
            EXPECT_TRUE(waitForCode(VELK_EVENT_PRESENCE_SUBSCRIBED)) << sipp->report();
        onLoop([&] {
            EXPECT_EQ(core->subscriptions->reg_dialog != nullptr, reg && c.challenge.accepted);
            velk_sip_reg_subscription_free(core);
            velk_sip_presence_subscription_free(core);
        });
        const std::vector<std::string> subscribes = receivedRequests(sipp->messages(), "SUBSCRIBE");
        ASSERT_EQ(subscribes.size(), c.challenge.requests) << sipp->messages();
        expectAnswers(subscribes, c.challenge);
        onLoop([&] { core->net->close(); });
    }
}

/* ---- one SUBSCRIBE at a time ---- */

/* A registration and the PoC service connecting each ask for the list subscription, in one turn:
 * one SUBSCRIBE goes out, and the second request waits for its answer; the server refuses it,
 * so the second is sent then. The un-SUBSCRIBE goes to the server's Contact within the dialog,
 * and the last NOTIFY of the ended subscription is still taken as its own. */
TEST_F(PresenceOverSip, ASubscriptionAskedWhileOneIsPendingIsSentOnceThatOneFailed)
{
    LogCapture log;
    startPeer("presence_retry.xml", {{"aor_user", "alice"}, {"domain", "127.0.0.1"}, {"buddy", "sip:bob@127.0.0.1"}},
              2);
    becomeConnected();
    onLoop([&] {
        velk_presence_start(core);
        EXPECT_EQ(velk_sip_subscribe_presence(core, false), 1);
    });
    ASSERT_TRUE(waitForCode(VELK_EVENT_PRESENCE_SUBSCRIBED)) << sipp->report();
    EXPECT_TRUE(log.contains("[sip]: Subscription to presence events failed (response code 404)"));
    VelkUser bob = velk_get_user_factory(core)->user("sip:bob@127.0.0.1", "");
    ASSERT_TRUE(waitOnLoop([&] { return bob.presence().toStatus() == VelkPresencePoc::ONLINE; })) << sipp->report();

    onLoop([&] { EXPECT_EQ(velk_sip_subscribe_presence(core, true), 1); });
    EXPECT_EQ(finish(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    const std::vector<Notification> subscribed = codesLocked(VELK_EVENT_PRESENCE_SUBSCRIBED);
    ASSERT_EQ(subscribed.size(), 2u);
    EXPECT_EQ(subscribed[0].a, 1);
    EXPECT_EQ(subscribed[1].a, 0);
    const std::vector<std::string> subscribes = receivedRequests(sipp->messages(), "SUBSCRIBE");
    ASSERT_EQ(subscribes.size(), 3u) << sipp->messages();
    EXPECT_NE(headerLine(subscribes[0], "Call-ID"), headerLine(subscribes[1], "Call-ID"));
    // Its answer and its last NOTIFY came: nothing of the ended subscription is kept.
    onLoop([&] { EXPECT_EQ(core->subscriptions->presence_ending, nullptr); });
}

} // namespace
