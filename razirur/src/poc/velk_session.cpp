/*
 * Builds the calls of one core, keeps them in a linked list and takes them down again. A call
 * starts in velk_call_new_full with its timers and RTP session, enters the list through
 * velk_sessions_add_call, and leaves it through velk_sessions_remove_call, which moves the active
 * role on, announces the end and detaches the call from its core. The sessions mutex guards the
 * list and the active call; dialog, RTP session, SSRC map and floor each have their own lock in
 * the call or its talkburst record. Lookups returning a raw VelkCallData pointer hand over a
 * reference the caller must drop, while VelkCall handles manage their own.
 */
#include "velk_session.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <event2/buffer.h>
#include <event2/event.h>

#include "velk_record.h"
#include "velk_codec.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_event_delivery.h"
#include "velk_log.h"
#include "velk_rtcp.h"
#include "velk_rtp.h"
#include "velk_sip_service.h"
#include "velk_talkburst.h"
#include "velk_utils.h"

namespace {

unsigned nowSeconds()
{
    return static_cast<unsigned>(time(nullptr));
}

VelkSessionsData* sessionsOf(velk* core)
{
    return core ? core->sessions : nullptr;
}

bool sipConnected(velk* core)
{
    return core && core->sip_service && core->sip_service->isConnected();
}

void emitCallEvent(velk* core, int code, VelkCallData* call, intptr_t b)
{
    velk_event_emit(core, code, reinterpret_cast<intptr_t>(call), b, nullptr);
}

// The timer is added for one expiry at a time, so velk_call_on_tick comes back here after its
// work. A detached call has no core and is not armed again.
void callArmTick(VelkCallData* call)
{
    velk* core = velk_call_core(call);
    if (!core || !call->tick_event)
        return;
    struct timeval second = {1, 0};
    if (!velk_event_add(core, call->tick_event, &second))
        velk_log(VELK_LOG_DEBUG, "[session]: Error adding call timers events\n");
}

/* Opens the call's timers and its RTP session; false when the RTP session fails. */
bool callOpenRtp(velk* core, VelkCallData* call, int rtp_socket, int rtcp_socket)
{
    // T13 is only created here; velk_call_start_t13 arms it. A timer that could not be created is
    // logged but does not fail the call, as the arming functions check for null. On a false result
    // the timers stay with the call, and velk_call_free releases them.
    call->tick_event = velk_event_new_timer(core, velk_call_on_tick, call);
    call->t13_event = velk_event_new_timer(core, velk_call_on_t13, call);
    if (!call->tick_event || !call->t13_event)
        velk_log(VELK_LOG_DEBUG, "[session]: Error adding call timers events\n");
    callArmTick(call);
    if (rtp_socket >= 0 || rtcp_socket >= 0) {
        // The RTP library cannot take a remote address for sockets handed to it, so a call on
        // them could never send: refuse rather than make a mute call.
        velk_log(VELK_LOG_ERROR, "[session]: Given RTP sockets %d/%d are not supported\n", rtp_socket, rtcp_socket);
        return false;
    }
    return velk_rtp_session_new(core, call) == 1;
}

// The caller holds the sessions mutex and has taken the reference the list will own. The call must
// not be listed already, since its single `next` field is the link. Appending keeps the list in
// order of arrival, which decides the successor of an active call.
void callListAppend(VelkSessionsData* sessions, VelkCallData* call)
{
    VelkCallData** link = &sessions->head;
    while (*link)
        link = &(*link)->next;
    call->next = nullptr;
    *link = call;
}

// Walking the links instead of the calls lets the head be removed like any other entry: in A, B,
// C, removing B makes A's `next` point to C. The list's reference is not dropped here; on true the
// caller has to do it.
bool callListRemove(VelkSessionsData* sessions, VelkCallData* call)
{
    for (VelkCallData** link = &sessions->head; *link; link = &(*link)->next) {
        if (*link == call) {
            *link = call->next;
            call->next = nullptr;
            return true;
        }
    }
    return false;
}

/* The first call of the list that `match` accepts, with a reference, under the mutex. */
template <typename Match>
VelkCallData* findCall(VelkSessionsData* sessions, Match match)
{
    if (!sessions)
        return nullptr;
    // `match` runs with the mutex held, so it must not call anything that locks the sessions
    // again. The reference is taken before the lock is left, otherwise another thread could remove
    // and free the call in between.
    std::lock_guard<std::mutex> lock(sessions->mutex);
    for (VelkCallData* call = sessions->head; call; call = call->next) {
        if (match(call))
            return static_cast<VelkCallData*>(static_cast<void*>(velk_object_ref(call)));
    }
    return nullptr;
}

// Returns a snapshot whose handles keep the calls alive after the mutex is left, so callers can
// iterate while calls are added or removed. With preEstablished false it collects calls of every
// other type, including those whose type is still unknown.
VelkList<VelkCall> collectCalls(VelkSessionsData* sessions, bool preEstablished)
{
    VelkList<VelkCall> calls;
    if (!sessions)
        return calls;
    std::lock_guard<std::mutex> lock(sessions->mutex);
    for (VelkCallData* call = sessions->head; call; call = call->next) {
        if ((call->type == VELK_CALL_TYPE_PRE_ESTABLISHED) == preEstablished)
            calls.append(VelkCall(call));
    }
    return calls;
}

void destroyMembers(VelkCallData* call)
{
    delete call;
}

} // namespace

