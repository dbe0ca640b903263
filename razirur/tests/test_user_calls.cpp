// Calls started from contacts: a user's call, a group's call and the auto-connect groups,
// placed by a real core against the conference focus of testbed/pocserver.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_session_support.h"
#include "test_sip_support.h"
#include "testbed.h"
#include "velk.h"
#include "velk_call.h"
#include "velk_event.h"
#include "velk_group.h"
#include "velk_session.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_user.h"

namespace {

using SessionTest::countEvents;

size_t occurrences(const std::string& text, const std::string& fragment)
{
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

class ContactCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        SessionTest::initLibrary();
        SessionTest::clearEvents();
        harness.reset(new SipHarness);
        const int port = Testbed::freePort();
        tracePath = Testbed::dir() + "/contact_calls-" + std::to_string(port) + ".trace";
        std::string error;
        ASSERT_TRUE(focus.start({"/usr/bin/python3", Testbed::sourceDir() + "/testbed/pocserver/sip_side.py", "--port",
                                 std::to_string(port), "--media-port", std::to_string(Testbed::freePort(2)),
                                 "--member", "sip:bob@poc.test", "--trace", tracePath},
                                Testbed::dir() + "/contact_calls-" + std::to_string(port) + ".out", &error))
            << error;
        sip().configure("alice", "poc.test", "secret", "sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp",
                      VELK_TRANSPORT_TCP);
        sip().onLoop([&] {
            velk_settings_set_bool(sip().core->settings.data(), VELK_SETTINGS_PRESENCE_SUPPORT, false);
            free(sip().core->conference_factory_uri);
            sip().core->conference_factory_uri = strdup("sip:ad-hoc@poc.test");
        });
        ASSERT_TRUE(sip().connect(VELK_TRANSPORT_TCP));
    }

    bool waitForEstablished(int count)
    {
        return sip().waitFor([&](const SipHarness::Outcomes&) { return countEvents(VELK_EVENT_CALL_ESTABLISHED) >= count; },
                           8000);
    }

    /* Work posted from this thread before has run once this returns. */
    void settle() { sip().onLoop([] {}); }

    VelkList<VelkCall> calls() { return velk_sessions_get_calls(sip().core); }
    std::string trace() const { return Testbed::readFile(tracePath); }

    Testbed::Process focus;
    std::string tracePath;
    std::unique_ptr<SipHarness> harness; // made once the library is initialised
    SipHarness& sip() { return *harness; }
};

TEST_F(ContactCalls, AUsersCallIsAOneToOneCallToThatUserOnly)
{
    VelkUser bob = velk_get_user(sip().core, "sip:bob@poc.test", "Bob");
    bob.call(sip().core); // from the application's thread: posted to the events thread
    ASSERT_TRUE(waitForEstablished(1)) << trace();
    ASSERT_EQ(calls().size(), 1);
    const VelkCall call = calls().at(0);
    EXPECT_EQ(call.type(), VELK_CALL_TYPE_ONE_TO_ONE);
    EXPECT_STREQ(call.contact().uri(), "sip:bob@poc.test");
    const std::string text = trace();
    EXPECT_EQ(occurrences(text, ";session=1-1 SIP/2.0"), 1u) << text;
    EXPECT_NE(text.find("sip:bob@poc.test"), std::string::npos) << text;

    bob.call(sip().core); // the user has a call already
    settle();
    EXPECT_EQ(calls().size(), 1);
    EXPECT_EQ(countEvents(VELK_EVENT_CALL_OUTGOING), 1);
}

TEST_F(ContactCalls, AGroupsCallGoesToTheGroupAsItsType)
{
    VelkGroup team("sip:team@poc.test", "Team");
    team.setType(VELK_GROUP_TYPE_PREARRANGED);
    team.call(sip().core);
    ASSERT_TRUE(waitForEstablished(1)) << trace();
    ASSERT_EQ(calls().size(), 1);
    EXPECT_STREQ(calls().at(0).group().uri(), "sip:team@poc.test");
    EXPECT_EQ(calls().at(0).type(), VELK_CALL_TYPE_PREARRANGED);
    EXPECT_EQ(occurrences(trace(), "INVITE sip:team@poc.test SIP/2.0"), 1u);

    team.call(sip().core);
    settle();
    EXPECT_EQ(calls().size(), 1) << "a group has one call at most";
}

TEST_F(ContactCalls, AutoConnectGroupsAreCalledWhenThePocServiceConnects)
{
    auto group = [](const char* uri, bool autoConnect) {
        VelkGroup g(uri, uri);
        g.setType(VELK_GROUP_TYPE_CHAT);
        g.setFlag(VELK_GROUP_FLAG_AUTO_CONNECT, autoConnect);
        return g;
    };
    const VelkGroup running = group("sip:running@poc.test", true);
    running.call(sip().core);
    ASSERT_TRUE(waitForEstablished(1)) << trace();
    sip().onLoop([&] {
        sip().core->local_groups.append(group("sip:daily@poc.test", true));
        sip().core->local_groups.append(group("sip:plain@poc.test", false));
        sip().core->local_groups.append(running);
        sip().core->pocConnected(); // what the PoC service tells the core when it connects
    });
    // Calls started on the events thread go out at once: both events are in by now.
    EXPECT_EQ(countEvents(VELK_EVENT_CALL_OUTGOING), 2);
    ASSERT_TRUE(waitForEstablished(2)) << trace();
    const std::string text = trace();
    EXPECT_EQ(occurrences(text, "INVITE sip:daily@poc.test SIP/2.0"), 1u) << text;
    EXPECT_EQ(occurrences(text, "INVITE sip:plain@poc.test SIP/2.0"), 0u) << text;
    EXPECT_EQ(occurrences(text, "INVITE sip:running@poc.test SIP/2.0"), 1u) << "no second call for a running group";
    EXPECT_EQ(calls().size(), 2);
}

} // namespace
