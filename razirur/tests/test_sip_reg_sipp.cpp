#include <gtest/gtest.h>


#include "test_sip_support.h"
#include "testbed.h"
#include "velk_settings.h"
#include "velk_sip.h"
#include "velk_sip_message.h"
#include "velk_sip_reg.h"

namespace {

/* A scripted registrar of testbed/sipp/registrar/ over TCP, and a core registered with it. */
class ScriptedRegistrar {
public:
    explicit ScriptedRegistrar(const std::string& scenario, std::map<std::string, std::string> keys = {},
                               int timeoutSeconds = 15)
    {
        Testbed::Sipp::Options options;
        options.scenario = "registrar/" + scenario;
        options.remote = "127.0.0.1:" + std::to_string(Testbed::freePort());
        options.transport = Testbed::Transport::Tcp;
        options.localPort = Testbed::freePort();
        options.keys = std::move(keys);
        options.timeoutSeconds = timeoutSeconds;
        sipp.reset(new Testbed::Sipp(options));
        port = options.localPort;
    }

    bool start(SipHarness& sip, std::string* error)
    {
        if (!sipp->start(error))
            return false;
        sip.configure("alice", "poc.test", "secret", "sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp",
                      VELK_TRANSPORT_TCP);
        if (!sip.connect(VELK_TRANSPORT_TCP, 150)) {
            *error = "no TCP connection to sipp: " + sipp->report();
            return false;
        }
        sip.startRegistration();
        return true;
    }

    /* The REGISTERs sipp received, in order. */
    std::vector<std::string> registers() const
    {
        std::vector<std::string> found;
        const std::string trace = sipp->messages();
        size_t at = 0;
        while ((at = trace.find("REGISTER sip:", at)) != std::string::npos) {
            const size_t end = trace.find("\r\n\r\n", at);
            found.push_back(trace.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at += 13;
        }
        return found;
    }

    std::unique_ptr<Testbed::Sipp> sipp;
    int port = 0;
};

bool hasReasons(const SipHarness::Outcomes& outcomes) { return !outcomes.unregistered.empty(); }

/* A nonce that went stale by the refresh: the refresh answers the old nonce with the next
 * nonce count, the stale 401 is answered with fresh credentials, and nothing fails. */
TEST(ScriptedRegistrar, StaleNonceAtRefreshReauthorizes)
{
    SipHarness sip;
    ScriptedRegistrar registrar("stale.xml");
    const char* firstInstance = "{11111111-2222-3333-4444-555555555555}";
    const char* laterInstance = "{66666666-7777-8888-9999-aaaaaaaaaaaa}";
    sip.onLoop([&] { velk_settings_set_string(sip.core->settings.data(), VELK_SETTINGS_SIP_INSTANCE_ID, firstInstance); });
    std::string error;
    ASSERT_TRUE(registrar.start(sip, &error)) << error;
    ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 1; }, 10000))
        << registrar.sipp->report();
    // A changed instance setting goes with the next REGISTER.
    sip.onLoop([&] { velk_settings_set_string(sip.core->settings.data(), VELK_SETTINGS_SIP_INSTANCE_ID, laterInstance); });
    sip.onLoop([&] { velk_sip_reg_refresh(sip.core); });
    ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 2; }, 10000))
        << registrar.sipp->report();
    EXPECT_EQ(Testbed::Sipp::kAllCallsPassed, registrar.sipp->wait()) << registrar.sipp->report();

    const SipHarness::Outcomes outcomes = sip.outcomes();
    EXPECT_TRUE(outcomes.registrationFailed.empty());
    EXPECT_TRUE(outcomes.unregistered.empty());
    const std::vector<std::string> sent = registrar.registers();
    ASSERT_EQ(4u, sent.size()) << registrar.sipp->messages();
    EXPECT_EQ(std::string::npos, sent[0].find("Authorization:"));
    EXPECT_NE(std::string::npos, sent[1].find("nc=00000001")) << sent[1];
    EXPECT_NE(std::string::npos, sent[2].find("nc=00000002")) << sent[2];
    EXPECT_NE(std::string::npos, sent[2].find("nonce=\"first")) << sent[2];
    EXPECT_NE(std::string::npos, sent[3].find("nonce=\"second")) << sent[3];
    EXPECT_NE(std::string::npos, sent[3].find("nc=00000001")) << sent[3];
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_NE(std::string::npos, sent[i].find(i < 2 ? "<urn:uuid:11111111-2222-3333-4444-555555555555>"
                                                        : "<urn:uuid:66666666-7777-8888-9999-aaaaaaaaaaaa>"))
            << sent[i];
    // One registration: one Call-ID throughout.
    const size_t at = sent[0].find("Call-ID: ");
    ASSERT_NE(std::string::npos, at);
    const std::string callId = sent[0].substr(at, sent[0].find("\r\n", at) - at);
    for (const std::string& request : sent)
        EXPECT_NE(std::string::npos, request.find(callId)) << request;
}

