#include "velk_talkburst.h"

#include "velk_record.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_event_delivery.h"
#include "velk_log.h"
#include "velk_rtcp.h"
#include "velk_rtp.h"
#include "velk_session.h"
#include "velk_utils.h"

#define VELK_N_ELEMS(a) static_cast<int>(sizeof(a) / sizeof((a)[0]))

namespace {

const char* const state_names[] = {
    "IDLE_NOT_PLAYING", "IDLE_PLAYING", "IDLE_NOTIFY_PENDING", "GRANTING", "GRANTED", "RELEASING",
    "TAKEN_NOT_PLAYING", "TAKEN_PLAYING", "TAKEN_NOTIFY_PENDING", "REVOKED", "DENIED",
};

const int semantic_state_map[] = {1, 3, 1, 2, 2, 2, 1, 3, 1, 4, 5};

int stateOf(velk_talkburst_t* tb)
{
    return tb->state.load();
}

bool isTakenState(int state)
{
    return state == VELK_TB_TAKEN_NOT_PLAYING || state == VELK_TB_TAKEN_PLAYING || state == VELK_TB_TAKEN_NOTIFY_PENDING;
}

bool semanticIs(velk_talkburst_t* tb, int semantic)
{
    return tb && to_semantic_state(stateOf(tb)) == semantic;
}

/* The checks every operation starts with; logs the first that fails. */
bool usable(velk_talkburst_t* tb, const char* function)
{
    if (!tb) {
        velk_utils_report_assumption("tb != NULL", function, __LINE__);
        return false;
    }
    if (!tb->call) {
        velk_utils_report_assumption("tb->call != NULL", function, __LINE__);
        return false;
    }
    if (!velk_call_core(tb->call)) {
        velk_utils_report_assumption("tb->call->velk != NULL", function, __LINE__);
        return false;
    }
    return true;
}

void clearT11(VelkCallData* call)
{
    call->t11_deadline = 0;
}

/* The fast grant: the floor is ours before the server answers. */
void grantLocked(velk_talkburst_t* tb, velk_floor_outcome* out)
{
    velk_talkburst_set_state(tb, VELK_TB_GRANTED);
    tb->sender_stopped = false;
    if (!velk_rtp_wake_send_thread(velk_call_core(tb->call)))
        velk_log(VELK_LOG_DEBUG, "[talkburst]: Error signaling RTP send thread\n");
    velk_log(VELK_LOG_DEBUG, "[talkburst]: Talkburst granted! call:%p, talkburst:%s\n", static_cast<void*>(tb->call),
             state_names[VELK_TB_GRANTED]);
    out->add(VELK_EVENT_TALKBURST_GRANTED);
}

int requestWithPriorityLocked(velk_talkburst_t* tb, unsigned priority, velk_floor_outcome* out)
{
    VelkCallData* call = tb->call;
    int state = stateOf(tb);
    if (state == VELK_TB_GRANTING || state == VELK_TB_GRANTED) {
        velk_log(VELK_LOG_DEBUG, "[talkburst]: Floor request already sent (state: %s)\n", state_names[state]);
        return 1;
    }
    velk_rtcp_send_tbcp_request(call, priority);
    velk_call_stop_t13(call);
    velk* core = velk_call_core(call);
    call->t11_deadline = velk_utils_now_usec() + static_cast<uint64_t>(core->t11_interval_ms) * 1000;
    call->t11_tries = 1;
    velk_talkburst_set_state(tb, VELK_TB_GRANTING);
    call->last_tbcp_subtype = -1;
    call->last_tbcp_ssrc = 0;
    grantLocked(tb, out);
    return 1;
}

void logDenyReason(unsigned reason)
{
    static const char* const texts[] = {nullptr,
                                        "[talkburst]: Other has it\n",
                                        "[talkburst]: Internal server error\n",
                                        "[talkburst]: Only in group\n",
                                        "[talkburst]: Retry-after timer has not expired\n",
                                        "[talkburst]: Listen only\n"};
    if (reason >= 1 && static_cast<int>(reason) < VELK_N_ELEMS(texts))
        velk_log(VELK_LOG_DEBUG, "%s", texts[reason]);
}

void logRevokeReason(unsigned reason)
{
    static const char* const texts[] = {nullptr,
                                        "[talkburst]: Talkburst revoked: only one user\n",
                                        "[talkburst]: Talkburst revoked: time expired\n",
                                        "[talkburst]: Talkburst revoked: no permission\n",
                                        "[talkburst]: Talkburst revoked: preempted\n"};
    if (reason >= 1 && static_cast<int>(reason) < VELK_N_ELEMS(texts))
        velk_log(VELK_LOG_DEBUG, "%s", texts[reason]);
}

void toIdleNotPlaying(velk_talkburst_t* tb, velk_floor_outcome* out)
{
    velk_talkburst_set_state(tb, VELK_TB_IDLE_NOT_PLAYING);
    out->add(VELK_EVENT_TALKBURST_IDLE);
}

} // namespace

