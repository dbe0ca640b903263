#ifndef VELK_TALKBURST_H
#define VELK_TALKBURST_H

#include <atomic>
#include <cstdint>
#include <mutex>

struct VelkCallData;

enum velk_talkburst_state {
    VELK_TB_IDLE_NOT_PLAYING = 0,
    VELK_TB_IDLE_PLAYING = 1,
    VELK_TB_IDLE_NOTIFY_PENDING = 2,
    VELK_TB_GRANTING = 3,
    VELK_TB_GRANTED = 4,
    VELK_TB_RELEASING = 5,
    VELK_TB_TAKEN_NOT_PLAYING = 6,
    VELK_TB_TAKEN_PLAYING = 7,
    VELK_TB_TAKEN_NOTIFY_PENDING = 8,
    VELK_TB_REVOKED = 9,
    VELK_TB_DENIED = 10,
};

/* What the rest of the system sees of the floor. */
enum velk_talkburst_semantic_state {
    VELK_TB_SEMANTIC_IDLE = 1,
    VELK_TB_SEMANTIC_GRANTED = 2,
    VELK_TB_SEMANTIC_TAKEN = 3,
    VELK_TB_SEMANTIC_REVOKED = 4,
    VELK_TB_SEMANTIC_DENIED = 5,
};

enum velk_talkburst_deny_reason {
    VELK_TB_DENY_NONE = 0,
    VELK_TB_DENY_OTHER_HAS_PERMISSION = 1,
    VELK_TB_DENY_INTERNAL_ERROR = 2,
    VELK_TB_DENY_ONLY_ONE_PARTICIPANT = 3,
    VELK_TB_DENY_RETRY_AFTER = 4,
    VELK_TB_DENY_LISTEN_ONLY = 5,
    VELK_TB_DENY_REQUEST_TIMEOUT = 6,
};

enum velk_talkburst_revoke_reason {
    VELK_TB_REVOKE_NONE = 0,
    VELK_TB_REVOKE_ONLY_ONE_USER = 1,
    VELK_TB_REVOKE_TOO_LONG = 2,
    VELK_TB_REVOKE_NO_PERMISSION = 3,
    VELK_TB_REVOKE_PREEMPTED = 4,
};

enum {
    VELK_TB_PRIORITY_NORMAL = 1,
    VELK_TB_PRIORITY_PREEMPTIVE = 3,
    VELK_TB_IDLE_GUARD_USEC = 100000,
};

/* The floor of one call. Every transition runs under `lock`; `state` is also read without
 * it (the send thread, the call handle), which is why it is atomic. */
struct velk_talkburst_t {
    VelkCallData* call;
    std::atomic<int> state{VELK_TB_IDLE_NOT_PLAYING};
    std::atomic<uint32_t> talker_ssrc{0};
    std::atomic<unsigned> deny_reason{0};
    std::atomic<unsigned> revoke_reason{0};
    std::mutex lock;
    // Under the lock: the send thread has left its loop since the last grant, so it will not
    // schedule the release of a floor that is released afterwards.
    bool sender_stopped = false;
};

/* What a transition leaves to do once the floor lock is released, in order: events, the
 * start-playback notice, making the call active. */
struct velk_floor_outcome {
    enum { MAX = 8, SET_ACTIVE = -1, START_PLAYBACK = -2 };
    int actions[MAX];
    int count = 0;
    void add(int action)
    {
        if (count < MAX)
            actions[count++] = action;
    }
};

/* Holds the floor lock for one transition; on leaving it releases the lock, then runs the
 * outcome on the same thread. */
class VelkFloorTransition {
public:
    explicit VelkFloorTransition(velk_talkburst_t* tb);
    ~VelkFloorTransition();
    VelkFloorTransition(const VelkFloorTransition&) = delete;
    VelkFloorTransition& operator=(const VelkFloorTransition&) = delete;
    velk_floor_outcome* outcome() { return &outcome_; }

private:
    velk_talkburst_t* tb_;
    velk_floor_outcome outcome_;
};

velk_talkburst_t* velk_talkburst_new(VelkCallData* call);
void velk_talkburst_free(velk_talkburst_t* tb);

int velk_talkburst_request(velk_talkburst_t* tb);
int velk_talkburst_preempt(velk_talkburst_t* tb);
int velk_talkburst_request_with_priority(velk_talkburst_t* tb, unsigned priority);
int velk_talkburst_release(velk_talkburst_t* tb);

void velk_talkburst_received_granted(velk_talkburst_t* tb);
void velk_talkburst_received_taken(velk_talkburst_t* tb);
void velk_talkburst_received_denied(velk_talkburst_t* tb, unsigned reason);
void velk_talkburst_received_idle(velk_talkburst_t* tb);
void velk_talkburst_received_revoked(velk_talkburst_t* tb, unsigned reason);
void velk_talkburst_received_media(velk_talkburst_t* tb);
void velk_talkburst_request_timeout(velk_talkburst_t* tb);
/* The T13 event fired: the media time-out, unless T13 was stopped or the call detached while
 * this expiry waited for the floor lock. */
void velk_talkburst_t13_expired(velk_talkburst_t* tb);
void velk_talkburst_release_timeout(velk_talkburst_t* tb);
void velk_talkburst_media_timeout(velk_talkburst_t* tb);
void velk_talkburst_session_release(velk_talkburst_t* tb);
void velk_talkburst_play_start(velk_talkburst_t* tb, uint32_t ssrc);
void velk_talkburst_play_stop(velk_talkburst_t* tb);
bool velk_talkburst_record_continue_p(velk_talkburst_t* tb);
void velk_talkburst_record_stop(velk_talkburst_t* tb);
void velk_talkburst_set_active_call(velk_talkburst_t* tb);

/* The same transitions for a caller that already holds the floor lock. */
void velk_talkburst_received_idle_locked(velk_talkburst_t* tb, velk_floor_outcome* out);
void velk_talkburst_received_taken_locked(velk_talkburst_t* tb, velk_floor_outcome* out);
void velk_talkburst_request_timeout_locked(velk_talkburst_t* tb, velk_floor_outcome* out);
void velk_talkburst_release_timeout_locked(velk_talkburst_t* tb, velk_floor_outcome* out);
void velk_talkburst_set_state(velk_talkburst_t* tb, int state);

const char* velk_talkburst_state_name(int state);
const char* velk_talkburst_to_str(velk_talkburst_t* tb);
int to_semantic_state(int state);
bool velk_talkburst_idle_p(velk_talkburst_t* tb);
bool velk_talkburst_granted_p(velk_talkburst_t* tb);
bool velk_talkburst_taken_p(velk_talkburst_t* tb);
bool velk_talkburst_revoked_p(velk_talkburst_t* tb);
bool velk_talkburst_denied_p(velk_talkburst_t* tb);
int velk_talkburst_get_state(velk_talkburst_t* tb);
uint32_t velk_talkburst_get_talker_ssrc(velk_talkburst_t* tb);
unsigned velk_talkburst_get_deny_reason(velk_talkburst_t* tb);
unsigned velk_talkburst_get_revoke_reason(velk_talkburst_t* tb);

#endif
