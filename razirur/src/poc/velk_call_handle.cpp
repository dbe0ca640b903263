// The call handle's operations: each reads or drives the call record of the session layer.
#include "velk_call_handle.h"


#include <algorithm>
#include <cinttypes>
#include <vector>

#include <ortp/ortp.h>

#include "velk_record.h"
#include "velk_callable.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_log.h"
#include "velk_session.h"
#include "velk_sip_call.h"
#include "velk_talkburst.h"
#include "velk_user_factory.h"
#include "velk_xml_sip.h"

// Null for a null handle and also for a record whose velk_core is null, so the methods below test
// only this result before they use call_.
velk* VelkCall::core() const
{
    return call_ ? call_->velk_core.load() : nullptr;
}

// Expects the caller to hold dialog_mutex, as state() does: the dialog pointer is read once here
// and then followed.
static int velk_call_dialog_stage(VelkCallData* call)
{
    osip_dialog_t* dialog = call->dialog;
    if (!dialog)
        return VELK_CALL_DIALOG_NONE;
    if (dialog->state == DIALOG_CONFIRMED)
        return VELK_CALL_DIALOG_CONFIRMED;
    if (dialog->state == DIALOG_EARLY)
        return dialog->type == CALLER ? VELK_CALL_DIALOG_EARLY_CALLER : VELK_CALL_DIALOG_EARLY_CALLEE;
    // Any other dialog state stays distinct from "no dialog", so a call past its confirmed state
    // is not taken for one that never had a dialog.
    return VELK_CALL_DIALOG_OTHER;
}

/* The floor record's view: its semantic state, and the reason of a deny or revoke. */
static int velk_call_floor_semantic(VelkCallData* call)
{
    return call->talkburst ? to_semantic_state(velk_talkburst_get_state(call->talkburst)) : VELK_FLOOR_SEMANTIC_NONE;
}

// The state picks which reason is asked for: a denied floor gives the deny reason, a revoked one
// the revoke reason. Every other state, or a call without a floor record, gives 0.
static int velk_call_floor_reason(VelkCallData* call, int state)
{
    if (!call->talkburst)
        return 0;
    if (state == VELK_CALL_STATE_FLOOR_DENIED)
        return static_cast<int>(velk_talkburst_get_deny_reason(call->talkburst));
    if (state == VELK_CALL_STATE_FLOOR_REVOKED)
        return static_cast<int>(velk_talkburst_get_revoke_reason(call->talkburst));
    return 0;
}

int VelkCall::state() const
{
    if (!call_)
        return VELK_CALL_STATE_NONE;
    int stage;
    bool invite_pending;
    {
        // Stage and pending INVITE are read under one lock so that they describe the same moment.
        // The lock ends before the floor record is asked, so the two mutually independent sources
        // are never read while dialog_mutex is held.
        std::lock_guard<std::mutex> lock(call_->dialog_mutex);
        stage = velk_call_dialog_stage(call_);
        invite_pending = call_->invite_transaction != nullptr;
    }
    return velk_call_state_for(stage, invite_pending, velk_call_floor_semantic(call_));
}

int VelkCall::stateReason() const
{
    if (!call_)
        return 0;
    // The state is taken once and used for both lookups. A second call to state() could see a
    // newer state and pair it with the wrong reason.
    const int current = state();
    return velk_call_state_reason_for(current, velk_call_floor_reason(call_, current));
}

bool VelkCall::isConnected() const
{
    // Read once, so both tests judge the same value. The range test relies on the order of the
    // state constants: whatever lies between FLOOR_GRANTED and FLOOR_REVOKED counts as connected,
    // including a state added there later.
    int current = state();
    return current == VELK_CALL_STATE_CONNECTED
        || (current >= VELK_CALL_STATE_FLOOR_GRANTED && current <= VELK_CALL_STATE_FLOOR_REVOKED);
}

/* ---- accessors ---- */

QByteArray VelkCall::callId() const
{
    // Returns a copy of the text, so the caller's bytes do not depend on the record's string.
    return call_ && call_->callid ? QByteArray(call_->callid) : QByteArray("");
}

QByteArray VelkCall::conferenceSubscriptionCallId() const
{
    return call_ && call_->conference_callid ? QByteArray(call_->conference_callid) : QByteArray("");
}

int VelkCall::type() const
{
    return call_ ? call_->type : 6;
}

int VelkCall::direction() const
{
    return call_ ? static_cast<int>(call_->direction) : 0;
}

unsigned VelkCall::startTime() const
{
    return call_ ? call_->creation_time : 0;
}

bool VelkCall::isActive() const
{
    velk* owner = core();
    if (!owner)
        return false;
    VelkSessions sessions = velk_get_sessions(owner);
    if (!sessions)
        return false;
    // Compares record addresses, so two handles to one call are equal here. core() was not null,
    // so call_ is not null either, and an empty active slot cannot match.
    std::lock_guard<std::mutex> lock(sessions->mutex);
    return sessions->active.data() == call_;
}

