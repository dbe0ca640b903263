// What the incoming-call tests share: users of the test bed as the engine's test driver, and
// the answers the PoC test server's focus got to its invitations.
#ifndef PTT_TEST_INCOMING_E2E_SUPPORT_H
#define PTT_TEST_INCOMING_E2E_SUPPORT_H

#include <string>
#include <vector>

#include "driver_process.h"
#include "test_session_support.h"
#include "testbed.h"

namespace IncomingTest {

/* Starts the driver as `user` of the test bed (display name `nickname`), its settings and log
 * under `scratch`, and waits until it is registered at kamailio. */
bool startDriverUser(Testbed::DriverProcess& driver, const Testbed::Kamailio& kamailio, const std::string& user,
                     const std::string& nickname, const std::string& scratch, std::string* error);
/* Hangs up what is left, unregisters and quits. */
void stopDriverUser(Testbed::DriverProcess& driver);

/* One INVITE of the focus to an invitee; 0 for an answer not (yet) given. Times are
 * CLOCK_MONOTONIC seconds. */
struct Invitation {
    std::string uri;
    std::string inviter;
    int provisional = 0;
    int status = 0;
    double invitedAt = 0;
    double answeredAt = 0;
};
std::vector<Invitation> invitations(SessionTest::PocServer& server);
/* Waits until the focus has sent `count` invitations and each has its final answer. */
bool waitAnswered(SessionTest::PocServer& server, size_t count, int ms, std::vector<Invitation>* out);
/* Final answers, in the order the invitations went out. */
std::vector<int> statuses(const std::vector<Invitation>& list);

} // namespace IncomingTest

#endif
