#ifndef VELK_TEST_CALL_FIXTURE_H
#define VELK_TEST_CALL_FIXTURE_H

#include <cstdint>

#include "velk.h"

/* Real calls on a real core for tests that see only the engine's public face (the
 * application's): the record is driven from here, where the engine's inside is known. */
namespace CallFixture {

enum FloorRefusal {
    DENIED_OTHER_TALKS,
    REVOKED_TOO_LONG,
    REVOKED_PREEMPTED,
};

/* A core with SIP in its connected state and its RTP bound on 127.0.0.1. */
velk* newConnectedCore();
/* A connected outgoing call with an AMR codec, added to the sessions and made active. */
VelkCall newCall(velk* core, const char* callid);
/* Removes the call from the sessions as a local hang-up would. */
void endCall(velk* core, const VelkCall& call);

void setFloorGranted(const VelkCall& call);
void setFloorIdle(const VelkCall& call);
/* The talker of an SSRC, as the server's Taken names it. */
void mapTalker(const VelkCall& call, uint32_t ssrc, const char* uri, const char* name);
/* Voice of an SSRC begins to play. */
void talkerStarts(const VelkCall& call, uint32_t ssrc);
/* The server's Deny or Revoke with the reason. */
void serverRefuses(const VelkCall& call, FloorRefusal refusal);
/* The call as an incoming one still ringing (early dialog, callee side). */
void makeEarlyIncoming(velk* core, const VelkCall& call);
void setUser(velk* core, const VelkCall& call, const char* uri, const char* name);
void setTypeAndDirection(velk* core, const VelkCall& call, int type, int direction);

} // namespace CallFixture

#endif
