/*
 * Places calls and keeps them going: it chooses the call type, has the SIP layer create the call
 * with its INVITE, fills in the record and only then files it with the sessions. The async entry
 * points queue the same work on the events thread. A snapshot remembers who the calls were with
 * and later invites them again, skipping contacts that already have a call. A periodic refresh
 * repeats INVITEs and conference subscriptions once their time is due. The registration function
 * at the end ties the handlers to SIP events, routes and session hooks, so it must run before any
 * of them can be reached.
 */
#include "velk_call_setup.h"

#include <ctime>

#include <QSet>

#include "velk_record.h"
#include "velk_callable.h"
#include "velk_event_delivery.h"
#include "velk_call_handle.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_log.h"
#include "velk_sip.h"
#include "velk_sip_call.h"
#include "velk_subscription_conference.h"
#include "velk_utils.h"
#include "velk_xdm_global.h"

namespace {

/* Files a new outgoing call and tells the application; the creation reference is dropped. */
VelkCall fileOutgoingCall(velk* core, VelkCallData* call, bool announce)
{
    // Takes its own reference before the creation reference is dropped. The other way round the
    // count could reach zero while the record is still needed.
    VelkCall handle(call);
    velk_call_unref(call);
    VelkSessions sessions = velk_get_sessions(core);
    if (!sessions)
        return VelkCall();
    // Filed before it is announced, so a receiver of the event can already find the call in the
    // sessions.
    velk_sessions_add_call(sessions.data(), call);
    if (announce)
        velk_event_emit(core, VELK_EVENT_CALL_OUTGOING, reinterpret_cast<intptr_t>(call), 0, nullptr);
    return handle;
}

// The guard against a second call to the same contact, used for group, single-user, auto-connect
// and restored calls.
bool hasCallFor(velk* core, const VelkContact& contact)
{
    return !velk_sessions_find_call_for_contact(core, contact).isNull();
}

VelkSessionsSnapshot* snapshotOf(velk* core)
{
    // Created at first use and owned by the core. Saving and restoring must meet the same object,
    // or the restore would find nothing.
    if (!core->sessions_snapshot)
        core->sessions_snapshot = std::make_shared<VelkSessionsSnapshot>(core);
    return core->sessions_snapshot.get();
}

// Runs on the events thread with arguments the runnable kept. The core is tested again because it
// may have gone while the work was queued.
void adhocFromSessions(VelkSessions sessions, VelkList<VelkUser> users)
{
    if (sessions && sessions->core)
        velk_call_adhoc(sessions->core, users);
}

void groupFromSessions(VelkSessions sessions, VelkGroup group)
{
    if (sessions && sessions->core)
        (void)velk_call_group(sessions->core, group);
}

/* Holds the found call for the callbacks; a null handle when the message names none. */
VelkCall callOfMessage(velk* core, osip_message_t* message)
{
    return core && message ? match_msg_to_call(core, message) : VelkCall();
}

} // namespace

/* ---- call types ---- */

int velk_call_type_for_group(const VelkGroup& group)
{
    // The key participant flag matters only for type 1, where it turns a prearranged call into
    // one-to-many-to-one. Other types give UNKNOWN, and velk_call_group() still places such a
    // call.
    switch (group.type()) {
    case 0:
        return VELK_CALL_TYPE_CHAT_GROUP;
    case 1:
        return group.flag(VELK_GROUP_FLAG_KEY_PARTICIPANT) ? VELK_CALL_TYPE_ONE_TO_MANY_TO_ONE
                                                           : VELK_CALL_TYPE_PREARRANGED;
    default:
        return VELK_CALL_TYPE_UNKNOWN;
    }
}

// Counts the invited users without oneself: 1 gives one-to-one, 2 gives ad-hoc. A count of 0 would
// also give one-to-one, but velk_call_adhoc() turns an empty list away first.
int velk_call_type_for_adhoc(int count)
{
    return count < 2 ? VELK_CALL_TYPE_ONE_TO_ONE : VELK_CALL_TYPE_ADHOC;
}

/* ---- placing calls ---- */

VelkCall velk_call_group(velk* core, const VelkGroup& group)
{
    VELK_ASSUME(core != NULL, VelkCall());
    // A group that already has a call gets no second INVITE. The caller sees the same null handle
    // as for a failed INVITE.
    if (hasCallFor(core, group))
        return VelkCall();
    VelkCallData* call = velk_sip_invite_group(core, group);
    if (!call)
        return VelkCall();
    // The INVITE creates the record, so the fields can only be set after it. They must be set
    // before filing, since lookups by contact and the event's receivers read them.
    velk_call_set_group(call, group);
    velk_call_set_user(call, velk_get_myself(core));
    velk_call_set_type(call, velk_call_type_for_group(group));
    return fileOutgoingCall(core, call, true);
}