void VelkCall::setActive() const
{
    velk* owner = core();
    if (!owner)
        return;
    VelkSessions sessions = velk_get_sessions(owner);
    if (sessions)
        velk_sessions_set_active_call(sessions.data(), *this);
}

VelkGroup VelkCall::group() const
{
    return call_ ? call_->group : VelkGroup();
}

VelkUser VelkCall::user() const
{
    return call_ ? call_->user : VelkUser();
}

VelkContact VelkCall::contact() const
{
    if (!call_)
        return VelkContact();
    // For type 2 the contact is a person: the user field when the direction is 1, otherwise the
    // first participant, or an empty user while there is none. All other types answer with the
    // group, even if participants are listed.
    if (call_->type == 2) {
        if (call_->direction == 1)
            return call_->user;
        return call_->participants.size() > 0 ? VelkContact(call_->participants.at(0)) : VelkContact(VelkUser());
    }
    return call_->group;
}

VelkList<VelkUser> VelkCall::participants() const
{
    return call_ ? VelkList<VelkUser>::clone(call_->participants) : VelkList<VelkUser>();
}

VelkList<VelkUser> VelkCall::participantUris() const
{
    if (!call_)
        return VelkList<VelkUser>();
    // The set holds each URI once; users that merely sort alike (no names yet) all stay.
    // Indices are sorted, not handles: copying a handle locks two of them at once.
    QList<VelkUser> users;
    {
        // The lock covers only copying the handles out of the set; reading keys and sorting happen
        // after it is released.
        std::lock_guard<std::mutex> lock(call_->conference_participants_mutex);
        users = call_->conference_participants.values();
    }
    std::vector<VelkUserSortKey> keys;
    std::vector<QByteArray> uris;
    std::vector<int> order;
    // Index i means the same user in users, keys and uris. Only order is rearranged, so the other
    // three must not be changed afterwards.
    for (int i = 0; i < users.size(); ++i) {
        keys.push_back(users.at(i).sortKey());
        uris.emplace_back(users.at(i).uri());
        order.push_back(i);
    }
    // Sorts by key and breaks ties by URI, because a QSet has no fixed order. With equal keys and
    // the URIs sip:b at 0 and sip:a at 1, order becomes 1, 0.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        if (keys[a] < keys[b] || keys[b] < keys[a])
            return keys[a] < keys[b];
        return uris[a] < uris[b];
    });
    VelkList<VelkUser> list;
    for (int index : order)
        list.append(users.at(index));
    return list;
}

VelkUser VelkCall::participantUser(uint32_t ssrc) const
{
    velk* owner = core();
    if (!owner)
        return VelkUser();
    // The SSRC is first mapped to a contact, then that contact's URI and name are used to get the
    // user from the core. An unmapped SSRC or an empty URI ends in a null user, which talker()
    // passes on.
    VelkContact mapped = velk_call_ssrc_lookup(call_, ssrc);
    if (mapped.isNull() || !*mapped.uri())
        return VelkUser();
    return velk_get_user(owner, mapped.uri(), mapped.name());
}

VelkUser VelkCall::talker() const
{
    if (!call_)
        return VelkUser();
    return call_->talkburst ? participantUser(velk_talkburst_get_talker_ssrc(call_->talkburst)) : VelkUser();
}

bool VelkCall::isRegional() const
{
    return call_ ? call_->regional : false;
}

void VelkCall::setRegional(bool regional) const
{
    if (call_)
        call_->regional = regional;
}

/* ---- operations ---- */

bool VelkCall::answer(int code) const
{
    velk* owner = core();
    if (!owner)
        return false;
    // Only a result of 1 counts as success. Unlike hangup(), this runs on the calling thread.
    return velk_sip_answer_invite(owner, call_, code) == 1;
}

void VelkCall::hangup() const
{
    velk* owner = core();
    if (!owner)
        return;
    // The runnable works on a copy of the handle, so the record stays alive until doHangup() has
    // run, even if the caller drops its own handle at once.
    velk_run_on_events_thread(owner, VelkRunnable::methodOnCopy(*this, &VelkCall::doHangup), nullptr);
}

void VelkCall::doHangup() const
{
    // Asked again because the core may have gone from the call between queueing and running.
    velk* owner = core();
    if (!owner)
        return;
    // BYE is a request inside a dialog and needs one. Without a dialog there is only the INVITE to
    // cancel.
    if (call_->dialog)
        velk_sip_send_bye(owner, call_);
    else
        velk_sip_send_cancel(owner, call_);
}

