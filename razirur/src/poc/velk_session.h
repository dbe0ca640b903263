#ifndef VELK_SESSION_H
#define VELK_SESSION_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QSet>
#include <QSharedData>

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <ortp/ortp.h>

#include "velk_call.h"
#include "velk_contact.h"
#include "velk_group.h"
#include "velk_list.h"
#include "velk_object.h"
#include "velk_sdp.h"
#include "velk_user.h"

struct velk;
struct event;
struct evbuffer;
struct velk_codec_t;
struct velk_jitter_buffer_t;
struct velk_talkburst_t;

enum { VELK_SSRC_MAP_MAX = 100 };

/* One talker known by SSRC: its URI and nickname. */
struct velk_ssrc_mapping {
    uint32_t ssrc;
    VelkContact* contact;
};
typedef QList<velk_ssrc_mapping*> velk_ssrc_map;

/* One PoC session of the engine. Counted through its header; the sessions list holds one
 * reference, every lookup hands out another. Fields are written on the events thread unless
 * noted; the floor's fields live in the talkburst record under its own lock. */
struct VelkCallData {
    velk_object object;
    osip_dialog_t* dialog = nullptr;
    // The events thread replaces and frees the dialog, and clears the INVITE transaction,
    // while the application reads the call's state: both change under this lock. The
    // incoming INVITE's server transaction, kept as the dialog's instance, is taken under it
    // too (VelkInviteClaim): the application's answer and a CANCEL's 487 race for it.
    mutable std::mutex dialog_mutex;
    osip_dialog_t* conference_dialog = nullptr;
    char* callid = nullptr;
    char* conference_callid = nullptr;
    int conference_version = -1;
    osip_transaction_t* invite_transaction = nullptr;
    int session_refresh_time = 0;
    int subscription_refresh_time = 0;
    VelkGroup group;
    VelkUser user;
    VelkList<VelkUser> participants;
    QSet<VelkUser> conference_participants;
    // The application reads the participants while a NOTIFY replaces them on the events thread.
    mutable std::mutex conference_participants_mutex;
    unsigned direction = VELK_CALL_DIRECTION_UNKNOWN;
    int type = VELK_CALL_TYPE_UNKNOWN;
    unsigned creation_time = 0;
    bool regional = false;
    RtpSession* rtp_session = nullptr;
    OrtpEvQueue* rtcp_queue = nullptr; // where the RTP library leaves each received RTCP datagram
    velk_codec_t* codec = nullptr;
    int payload_number = -1; // the codec's number in the peer's SDP, under rtp_mutex with the codec
    QList<VelkSdpMediaLine> media_lines; // of the peer's offer, under rtp_mutex; empty: our own
    // The direction of the peer's last SDP, under rtp_mutex: the send thread sends no voice to a
    // peer that holds the call, and our SDP answers it.
    VelkSdpDirection remote_direction = VELK_SDP_SENDRECV;
    QList<velk_codec_t*> replaced_codecs; // kept until the call is freed: the audio thread may still hold one
    velk_talkburst_t* talkburst = nullptr;
    velk_jitter_buffer_t* jitter_buffer = nullptr;
    evbuffer* audio_buffer = nullptr;
    int ptime = 160; // the peer's wish; our SDP states what we send, one block per packet
    unsigned maxptime = 400;
    uint32_t ssrc = 0;
    velk_ssrc_map* ssrc_map = nullptr; // under ssrc_map_mutex: the audio thread resolves talkers
    std::mutex ssrc_map_mutex;
    struct event* rtp_event = nullptr;
    struct event* rtcp_event = nullptr;
    struct event* tick_event = nullptr;
    struct event* release_event = nullptr; // under the floor lock
    // The floor companions below are read and written under the floor lock.
    uint64_t t10_deadline = 0;
    uint64_t t11_deadline = 0;
    unsigned t10_tries = 0;
    unsigned t11_tries = 0;
    struct event* t13_event = nullptr; // under the floor lock
    // Under the floor lock. Stopping T13 does not wait for an expiry already running (it
    // waits for the floor lock); that expiry finds the timer disarmed and does nothing.
    bool t13_armed = false;
    unsigned last_request_priority = 1;
    std::atomic<int> last_rtp_send_time{0}; // also the send thread's
    unsigned still_alive_time = 0;          // written under the still-alive mutex
    unsigned still_alive_stage = 0;
    bool muted = false;
    std::atomic<int> acked_invite_cseq{-1}; // CSeq of the last INVITE whose 2xx the peer acknowledged
    // Receive state of the RTP session (events thread), and what the send thread counts.
    int recv_counter = 0;
    uint32_t last_recv_ssrc = 0;
    uint32_t last_recv_timestamp = 0;
    std::atomic<int> sent_msec{0};
    int last_recv_seq = -1;
    std::atomic<unsigned> lost_count{0};
    uint32_t recv_timestamp_offset = 0;
    int last_tbcp_subtype = -1;
    uint32_t last_tbcp_ssrc = 0;
    uint64_t idle_guard = 0;
    VelkCallData* next = nullptr; // under the sessions mutex
    std::atomic<velk*> velk_core{nullptr}; // cleared when the call is detached
    // Serialises the operations on rtp_session: send thread, events thread, talk operations.
    std::mutex rtp_mutex;
    // TBCP values announced in the SDP; never changed after creation.
    bool tbcp_queuing = false;
    int tbcp_priority = 3;
    bool tbcp_timestamp = false;
    bool tbcp_granted = false;
    bool tbcp_poc_sess_priority = false;
    bool tbcp_poc_lock = false;
};