/* Fresh credentials challenged again (a wrong password): one failure, and no third REGISTER
 * (sipp fails the run on one). */
TEST(ScriptedRegistrar, SecondChallengeInARowFails)
{
    SipHarness sip;
    ScriptedRegistrar registrar("challenge_twice.xml");
    std::string error;
    ASSERT_TRUE(registrar.start(sip, &error)) << error;
    ASSERT_TRUE(sip.waitFor(hasReasons, 10000)) << registrar.sipp->report();
    EXPECT_EQ(Testbed::Sipp::kAllCallsPassed, registrar.sipp->wait()) << registrar.sipp->report();
    const SipHarness::Outcomes outcomes = sip.outcomes();
    EXPECT_EQ(std::vector<int>{401}, outcomes.registrationFailed);
    EXPECT_EQ(std::vector<int>{VELK_SIP_REG_REASON_DISCONNECTED}, outcomes.unregistered);
    EXPECT_EQ(2u, registrar.registers().size());
}

struct FinalAnswer {
    const char* status;
    std::vector<int> failedWith; // what the SIP service hears through registrationFailed
};

/* Every final answer but 200 and 401 ends the attempt: 4xx, 3xx and 6xx as a failure with
 * their status, 5xx through the time-out reason only (the service retries). */
TEST(ScriptedRegistrar, OtherFinalAnswersEndTheAttempt)
{
    const FinalAnswer answers[] = {
        {"403", {403}},
        {"503", {}},
        {"302", {302}},
        {"603", {603}},
    };
    for (const FinalAnswer& answer : answers) {
        SCOPED_TRACE(answer.status);
        SipHarness sip;
        ScriptedRegistrar registrar(std::string("answer_") + answer.status + ".xml");
        std::string error;
        ASSERT_TRUE(registrar.start(sip, &error)) << error;
        ASSERT_TRUE(sip.waitFor(hasReasons, 10000)) << registrar.sipp->report();
        const SipHarness::Outcomes outcomes = sip.outcomes();
        EXPECT_EQ(answer.failedWith, outcomes.registrationFailed);
        EXPECT_EQ(std::vector<int>{VELK_SIP_REG_REASON_TIMEOUT}, outcomes.unregistered);
        EXPECT_EQ(0, outcomes.registered);
        EXPECT_EQ(VELK_SIP_REG_STATE_UNREGISTERED, sip.regState());
        EXPECT_EQ(Testbed::Sipp::kAllCallsPassed, registrar.sipp->wait()) << registrar.sipp->report();
    }
}

TEST(ScriptedRegistrar, TryingIsNoFailure)
{
    SipHarness sip;
    ScriptedRegistrar registrar("trying.xml");
    std::string error;
    ASSERT_TRUE(registrar.start(sip, &error)) << error;
    ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 1; }, 10000))
        << registrar.sipp->report();
    const SipHarness::Outcomes outcomes = sip.outcomes();
    EXPECT_TRUE(outcomes.registrationFailed.empty());
    EXPECT_TRUE(outcomes.unregistered.empty());
    EXPECT_EQ(Testbed::Sipp::kAllCallsPassed, registrar.sipp->wait()) << registrar.sipp->report();
}

/* No answer at all: the transaction times out and the registration ends with the time-out
 * reason, which the SIP service turns into a retry. */
TEST(ScriptedRegistrar, NoAnswerTimesOut)
{
    SipHarness sip;
    ScriptedRegistrar registrar("silent.xml", {}, 60);
    std::string error;
    ASSERT_TRUE(registrar.start(sip, &error)) << error;
    ASSERT_TRUE(sip.waitFor(hasReasons, 45000)) << registrar.sipp->report();
    const SipHarness::Outcomes outcomes = sip.outcomes();
    EXPECT_EQ(std::vector<int>{VELK_SIP_REG_REASON_TIMEOUT}, outcomes.unregistered);
    EXPECT_TRUE(outcomes.registrationFailed.empty());
}

/* received and rport in the 200's Via reveal a NAT: the mapped address and port go into the
 * messages built afterwards. */