void velk_sessions_call_group_async(const VelkSessions& sessions, const VelkGroup& group)
{
    // Without sessions or core the request is dropped silently; the caller gets no result in any
    // case.
    if (!sessions || !sessions->core)
        return;
    velk_run_on_events_thread(sessions->core, VelkRunnable::func(groupFromSessions, sessions, group), nullptr);
}

void velk_call_adhoc(velk* core, const VelkList<VelkUser>& users)
{
    VELK_ASSUME_VOID(core != NULL);
    if (users.size() == 0) {
        velk_log(VELK_LOG_ERROR, "[velk]: Unable to make ad-hoc call. No invited users.");
        return;
    }
    // Only a single user is checked for an existing call. A list of two or more is invited without
    // this check.
    if (users.size() == 1 && hasCallFor(core, users.at(0)))
        return;
    VelkCallData* call = velk_sip_invite_adhoc(core, users);
    if (!call)
        return;
    velk_call_set_type(call, velk_call_type_for_adhoc(users.size()));
    // The invited users become the participants, from which the call's contact is later taken,
    // while the user field holds oneself.
    for (const VelkUser& user : users.elements())
        velk_call_add_participant(call, user);
    velk_call_set_user(call, velk_get_myself(core));
    (void)fileOutgoingCall(core, call, true);
}

void velk_sessions_call_adhoc_async(const VelkSessions& sessions, const VelkList<VelkUser>& users)
{
    if (!sessions || !sessions->core)
        return;
    // The list is cloned now, so changes the caller makes to it before the events thread runs do
    // not alter who is called.
    velk_run_on_events_thread(sessions->core,
                              VelkRunnable::func(adhocFromSessions, sessions, VelkList<VelkUser>::clone(users)),
                              nullptr);
}

void velk_sessions_call_user_async(const VelkSessions& sessions, const VelkUser& user)
{
    // A list of one user makes velk_call_adhoc() place a one-to-one call and skip it if that user
    // already has one.
    VelkList<VelkUser> users;
    users.append(user);
    velk_sessions_call_adhoc_async(sessions, users);
}

/* ---- regional, auto-connect and pre-established calls ---- */

QList<QByteArray> velk_find_groups_in_wapmap(const VelkWapmap& map, const QByteArray& access_point)
{
    QList<QByteArray> groups;
    // One access point may map to several groups, kept in map order, and an entry with an empty
    // access point ends the search. With (A, g1), (B, g2), (A, g3), (empty, g4), (A, g5), a search
    // for A gives g1 and g3.
    for (const QPair<QByteArray, QByteArray>& entry : map) {
        if (entry.first.isEmpty())
            break;
        if (velk_utils_hex_compare(entry.first.constData(), access_point.constData()))
            groups.append(entry.second);
    }
    if (groups.isEmpty())
        velk_log(VELK_LOG_DEBUG, "[session]: wapmap: Mapping not found\n\n");
    else
        velk_log(VELK_LOG_INFO, "[session]: wapmap: Found %d mappings\n\n", static_cast<int>(groups.size()));
    return groups;
}

QList<QByteArray> velk_find_groups_by_bssid(velk* core, const QByteArray& access_point)
{
    VELK_ASSUME(core != NULL, QList<QByteArray>());
    VelkWapmap map;
    // A map that cannot be loaded gives an empty list, the same answer as an access point without
    // groups.
    if (velk_xdmc_load_wapmap(core, &map) != 0)
        return QList<QByteArray>();
    return velk_find_groups_in_wapmap(map, access_point);
}

void velk_sessions_call_regional_groups(velk* core, const QByteArray& previous, const QByteArray& current)
{
    VELK_ASSUME_VOID(core != NULL);
    // Only groups new at the current access point are called. If the previous one maps to g1 and
    // g2 and the current one to g2 and g3, just g3 is called; the call to g1 is not ended here.
    const QList<QByteArray> earlier = velk_find_groups_by_bssid(core, previous);
    const QSet<QByteArray> before(earlier.begin(), earlier.end());
    for (const QByteArray& uri : velk_find_groups_by_bssid(core, current)) {
        if (before.contains(uri))
            continue;
        VelkGroup group(uri.constData(), "");
        // The core's own entry is preferred because its type and flags decide the call type. The
        // bare group with an empty name serves only when the URI is not known.
        VelkGroup known = velk_find_group(core, uri.constData());
        if (!known.isNull() && *known.uri())
            group = known;
        VelkCall call = velk_call_group(core, group);
        // A null handle also means the group already had a call. That call is left unmarked, so
        // one the user placed is still saved in snapshots.
        if (!call.isNull())
            call.setRegional(true);
    }
}

