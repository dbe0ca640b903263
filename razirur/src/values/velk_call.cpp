// The call handle's lifetime and the pure rules it is read by: the state from the dialog
// and the floor, and conference updates applied to a participant set. Its operations on
// the call record live with the sessions (poc/velk_call_handle.cpp).
#include "velk_call.h"

#include <cinttypes>

#include "velk_log.h"
#include "velk_object.h"
#include "velk_user_factory.h"
#include "velk_xml_sip.h"

static velk_object* velk_call_header(VelkCallData* call)
{
    // The cast holds only while the velk_object stays the first member of VelkCallData; moving it
    // would make the counting work on the wrong bytes.
    return reinterpret_cast<velk_object*>(call);
}

VelkCallData* VelkCall::reference(VelkCallData* call)
{
    if (call && !velk_object_ref(velk_call_header(call)))
        return nullptr; // the reference was refused: hold nothing rather than an unowned call
    return call;
}

void VelkCall::release(VelkCallData* call)
{
    if (call)
        velk_object_unref(velk_call_header(call));
}

VelkCall::VelkCall(VelkCallData* call) : call_(reference(call)) {}

VelkCall::VelkCall(const VelkCall& other) : call_(reference(other.call_)) {}

VelkCall& VelkCall::operator=(const VelkCall& other)
{
    // Handles on the same object skip the counting altogether, which also covers self-assignment.
    if (call_ != other.call_) {
        VelkCallData* previous = call_;
        // The new reference is taken before the old one is dropped, so call_ no longer points at
        // the previous object when its count falls. A refused reference leaves this handle null,
        // and the previous call is still released.
        call_ = reference(other.call_);
        release(previous);
    }
    return *this;
}

VelkCall::~VelkCall()
{
    release(call_);
}

/* ---- state ---- */

int velk_call_state_for(int dialog_stage, bool invite_pending, int floor_semantic)
{
    // The dialog decides first: the floor counts only once the dialog is confirmed, and a pending
    // INVITE only while there is no dialog. An early caller dialog with a granted floor is thus
    // still EARLY_OUTGOING.
    switch (dialog_stage) {
    case VELK_CALL_DIALOG_NONE:
        return invite_pending ? VELK_CALL_STATE_CALLING : VELK_CALL_STATE_NONE;
    case VELK_CALL_DIALOG_EARLY_CALLER:
        return VELK_CALL_STATE_EARLY_OUTGOING;
    case VELK_CALL_DIALOG_EARLY_CALLEE:
        return VELK_CALL_STATE_EARLY_INCOMING;
    case VELK_CALL_DIALOG_CONFIRMED:
        break;
    default:
        return VELK_CALL_STATE_NONE;
    }
    switch (floor_semantic) {
    case VELK_FLOOR_SEMANTIC_DENIED:
        return VELK_CALL_STATE_FLOOR_DENIED;
    case VELK_FLOOR_SEMANTIC_GRANTED:
        return VELK_CALL_STATE_FLOOR_GRANTED;
    case VELK_FLOOR_SEMANTIC_IDLE:
        return VELK_CALL_STATE_FLOOR_IDLE;
    case VELK_FLOOR_SEMANTIC_REVOKED:
        return VELK_CALL_STATE_FLOOR_REVOKED;
    case VELK_FLOOR_SEMANTIC_TAKEN:
        return VELK_CALL_STATE_FLOOR_TAKEN;
    default:
        return VELK_CALL_STATE_CONNECTED;
    }
}

int velk_call_state_reason_for(int state, int floor_reason)
{
    // Slot 0 is never read, as the checks below start at 1. A denied floor with reason 3 gives 1,
    // a revoked one with reason 2 gives 9; reasons outside the tables, and other states, give 0.
    static const int denied[] = {0, 6, 2, 1, 3, 4, 8};  // by TBCP deny reason 1..6
    static const int revoked[] = {0, 1, 9, 5, 7};       // by TBCP revoke reason 1..4
    if (state == VELK_CALL_STATE_FLOOR_DENIED && floor_reason >= 1 && floor_reason <= 6)
        return denied[floor_reason];
    if (state == VELK_CALL_STATE_FLOOR_REVOKED && floor_reason >= 1 && floor_reason <= 4)
        return revoked[floor_reason];
    return 0;
}

/* ---- conference participants ---- */

bool velk_conference_participants_apply(QSet<VelkUser>& participants, int32_t& version,
                                        const VelkConferenceInfo& info, VelkUserFactory& users,
                                        const VelkContact& myself)
{
    if (info.version() <= version)
        return false;
    // Widened to 64 bits so that the difference cannot overflow. Going from version 4 to a partial
    // 6 gives 2 and warns, but the body is still applied.
    if (info.isPartial() && static_cast<int64_t>(info.version()) - version > 1)
        velk_log(VELK_LOG_WARNING,
                 "[call]: Out of sequence partial conference info. Participant list may be out of sync.\n");
    // A partial body edits a copy of the current set; a full one starts empty, so whoever it does
    // not list drops out.
    QSet<VelkUser> next = info.isPartial() ? participants : QSet<VelkUser>();
    for (const VelkParticipantInfo& entry : info.participants().elements()) {
        VelkUser user = users.user(entry.uri.constData(), entry.name.constData());
        // A null `myself` turns this filter off.
        if (!myself.isNull() && user == myself)
            continue;
        switch (entry.status) {
        case VELK_PARTICIPANT_DISCONNECTED:
            next.remove(user);
            break;
        case VELK_PARTICIPANT_CONNECTED:
            next.insert(user);
            break;
        // The user keeps the place held in `next`: unchanged after a partial body, absent after a
        // full one unless another entry connects them.
        case VELK_PARTICIPANT_ON_HOLD:
            velk_log(VELK_LOG_WARNING, "[call]: Ignored participant %s with on-hold status\n", entry.uri.constData());
            break;
        default:
            velk_log(VELK_LOG_WARNING, "[call]: Ignored participant %s with unknown status\n", entry.uri.constData());
            break;
        }
    }
    // The version advances even after a gap, so the next partial body is measured from this one.
    // True means the body was accepted, not that the set differs.
    version = info.version();
    participants = next;
    return true;
}