/* The calls of one core. */
class VelkSessionsData : public QSharedData {
public:
    explicit VelkSessionsData(velk* core);
    ~VelkSessionsData();
    VelkSessionsData(const VelkSessionsData&) = delete;
    VelkSessionsData& operator=(const VelkSessionsData&) = delete;

    velk* core;
    VelkCallData* head = nullptr;
    struct timeval t13_interval = {3, 0};
    std::mutex mutex; // the list and the active call
    VelkCall active;
};
typedef QExplicitlySharedDataPointer<VelkSessionsData> VelkSessions;

/* ---- calls ---- */
VelkCallData* velk_call_new_full(velk* core, osip_call_id_t* callid, unsigned direction, int rtp_socket,
                                 int rtcp_socket);
VelkCallData* velk_call_new(velk* core, osip_call_id_t* callid, unsigned direction);
/* The same from a Call-ID text, for callers without a SIP message. */
VelkCallData* velk_call_new_with_id(velk* core, const char* callid, unsigned direction);
void velk_call_free(velk_object* object);
void velk_call_unref(VelkCallData* call);

int velk_call_get_type(VelkCallData* call);
void velk_call_set_type(VelkCallData* call, int type);
void velk_call_set_group(VelkCallData* call, const VelkGroup& group);
VelkGroup velk_call_get_group(VelkCallData* call);
void velk_call_set_user(VelkCallData* call, const VelkUser& user);
void velk_call_add_participant(VelkCallData* call, const VelkUser& user);
bool velk_call_set_conference_subscription_id(VelkCallData* call, const char* callid);
/* True once the call's INVITE dialog is confirmed. */
bool velk_call_is_connected(VelkCallData* call);
/* The peer (one-to-one) or the group the call is about. */
VelkContact velk_call_contact(VelkCallData* call);

void velk_call_ssrc_add_mapping(VelkCallData* call, uint32_t ssrc, const char* sender, const char* nickname);
velk_ssrc_mapping* velk_ssrc_mapping_new(uint32_t ssrc, const char* uri, const char* nickname);
velk_ssrc_mapping* velk_ssrc_mapping_find(velk_ssrc_map* map, uint32_t ssrc);
void velk_ssrc_mapping_destroy(velk_ssrc_mapping* mapping);
void velk_ssrc_mapping_trim(velk_ssrc_map* map);
/* A copy of the contact mapped to the SSRC; an empty contact when none is. */
VelkContact velk_call_ssrc_lookup(VelkCallData* call, uint32_t ssrc);

uint16_t velk_call_get_local_rtp_port(VelkCallData* call);
uint16_t velk_call_get_local_tbcp_port(VelkCallData* call);
void velk_call_start_t13(VelkCallData* call);
void velk_call_stop_t13(VelkCallData* call);
void velk_call_stop_timers(VelkCallData* call);
/* Stops the call's timers and clears its core: the call acts on nothing afterwards. */
void velk_call_detach(VelkCallData* call);

/* The incoming INVITE's server transaction, taken from the call so that one final answer
 * only goes out: the application's or the 487 of a CANCEL, whichever comes first. Null when
 * it is gone already. Given back on leaving unless `keep` said the answer is going out. */
class VelkInviteClaim {
public:
    explicit VelkInviteClaim(VelkCallData* call);
    ~VelkInviteClaim();
    VelkInviteClaim(const VelkInviteClaim&) = delete;
    VelkInviteClaim& operator=(const VelkInviteClaim&) = delete;
    osip_transaction_t* transaction() const { return transaction_; }
    osip_dialog_t* dialog() const { return dialog_; }
    void keep() { call_ = nullptr; }

private:
    VelkCallData* call_;
    osip_dialog_t* dialog_ = nullptr;
    osip_transaction_t* transaction_ = nullptr;
};
/* The call's core, or null once it was detached. */
velk* velk_call_core(VelkCallData* call);

/* ---- sessions ---- */
VelkSessionsData* velk_sessions_new(velk* core);
void velk_sessions_free(VelkSessionsData* sessions);
VelkSessions velk_get_sessions(velk* core);
void velk_sessions_add_call(VelkSessionsData* sessions, VelkCallData* call);
void velk_sessions_remove_call(VelkSessionsData* sessions, VelkCallData* call, int reason);
void velk_sessions_clear(VelkSessionsData* sessions);
void velk_sessions_end_all_calls(velk* core);

VelkCallData* velk_call_get_by_callid(velk* core, const char* callid);
VelkCallData* velk_call_get_by_rtp_session(velk* core, RtpSession* session);
VelkCall match_msg_to_call(velk* core, osip_message_t* message);
VelkCallData* velk_sessions_get_active_call(const VelkSessions& sessions);
void velk_sessions_set_active_call(VelkSessionsData* sessions, const VelkCall& call);
VelkList<VelkCall> velk_sessions_get_calls(velk* core);
VelkList<VelkCall> velk_sessions_get_pre_established(VelkSessionsData* sessions);
VelkCall velk_sessions_find_call_for_contact(velk* core, const VelkContact& contact);
VelkCall getCallForConferenceSubscription(const VelkSessions& sessions, const char* subscriptionId);
VelkCallData* velk_call_get_by_conference_state_callid(velk* core, const char* callid);

/* Whether the core's SIP service is connected. */
bool velk_session_sip_connected(velk* core);

/* The one-second tick of a call (events thread). */
void velk_call_on_tick(int fd, short events, void* arg);
void velk_call_on_t13(int fd, short events, void* arg);

#endif