void velk_sessions_call_autoconnect_groups(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    // Walks a clone, so a change to the core's list while calls are being placed does not disturb
    // the loop.
    VelkList<VelkGroup> groups = VelkList<VelkGroup>::clone(velk_get_local_groups(core));
    for (const VelkGroup& group : groups.elements()) {
        if (!group.flag(VELK_GROUP_FLAG_AUTO_CONNECT) || hasCallFor(core, group))
            continue;
        velk_log(VELK_LOG_DEBUG, "[session]: Auto-connect group: %s", group.uri());
        group.call(core);
    }
}

void velk_sessions_call_pre_established(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    VelkSessions sessions = velk_get_sessions(core);
    // At most one pre-established session is set up from here. It is filed without being
    // announced, so the application gets no outgoing event for it.
    if (!sessions || velk_sessions_get_pre_established(sessions.data()).size() > 0)
        return;
    VelkCallData* call = velk_sip_invite_pre_established(core);
    if (!call)
        return;
    velk_call_set_user(call, velk_get_myself(core));
    velk_call_set_type(call, VELK_CALL_TYPE_PRE_ESTABLISHED);
    (void)fileOutgoingCall(core, call, false);
}

/* ---- snapshot ---- */

VelkContact velk_call_snapshot_contact(const VelkCallSnapshot& snapshot)
{
    // A personal call is known by its first participant. An incoming one without participants is
    // known by its caller, held in the user field. If neither is there, the group is the answer,
    // as for all other types.
    if (snapshot.type == VELK_CALL_TYPE_ONE_TO_ONE || snapshot.type == VELK_CALL_TYPE_ADHOC) {
        if (snapshot.participants.size() > 0)
            return snapshot.participants.at(0);
        if (snapshot.direction == VELK_CALL_DIRECTION_INCOMING && !snapshot.user.isNull() && *snapshot.user.uri())
            return snapshot.user;
    }
    return snapshot.group;
}

bool VelkSessionsSnapshot::contains(const VelkContact& contact) const
{
    for (const VelkCallSnapshot& kept : snapshots_)
        if (velk_call_snapshot_contact(kept) == contact)
            return true;
    return false;
}

void VelkSessionsSnapshot::save()
{
    // Each save starts afresh, so saving while there are no calls also forgets what was remembered
    // before.
    snapshots_.clear();
    // The pre-established session is set up again by the PoC connect itself.
    for (const VelkCall& call : velk_sessions_get_calls(core_).elements()) {
        // Regional calls depend on the access point and are placed by
        // velk_sessions_call_regional_groups(), so they are not brought back from here.
        if (call.isRegional())
            continue;
        VelkCallSnapshot snapshot(call);
        // The first call for a contact is kept and later ones are skipped, so a restore does not
        // invite the same contact twice.
        if (!contains(velk_call_snapshot_contact(snapshot)))
            snapshots_.append(snapshot);
    }
    dump();
}

void VelkSessionsSnapshot::dump() const
{
    if (snapshots_.isEmpty()) {
        velk_log(VELK_LOG_INFO, "[session]: snapshot: No sessions saved\n");
        return;
    }
    velk_log(VELK_LOG_INFO, "[session]: snapshot: Saved %d session(s):\n", static_cast<int>(snapshots_.size()));
    int number = 1;
    for (const VelkCallSnapshot& snapshot : snapshots_)
        velk_log(VELK_LOG_INFO, "[session]: snapshot: %d. %s\n", number++, velk_call_snapshot_contact(snapshot).uri());
}

/* The INVITE that sets a remembered call up again, as the kind of call it was. */
static VelkCallData* velk_snapshot_invite(velk* core, const VelkCallSnapshot& snapshot)
{
    const bool personal = snapshot.type == VELK_CALL_TYPE_ONE_TO_ONE || snapshot.type == VELK_CALL_TYPE_ADHOC;
    // The order of the cases matters: known participants are invited first, all of them, even when
    // a group is set as well.
    if (personal && snapshot.participants.size() > 0)
        return velk_sip_invite_adhoc(core, snapshot.participants);
    // An incoming one-to-one call without participants has its peer in the user field. The roles
    // turn round: a call that came from sip:x is restored by inviting sip:x.
    if (personal && snapshot.direction == VELK_CALL_DIRECTION_INCOMING && snapshot.type == VELK_CALL_TYPE_ONE_TO_ONE
        && *snapshot.user.uri()) {
        VelkList<VelkUser> peer;
        peer.append(snapshot.user);
        return velk_sip_invite_adhoc(core, peer);
    }
    // Reached by group calls and by personal calls without a usable peer. With no group URI
    // either, there is nobody to invite and the restore fails.
    if (*snapshot.group.uri())
        return velk_sip_invite_group(core, snapshot.group);
    return nullptr;
}