/* ---- calls ---- */

VelkCallData* velk_call_new_with_id(velk* core, const char* callid, unsigned direction)
{
    VELK_ASSUME(core != NULL, nullptr);
    VELK_ASSUME(callid != NULL, nullptr);
    osip_call_id_t* header = nullptr;
    if (osip_call_id_init(&header) != 0)
        return nullptr;
    if (osip_call_id_parse(header, callid) != 0) {
        osip_call_id_free(header);
        return nullptr;
    }
    VelkCallData* call = velk_call_new(core, header, direction);
    osip_call_id_free(header);
    return call;
}

VelkCallData* velk_call_new(velk* core, osip_call_id_t* callid, unsigned direction)
{
    return velk_call_new_full(core, callid, direction, -1, -1);
}

// Returns a call that is not in the sessions list yet; the caller adds it with
// velk_sessions_add_call. Null sockets are expressed as -1, and a direction must be known. Each
// failure after the allocation goes through velk_call_free, which therefore has to cope with a
// half-filled call.
VelkCallData* velk_call_new_full(velk* core, osip_call_id_t* callid, unsigned direction, int rtp_socket,
                                 int rtcp_socket)
{
    VELK_ASSUME(direction != VELK_CALL_DIRECTION_UNKNOWN, nullptr);
    VELK_ASSUME(core != NULL, nullptr);
    VELK_ASSUME(callid != NULL, nullptr);
    auto* call = new VelkCallData();
    velk_object_init(&call->object, velk_call_free);
    if (osip_call_id_to_str(callid, &call->callid) != 0 || !call->callid) {
        velk_call_free(&call->object);
        return nullptr;
    }
    unsigned now = nowSeconds();
    call->talkburst = velk_talkburst_new(call);
    // Must be set before callOpenRtp, because callArmTick reads the core from the call and would
    // leave the tick unarmed without it.
    call->velk_core = core;
    call->still_alive_time = now;
    call->still_alive_stage = 0;
    call->last_rtp_send_time = static_cast<int>(now);
    call->ssrc = static_cast<uint32_t>(random());
    call->creation_time = now;
    call->direction = direction;
    call->ssrc_map = new velk_ssrc_map();
    // The call's own SSRC is mapped too, so a lookup of it yields our own address and nickname.
    // The mapping function requires non-null texts, hence the empty strings.
    velk_call_ssrc_add_mapping(call, call->ssrc, core->own_address ? core->own_address : "",
                               core->nickname ? core->nickname : "");
    if (!callOpenRtp(core, call, rtp_socket, rtcp_socket)) {
        velk_log(VELK_LOG_ERROR, "[session]: Error creating RTP session\n");
        velk_call_free(&call->object);
        return nullptr;
    }
    return call;
}

