/*
 * Puts calls into chosen states without a server, for tests that need a floor, a talker or a
 * dialog in a given condition. Changes to sessions, dialogs and call fields are run through the
 * events thread, the floor state is written under its own lock, and talker and refusal events go
 * straight to the talkburst and call functions.
 */
#include "call_fixture.h"

#include <mutex>

#include "test_session_support.h"
#include "velk_core.h"
#include "velk_session.h"
#include "velk_talkburst.h"

namespace CallFixture {

namespace {

// Overwrites only the state field, so whatever normally accompanies a change of floor does not
// happen here.
void setFloor(const VelkCall& call, int state)
{
    std::lock_guard<std::mutex> lock(call.data()->talkburst->lock);
    call.data()->talkburst->state = state;
}

} // namespace

velk* newConnectedCore()
{
    return SessionTest::newConnectedCore();
}

VelkCall newCall(velk* core, const char* callid)
{
    VelkCallData* data = SessionTest::newCall(core, callid, 0);
    VelkCall call(data);
    velk_call_unref(data); // the handle holds its own reference
    return call;
}

void endCall(velk* core, const VelkCall& call)
{
    // Ends it as a local hang-up, the reason passed to the session list.
    SessionTest::onEventsThread(core, [&] { velk_sessions_remove_call(core->sessions, call.data(), VELK_CALL_END_LOCAL); });
}

void setFloorGranted(const VelkCall& call)
{
    setFloor(call, VELK_TB_GRANTED);
}

void setFloorIdle(const VelkCall& call)
{
    setFloor(call, VELK_TB_IDLE_NOT_PLAYING);
}

void mapTalker(const VelkCall& call, uint32_t ssrc, const char* uri, const char* name)
{
    velk_call_ssrc_add_mapping(call.data(), ssrc, uri, name);
}

void talkerStarts(const VelkCall& call, uint32_t ssrc)
{
    velk_talkburst_play_start(call.data()->talkburst, ssrc);
}

void serverRefuses(const VelkCall& call, FloorRefusal refusal)
{
    // Goes through the handlers for received messages, unlike setFloor(), so the engine's own
    // reaction to the refusal runs.
    switch (refusal) {
    case DENIED_OTHER_TALKS:
        velk_talkburst_received_denied(call.data()->talkburst, VELK_TB_DENY_OTHER_HAS_PERMISSION);
        break;
    case REVOKED_TOO_LONG:
        velk_talkburst_received_revoked(call.data()->talkburst, VELK_TB_REVOKE_TOO_LONG);
        break;
    case REVOKED_PREEMPTED:
        velk_talkburst_received_revoked(call.data()->talkburst, VELK_TB_REVOKE_PREEMPTED);
        break;
    }
}

void makeEarlyIncoming(velk* core, const VelkCall& call)
{
    SessionTest::onEventsThread(core, [&] {
        // Both fields change in one task: CALLEE makes the call incoming, EARLY leaves it not yet
        // answered.
        call.data()->dialog->state = DIALOG_EARLY;
        call.data()->dialog->type = CALLEE;
    });
}

void setUser(velk* core, const VelkCall& call, const char* uri, const char* name)
{
    // Lookup and assignment share one task, so nothing else on that thread runs between them.
    SessionTest::onEventsThread(core, [&] { call.data()->user = velk_get_user(core, uri, name); });
}

void setTypeAndDirection(velk* core, const VelkCall& call, int type, int direction)
{
    SessionTest::onEventsThread(core, [&] {
        call.data()->type = type;
        call.data()->direction = static_cast<unsigned>(direction);
    });
}

} // namespace CallFixture