bool VelkSessionsSnapshot::restoreCall(const VelkCallSnapshot& snapshot)
{
    // The contact may have called, or been called, since the snapshot was taken; the newer call is
    // kept. False here means "nothing placed", and restore() does not look at it.
    if (hasCallFor(core_, velk_call_snapshot_contact(snapshot)))
        return false;
    VelkCallData* call = velk_snapshot_invite(core_, snapshot);
    if (!call) {
        velk_log(VELK_LOG_WARNING, "[sessions]: Failed to restore call with '%s' <%s>\n", snapshot.group.name(),
                 snapshot.group.uri());
        return false;
    }
    // Done before filing, so that event receivers and the check for the next snapshot see the
    // right contact. The direction is restored too: a call that came in keeps naming its peer
    // through the user field when it is saved again.
    VelkCall(call).restore(snapshot);
    (void)fileOutgoingCall(core_, call, true);
    return true;
}

void VelkSessionsSnapshot::restore()
{
    // Each remembered call gets one attempt. The list is emptied even if some failed, so a second
    // restore does nothing until the next save.
    for (const VelkCallSnapshot& snapshot : snapshots_)
        restoreCall(snapshot);
    snapshots_.clear();
}

void velk_sessions_save_snapshot(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    snapshotOf(core)->save();
}

void velk_sessions_restore_snapshot(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    snapshotOf(core)->restore();
}

/* ---- keeping calls going ---- */

void velk_sessions_refresh(velk* core, int now)
{
    VELK_ASSUME_VOID(core != NULL);
    // The handles keep the calls; the requests go out after the sessions lock is released.
    VelkList<VelkCall> calls = velk_sessions_get_calls(core);
    // Pre-established sessions are kept apart from the other calls and have to be added here, or
    // their refresh would never be sent.
    VelkSessions sessions = velk_get_sessions(core);
    if (sessions)
        for (const VelkCall& call : velk_sessions_get_pre_established(sessions.data()).elements())
            calls.append(call);
    for (const VelkCall& call : calls.elements())
        velk_call_refresh(core, call.data(), now);
}

void velk_call_refresh(velk* core, VelkCallData* call, int now)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(call != NULL);
    // A time of 0 means nothing is due. With a refresh time of 1000, a pass at 999 sends nothing
    // and one at 1000 sends the INVITE. The two timers are independent, so one pass may send both
    // requests.
    if (call->session_refresh_time > 0 && now >= call->session_refresh_time)
        velk_call_resend_invite(core, call);
    if (call->subscription_refresh_time > 0 && now >= call->subscription_refresh_time)
        velk_call_subscribe_conference(call);
}

void velk_call_resend_invite(velk* core, VelkCallData* call)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(call != NULL);
    // Cleared before the request goes out, so that later refresh passes do not repeat it until a
    // new time is set.
    call->session_refresh_time = 0;
    velk_sip_reinvite(core, call, false);
}

void velk_call_subscribe_conference(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    // Without a core nothing can be sent, and the refresh time is left as it was. Otherwise it is
    // cleared first, for the same reason as in velk_call_resend_invite().
    velk* core = velk_call_core(call);
    if (!core)
        return;
    call->subscription_refresh_time = 0;
    velk_sip_subscribe_conference(core, call, "3600");
}

/* ---- SIP events ---- */

void velk_session_on_invite_answered(velk* core, osip_message_t* message)
{
    VelkCall call = callOfMessage(core, message);
    // A pre-established session is answered too, but it is not a conversation: it is neither
    // announced nor made active, and gets no conference subscription here.
    if (call.isNull() || call.type() == VELK_CALL_TYPE_PRE_ESTABLISHED)
        return;
    velk_event_emit(core, VELK_EVENT_CALL_ESTABLISHED, reinterpret_cast<intptr_t>(call.data()), 0, nullptr);
    call.setActive();
    // Subscribes at once, whatever the refresh time says; later subscriptions come from
    // velk_call_refresh().
    velk_call_subscribe_conference(call.data());
}