/* ---- the lock and what follows it ---- */

VelkFloorTransition::VelkFloorTransition(velk_talkburst_t* tb) : tb_(tb)
{
    tb_->lock.lock();
}

VelkFloorTransition::~VelkFloorTransition()
{
    // Read before unlocking: once the lock is gone the call may be detached by another thread.
    VelkCallData* call = tb_->call;
    velk* core = velk_call_core(call);
    tb_->lock.unlock();
    if (!core)
        return;
    for (int i = 0; i < outcome_.count; ++i) {
        int action = outcome_.actions[i];
        if (action == velk_floor_outcome::SET_ACTIVE) {
            velk_talkburst_set_active_call(tb_);
        } else if (action == velk_floor_outcome::START_PLAYBACK) {
            velk_event_notify(VELK_EVENT_PLAYBACK_STARTED, reinterpret_cast<intptr_t>(call->callid), 0, nullptr);
        } else {
            velk_event_emit(core, action, reinterpret_cast<intptr_t>(call), 0, nullptr);
        }
    }
}

/* ---- record ---- */

velk_talkburst_t* velk_talkburst_new(VelkCallData* call)
{
    auto* tb = new velk_talkburst_t;
    tb->call = call;
    return tb;
}

void velk_talkburst_free(velk_talkburst_t* tb)
{
    delete tb;
}

void velk_talkburst_set_state(velk_talkburst_t* tb, int state)
{
    VELK_ASSUME_VOID(tb != NULL);
    velk_log(VELK_LOG_DEBUG, "[talkburst]: State changed from %s to %s\n", velk_talkburst_state_name(stateOf(tb)),
             velk_talkburst_state_name(state));
    tb->state = state;
}

const char* velk_talkburst_state_name(int state)
{
    if (state < 0 || state >= VELK_N_ELEMS(state_names))
        return "(unknown)";
    return state_names[state];
}

const char* velk_talkburst_to_str(velk_talkburst_t* tb)
{
    return tb ? velk_talkburst_state_name(stateOf(tb)) : "(null)";
}

int to_semantic_state(int s)
{
    VELK_ASSUME(0 <= s && s < VELK_N_ELEMS(semantic_state_map), 0);
    return semantic_state_map[s];
}

bool velk_talkburst_idle_p(velk_talkburst_t* tb) { return semanticIs(tb, VELK_TB_SEMANTIC_IDLE); }
bool velk_talkburst_granted_p(velk_talkburst_t* tb) { return semanticIs(tb, VELK_TB_SEMANTIC_GRANTED); }
bool velk_talkburst_taken_p(velk_talkburst_t* tb) { return semanticIs(tb, VELK_TB_SEMANTIC_TAKEN); }
bool velk_talkburst_revoked_p(velk_talkburst_t* tb) { return semanticIs(tb, VELK_TB_SEMANTIC_REVOKED); }
bool velk_talkburst_denied_p(velk_talkburst_t* tb) { return semanticIs(tb, VELK_TB_SEMANTIC_DENIED); }

int velk_talkburst_get_state(velk_talkburst_t* tb)
{
    VELK_ASSUME(tb != NULL, -1);
    return stateOf(tb);
}

uint32_t velk_talkburst_get_talker_ssrc(velk_talkburst_t* tb)
{
    VELK_ASSUME(tb != NULL, 0);
    return tb->talker_ssrc;
}

unsigned velk_talkburst_get_deny_reason(velk_talkburst_t* tb)
{
    VELK_ASSUME(tb != NULL, 0);
    return tb->deny_reason;
}

unsigned velk_talkburst_get_revoke_reason(velk_talkburst_t* tb)
{
    VELK_ASSUME(tb != NULL, 0);
    return tb->revoke_reason;
}

/* ---- talk operations (the application's command queue) ---- */