// Runs as the release function given to velk_object_init, and directly when construction fails, so
// members may still be null.
void velk_call_free(velk_object* object)
{
    auto* call = reinterpret_cast<VelkCallData*>(object);
    velk_log(VELK_LOG_DEBUG, "[session]: Freeing call %s\n", call->callid ? call->callid : "(null)");
    // First of all, because the timer callbacks hold a plain pointer to the call. It also needs
    // the floor lock, which lives in the talkburst record freed further down.
    velk_call_stop_timers(call);
    if (call->rtp_session)
        velk_rtp_session_free(call);
    if (call->dialog)
        osip_dialog_free(call->dialog);
    if (call->conference_dialog)
        osip_dialog_free(call->conference_dialog);
    for (velk_codec_t* codec : call->replaced_codecs)
        velk_codec_free(codec);
    if (call->codec)
        velk_codec_free(call->codec);
    // This id comes from strdup and goes back with free, while callid was allocated by the osip
    // library and needs osip_free.
    free(call->conference_callid);
    if (call->callid)
        osip_free(call->callid);
    if (call->ssrc_map) {
        for (velk_ssrc_mapping* mapping : *call->ssrc_map)
            velk_ssrc_mapping_destroy(mapping);
        delete call->ssrc_map;
    }
    velk_talkburst_free(call->talkburst);
    velk_object_deinit(&call->object);
    destroyMembers(call);
    velk_log(VELK_LOG_DEBUG, "[session]: Call freed!\n");
}

// Accepts null, so the result of a lookup can be passed on without a check.
void velk_call_unref(VelkCallData* call)
{
    if (call)
        velk_object_unref(call);
}

velk* velk_call_core(VelkCallData* call)
{
    return call ? call->velk_core.load() : nullptr;
}

int velk_call_get_type(VelkCallData* call)
{
    VELK_ASSUME(call != NULL, VELK_CALL_TYPE_UNKNOWN);
    return call->type;
}

void velk_call_set_type(VelkCallData* call, int type)
{
    VELK_ASSUME_VOID(call != NULL);
    call->type = type;
}

void velk_call_set_group(VelkCallData* call, const VelkGroup& group)
{
    VELK_ASSUME_VOID(call != NULL);
    call->group = group;
}

VelkGroup velk_call_get_group(VelkCallData* call)
{
    VELK_ASSUME(call != NULL, VelkGroup());
    return call->group;
}

// While the call has a core, the user is obtained from the core by URI and name; a detached call
// keeps the given object.
void velk_call_set_user(VelkCallData* call, const VelkUser& user)
{
    VELK_ASSUME_VOID(call != NULL);
    velk* core = velk_call_core(call);
    call->user = core ? velk_get_user(core, user.uri(), user.name()) : user;
}

void velk_call_add_participant(VelkCallData* call, const VelkUser& user)
{
    VELK_ASSUME_VOID(call != NULL);
    call->participants.append(user);
}

// Stores a copy, and null clears the id. The old id is freed before the new one is copied, so the
// argument must not point to the call's own conference_callid.
bool velk_call_set_conference_subscription_id(VelkCallData* call, const char* callid)
{
    VELK_ASSUME(call != NULL, false);
    free(call->conference_callid);
    call->conference_callid = callid ? strdup(callid) : nullptr;
    return true;
}

bool velk_call_is_connected(VelkCallData* call)
{
    if (!call)
        return false;
    std::lock_guard<std::mutex> lock(call->dialog_mutex);
    return call->dialog && call->dialog->state == DIALOG_CONFIRMED;
}

VelkContact velk_call_contact(VelkCallData* call)
{
    if (!call)
        return VelkContact();
    // Any type other than one-to-one, the unknown type included, is represented by its group. For
    // a one-to-one call the peer depends on who called: the first participant when we did, the
    // call's user when the call came in.
    if (call->type != VELK_CALL_TYPE_ONE_TO_ONE)
        return call->group;
    if (call->direction == VELK_CALL_DIRECTION_OUTGOING)
        return call->participants.isEmpty() ? VelkUser() : call->participants.at(0);
    return call->user;
}

/* ---- SSRC map ---- */

velk_ssrc_mapping* velk_ssrc_mapping_new(uint32_t ssrc, const char* uri, const char* nickname)
{
    auto* mapping = new velk_ssrc_mapping;
    mapping->ssrc = ssrc;
    mapping->contact = new VelkContact(uri, nickname);
    return mapping;
}

void velk_ssrc_mapping_destroy(velk_ssrc_mapping* mapping)
{
    if (!mapping)
        return;
    delete mapping->contact;
    delete mapping;
}