void velk_session_on_call_ended(velk* core, osip_message_t* message)
{
    // The handle keeps the record alive while the sessions drop theirs, so it is still valid
    // throughout the removal.
    VelkCall call = callOfMessage(core, message);
    if (call.isNull())
        return;
    VelkSessions sessions = velk_get_sessions(core);
    if (sessions)
        velk_sessions_remove_call(sessions.data(), call.data(), VELK_CALL_END_LOCAL);
}

void velk_session_on_invite_timeout(velk* core, osip_message_t* message)
{
    VelkCall call = callOfMessage(core, message);
    if (call.isNull())
        return;
    // An unanswered INVITE does not end the call. It stays filed and the INVITE is sent again,
    // whereas an unanswered BYE or CANCEL removes the call.
    velk_call_resend_invite(core, call.data());
}

/* A BYE or CANCEL nobody answered: the call is over all the same. */
static void velk_session_on_request_timeout(velk* core, osip_message_t* request)
{
    char* callId = nullptr;
    // A request without a readable Call-ID cannot be matched to a call and is ignored.
    if (!request->call_id || osip_call_id_to_str(request->call_id, &callId) != OSIP_SUCCESS || !callId)
        return;
    // The lookup hands over a counted reference, dropped by the unref at the end. The text is
    // needed only for the lookup and is freed with osip_free, as osip allocated it.
    VelkCallData* call = velk_call_get_by_callid(core, callId);
    osip_free(callId);
    if (!call)
        return;
    // Removal comes before the unref: the reference from the lookup keeps the record valid while
    // the sessions let go of it.
    velk_sessions_remove_call(core->sessions, call, VELK_CALL_END_TIMEOUT);
    velk_call_unref(call);
}

void velk_session_register_sip_events(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    // These three events report what became of a call. The routes below are chosen by message kind
    // and method and carry the SIP messages themselves.
    velk_sip_register_event_callback(core, VELK_SIP_EVENT_CALL_ESTABLISHED, velk_session_on_invite_answered);
    velk_sip_register_event_callback(core, VELK_SIP_EVENT_CALL_TERMINATED, velk_session_on_call_ended);
    velk_sip_register_event_callback(core, VELK_SIP_EVENT_INVITE_TIMEOUT, velk_session_on_invite_timeout);
    velk_sip_register_route(core, VELK_SIP_ROUTE_REQUEST, "INVITE", velk_sip_handler_request_invite);
    velk_sip_register_route(core, VELK_SIP_ROUTE_REQUEST, "BYE", velk_sip_handler_request_bye);
    velk_sip_register_route(core, VELK_SIP_ROUTE_REQUEST, "CANCEL", velk_sip_handler_request_cancel);
    velk_sip_register_route(core, VELK_SIP_ROUTE_RESPONSE, "INVITE", velk_sip_handler_response_invite);
    // Responses to BYE and CANCEL share one handler, since either request is sent to end the call.
    velk_sip_register_route(core, VELK_SIP_ROUTE_RESPONSE, "BYE", velk_sip_handler_response_end);
    velk_sip_register_route(core, VELK_SIP_ROUTE_RESPONSE, "CANCEL", velk_sip_handler_response_end);
    velk_sip_register_message_route(core, VELK_SIP_ROUTE_STRAY_ACK, "ACK", velk_sip_handler_request_ack_accept);
    // Both methods need the time-out route, otherwise a call whose peer no longer answers would
    // stay in the sessions after hanging up.
    velk_sip_register_message_route(core, VELK_SIP_ROUTE_TIMEOUT, "BYE", velk_session_on_request_timeout);
    velk_sip_register_message_route(core, VELK_SIP_ROUTE_TIMEOUT, "CANCEL", velk_session_on_request_timeout);
    // The core reaches the session code through these hooks. Saving and restoring are paired: a
    // restore brings back only what the last save kept.
    core->session_hooks.refresh = velk_sessions_refresh;
    core->session_hooks.end_all_calls = velk_sessions_end_all_calls;
    core->session_hooks.save_snapshot = velk_sessions_save_snapshot;
    core->session_hooks.restore_snapshot = velk_sessions_restore_snapshot;
    // Adapts the signature: the hook receives the core, while velk_sessions_clear() takes the
    // sessions.
    core->session_hooks.clear = [](velk* owner) { velk_sessions_clear(owner->sessions); };
    velk_event_register_call_ended_hook(velk_call_log_stats);
    velk_sessions_register_contact_calls();
}