int velk_talkburst_request(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return 0;
    VelkFloorTransition transition(tb);
    int state = stateOf(tb);
    switch (state) {
    case VELK_TB_IDLE_NOT_PLAYING:
    case VELK_TB_IDLE_PLAYING:
    case VELK_TB_IDLE_NOTIFY_PENDING:
    case VELK_TB_GRANTED:
    case VELK_TB_REVOKED:
        return requestWithPriorityLocked(tb, VELK_TB_PRIORITY_NORMAL, transition.outcome());
    default:
        velk_log(VELK_LOG_INFO,
                 "[talkburst]: Floor can be requested only in IDLE/GRANTED/REVOKED state (current state: %s)\n",
                 velk_talkburst_state_name(state));
        return 0;
    }
}

int velk_talkburst_preempt(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return 0;
    if (tb->call->tbcp_priority <= 2) {
        velk_log(VELK_LOG_INFO, "[talkburst]: Not allowed to preempt floor in this session\n");
        return 0;
    }
    return velk_talkburst_request_with_priority(tb, VELK_TB_PRIORITY_PREEMPTIVE);
}

int velk_talkburst_request_with_priority(velk_talkburst_t* tb, unsigned priority)
{
    if (!usable(tb, __func__))
        return 0;
    VelkFloorTransition transition(tb);
    return requestWithPriorityLocked(tb, priority, transition.outcome());
}

int velk_talkburst_release(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return 0;
    VelkFloorTransition transition(tb);
    int state = stateOf(tb);
    switch (state) {
    case VELK_TB_GRANTED:
        // The send thread drains and then schedules the release (velk_talkburst_record_stop),
        // unless it already stopped while the floor was granted (SIP went down meanwhile).
        velk_talkburst_set_state(tb, VELK_TB_RELEASING);
        if (tb->sender_stopped)
            velk_rtp_schedule_talkburst_release_event(tb->call);
        break;
    case VELK_TB_GRANTING:
    case VELK_TB_REVOKED:
        velk_rtcp_send_tbcp_release_locked(tb->call, transition.outcome());
        break;
    case VELK_TB_DENIED:
        toIdleNotPlaying(tb, transition.outcome());
        break;
    case VELK_TB_RELEASING:
        velk_log(VELK_LOG_WARNING, "[talkburst]: Trying to release already released floor?\n");
        break;
    default:
        velk_log(VELK_LOG_INFO, "[talkburst]: Not releasing because not requested (current state: %s)\n",
                 velk_talkburst_state_name(state));
        break;
    }
    return 1;
}

/* ---- TBCP from the server (events thread) ---- */

void velk_talkburst_received_granted(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    clearT11(tb->call);
    int state = stateOf(tb);
    if (state == VELK_TB_GRANTING) {
        grantLocked(tb, transition.outcome());
    } else if (state == VELK_TB_GRANTED) {
        velk_log(VELK_LOG_DEBUG, "[talkburst]: Talkburst already granted\n");
    } else {
        velk_log(VELK_LOG_WARNING, "[talkburst]: Unexpected TB Granted in %s floor state. Releasing floor\n",
                 velk_talkburst_state_name(state));
        velk_rtcp_send_tbcp_release_locked(tb->call, transition.outcome());
    }
}

void velk_talkburst_received_taken_locked(velk_talkburst_t* tb, velk_floor_outcome*)
{
    VelkCallData* call = tb->call;
    call->t10_deadline = 0;
    call->t11_deadline = 0;
    velk_call_start_t13(call);
    call->idle_guard = 0;
    int state = stateOf(tb);
    if (state == VELK_TB_IDLE_PLAYING)
        velk_talkburst_set_state(tb, VELK_TB_TAKEN_PLAYING);
    else if (!isTakenState(state))
        velk_talkburst_set_state(tb, VELK_TB_TAKEN_NOTIFY_PENDING);
}

void velk_talkburst_received_taken(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    velk_talkburst_received_taken_locked(tb, transition.outcome());
}

void velk_talkburst_received_denied(velk_talkburst_t* tb, unsigned reason)
{
    if (!usable(tb, __func__))
        return;
    velk_log(VELK_LOG_DEBUG, "[talkburst]: Received TB Deny\n");
    VelkFloorTransition transition(tb);
    int state = stateOf(tb);
    if (state != VELK_TB_GRANTING && state != VELK_TB_GRANTED) {
        velk_log(VELK_LOG_INFO, "[rtcp]: TB Deny: Ignored because floor state is %s\n",
                 velk_talkburst_state_name(state));
        return;
    }
    clearT11(tb->call);
    velk_talkburst_set_state(tb, VELK_TB_DENIED);
    if (reason >= VELK_TB_DENY_OTHER_HAS_PERMISSION && reason <= VELK_TB_DENY_LISTEN_ONLY) {
        logDenyReason(reason);
        tb->deny_reason = reason;
    } else {
        // A reason this client does not know still ends the talkburst: the user must learn
        // that the floor is gone, so the event is raised with reason 0.
        velk_log(VELK_LOG_DEBUG, "[talkburst]: Unknown reason\n");
        tb->deny_reason = VELK_TB_DENY_NONE;
    }
    transition.outcome()->add(VELK_EVENT_TALKBURST_DENIED);
}

