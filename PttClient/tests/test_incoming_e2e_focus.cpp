// The PoC test server's focus inviting users, as the incoming-call tests rely on it: bob's
// one-to-one call to carol (both the engine's test driver, through kamailio) makes the focus
// INVITE carol; her answer is what the focus records (200, 480, 408), a 200 joins her, and a
// session left with one party ends for that party too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "incoming_e2e_support.h"

using namespace IncomingTest;

namespace {

constexpr int kWaitMs = 15000;
const char kIncomingCallback[] = "code=4 "; // the engine's incoming-call callback, as the driver prints it
const std::string kCarol = "sip:carol@poc.test";
const std::string kNobody = "sip:nobody@poc.test"; // no account, never registered

class FocusInvitations : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio(), &error)) << error;
        scratch() = Testbed::dir() + "/incoming-focus-" + std::to_string(getpid());
        ASSERT_EQ(system(("rm -rf '" + scratch() + "' && mkdir -p '" + scratch() + "'").c_str()), 0);
        ASSERT_TRUE(server().start(8, {"--sip-port", std::to_string(kamailio().focusPort), "--sip-trace", trace()}));
        ASSERT_TRUE(startDriverUser(bob(), kamailio(), "bob", "Bob", scratch(), &error)) << error;
        ASSERT_TRUE(startDriverUser(carol(), kamailio(), "carol", "Carol", scratch(), &error)) << error;
    }
    static void TearDownTestSuite()
    {
        stopDriverUser(bob());
        stopDriverUser(carol());
    }
    void SetUp() override { ASSERT_TRUE(server().command("reset").value("ok").toBool()); }

    static Testbed::Kamailio& kamailio()
    {
        static Testbed::Kamailio bed;
        return bed;
    }
    static std::string& scratch()
    {
        static std::string path;
        return path;
    }
    static std::string trace() { return scratch() + "/focus.trace"; }
    static SessionTest::PocServer& server()
    {
        static SessionTest::PocServer poc;
        return poc;
    }
    static Testbed::DriverProcess& bob()
    {
        static Testbed::DriverProcess driver;
        return driver;
    }
    static Testbed::DriverProcess& carol()
    {
        static Testbed::DriverProcess driver;
        return driver;
    }
    /* Bob calls `uris`; true once carol's driver rings (when she is among them). */
    static bool bobCalls(const std::string& uris, bool carolRings, size_t* carolFrom)
    {
        *carolFrom = carol().lineCount();
        const size_t bobFrom = bob().lineCount();
        if (bob().command("call-adhoc " + uris) != "ok" || bob().waitFor("event CallEstablished", kWaitMs, bobFrom) < 0)
            return false;
        // The driver's callback line: its answer command knows the call from then on.
        return !carolRings || carol().waitFor(kIncomingCallback, kWaitMs, *carolFrom) >= 0;
    }
    static std::string report()
    {
        return "bob:\n" + bob().transcript() + "\ncarol:\n" + carol().transcript() + "\nfocus:\n" +
               Testbed::readFile(trace());
    }
};

struct AnswerCase {
    int code;
    int status;
};

TEST_F(FocusInvitations, CarolsAnswerIsWhatTheFocusRecordsAndEndsOrJoinsTheSession)
{
    const AnswerCase cases[] = {{1, 480}, {2, 408}, {0, 200}};
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE("answer " + std::to_string(c.code));
        ASSERT_TRUE(server().command("reset").value("ok").toBool());
        size_t carolFrom = 0;
        ASSERT_TRUE(bobCalls(kCarol, true, &carolFrom)) << report();
        const size_t bobFrom = bob().lineCount();
        ASSERT_EQ(carol().command("answer " + std::to_string(c.code)), "ok");
        std::vector<Invitation> answered;
        ASSERT_TRUE(waitAnswered(server(), 1, kWaitMs, &answered)) << report();
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(answered[0].uri, kCarol);
        EXPECT_EQ(answered[0].provisional, 180);
        EXPECT_EQ(answered[0].status, c.status);
        EXPECT_GE(answered[0].answeredAt, answered[0].invitedAt);
        if (c.status != 200) {
            // A one-to-one session without its other party ends for the caller as well.
            EXPECT_GE(bob().waitFor("event CallEnded", kWaitMs, bobFrom), 0) << report();
            continue;
        }
        ASSERT_GE(carol().waitFor("event CallEstablished", kWaitMs, carolFrom), 0) << report();
        // She is in the conference: the next full state names her.
        EXPECT_TRUE(SessionTest::waitUntil([] {
            const std::string text = Testbed::readFile(trace());
            return text.find("<user entity=\"" + kCarol + "\"") != std::string::npos;
        }, kWaitMs));
        // Her BYE leaves, and bob, alone in it, is sent one too.
        ASSERT_EQ(carol().command("hangup"), "ok");
        EXPECT_GE(bob().waitFor("event CallEnded", kWaitMs, bobFrom), 0) << report();
    }
}

TEST_F(FocusInvitations, TheCallerGivingUpCancelsTheInvitationStillRinging)
{
    size_t carolFrom = 0;
    ASSERT_TRUE(bobCalls(kCarol, true, &carolFrom)) << report();
    ASSERT_EQ(bob().command("hangup"), "ok");
    EXPECT_GE(carol().waitFor("event CallEnded", kWaitMs, carolFrom), 0) << report();
    std::vector<Invitation> answered;
    ASSERT_TRUE(waitAnswered(server(), 1, kWaitMs, &answered)) << report();
    EXPECT_EQ(answered[0].status, 487);
    // Her answer afterwards finds no call to answer.
    EXPECT_NE(carol().command("answer 0"), "ok");
}

TEST_F(FocusInvitations, AnAdhocCallInvitesEachListedUserAndOneAbsentIsNotFound)
{
    size_t carolFrom = 0;
    ASSERT_TRUE(bobCalls(kNobody + " " + kCarol, true, &carolFrom)) << report();
    // Nobody holds that registration: kamailio answers for it.
    EXPECT_TRUE(SessionTest::waitUntil([] {
        const std::vector<Invitation> list = invitations(server());
        return list.size() == 2 && list[0].status == 404;
    }, kWaitMs)) << report();
    ASSERT_EQ(carol().command("answer 0"), "ok");
    std::vector<Invitation> answered;
    ASSERT_TRUE(waitAnswered(server(), 2, kWaitMs, &answered)) << report();
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0].uri, kNobody);
    EXPECT_EQ(answered[1].uri, kCarol);
    EXPECT_EQ(statuses(answered), (std::vector<int>{404, 200}));
    ASSERT_GE(carol().waitFor("event CallEstablished", kWaitMs, carolFrom), 0) << report();
    // Carol was invited to a session of several: her INVITE says so.
    const std::string text = Testbed::readFile(trace());
    EXPECT_NE(text.find("INVITE " + kCarol + " SIP/2.0"), std::string::npos);
    EXPECT_NE(text.find(";session=adhoc>"), std::string::npos);
    // Bob leaves: carol, the one left, is sent a BYE.
    const size_t from = carol().lineCount();
    ASSERT_EQ(bob().command("hangup"), "ok");
    EXPECT_GE(carol().waitFor("event CallEnded", kWaitMs, from), 0) << report();
}

} // namespace