velk_ssrc_mapping* velk_ssrc_mapping_find(velk_ssrc_map* map, uint32_t ssrc)
{
    if (!map)
        return nullptr;
    for (velk_ssrc_mapping* mapping : *map) {
        if (mapping->ssrc == ssrc)
            return mapping;
    }
    return nullptr;
}

// Drops entries from the front, the oldest first, and destroys them: with 100 mappings, adding
// another removes the first. The caller holds ssrc_map_mutex.
void velk_ssrc_mapping_trim(velk_ssrc_map* map)
{
    while (map && map->size() > VELK_SSRC_MAP_MAX)
        velk_ssrc_mapping_destroy(map->takeFirst());
}

void velk_call_ssrc_add_mapping(VelkCallData* call, uint32_t ssrc, const char* sender, const char* nickname)
{
    VELK_ASSUME_VOID(call != NULL);
    VELK_ASSUME_VOID(sender != NULL);
    VELK_ASSUME_VOID(nickname != NULL);
    std::lock_guard<std::mutex> lock(call->ssrc_map_mutex);
    // The first mapping of an SSRC stays; a later one with another sender or nickname is ignored
    // until the old entry has been trimmed.
    if (velk_ssrc_mapping_find(call->ssrc_map, ssrc)) {
        velk_log(VELK_LOG_DEBUG, "[session] velk_call_ssrc_add_mapping: Already in map\n");
        return;
    }
    call->ssrc_map->append(velk_ssrc_mapping_new(ssrc, sender, nickname));
    velk_ssrc_mapping_trim(call->ssrc_map);
}

VelkContact velk_call_ssrc_lookup(VelkCallData* call, uint32_t ssrc)
{
    if (!call)
        return VelkContact();
    std::lock_guard<std::mutex> lock(call->ssrc_map_mutex);
    velk_ssrc_mapping* mapping = velk_ssrc_mapping_find(call->ssrc_map, ssrc);
    // Builds a new contact while the lock is held, since a mapping may be trimmed and destroyed as
    // soon as it is released.
    return mapping ? VelkContact(mapping->contact->uri(), mapping->contact->name()) : VelkContact();
}

/* ---- ports and timers ---- */

uint16_t velk_call_get_local_rtp_port(VelkCallData* call)
{
    if (!call) {
        velk_log(VELK_LOG_DEBUG, "[session]: call is NULL\n");
        return 0;
    }
    std::lock_guard<std::mutex> lock(call->rtp_mutex);
    return call->rtp_session ? static_cast<uint16_t>(rtp_session_get_local_port(call->rtp_session)) : 0;
}

// TBCP uses the port next to the RTP port: RTP on 40000 gives 40001.
uint16_t velk_call_get_local_tbcp_port(VelkCallData* call)
{
    return static_cast<uint16_t>(velk_call_get_local_rtp_port(call) + 1);
}

/* T13 is armed and stopped inside floor transitions, so under the floor lock. */
void velk_call_start_t13(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    velk* core = velk_call_core(call);
    VelkSessionsData* sessions = sessionsOf(core);
    if (!core || !sessions || !call->t13_event || !velk_event_add(core, call->t13_event, &sessions->t13_interval)) {
        velk_log(VELK_LOG_ERROR, "[call]: Error starting timer T13!\n");
        return;
    }
    // Set after the event was added, yet an expiry cannot miss it: it needs the floor lock, which
    // the caller holds until the transition is complete.
    call->t13_armed = true;
    velk_log(VELK_LOG_INFO, "[call]: T13 (end of media) timer started\n");
}

void velk_call_stop_t13(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    // Cleared before the event is deleted and even if that fails, so a late expiry still finds the
    // timer disarmed.
    call->t13_armed = false;
    // Off the events thread a plain event_del waits for a running expiry, which waits for
    // the floor lock that our caller holds.
    if (!call->t13_event || event_del_noblock(call->t13_event) != 0) {
        velk_log(VELK_LOG_ERROR, "[call]: Error stopping timer T13!\n");
        return;
    }
    velk_log(VELK_LOG_INFO, "[call]: T13 (end of media) timer stopped\n");
}