void VelkCall::restore(const VelkCallSnapshot& snapshot) const
{
    if (!call_)
        return;
    // Overwrites who the call is with and what kind it is. Call-ID and dialog are left alone, as
    // they belong to the new INVITE. The list is cloned so that call and snapshot do not share it.
    call_->group = snapshot.group;
    call_->user = snapshot.user;
    call_->participants = VelkList<VelkUser>::clone(snapshot.participants);
    call_->type = snapshot.type;
    call_->direction = static_cast<unsigned>(snapshot.direction);
}

// Goes through the accessors, so a null handle is allowed and gives their fallback values. The
// snapshot keeps no handle to the call and may outlive it.
VelkCallSnapshot::VelkCallSnapshot(const VelkCall& call)
    : group(call.group()), user(call.user()), participants(call.participants()), type(call.type()),
      direction(call.direction())
{
}

/* ---- heap copies and statistics ---- */

VelkContact* velk_call_contact_new(VelkCallData* call)
{
    return new VelkContact(VelkCall(call).contact());
}

// An SSRC that maps to nobody still yields a heap object, holding a null user, so the receiver has
// something to delete in that case too.
VelkContact* velk_call_participant_user_new(VelkCallData* call, uint32_t ssrc)
{
    return new VelkContact(VelkCall(call).participantUser(ssrc));
}

velk_call_stats velk_call_get_stats(const VelkCall& call)
{
    velk_call_stats stats;
    VelkCallData* data = call.data();
    if (!data)
        return stats;
    // The RTP counters exist only with an RTP session. The two values after this block come from
    // the call record itself and are filled in either way.
    if (data->rtp_session) {
        const rtp_stats_t* rtp = rtp_session_get_stats(data->rtp_session);
        stats.packet_sent = rtp->packet_sent;
        stats.sent = rtp->sent;
        stats.recv = rtp->recv;
        stats.hw_recv = rtp->hw_recv;
        stats.packet_recv = rtp->packet_recv;
        stats.outoftime = rtp->outoftime;
        // The RTP loss count is signed and drops below zero when duplicates arrive. Cast directly,
        // -3 would turn into 18446744073709551613, so negative values become 0.
        stats.cum_packet_loss = rtp->cum_packet_loss < 0 ? 0 : static_cast<uint64_t>(rtp->cum_packet_loss);
        stats.bad = rtp->bad;
        stats.discarded = rtp->discarded;
    }
    stats.sent_msec = static_cast<uint32_t>(data->sent_msec.load());
    stats.missing = data->lost_count.load();
    return stats;
}

void velk_call_log_stats(const VelkCall& call)
{
    if (call.isNull())
        return;
    velk_call_stats s = velk_call_get_stats(call);
    // %ju reads a uintmax_t and variadic arguments are not converted to it, hence the casts. The
    // arguments must keep the order of the format: rcvd-bytes is hw_recv, on-time-bytes is recv.
    // The temporary contact lives until the call returns, which keeps its URI valid.
    velk_log(VELK_LOG_INFO,
             "[call]: stats: peer=%s sent-msec=%ju sent-pkts=%ju sent-bytes=%ju rcvd-pkts=%ju rcvd-bytes=%ju "
             "on-time-bytes=%ju late-pkts=%ju lost-pkts=%ju bad-rtp-pkts=%ju overrun-pkts=%ju missing-pkts=%ju \n",
             call.contact().uri(), (uintmax_t)s.sent_msec, (uintmax_t)s.packet_sent, (uintmax_t)s.sent,
             (uintmax_t)s.packet_recv, (uintmax_t)s.hw_recv, (uintmax_t)s.recv, (uintmax_t)s.outoftime,
             (uintmax_t)s.cum_packet_loss, (uintmax_t)s.bad, (uintmax_t)s.discarded, (uintmax_t)s.missing);
}

void velk_call_update_participants(VelkCallData* call, const VelkConferenceInfo& info)
{
    VelkCall handle(call);
    velk* owner = handle.isNull() ? nullptr : call->velk_core.load();
    if (!owner)
        return;
    // Set and version are worked on as copies. The body is applied without holding the mutex, and
    // one that is not applied leaves the call as it was.
    int32_t version = call->conference_version;
    QSet<VelkUser> participants;
    {
        std::lock_guard<std::mutex> lock(call->conference_participants_mutex);
        participants = call->conference_participants;
    }
    if (!velk_conference_participants_apply(participants, version, info, *velk_get_user_factory(owner),
                                            velk_get_myself(owner)))
        return;
    {
        // Swapping keeps the locked time short; the old set is released at the end of the
        // function, after the lock. The event comes last, so its receivers find the new
        // participants.
        std::lock_guard<std::mutex> lock(call->conference_participants_mutex);
        call->conference_participants.swap(participants);
    }
    call->conference_version = version;
    velk_event_emit(owner, VELK_EVENT_CALL_USER_STATUS, reinterpret_cast<intptr_t>(call), 0, nullptr);
}
