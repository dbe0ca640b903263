/*
 * Drives a SIP core through registration with the testbed's Kamailio server and checks what the
 * core reports back. Both tests load the server's settings, configure and connect a SipHarness,
 * start the registration, and then wait on the harness's recorded outcomes. Those steps must keep
 * their order, as each wait depends on the request made just before it. Outcomes add up over the
 * life of one harness, so the expected counts are totals.
 */
#include <gtest/gtest.h>

#include "test_sip_support.h"
#include "testbed.h"
#include "velk_sip.h"
#include "velk_sip_reg.h"

namespace {

struct RegistrarCase {
    const char* name;
    velk_transport_t transport;
    // Must name the same transport as the enum above: this one goes into the registrar URI, the
    // enum into configure and connect.
    const char* uriTransport;
    bool qop;
};

/* The whole life of a registration against a real registrar with Digest: challenge,
 * registered, a refresh on the same nonce (the next nonce count with qop), un-REGISTER. */
TEST(KamailioRegistrar, RegistersRefreshesAndUnregisters)
{
    Testbed::Kamailio kamailio;
    std::string error;
    ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
    const Testbed::Account* alice = kamailio.account("alice");
    ASSERT_NE(nullptr, alice);

    const RegistrarCase cases[] = {
        {"tcp qop", VELK_TRANSPORT_TCP, "tcp", true},
        {"udp qop", VELK_TRANSPORT_UDP, "udp", true},
        {"tcp no qop", VELK_TRANSPORT_TCP, "tcp", false},
        {"udp no qop", VELK_TRANSPORT_UDP, "udp", false},
    };
    for (const RegistrarCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case starts the outcome counts at zero, which the waits for
        // exactly 1 and then 2 registrations rely on.
        SipHarness sip;
        ASSERT_NE(nullptr, sip.core);
        sip.configure("alice", kamailio.domain, alice->password,
                      "sip:" + kamailio.sipAddress(c.qop) + ";transport=" + c.uriTransport, c.transport);
        ASSERT_TRUE(sip.connect(c.transport));
        sip.startRegistration();
        ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 1; }, 10000));
        EXPECT_EQ(VELK_SIP_REG_STATE_REGISTERED, sip.regState());

        sip.onLoop([&] { velk_sip_reg_refresh(sip.core); });
        // The state is already REGISTERED before the refresh, so only the count going from 1 to 2
        // shows that the refresh succeeded.
        ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return o.registered == 2; }, 10000));
        EXPECT_EQ(VELK_SIP_REG_STATE_REGISTERED, sip.regState());

        sip.onLoop([&] { velk_sip_reg_unregister(sip.core); });
        ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return !o.unregistered.empty(); }, 10000));
        const SipHarness::Outcomes outcomes = sip.outcomes();
        EXPECT_EQ(std::vector<int>{VELK_SIP_REG_REASON_DISCONNECTED}, outcomes.unregistered);
        EXPECT_TRUE(outcomes.registrationFailed.empty());
        EXPECT_EQ(VELK_SIP_REG_STATE_UNREGISTERED, sip.regState());
    }
}

/* A wrong password is challenged again by the registrar: one failure, no REGISTER loop. */
TEST(KamailioRegistrar, WrongPasswordFailsOnce)
{
    Testbed::Kamailio kamailio;
    std::string error;
    ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
    SipHarness sip;
    sip.configure("bob", kamailio.domain, "not-the-password", "sip:" + kamailio.sipAddress() + ";transport=tcp",
                  VELK_TRANSPORT_TCP);
    ASSERT_TRUE(sip.connect(VELK_TRANSPORT_TCP));
    sip.startRegistration();
    ASSERT_TRUE(sip.waitFor([](const SipHarness::Outcomes& o) { return !o.unregistered.empty(); }, 10000));
    const SipHarness::Outcomes outcomes = sip.outcomes();
    EXPECT_EQ(0, outcomes.registered);
    // The first challenge is a 401 too, yet the list holds a single entry: only the rejected
    // credentials count as a failure.
    EXPECT_EQ(std::vector<int>{401}, outcomes.registrationFailed);
    EXPECT_EQ(std::vector<int>{VELK_SIP_REG_REASON_DISCONNECTED}, outcomes.unregistered);
}

} // namespace