// Must not be called with the floor lock held: it takes that lock itself and then waits for
// running expiries that need it.
void velk_call_stop_timers(VelkCallData* call)
{
    VELK_ASSUME_VOID(call != NULL);
    velk_event_free_and_null(&call->tick_event);
    struct event* t13 = nullptr;
    struct event* release = nullptr;
    {
        // The send thread may schedule the release meanwhile: it does so under the floor lock.
        // The events are freed only after the lock is left, since freeing waits for a running
        // expiry and the expiry takes the floor lock.
        std::unique_lock<std::mutex> floor;
        // A call whose construction failed early has no talkburst record, and so no floor lock to
        // take.
        if (call->talkburst)
            floor = std::unique_lock<std::mutex>(call->talkburst->lock);
        // Moving the pointers out under the lock leaves null behind, so a velk_call_start_t13 that
        // gets the lock afterwards fails instead of arming an event about to be freed.
        std::swap(t13, call->t13_event);
        std::swap(release, call->release_event);
        call->t13_armed = false;
    }
    velk_event_free_and_null(&t13);
    velk_event_free_and_null(&release);
    velk_rtp_session_free_events(call);
}

// Can be repeated: the second time the core is null and nothing is done. The call object itself
// lives on for those who still hold references.
void velk_call_detach(VelkCallData* call)
{
    if (!call || !velk_call_core(call))
        return;
    velk_call_stop_timers(call);
    call->velk_core = nullptr;
}

// Takes the transaction by clearing the dialog's instance under the lock, so a second claim made
// meanwhile gets null. The claim holds no reference, so the caller must keep the call alive as
// long as the claim exists.
VelkInviteClaim::VelkInviteClaim(VelkCallData* call) : call_(call)
{
    if (!call)
        return;
    std::lock_guard<std::mutex> lock(call->dialog_mutex);
    dialog_ = call->dialog;
    if (!dialog_)
        return;
    transaction_ = static_cast<osip_transaction_t*>(osip_dialog_get_instance(dialog_));
    osip_dialog_set_instance(dialog_, nullptr);
}

VelkInviteClaim::~VelkInviteClaim()
{
    if (!call_ || !transaction_)
        return;
    std::lock_guard<std::mutex> lock(call_->dialog_mutex);
    // The dialog may have been replaced and freed since the claim was made; the transaction is
    // given back only if the call still has the same one. After keep() the call pointer is null
    // and this point is not reached.
    if (call_->dialog == dialog_)
        osip_dialog_set_instance(dialog_, transaction_);
}

void velk_call_on_tick(int, short, void* arg)
{
    auto* call = static_cast<VelkCallData*>(arg);
    if (!velk_call_core(call))
        return;
    velk_rtcp_check_timers(call);
    velk_rtcp_send_still_alive(call);
    velk_rtp_send_keepalive(call);
    callArmTick(call);
}

// The armed flag is not tested here, where the floor lock is not held. The message is therefore
// logged even for an expiry that lost against velk_call_stop_t13 and will have no effect.
void velk_call_on_t13(int, short, void* arg)
{
    auto* call = static_cast<VelkCallData*>(arg);
    velk_log(VELK_LOG_INFO, "[call]: T13 (end of media) timer expired. Talkburst idle.\n");
    velk_talkburst_t13_expired(call->talkburst);
}

/* ---- sessions ---- */

VelkSessionsData::VelkSessionsData(velk* owner) : core(owner) {}

VelkSessionsData::~VelkSessionsData()
{
    velk_sessions_clear(this);
    // The snapshot of calls kept across a connection loss comes with the call set-up.
    active = VelkCall();
}

VelkSessionsData* velk_sessions_new(velk* core)
{
    VELK_ASSUME(core != NULL, nullptr);
    auto* sessions = new VelkSessionsData(core);
    // QSharedData starts counting at zero. Without this reference, the first temporary
    // VelkSessions from velk_get_sessions would delete the object when it goes away.
    sessions->ref.ref(); // the core's reference
    return sessions;
}

// Drops the core's reference only. If a VelkSessions still exists, the object lives until the last
// of them is gone.
void velk_sessions_free(VelkSessionsData* sessions)
{
    if (sessions && !sessions->ref.deref())
        delete sessions;
}

VelkSessions velk_get_sessions(velk* core)
{
    VELK_ASSUME(core != NULL, VelkSessions());
    return VelkSessions(core->sessions);
}