void velk_talkburst_received_revoked(velk_talkburst_t* tb, unsigned reason)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    velk_talkburst_set_state(tb, VELK_TB_REVOKED);
    if (reason >= VELK_TB_REVOKE_ONLY_ONE_USER && reason <= VELK_TB_REVOKE_PREEMPTED) {
        logRevokeReason(reason);
        tb->revoke_reason = reason;
    } else {
        // As for a deny: the floor is gone whatever the reason, so the user is told.
        velk_log(VELK_LOG_DEBUG, "[talkburst]: Talkburst revoked: unknown reason %u\n", reason);
        tb->revoke_reason = VELK_TB_REVOKE_NONE;
    }
    transition.outcome()->add(VELK_EVENT_TALKBURST_REVOKED);
}

void velk_talkburst_received_idle_locked(velk_talkburst_t* tb, velk_floor_outcome* out)
{
    VelkCallData* call = tb->call;
    int state = stateOf(tb);
    if (state == VELK_TB_GRANTING || state == VELK_TB_GRANTED) {
        velk_log(VELK_LOG_INFO, "[rtcp]: TB Idle ignored because floor state is %s\n",
                 velk_talkburst_state_name(state));
        return;
    }
    call->t10_deadline = 0;
    velk_call_stop_t13(call);
    call->idle_guard = velk_utils_now_usec() + VELK_TB_IDLE_GUARD_USEC;
    switch (state) {
    case VELK_TB_RELEASING:
    case VELK_TB_TAKEN_NOT_PLAYING:
    case VELK_TB_REVOKED:
    case VELK_TB_DENIED:
        velk_talkburst_set_state(tb, VELK_TB_IDLE_NOT_PLAYING);
        out->add(velk_floor_outcome::SET_ACTIVE);
        out->add(VELK_EVENT_TALKBURST_IDLE);
        break;
    case VELK_TB_TAKEN_PLAYING:
        velk_talkburst_set_state(tb, VELK_TB_IDLE_PLAYING);
        break;
    case VELK_TB_TAKEN_NOTIFY_PENDING:
        velk_talkburst_set_state(tb, VELK_TB_IDLE_NOTIFY_PENDING);
        break;
    default:
        break;
    }
}

void velk_talkburst_received_idle(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    velk_talkburst_received_idle_locked(tb, transition.outcome());
}

/* ---- received voice (events thread) ---- */

void velk_talkburst_received_media(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    VelkCallData* call = tb->call;
    call->t10_deadline = 0;
    call->t11_deadline = 0;
    int state = stateOf(tb);
    if (isTakenState(state)) {
        velk_call_start_t13(call);
    } else if (velk_utils_now_usec() < call->idle_guard) {
        velk_log(VELK_LOG_DEBUG,
                 "[talkburst]: Talkburst Idle too recent. Don't allow RTP packet to take talkburst.\n");
    } else if (state == VELK_TB_GRANTED && call->last_request_priority == VELK_TB_PRIORITY_PREEMPTIVE) {
        velk_log(VELK_LOG_DEBUG,
                 "[talkburst]: Received media while floor fast-granted to pre-emptive request. Remain in %s floor "
                 "state.\n",
                 velk_talkburst_state_name(state));
    } else {
        velk_log(VELK_LOG_DEBUG, "[talkburst]: Talkburst taken by RTP!\n");
        velk_talkburst_received_taken_locked(tb, transition.outcome());
    }
    state = stateOf(tb);
    if (!call->muted && state != VELK_TB_IDLE_PLAYING && state != VELK_TB_TAKEN_PLAYING) {
        velk_log(VELK_LOG_DEBUG, "[talkburst]: Starting playback\n");
        transition.outcome()->add(velk_floor_outcome::START_PLAYBACK);
    }
}

/* ---- timers (events thread) ---- */

