#ifndef VELK_CALL_H
#define VELK_CALL_H

#include <cstdint>

#include <QByteArray>
#include <QSet>

#include "velk_contact.h"
#include "velk_group.h"
#include "velk_list.h"
#include "velk_object.h"
#include "velk_user.h"

struct velk;
class VelkConferenceInfo;
class VelkUserFactory;

/* The engine's call object: a counted plain structure whose first member is a velk_object. */
struct VelkCallData;

/* What the application sees of a call (VelkCall::state). */
enum velk_call_direction {
    VELK_CALL_DIRECTION_UNKNOWN = 0,
    VELK_CALL_DIRECTION_INCOMING = 1,
    VELK_CALL_DIRECTION_OUTGOING = 2,
};

enum velk_call_type {
    VELK_CALL_TYPE_CHAT_GROUP = 0,
    VELK_CALL_TYPE_PREARRANGED = 1,
    VELK_CALL_TYPE_ONE_TO_ONE = 2,
    VELK_CALL_TYPE_ADHOC = 3,
    VELK_CALL_TYPE_ONE_TO_MANY_TO_ONE = 4,
    VELK_CALL_TYPE_PRE_ESTABLISHED = 5,
    VELK_CALL_TYPE_UNKNOWN = 6,
};

/* Why a call ended: the second argument of event 8. */
enum velk_call_end_reason {
    VELK_CALL_END_OTHER = 0,
    VELK_CALL_END_NOT_FOUND = 1,
    VELK_CALL_END_FORBIDDEN = 2,
    VELK_CALL_END_UNAVAILABLE = 3,
    VELK_CALL_END_TERMINATED = 4,
    VELK_CALL_END_BAD_REQUEST = 5,
    VELK_CALL_END_BYE_RECEIVED = 7,
    VELK_CALL_END_LOCAL = 8,
    VELK_CALL_END_TIMEOUT = 9,
    VELK_CALL_END_CANCEL_RECEIVED = 10,
    VELK_CALL_END_DECLINED = 11,
    VELK_CALL_END_NOT_ANSWERED = 12,
    VELK_CALL_END_REJECTED = 13,
};

enum velk_call_state {
    VELK_CALL_STATE_NONE = 0,
    VELK_CALL_STATE_CALLING = 1,
    VELK_CALL_STATE_EARLY_OUTGOING = 2,
    VELK_CALL_STATE_CONNECTED = 3, // a confirmed dialog whose floor state is none of the five
    VELK_CALL_STATE_EARLY_INCOMING = 4,
    VELK_CALL_STATE_FLOOR_GRANTED = 6,
    VELK_CALL_STATE_FLOOR_IDLE = 7,
    VELK_CALL_STATE_FLOOR_TAKEN = 8,
    VELK_CALL_STATE_FLOOR_DENIED = 9,
    VELK_CALL_STATE_FLOOR_REVOKED = 10,
};

/* The floor as the application sees it. */
enum velk_floor_semantic {
    VELK_FLOOR_SEMANTIC_NONE = 0,
    VELK_FLOOR_SEMANTIC_IDLE = 1,
    VELK_FLOOR_SEMANTIC_GRANTED = 2,
    VELK_FLOOR_SEMANTIC_TAKEN = 3,
    VELK_FLOOR_SEMANTIC_REVOKED = 4,
    VELK_FLOOR_SEMANTIC_DENIED = 5,
};

/* The dialog side of a call, as far as its state needs it. */
enum velk_call_dialog_stage {
    VELK_CALL_DIALOG_NONE = 0,
    VELK_CALL_DIALOG_EARLY_CALLER = 1,
    VELK_CALL_DIALOG_EARLY_CALLEE = 2,
    VELK_CALL_DIALOG_CONFIRMED = 3,
    VELK_CALL_DIALOG_OTHER = 4,
};

/* The call state from its dialog, a pending INVITE and the floor's semantic state. */
int velk_call_state_for(int dialog_stage, bool invite_pending, int floor_semantic);
/* The application's reason for a denied or revoked floor, from the TBCP reason code. */
int velk_call_state_reason_for(int state, int floor_reason);

/* Media statistics of a call. */
struct velk_call_stats {
    uint64_t packet_sent = 0;
    uint64_t sent = 0;
    uint64_t recv = 0;
    uint64_t hw_recv = 0;
    uint64_t packet_recv = 0;
    uint64_t outoftime = 0;
    uint64_t cum_packet_loss = 0;
    uint64_t bad = 0;
    uint64_t discarded = 0;
    uint32_t sent_msec = 0;
    uint32_t missing = 0;
};

class VelkCallSnapshot;

/* A handle on one call object; the call lives as long as any handle refers to it. Every
 * accessor answers sensibly for a null handle and for a call that has ended. */
class VelkCall {
public:
    VelkCall() = default;
    /* Takes a reference of its own; a null object gives a null handle. */
    explicit VelkCall(VelkCallData* call);
    VelkCall(const VelkCall& other);
    VelkCall& operator=(const VelkCall& other);
    ~VelkCall();

    bool operator==(const VelkCall& other) const { return call_ == other.call_; }
    bool operator!=(const VelkCall& other) const { return call_ != other.call_; }
    bool isNull() const { return call_ == nullptr; }
    VelkCallData* data() const { return call_; }

    QByteArray callId() const;
    QByteArray conferenceSubscriptionCallId() const;
    int state() const;
    int stateReason() const;
    int type() const;
    int direction() const;
    bool isIncoming() const { return direction() == 1; }
    bool isOutgoing() const { return direction() == 2; }
    unsigned startTime() const;
    bool isConnected() const;
    bool isActive() const;
    void setActive() const;
    VelkGroup group() const;
    VelkUser user() const;
    VelkContact contact() const;
    VelkList<VelkUser> participants() const;
    VelkList<VelkUser> participantUris() const;
    VelkUser participantUser(uint32_t ssrc) const;
    VelkUser talker() const;
    bool isRegional() const;
    void setRegional(bool regional) const;

    /* 0 accept, 1 busy (480), 2 no answer (408); on the caller's thread. */
    bool answer(int code) const;
    /* Posts the hang-up to the events thread and returns at once. */
    void hangup() const;
    /* On the events thread: BYE within the dialog, else CANCEL of the pending INVITE. */
    void doHangup() const;
    void restore(const VelkCallSnapshot& snapshot) const;

private:
    static VelkCallData* reference(VelkCallData* call);
    static void release(VelkCallData* call);
    /* The core while the call runs, null for a null or ended call. */
    velk* core() const;

    VelkCallData* call_ = nullptr;
};

/* What a call is remembered by across a lost connection. */
class VelkCallSnapshot {
public:
    VelkCallSnapshot() = default;
    explicit VelkCallSnapshot(const VelkCall& call);

    VelkGroup group;
    VelkUser user;
    VelkList<VelkUser> participants;
    int type = 6;
    int direction = 0;
};


/* Folds one conference-info body into a participant set. Bodies not newer than `version`
 * change nothing and give false; otherwise `participants` and `version` are updated. The
 * user `myself` is never a participant. */
bool velk_conference_participants_apply(QSet<VelkUser>& participants, int32_t& version,
                                        const VelkConferenceInfo& info, VelkUserFactory& users,
                                        const VelkContact& myself);

#endif