// The list takes a reference of its own; the caller keeps the one it has and must still drop it.
void velk_sessions_add_call(VelkSessionsData* sessions, VelkCallData* call)
{
    VELK_ASSUME_VOID(sessions != NULL);
    VELK_ASSUME_VOID(call != NULL);
    std::lock_guard<std::mutex> lock(sessions->mutex);
    if (velk_object_ref(call))
        callListAppend(sessions, call);
}

VelkCallData* velk_sessions_get_active_call(const VelkSessions& sessions)
{
    if (!sessions)
        return nullptr;
    std::lock_guard<std::mutex> lock(sessions->mutex);
    VelkCallData* call = sessions->active.data();
    return call && velk_object_ref(call) ? call : nullptr;
}

// A call that is not connected is refused and the active call stays as it was; an empty handle
// clears it. The event goes out after the mutex is left, and only if the active call really
// changed.
void velk_sessions_set_active_call(VelkSessionsData* sessions, const VelkCall& call)
{
    VELK_ASSUME_VOID(sessions != NULL);
    if (!call.isNull() && !velk_call_is_connected(call.data()))
        return;
    // Declared outside the locked block so that the old call's reference is dropped after the
    // mutex is released; if it is the last one, the call is not freed under the lock.
    VelkCall previous;
    {
        std::lock_guard<std::mutex> lock(sessions->mutex);
        previous = sessions->active;
        sessions->active = call;
    }
    if (previous.data() != call.data())
        emitCallEvent(sessions->core, VELK_EVENT_ACTIVE_CALL, call.data(), 0);
}

// May be called more than once for a call, even from different threads: only the one that finds it
// in the list announces the end, detaches it and drops the list's reference.
void velk_sessions_remove_call(VelkSessionsData* sessions, VelkCallData* call, int reason)
{
    if (!sessions || !call)
        return;
    velk_log(VELK_LOG_DEBUG, "[session]: Finishing call: %s\n", call->callid);
    // Keeps the call alive to the end of this function, even after the active handle and the list
    // have let go of it.
    VelkCall ending(call);
    bool wasActive;
    {
        std::lock_guard<std::mutex> lock(sessions->mutex);
        wasActive = sessions->active.data() == call;
    }
    // The mutex is free again here because the functions below lock it themselves. The first other
    // connected call in list order takes over: if A ends, B is still being set up and C is
    // connected, C becomes active. If there is none, `next` stays empty and the active call is
    // cleared.
    if (wasActive) {
        VelkCall next;
        VelkList<VelkCall> calls = velk_sessions_get_calls(sessions->core);
        for (int i = 0; i < calls.size(); ++i) {
            VelkCall candidate = calls.at(i);
            if (candidate.data() != call && velk_call_is_connected(candidate.data())) {
                next = candidate;
                break;
            }
        }
        velk_sessions_set_active_call(sessions, next);
    }
    velk_talkburst_session_release(call->talkburst);
    bool listed;
    {
        std::lock_guard<std::mutex> lock(sessions->mutex);
        listed = callListRemove(sessions, call);
    }
    if (!listed)
        return;
    // Pre-established sessions end without an event. For other calls it is emitted while the call
    // still has its core, before the detach below.
    if (call->type != VELK_CALL_TYPE_PRE_ESTABLISHED)
        emitCallEvent(sessions->core, VELK_EVENT_CALL_ENDED, call, reason);
    velk_call_detach(call);
    velk_object_unref(call);
}

void velk_sessions_clear(VelkSessionsData* sessions)
{
    VELK_ASSUME_VOID(sessions != NULL);
    velk_log(VELK_LOG_DEBUG, "[session]: Destroying all calls ...\n");
    // Done before the loop so that velk_sessions_remove_call does not promote the next connected
    // call each time one is ended.
    velk_sessions_set_active_call(sessions, VelkCall());
    // Fetches the head anew each round, since velk_sessions_remove_call needs the mutex and
    // unlinks the call. The extra reference covers the time between the two locks.
    for (;;) {
        VelkCallData* head;
        {
            std::lock_guard<std::mutex> lock(sessions->mutex);
            head = sessions->head ? static_cast<VelkCallData*>(static_cast<void*>(velk_object_ref(sessions->head)))
                                  : nullptr;
        }
        if (!head)
            return;
        velk_sessions_remove_call(sessions, head, VELK_CALL_END_LOCAL);
        velk_object_unref(head);
    }
}