void velk_talkburst_request_timeout_locked(velk_talkburst_t* tb, velk_floor_outcome* out)
{
    int state = stateOf(tb);
    velk_log(VELK_LOG_DEBUG, "[talkburst]: Request timed out in %s state\n", velk_talkburst_state_name(state));
    if (state != VELK_TB_GRANTING && state != VELK_TB_GRANTED)
        return;
    velk_talkburst_set_state(tb, VELK_TB_DENIED);
    tb->deny_reason = VELK_TB_DENY_REQUEST_TIMEOUT;
    out->add(VELK_EVENT_TALKBURST_DENIED);
}

void velk_talkburst_request_timeout(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    velk_talkburst_request_timeout_locked(tb, transition.outcome());
}

void velk_talkburst_release_timeout_locked(velk_talkburst_t* tb, velk_floor_outcome* out)
{
    toIdleNotPlaying(tb, out);
}

void velk_talkburst_release_timeout(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    velk_talkburst_release_timeout_locked(tb, transition.outcome());
}

namespace {
void mediaTimeoutLocked(velk_talkburst_t* tb, velk_floor_outcome* out)
{
    tb->call->t13_armed = false;
    tb->call->idle_guard = 0;
    toIdleNotPlaying(tb, out);
}
} // namespace

void velk_talkburst_media_timeout(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    mediaTimeoutLocked(tb, transition.outcome());
}

void velk_talkburst_t13_expired(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    if (!tb->call->t13_armed) {
        velk_log(VELK_LOG_DEBUG, "[talkburst]: T13 was stopped while its expiry waited. Floor state kept: %s\n",
                 velk_talkburst_state_name(stateOf(tb)));
        return;
    }
    mediaTimeoutLocked(tb, transition.outcome());
}

void velk_talkburst_session_release(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    if (stateOf(tb) != VELK_TB_GRANTED || !velk_session_sip_connected(velk_call_core(tb->call)))
        return;
    // The call is ending: only the server needs to hear it. The idle that follows the
    // release leaves GRANTED as it is, so no floor event comes of it.
    velk_rtcp_send_tbcp_release_locked(tb->call, transition.outcome());
}

/* ---- playback (audio thread) ---- */

void velk_talkburst_play_start(velk_talkburst_t* tb, uint32_t ssrc)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    switch (stateOf(tb)) {
    case VELK_TB_IDLE_NOT_PLAYING:
    case VELK_TB_IDLE_NOTIFY_PENDING:
        velk_talkburst_set_state(tb, VELK_TB_IDLE_PLAYING);
        tb->talker_ssrc = ssrc;
        transition.outcome()->add(VELK_EVENT_TALKBURST_TAKEN);
        break;
    case VELK_TB_TAKEN_NOT_PLAYING:
        velk_talkburst_set_state(tb, VELK_TB_TAKEN_PLAYING);
        break;
    case VELK_TB_TAKEN_NOTIFY_PENDING:
        velk_talkburst_set_state(tb, VELK_TB_TAKEN_PLAYING);
        tb->talker_ssrc = ssrc;
        transition.outcome()->add(VELK_EVENT_TALKBURST_TAKEN);
        break;
    default:
        break;
    }
}

void velk_talkburst_play_stop(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    int state = stateOf(tb);
    if (state == VELK_TB_IDLE_PLAYING) {
        velk_talkburst_set_state(tb, VELK_TB_IDLE_NOT_PLAYING);
        transition.outcome()->add(velk_floor_outcome::SET_ACTIVE);
        transition.outcome()->add(VELK_EVENT_TALKBURST_IDLE);
    } else if (state == VELK_TB_TAKEN_PLAYING) {
        velk_talkburst_set_state(tb, VELK_TB_TAKEN_NOT_PLAYING);
    }
}

/* ---- the send thread ---- */

bool velk_talkburst_record_continue_p(velk_talkburst_t* tb)
{
    return tb && stateOf(tb) == VELK_TB_GRANTED;
}

void velk_talkburst_record_stop(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    VelkFloorTransition transition(tb);
    tb->sender_stopped = true;
    if (stateOf(tb) == VELK_TB_RELEASING)
        velk_rtp_schedule_talkburst_release_event(tb->call);
}

void velk_talkburst_set_active_call(velk_talkburst_t* tb)
{
    if (!usable(tb, __func__))
        return;
    velk* core = velk_call_core(tb->call);
    VelkSessions sessions = velk_get_sessions(core);
    VelkCallData* active = velk_sessions_get_active_call(sessions);
    velk_call_unref(active);
    if (active != tb->call && sessions)
        velk_sessions_set_active_call(sessions.data(), VelkCall(tb->call));
}
