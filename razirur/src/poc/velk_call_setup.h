#ifndef VELK_CALL_SETUP_H
#define VELK_CALL_SETUP_H

#include <ctime>

#include <QByteArray>
#include <QList>
#include <QPair>

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osip2/osip.h>

#include "velk_call.h"
#include "velk_group.h"
#include "velk_list.h"
#include "velk_session.h"
#include "velk_user.h"

struct velk;

/* Starting calls of every kind, keeping them going, setting them up again after a lost
 * connection, and the call events the SIP layer's news becomes. Events thread unless said. */

/* The call type a group gives its calls. */
int velk_call_type_for_group(const VelkGroup& group);
/* The call type of an ad-hoc call to `count` users. */
int velk_call_type_for_adhoc(int count);

/* A group call; a null handle when the group has a call already or nothing was sent. */
VelkCall velk_call_group(velk* core, const VelkGroup& group);
void velk_sessions_call_group_async(const VelkSessions& sessions, const VelkGroup& group);
void velk_call_adhoc(velk* core, const VelkList<VelkUser>& users);
void velk_sessions_call_adhoc_async(const VelkSessions& sessions, const VelkList<VelkUser>& users);
void velk_sessions_call_user_async(const VelkSessions& sessions, const VelkUser& user);

/* Access-point map entries: (access point MAC, group URI). */
typedef QList<QPair<QByteArray, QByteArray>> VelkWapmap;
QList<QByteArray> velk_find_groups_in_wapmap(const VelkWapmap& map, const QByteArray& access_point);
QList<QByteArray> velk_find_groups_by_bssid(velk* core, const QByteArray& access_point);
void velk_sessions_call_regional_groups(velk* core, const QByteArray& previous, const QByteArray& current);
void velk_sessions_call_autoconnect_groups(velk* core);
void velk_sessions_call_pre_established(velk* core);

/* The calls remembered across a lost connection. */
class VelkSessionsSnapshot {
public:
    explicit VelkSessionsSnapshot(velk* core) : core_(core) {}
    /* Remembers every running call except regional ones and the pre-established session. */
    void save();
    /* Calls each remembered peer again, then forgets them all. */
    void restore();
    bool restoreCall(const VelkCallSnapshot& snapshot);
    void dump() const;
    int size() const { return snapshots_.size(); }
    const QList<VelkCallSnapshot>& snapshots() const { return snapshots_; }

private:
    bool contains(const VelkContact& contact) const;

    velk* core_;
    QList<VelkCallSnapshot> snapshots_;
};

/* What a remembered call is about: its group, or the peer of a one-to-one or ad-hoc call. */
VelkContact velk_call_snapshot_contact(const VelkCallSnapshot& snapshot);

void velk_sessions_save_snapshot(velk* core);
void velk_sessions_restore_snapshot(velk* core);

void velk_sessions_refresh(velk* core, int now);
void velk_call_refresh(velk* core, VelkCallData* call, int now);
void velk_call_resend_invite(velk* core, VelkCallData* call);
void velk_call_subscribe_conference(VelkCallData* call);

/* SIP event callbacks (core, SIP message), registered by velk_new. */
void velk_session_on_invite_answered(velk* core, osip_message_t* message);
void velk_session_on_call_ended(velk* core, osip_message_t* message);
void velk_session_on_invite_timeout(velk* core, osip_message_t* message);
/* Registers the three callbacks above, the INVITE, BYE and CANCEL routes (requests and
 * responses), the stray ACK and the BYE and CANCEL time-outs with the core's SIP stack, and
 * fills the session hooks of connection control. */
void velk_session_register_sip_events(velk* core);
/* Registers the users' and groups' call operations with the values (part of the above). */
void velk_sessions_register_contact_calls();

#endif