void velk_sessions_end_all_calls(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_log(VELK_LOG_INFO, "[session]: Ending all calls ...\n");
    // Each call ends when its BYE or CANCEL goes out, on the events thread.
    for (const VelkList<VelkCall>& calls : {velk_sessions_get_calls(core), velk_sessions_get_pre_established(core->sessions)}) {
        for (int i = 0; i < calls.size(); ++i)
            calls.at(i).hangup();
    }
}

VelkCallData* velk_call_get_by_callid(velk* core, const char* callid)
{
    VELK_ASSUME(core != NULL, nullptr);
    VELK_ASSUME(callid != NULL, nullptr);
    velk_log(VELK_LOG_DEBUG, "[session]: Look for callid: %s\n", callid);
    // Compares the whole text, case included. Stored ids were written by osip_call_id_to_str, as
    // are those match_msg_to_call looks for, so both have the same form. A call without an id is
    // never handed out by velk_call_new_full.
    return findCall(sessionsOf(core), [callid](VelkCallData* call) { return strcmp(call->callid, callid) == 0; });
}

VelkCallData* velk_call_get_by_rtp_session(velk* core, RtpSession* session)
{
    VELK_ASSUME(core != NULL, nullptr);
    // Null has to be kept out, as it would match the first call that has no RTP session.
    VELK_ASSUME(session != NULL, nullptr);
    return findCall(sessionsOf(core), [session](VelkCallData* call) { return call->rtp_session == session; });
}

VelkCall match_msg_to_call(velk* core, osip_message_t* message)
{
    VELK_ASSUME(core != NULL, VelkCall());
    VELK_ASSUME(message != NULL, VelkCall());
    char* text = nullptr;
    if (!message->call_id || osip_call_id_to_str(message->call_id, &text) != 0 || !text)
        return VelkCall();
    VelkCallData* found = velk_call_get_by_callid(core, text);
    osip_free(text);
    // The handle takes its own reference, after which the one from the lookup is dropped. A
    // message without a Call-ID or without a matching call gives an empty handle.
    VelkCall call(found);
    velk_call_unref(found);
    return call;
}

VelkList<VelkCall> velk_sessions_get_calls(velk* core)
{
    VELK_ASSUME(core != NULL, VelkList<VelkCall>());
    return collectCalls(sessionsOf(core), false);
}

VelkList<VelkCall> velk_sessions_get_pre_established(VelkSessionsData* sessions)
{
    return collectCalls(sessions, true);
}

VelkCall velk_sessions_find_call_for_contact(velk* core, const VelkContact& contact)
{
    VelkList<VelkCall> calls = velk_sessions_get_calls(core);
    for (int i = 0; i < calls.size(); ++i) {
        VelkCall call = calls.at(i);
        if (velk_call_contact(call.data()) == contact)
            return call;
    }
    return VelkCall();
}

VelkCall getCallForConferenceSubscription(const VelkSessions& sessions, const char* subscriptionId)
{
    VELK_ASSUME(subscriptionId != NULL, VelkCall());
    if (!sessions)
        return VelkCall();
    // Pre-established sessions are not searched.
    VelkList<VelkCall> calls = collectCalls(sessions.data(), false);
    for (int i = 0; i < calls.size(); ++i) {
        VelkCall call = calls.at(i);
        if (velk_str_equal(call.data()->conference_callid, subscriptionId))
            return call;
    }
    return VelkCall();
}

VelkCallData* velk_call_get_by_conference_state_callid(velk* core, const char* callid)
{
    VELK_ASSUME(core != NULL, nullptr);
    VELK_ASSUME(callid != NULL, nullptr);
    VelkCall call = getCallForConferenceSubscription(velk_get_sessions(core), callid);
    VelkCallData* found = call.data();
    // The local handle gives up its reference on return, so the raw pointer needs another one,
    // which the caller drops with velk_call_unref.
    return found && velk_object_ref(found) ? found : nullptr;
}

bool velk_session_sip_connected(velk* core)
{
    return sipConnected(core);
}