TEST(ScriptedRegistrar, ViaReceivedAndRportRevealNat)
{
    SipHarness sip;
    sip.core->nat_traversal = true;
    ScriptedRegistrar registrar("nat.xml");
    std::string error;
    ASSERT_TRUE(registrar.start(sip, &error)) << error;
    ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 1; }, 10000))
        << registrar.sipp->report();
    std::string via, contact, callId;
    bool detected = false;
    sip.onLoop([&] {
        detected = sip.core->nat_detected;
        osip_message_t* request = nullptr;
        ASSERT_EQ(1, velk_sip_new_request_message(sip.core, &request, "OPTIONS", "sip:poc.test"));
        osip_via_t* first = nullptr;
        osip_message_get_via(request, 0, &first);
        char* text = nullptr;
        osip_via_to_str(first, &text);
        via = text;
        osip_free(text);
        osip_contact_t* c = nullptr;
        osip_message_get_contact(request, 0, &c);
        osip_contact_to_str(c, &text);
        contact = text;
        osip_free(text);
        callId = request->call_id->host ? request->call_id->host : "";
        osip_message_free(request);
    });
    EXPECT_TRUE(detected);
    EXPECT_NE(std::string::npos, via.find("192.0.2.7:40000")) << via;
    EXPECT_NE(std::string::npos, contact.find("@192.0.2.7:40000")) << contact;
    EXPECT_EQ("192.0.2.7", callId);
    EXPECT_EQ(Testbed::Sipp::kAllCallsPassed, registrar.sipp->wait()) << registrar.sipp->report();
}

struct ListedBindings {
    const char* scenario;
    int ownExpiry; // what the registrar granted our binding, listed after another device's
};

/* The refresh follows our own binding's expiry, found by Contact URI or by instance, not the
 * first Contact's (another device's 7,200 s). */
TEST(ScriptedRegistrar, RefreshFollowsOurOwnBinding)
{
    const ListedBindings cases[] = {
        {"bindings_by_uri.xml", 600},
        {"bindings_by_instance.xml", 900},
    };
    for (const ListedBindings& c : cases) {
        SCOPED_TRACE(c.scenario);
        SipHarness sip;
        ScriptedRegistrar registrar(c.scenario);
        std::string error;
        ASSERT_TRUE(registrar.start(sip, &error)) << error;
        ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 1; }, 10000))
            << registrar.sipp->report();
        int32_t refreshIn = 0;
        sip.onLoop([&] { refreshIn = sip.core->sip_reg->refresh_time - velk_sip_clock_seconds(); });
        EXPECT_LE(refreshIn, c.ownExpiry - 100);
        EXPECT_GE(refreshIn, c.ownExpiry - 100 - 5);
        EXPECT_EQ(Testbed::Sipp::kAllCallsPassed, registrar.sipp->wait()) << registrar.sipp->report();
    }
}

} // namespace

namespace {

struct Grant {
    int expiry;
    int refreshIn; // seconds after the 200
};

/* A registration is refreshed 100 s before it ends, or half-way through a grant too short for
 * that: a registrar granting 60 s would otherwise get a REGISTER at every 3 s timer pass. */
TEST(ScriptedRegistrar, ShortGrantIsRefreshedHalfWay)
{
    const Grant grants[] = {
        {60, 30}, {101, 51}, {110, 55}, {199, 100}, {200, 100}, {600, 500}, {3600, 3500},
    };
    for (const Grant& grant : grants) {
        SCOPED_TRACE(grant.expiry);
        SipHarness sip;
        ScriptedRegistrar registrar("short_grant.xml", {{"expires", std::to_string(grant.expiry)}});
        std::string error;
        ASSERT_TRUE(registrar.start(sip, &error)) << error;
        const int32_t before = velk_sip_clock_seconds();
        ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 1; }, 10000))
            << registrar.sipp->report();
        const int32_t after = velk_sip_clock_seconds();
        int32_t refreshAt = 0;
        sip.onLoop([&] { refreshAt = sip.core->sip_reg->refresh_time; });
        EXPECT_GE(refreshAt, before + grant.refreshIn);
        EXPECT_LE(refreshAt, after + grant.refreshIn);
        EXPECT_EQ(Testbed::Sipp::kAllCallsPassed, registrar.sipp->wait()) << registrar.sipp->report();
    }
}

struct Margin {
    long expiry;
    int32_t margin;
    int32_t refreshIn;
};

/* The same rule for the subscriptions' and publications' margins (30 s and 100 s). */
TEST(RefreshTime, MarginOrHalfTheGrant)
{
    const Margin cases[] = {
        {600, 30, 570}, {60, 30, 30}, {40, 30, 20}, {1, 30, 1}, {0, 30, 0},
        {3600, 100, 3500}, {150, 100, 75}, {60, 100, 30}, {-5, 100, 0},
    };
    const int32_t now = 1000000;
    for (const Margin& c : cases) {
        SCOPED_TRACE(std::to_string(c.expiry) + " s, margin " + std::to_string(c.margin));
        EXPECT_EQ(now + c.refreshIn, velk_sip_refresh_time(now, c.expiry, c.margin));
    }
    EXPECT_EQ(INT32_MAX, velk_sip_refresh_time(now, 4000000000L, 100)); // a grant past 2038
}

} // namespace
