/*
 * Carries a SIP call from INVITE to BYE, in both directions. Handlers take the core from the
 * transaction, except the ACK one, which is given it, and find the call by Call-ID. The call
 * object carries the dialog, the client transaction and the refresh time from step to step. A 200
 * to our INVITE replaces the dialog, applies the remote SDP, is acknowledged and restarts the
 * keep-alives. Because velk_sip_send takes over the message, whatever is needed afterwards is
 * copied before it. The dialog and the pending INVITE are shared between threads under
 * dialog_mutex.
 */
#include "velk_sip_call.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <osipparser2/osip_port.h>

#include "velk_record.h"
#include "velk_call_handle.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_log.h"
#include "velk_net.h"
#include "velk_rtcp.h"
#include "velk_rtp.h"
#include "velk_sdp.h"
#include "velk_session.h"
#include "velk_sip.h"
#include "velk_sip_message.h"
#include "velk_subscription_conference.h"
#include "velk_utils.h"
#include "velk_xml_builders.h"

namespace {

// One hour, refreshed by the side that sent the INVITE. It goes into our own INVITEs, and into our
// 200 when the caller supports session timers.
const char* const SESSION_EXPIRES = "3600;refresher=uac";
// Our 200 to a caller that does not do session timers: we refresh the session ourselves.
const char* const SESSION_EXPIRES_WE_REFRESH = "3600;refresher=uas";
// The shortest session interval, in seconds, that we ask the other side to respect.
const char* const MIN_SE = "120";
// Used when the other side grants no readable interval. Against the 3600 seconds we ask for, it
// refreshes 600 seconds early.
const int DEFAULT_REFRESH_SECONDS = 3000;

// Reads the core from the transaction's first reserved slot. The result is null without a
// transaction, and also after velk_sip_send_cancel has cleared the slot for an unsent INVITE;
// handlers then return without touching the call.
velk* coreOf(osip_transaction_t* transaction)
{
    return transaction ? static_cast<velk*>(osip_transaction_get_reserved1(transaction)) : nullptr;
}

/* The Call-ID text as it is stored in calls: number@host. */
/* A call looked up by the message's Call-ID, released when it goes out of scope. */
struct CallRef {
    // Takes over a reference the caller already holds, from a lookup or from velk_call_new, and
    // adds none of its own.
    explicit CallRef(VelkCallData* found) : call(found) {}
    ~CallRef()
    {
        // Runs for a null call as well, since a lookup that finds nothing still builds a CallRef.
        velk_call_unref(call);
    }
    // A copy would release the same reference twice.
    CallRef(const CallRef&) = delete;
    CallRef& operator=(const CallRef&) = delete;
    VelkCallData* call;
};

struct MessageFree {
    void operator()(osip_message_t* message) const { osip_message_free(message); }
};
using MessagePtr = std::unique_ptr<osip_message_t, MessageFree>;

struct SdpFree {
    void operator()(sdp_message_t* sdp) const { sdp_message_free(sdp); }
};
using SdpPtr = std::unique_ptr<sdp_message_t, SdpFree>;

// Ends a call by taking it out of the sessions with a reason. Without sessions nothing happens.
// The sessions may hold the last other reference, so handlers that go on using the call keep a
// CallRef around this.
void removeCall(velk* core, VelkCallData* call, int reason)
{
    VelkSessions sessions = velk_get_sessions(core);
    if (sessions)
        velk_sessions_remove_call(sessions.data(), call, reason);
}

/* The stack owns a message once it is handed over, and may free it; the events get a copy. */
void emitWithCopy(velk* core, int event, osip_message_t* copy)
{
    // A failed clone costs the event, while the request itself has still been sent.
    if (!copy)
        return;
    // The copy is freed as soon as the emit returns, so nothing may hold on to this pointer.
    velk_sip_emit_event(core, event, copy);
    osip_message_free(copy);
}

// Gives a deep copy that the caller owns, or null when cloning fails. It has to be taken before
// velk_sip_send.
osip_message_t* cloneOf(osip_message_t* message)
{
    osip_message_t* copy = nullptr;
    if (osip_message_clone(message, &copy) != OSIP_SUCCESS)
        return nullptr;
    return copy;
}

// For bodies of a single part. The length excludes the terminating zero, as callers pass strlen of
// the SDP text.
void setBody(osip_message_t* sip, const char* type, const char* body, size_t length)
{
    osip_message_set_body(sip, body, length);
    osip_message_set_content_type(sip, type);
}

void addHeader(osip_message_t* sip, const char* name, const char* value)
{
    osip_message_set_header(sip, name, value);
}

// Clones before it frees, so a null source or a failed clone leaves the message with the To it
// already had instead of none. The clone is needed because the source belongs to a dialog, a
// transaction or another message.
void replaceTo(osip_message_t* sip, osip_to_t* to)
{
    osip_to_t* copy = nullptr;
    if (!to || osip_to_clone(to, &copy) != OSIP_SUCCESS)
        return;
    osip_to_free(sip->to);
    sip->to = copy;
}

// Follows the same clone-then-free order as replaceTo, for the same reason.
void replaceFrom(osip_message_t* sip, osip_from_t* from)
{
    osip_from_t* copy = nullptr;
    if (!from || osip_from_clone(from, &copy) != OSIP_SUCCESS)
        return;
    osip_from_free(sip->from);
    sip->from = copy;
}

// Puts a request under an existing call: the builder gave the message a Call-ID of its own, and
// the server matches ACK and CANCEL by the INVITE's.
void replaceCallId(osip_message_t* sip, osip_call_id_t* id)
{
    osip_call_id_t* copy = nullptr;
    if (!id || osip_call_id_clone(id, &copy) != OSIP_SUCCESS)
        return;
    osip_call_id_free(sip->call_id);
    sip->call_id = copy;
}

/* The builder has numbered the request already; an ACK or CANCEL takes its INVITE's number. */
void replaceCseq(osip_message_t* sip, const char* number, const char* method)
{
    // Without a number to take over, the CSeq from the builder stays in place.
    if (!number)
        return;
    osip_cseq_free(sip->cseq);
    // Cleared so that no one meets the freed pointer while the new CSeq is being set.
    sip->cseq = nullptr;
    velk_sip_message_set_cseq(sip, static_cast<uint16_t>(strtoul(number, nullptr, 10)), method);
}

// Clones each entry, because both lists free their own elements. Position -1 appends, so P1, P2
// arrive as P1, P2 behind whatever the target already holds. An entry that cannot be cloned is
// left out.
void appendRecordRoutes(osip_list_t* from, osip_list_t* to)
{
    for (int i = 0; i < osip_list_size(from); ++i) {
        auto* record = static_cast<osip_record_route_t*>(osip_list_get(from, i));
        osip_record_route_t* copy = nullptr;
        if (osip_record_route_clone(record, &copy) == OSIP_SUCCESS)
            osip_list_add(to, copy, -1);
    }
}

/* A response that makes a dialog carries the request's Record-Route values, in order, so that
 * the caller's ACK and later requests pass the proxies that asked (RFC 3261, 12.1.1). */
void copyRecordRoutes(osip_message_t* request, osip_message_t* response)
{
    appendRecordRoutes(&request->record_routes, &response->record_routes);
}

// Turns sip:user@host into sip:host. The pointer is cleared after the free because osip_uri_free
// would otherwise free the name a second time.
void dropUserPart(osip_uri_t* uri)
{
    if (uri && uri->username) {
        osip_free(uri->username);
        uri->username = nullptr;
    }
}

/* Whether one of the message's headers `name` (or its compact form) lists the option token. */
bool listsOption(osip_message_t* message, const char* name, const char* compact, const char* option)
{
    for (const char* header : {name, compact}) {
        osip_header_t* found = nullptr;
        // The lookup returns the position of the match, or a negative value when there is none.
        // Searching on from pos + 1 also reads a header that occurs several times.
        for (int pos = osip_message_header_get_byname(message, header, 0, &found); pos >= 0 && found;
             pos = osip_message_header_get_byname(message, header, pos + 1, &found)) {
            // A value such as "100rel, timer" splits into "100rel" and " timer", hence the trim.
            // Whole tokens are compared, so "timers" does not count as "timer".
            const QList<QByteArray> tokens = QByteArray(found->hvalue ? found->hvalue : "").split(',');
            for (const QByteArray& token : tokens)
                if (token.trimmed().compare(option, Qt::CaseInsensitive) == 0)
                    return true;
        }
    }
    return false;
}

/* Who refreshes the session we accept: the caller when it does session timers, else we do, and
 * the 200 must say so (RFC 4028, section 9). */
const char* sessionExpiresOfOurAnswer(osip_message_t* invite)
{
    // "k" is the compact form of Supported. The interval is 3600 seconds either way and just the
    // refresher differs: uac is the caller, uas is us.
    return listsOption(invite, "Supported", "k", "timer") ? SESSION_EXPIRES : SESSION_EXPIRES_WE_REFRESH;
}

/* The refresh time a dialog-making message grants. */
int refreshTimeFrom(osip_message_t* message, int now)
{
    // The result is a point in time on the clock of `now`, not an interval. A missing header or an
    // unusable value gives now + 3000.
    const char* value = velk_sip_message_header(message, "Session-Expires");
    if (!value) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Cannot get Session-Expire header\n");
        return now + DEFAULT_REFRESH_SECONDS;
    }
    // The parameters behind the number are ignored: "1800;refresher=uac" gives 1800.
    int seconds = velk_sip_session_expires_seconds(value);
    if (seconds < 1) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Cannot parse Session-Expire header: %s \n", value);
        return now + DEFAULT_REFRESH_SECONDS;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Dialog expires in %d seconds\n", seconds);
    // The conference subscription's rule: the margin ahead of expiry, but never past half the
    // interval, or a session shorter than the margin would be refreshed on every timer tick.
    return velk_conference_refresh_time(now, seconds);
}

// Parses body part 0 and ignores further parts. The text is freed right after parsing, while the
// returned SDP belongs to the caller, who wraps it in an SdpPtr. Null means there was nothing that
// could be parsed.
sdp_message_t* parseFirstBody(osip_message_t* message)
{
    size_t length = 0;
    char* body = velk_sip_message_get_body(message, 0, &length);
    sdp_message_t* sdp = velk_sdp_parse(body);
    osip_free(body);
    return sdp;
}

void logRemoteMedia(sdp_message_t* sdp)
{
    // Index -1 asks for the session-level connection line, so an address given just at a media
    // line is not shown. The ports come from the first and the second media line.
    const char* address = sdp_message_c_addr_get(sdp, -1, 0);
    const char* media = sdp_message_m_port_get(sdp, 0);
    const char* control = sdp_message_m_port_get(sdp, 1);
    // Passing a null pointer to %s is undefined, so absent values are replaced by a text.
    velk_log(VELK_LOG_DEBUG, "[sip]: IP: %s Media: %s Control: %s\n", address ? address : "(null)",
             media ? media : "(null)", control ? control : "(null)");
}

/* Both keep-alives go out at once after the call is confirmed. */
void restartKeepalives(VelkCallData* call)
{
    // Zeroing both times makes the keep-alives due, whatever was sent before the call was
    // confirmed.
    call->last_rtp_send_time = 0;
    {
        // The inner block ends the lock before the two sends, so neither of them runs with this
        // mutex held.
        std::lock_guard<std::mutex> lock(velk_rtcp_still_alive_mutex);
        call->still_alive_time = 0;
    }
    velk_rtp_send_keepalive(call);
    velk_rtcp_send_still_alive(call);
}

const int T1_MS = 500;
const int T2_MS = 4000;
// 64 x 500 = 32000 milliseconds, counted from the first send.
const int GIVE_UP_MS = 64 * T1_MS;

/* Our 2xx to an INVITE over UDP: the transaction layer sends it once, so it goes again at T1,
 * 2 x T1, ... up to T2 until its ACK comes, and the call ends with a BYE when none came within
 * 64 x T1 (RFC 3261, 13.3.1.4). Runs on the events thread. */
class OkRetransmission : public QRunnable {
public:
    /* The retransmission of a 2xx about to be sent; null over TCP, which delivers it. */
    static OkRetransmission* prepare(VelkCallData* call, osip_message_t* ok)
    {
        // Without a CSeq number there would be nothing to compare with the ACK's, so the repeats
        // could not be stopped.
        if (velk_sip_message_test_via_protocol(ok, "TCP") || !ok->cseq || !ok->cseq->number)
            return nullptr;
        char* text = nullptr;
        size_t length = 0;
        // The text is taken before the send, because the stack may free the message afterwards.
        // Each repeat then carries the same bytes as this text.
        if (osip_message_to_str(ok, &text, &length) != OSIP_SUCCESS || !text)
            return nullptr;
        QByteArray copy(text, static_cast<int>(length));
        osip_free(text);
        const int cseq = static_cast<int>(strtol(ok->cseq->number, nullptr, 10));
        // The VelkCall member keeps the call alive while a repeat is waiting. With interval and
        // due time both at T1, the first repeat falls 500 ms after the send.
        return new OkRetransmission(VelkCall(call), copy, cseq, T1_MS, T1_MS);
    }

    /* Hands it to the events thread once the 2xx went out; deletes it otherwise. */
    static void arm(velk* core, OkRetransmission* retransmission, bool sent)
    {
        // Null comes from prepare, over TCP or when the text could not be made.
        if (!retransmission)
            return;
        // A 200 that was not sent must not be repeated, and nobody else owns the object at this
        // point.
        if (!sent) {
            delete retransmission;
            return;
        }
        // Read before the hand-over, since the events thread owns the object from then on.
        const struct timeval delay = velk_utils_ms_to_timeval(retransmission->due_);
        velk_run_on_events_thread(core, retransmission, &delay);
    }

    // Does one repeat and queues a new object for the next. The due times run 500, 1500, 3500,
    // 7500 and then every 4000 up to 31500; the following step would be 35500 and is cut to 32000,
    // where the call is ended instead of the 200 being sent again.
    void run() override
    {
        // The core is null once the call is over. The comparison uses >= because an ACK for a
        // later INVITE also settles the earlier ones.
        velk* core = velk_call_core(call_.data());
        if (!core || call_.data()->acked_invite_cseq.load() >= cseq_)
            return; // acknowledged, or the call is over
        if (due_ >= GIVE_UP_MS) {
            velk_log(VELK_LOG_WARNING, "[sip]: No ACK for the 200 of call %s: ending it\n", call_.data()->callid);
            velk_sip_send_bye(core, call_.data());
            return;
        }
        // The socket is looked up for each repeat, so none is held between them. Without a valid
        // one this repeat is skipped, but the schedule and the final BYE still go ahead.
        QSharedPointer<VelkNet::Socket> socket = core->net ? core->net->socket(VELK_TRANSPORT_UDP) : nullptr;
        if (socket && socket->isValid() &&
            velk_net_send(socket->fd(), text_.constData(), static_cast<size_t>(text_.size())) >= 0)
            velk_log(VELK_LOG_DEBUG, "[sip]: Sent the 200 of call %s again\n", call_.data()->callid);
        const int interval = interval_ * 2 < T2_MS ? interval_ * 2 : T2_MS;
        const int due = due_ + interval < GIVE_UP_MS ? due_ + interval : GIVE_UP_MS;
        // The due times count from the first send while the timer wants the gap: from 1500 to 3500
        // it waits 2000 ms, and for the last step 32000 - 31500 = 500 ms.
        const struct timeval delay = velk_utils_ms_to_timeval(due - due_);
        velk_run_on_events_thread(core, new OkRetransmission(call_, text_, cseq_, interval, due), &delay);
    }

private:
    OkRetransmission(const VelkCall& call, const QByteArray& text, int cseq, int interval, int due)
        : call_(call), text_(text), cseq_(cseq), interval_(interval), due_(due)
    {
    }

    // Holds the call between runs, even after the sessions have let it go.
    VelkCall call_;
    QByteArray text_;
    // The CSeq number of the answered INVITE, compared with the call's acked_invite_cseq.
    int cseq_;
    int interval_; // since the previous send
    int due_;      // milliseconds after the first send
};

/* A new outgoing call for a built INVITE, or null (the request is then freed). */
VelkCallData* newOutgoingCall(velk* core, osip_message_t* invite)
{
    // The call takes the Call-ID that the builder gave the INVITE, which is how the response
    // handler finds it again. The caller owns the returned reference.
    VelkCallData* call = velk_call_new(core, osip_message_get_call_id(invite), VELK_CALL_DIRECTION_OUTGOING);
    if (!call) {
        velk_log(VELK_LOG_ERROR, "[sip]: Error creating call object\n");
        osip_message_free(invite);
    }
    return call;
}

/* Hands the INVITE to a new client transaction kept in the call; the call, or null. */
VelkCallData* sendNewInvite(velk* core, VelkCallData* call, osip_message_t* invite)
{
    // Passing the address of the call's field stores the new transaction there, where
    // velk_sip_send_cancel looks for it. A result of 1 means the INVITE was accepted for sending.
    if (velk_sip_send(core, invite, ICT, &call->invite_transaction) == 1)
        return call;
    call->invite_transaction = nullptr;
    // Releases the reference from newOutgoingCall, so the invite functions can pass the null
    // straight on.
    velk_call_unref(call);
    return nullptr;
}

/* The conference-factory URI without its user part, as text. */
QByteArray factoryWithoutUser(velk* core)
{
    // An empty result covers a missing URI as well as one that does not parse. The callers then
    // refuse to build an INVITE.
    const char* factory = core->conference_factory_uri;
    if (velk_str_is_empty(factory))
        return QByteArray();
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != OSIP_SUCCESS)
        return QByteArray();
    QByteArray text;
    if (osip_uri_parse(uri, factory) == OSIP_SUCCESS) {
        dropUserPart(uri);
        text = velk_sip_uri_to_text(uri);
    }
    // Reached after a failed parse too, as the URI object exists by then.
    osip_uri_free(uri);
    return text;
}

} // namespace

/* ---- small readers ---- */

int velk_sip_session_expires_seconds(const char* value)
{
    // Returns 0 for anything unusable, which refreshTimeFrom turns into its default.
    // "1800;refresher=uac" gives 1800 and " 90" gives 90, while "abc" and "-5" give 0.
    if (!value)
        return 0;
    while (*value == ' ' || *value == '\t')
        ++value;
    // strtol would accept a sign; asking for a digit first keeps negative numbers out.
    if (!isdigit(static_cast<unsigned char>(*value)))
        return 0;
    // strtol reports overflow through errno and does not reset it on success, so an old error must
    // be cleared first.
    errno = 0;
    long seconds = strtol(value, nullptr, 10);
    // Numbers above half of INT_MAX are refused as well, so the cast to int below cannot cut
    // anything off.
    if (errno == ERANGE || seconds > INT_MAX / 2)
        return 0;
    return static_cast<int>(seconds);
}

// Matches the whole text and its case: "adhoc" is found, "Adhoc" gives -1. Null gives -1 as well,
// and the incoming INVITE handler then leaves the call's type as it was.
int velk_sip_call_type_for_session(const char* value)
{
    struct Entry {
        const char* value;
        int type;
    };
    static const Entry table[] = {
        {"adhoc", VELK_CALL_TYPE_ADHOC},
        {"prearranged", VELK_CALL_TYPE_PREARRANGED},
        {"1-1", VELK_CALL_TYPE_ONE_TO_ONE},
        {"1-many-1", VELK_CALL_TYPE_ONE_TO_MANY_TO_ONE},
    };
    if (!value)
        return -1;
    for (const Entry& entry : table)
        if (strcmp(entry.value, value) == 0)
            return entry.type;
    return -1;
}

// Joins the SDP and the resource list into one multipart text. The boundary is written out here
// and again in the Content-Type of velk_sip_invite_adhoc, so both must change together. A null
// argument leaves its part empty.
QByteArray velk_sip_adhoc_body(const char* sdp, const char* resource_list)
{
    QByteArray body;
    body += "--MessageBoundary\r\n";
    // The empty line ends the headers of the part; without it the SDP would be read as more
    // headers.
    body += "Content-Type: application/sdp\r\n\r\n";
    body += sdp ? sdp : "";
    body += "\r\n--MessageBoundary\r\n";
    body += "Content-Type: application/resource-lists+xml\r\n\r\n";
    body += resource_list ? resource_list : "";
    // The two dashes after the boundary mark the end of the last part.
    body += "\r\n--MessageBoundary--\r\n";
    return body;
}

// Serves INVITEs and the responses to ours. The user is taken from an INVITE request and not from
// a response, because the From of a response to our INVITE names ourselves.
void velk_sip_update_call_parties(VelkCallData* call, osip_message_t* message)
{
    VELK_ASSUME_VOID(call != NULL);
    VELK_ASSUME_VOID(message != NULL);
    VelkGroup group = velk_sip_message_get_group(message);
    if (MSG_IS_REQUEST(message) && MSG_IS_INVITE(message))
        velk_call_set_user(call, velk_sip_message_get_caller(message));
    // Sets the group just when it differs, so a repeated INVITE or 200 does not trigger a change.
    if (group != velk_call_get_group(call))
        velk_call_set_group(call, group);
}

/* ---- outgoing INVITEs ---- */

VelkCallData* velk_sip_invite_group(velk* core, const VelkContact& contact)
{
    VELK_ASSUME(core != NULL, nullptr);
    const char* uri = contact.uri();
    velk_log(VELK_LOG_DEBUG, "[sip]: INVITE to %s\n", uri);
    osip_message_t* invite = nullptr;
    // An empty URI stops here, before anything is allocated.
    if (velk_str_is_empty(uri) || !velk_sip_new_request_message(core, &invite, "INVITE", uri))
        return nullptr;
    VelkCallData* call = newOutgoingCall(core, invite);
    if (!call)
        return nullptr;
    char* sdp = velk_call_build_sdp(core, call, false);
    if (!sdp) {
        // Until sendNewInvite takes over, both the message and the call reference are ours to
        // release.
        osip_message_free(invite);
        velk_call_unref(call);
        return nullptr;
    }
    velk_sip_message_set_to(invite, uri, nullptr);
    setBody(invite, "application/sdp", sdp, strlen(sdp));
    // The message holds its own copy of the body, so the SDP text can go before the send.
    osip_free(sdp);
    addHeader(invite, "Content-Disposition", "session");
    addHeader(invite, "Priv-Answer-Mode", "Auto");
    addHeader(invite, "Session-Expires", SESSION_EXPIRES);
    addHeader(invite, "Min-SE", MIN_SE);
    velk_log(VELK_LOG_DEBUG, "[sip]: Invite group 6\n");
    return sendNewInvite(core, call, invite);
}

VelkCallData* velk_sip_invite_adhoc(velk* core, const VelkList<VelkUser>& users)
{
    VELK_ASSUME(core != NULL, nullptr);
    velk_log(VELK_LOG_DEBUG, "[sip]: INVITE to ad-hoc\n");
    // This text is meant for the To header. The request is built on the full factory URI, which
    // loses its user part further down.
    const QByteArray target = factoryWithoutUser(core);
    osip_message_t* invite = nullptr;
    if (target.isEmpty() || !velk_sip_new_request_message(core, &invite, "INVITE", core->conference_factory_uri)) {
        velk_log(VELK_LOG_WARNING, "[sip] Failed to create INVITE request!");
        return nullptr;
    }
    VelkCallData* call = newOutgoingCall(core, invite);
    if (!call)
        return nullptr;
    velk_log(VELK_LOG_DEBUG, "[sip] Call pointer is :%p\n", static_cast<void*>(call));
    velk_log(VELK_LOG_DEBUG, "[sip]: Getting SDP\n");
    char* sdp = velk_call_build_sdp(core, call, false);
    velk_log(VELK_LOG_DEBUG, "[sip]: Getting Resource list\n");
    // The builder gets a clone, which leaves the caller's list untouched.
    char* list = velk_xml_build_resource_list(VelkList<VelkUser>::clone(users));
    // One of the two may exist when the other failed, so both are released. They come from
    // different allocators: osip_free for the SDP and plain free for the list.
    if (!sdp || !list) {
        osip_free(sdp);
        free(list);
        osip_message_free(invite);
        velk_call_unref(call);
        return nullptr;
    }
    velk_sip_message_set_to(invite, target.constData(), nullptr);
    const QByteArray body = velk_sip_adhoc_body(sdp, list);
    osip_free(sdp);
    free(list);
    // Kept out of the library's parsed Content-Type: it would print the parts with boundaries
    // of its own around the body, which already holds them.
    osip_message_set_body(invite, body.constData(), static_cast<size_t>(body.size()));
    osip_message_set_header(invite, "Content-Type", "multipart/mixed;boundary=MessageBoundary");
    addHeader(invite, "Priv-Answer-Mode", "Auto");
    addHeader(invite, "Session-Expires", SESSION_EXPIRES);
    addHeader(invite, "Min-SE", MIN_SE);
    // With a single invited user the Request-URI gets ;session=1-1, the same value that
    // velk_sip_call_type_for_session knows. The URI keeps the two strings and frees them later,
    // which is why they are duplicated.
    if (users.size() == 1)
        osip_uri_uparam_add(osip_message_get_uri(invite), osip_strdup("session"), osip_strdup("1-1"));
    dropUserPart(osip_message_get_uri(invite));
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending invite\n");
    VelkCallData* sent = sendNewInvite(core, call, invite);
    velk_log(VELK_LOG_DEBUG, sent ? "[sip]: invite sent\n" : "[sip]: invite sent error\n");
    return sent;
}

// Works like the ad-hoc INVITE but carries a plain SDP body and no list of users. When the 200
// comes, velk_sip_invite_established holds back the established event if the call has the
// pre-established type.
VelkCallData* velk_sip_invite_pre_established(velk* core)
{
    VELK_ASSUME(core != NULL, nullptr);
    velk_log(VELK_LOG_DEBUG, "[sip]: INVITE to pre-established\n");
    const QByteArray target = factoryWithoutUser(core);
    osip_message_t* invite = nullptr;
    if (target.isEmpty() || !velk_sip_new_request_message(core, &invite, "INVITE", core->conference_factory_uri)) {
        velk_log(VELK_LOG_WARNING, "[sip]: Failed to create INVITE request!\n");
        return nullptr;
    }
    VelkCallData* call = newOutgoingCall(core, invite);
    if (!call)
        return nullptr;
    velk_log(VELK_LOG_DEBUG, "[sip]: Call pointer is :%p\n", static_cast<void*>(call));
    velk_log(VELK_LOG_DEBUG, "[sip]: Getting SDP\n");
    char* sdp = velk_call_build_sdp(core, call, false);
    if (!sdp) {
        osip_message_free(invite);
        velk_call_unref(call);
        return nullptr;
    }
    velk_sip_message_set_to(invite, target.constData(), nullptr);
    setBody(invite, "application/sdp", sdp, strlen(sdp));
    osip_free(sdp);
    addHeader(invite, "Session-Expires", SESSION_EXPIRES);
    dropUserPart(osip_message_get_uri(invite));
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending invite\n");
    VelkCallData* sent = sendNewInvite(core, call, invite);
    velk_log(VELK_LOG_DEBUG, sent ? "[sip]: invite sent\n" : "[sip]: invite sent error\n");
    return sent;
}

// Sends a new INVITE within the running dialog, either to refresh the session or to change its
// media direction. The answer is matched by Call-ID and goes through the same response handler as
// the first one.
int velk_sip_reinvite(velk* core, VelkCallData* call, bool send_only)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(call != NULL, 0);
    velk_log(VELK_LOG_DEBUG, "[sip]: re-Invite transaction: %s\n", call->callid);
    osip_dialog_t* dialog = call->dialog;
    // Without a dialog there is no remote address and no pair of tags to send with, so the call is
    // ended as timed out.
    if (!dialog) {
        velk_log(VELK_LOG_DEBUG, "[sip]: re-Invite: dialog null, return");
        removeCall(core, call, VELK_CALL_END_TIMEOUT);
        return 0;
    }
    velk_log(VELK_LOG_DEBUG, "Dialog invite: %p\n", static_cast<void*>(dialog));
    // Requests inside a dialog go to the Contact of the other side, not to the URI first called.
    const QByteArray target = velk_sip_uri_to_text(dialog->remote_contact_uri ? dialog->remote_contact_uri->url : nullptr);
    osip_message_t* invite = nullptr;
    if (target.isEmpty() || !velk_sip_new_request_message(core, &invite, "INVITE", target.constData())) {
        velk_log(VELK_LOG_WARNING, "[sip] Failed to create INVITE request!");
        return 0;
    }
    char* sdp = velk_call_build_sdp(core, call, send_only);
    if (!sdp) {
        osip_message_free(invite);
        return 0;
    }
    setBody(invite, "application/sdp", sdp, strlen(sdp));
    osip_free(sdp);
    addHeader(invite, "Session-Expires", SESSION_EXPIRES);
    addHeader(invite, "Min-SE", MIN_SE);
    // The dialog's From and To carry both tags. With the builder's own values the server would
    // take this for a new call.
    replaceFrom(invite, dialog->local_uri);
    replaceTo(invite, dialog->remote_uri);
    if (dialog->call_id)
        velk_sip_message_set_call_id(invite, dialog->call_id);
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending re-INVITE (call-id: %s)\n", call->callid);
    // No place for the transaction is given, so call->invite_transaction keeps its value.
    return velk_sip_send(core, invite, ICT, nullptr);
}

/* ---- ACK, BYE, CANCEL ---- */

int velk_sip_send_ack(velk* core, osip_transaction_t*, VelkCallData* call, osip_message_t* response)
{
    // The ACK to a 200 belongs to no transaction, so it is written straight to the socket instead
    // of going through velk_sip_send.
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(call != NULL, 0);
    VELK_ASSUME(response != NULL, 0);
    velk_log(VELK_LOG_DEBUG, "[sip]: ACKing\n");
    osip_contact_t* contact = nullptr;
    osip_message_get_contact(response, 0, &contact);
    // Without a Contact the 200 still needs its ACK, or the server repeats it and gives up.
    QByteArray target = velk_sip_uri_to_text(contact ? contact->url : nullptr);
    if (target.isEmpty() && response->to)
        target = velk_sip_uri_to_text(response->to->url);
    osip_message_t* ack = nullptr;
    if (target.isEmpty() || !velk_sip_new_request_message(core, &ack, "ACK", target.constData())) {
        velk_log(VELK_LOG_WARNING, "[sip] Failed to create ACK request!");
        return 0;
    }
    // Frees the ACK on each return below, since it is not handed to the stack.
    MessagePtr owned(ack);
    // From, To, Call-ID and CSeq number are taken from the 200. The To now has the server's tag,
    // and the number is that of the INVITE; the server recognises the ACK by them.
    replaceFrom(ack, response->from);
    replaceTo(ack, response->to);
    replaceCallId(ack, response->call_id);
    if (response->cseq)
        replaceCseq(ack, response->cseq->number, "ACK");

    // The top Via of the response is the one our INVITE went out with, so it tells which transport
    // was used. UDP is assumed when there is none.
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&response->vias, 0));
    const char* protocol = via && via->protocol ? via->protocol : "UDP";
    velk_log(VELK_LOG_DEBUG, "[sip]: ACK got protocol from Via: %s\n", protocol);
    const velk_transport_t wanted = osip_strcasecmp(protocol, "TCP") == 0 ? VELK_TRANSPORT_TCP : VELK_TRANSPORT_UDP;
    QSharedPointer<VelkNet::Socket> socket = core->net ? core->net->socket(wanted) : QSharedPointer<VelkNet::Socket>();
    if (!socket || !socket->isValid()) {
        velk_log(VELK_LOG_ERROR, "[sip]: Error getting socket for sending ACK\n");
        return 1;
    }
    // The Via has to name the transport that carries the message, so the choice follows the socket
    // actually found.
    if (socket->transport() == VELK_TRANSPORT_TCP) {
        velk_log(VELK_LOG_DEBUG, "[sip]: ACK using TCP protocol\n");
        velk_sip_message_replace_via_protocol(ack, "TCP");
    } else {
        velk_log(VELK_LOG_DEBUG, "[sip]: ACK using UDP protocol\n");
    }
    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(ack, &text, &length) != OSIP_SUCCESS || !text) {
        velk_log(VELK_LOG_ERROR, "[sip]: Error getting socket for sending ACK\n");
        return 1;
    }
    if (velk_net_send(socket->fd(), text, length) < 0)
        velk_log(VELK_LOG_WARNING, "[sip]: ACK could not be written\n");
    osip_free(text);
    return 1;
}

// Ends an established call. It needs the dialog for the tags and the target; without one it
// returns 0 and the call stays as it is.
int velk_sip_send_bye(velk* core, VelkCallData* call)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(call != NULL, 0);
    velk_log(VELK_LOG_DEBUG, "Dialog invite: %p\n", static_cast<void*>(call->dialog));
    velk_log(VELK_LOG_DEBUG, "[sip]: Bye transaction: %s\n", call->callid);
    osip_message_t* bye = nullptr;
    if (!call->dialog || !velk_sip_dialog_new_request(core, call->dialog, "BYE", &bye)) {
        velk_log(VELK_LOG_ERROR, "[sip]: Failed to generate a BYE request within a dialog\n");
        return 0;
    }
    // Taken before the send, because the event below needs the request after the stack has taken
    // it over.
    osip_message_t* copy = cloneOf(bye);
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending BYE\n");
    const int result = velk_sip_send(core, bye, NICT, nullptr);
    VelkCall keep(call); // the terminated event drops the sessions' reference
    // The end is announced without waiting for the answer to the BYE, and whatever the send
    // returned.
    emitWithCopy(core, VELK_SIP_EVENT_CALL_TERMINATED, copy);
    velk_sip_subscribe_conference(core, call, "0");
    return result;
}

// Stops an INVITE of ours that has no final answer yet. The CANCEL runs in a transaction of its
// own; the INVITE still gets its own final response, usually 487.
int velk_sip_send_cancel(velk* core, VelkCallData* call)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(call != NULL, 0);
    velk_log(VELK_LOG_DEBUG, "[sip]: Cancel transaction: %s\n", call->callid);
    osip_transaction_t* transaction = call->invite_transaction;
    // The response handler clears this field on a final response, so there is nothing left to
    // stop, and that counts as success.
    if (!transaction) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Cannot cancel, no transaction\n");
        return 1;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Cancel 1\n");
    velk_log(VELK_LOG_DEBUG, "[sip]: Cancel 1: call:%p\n", static_cast<void*>(call));
    velk_log(VELK_LOG_DEBUG, "[sip]: Cancel 1: transaction:%p\n", static_cast<void*>(transaction));
    osip_message_t* invite = transaction->orig_request;
    // With no request stored yet there is nothing to cancel at the server. Clearing the slot makes
    // coreOf return null, so later responses on this transaction are ignored.
    if (!invite) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Cancel for an unsended invite, set velk to null\n");
        osip_transaction_set_reserved1(transaction, nullptr);
        return 1;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Cancel 1: orig_request:%p\n", static_cast<void*>(invite));
    velk_log(VELK_LOG_DEBUG, "[sip]: Cancel 1: req_uri:%p\n", static_cast<void*>(invite->req_uri));
    // A CANCEL goes to the same Request-URI as its INVITE.
    const QByteArray target = velk_sip_uri_to_text(invite->req_uri);
    osip_message_t* cancel = nullptr;
    if (target.isEmpty() || !velk_sip_new_request_message(core, &cancel, "CANCEL", target.constData())) {
        velk_log(VELK_LOG_WARNING, "[sip] Failed to create CANCEL request!");
        return 0;
    }
    replaceFrom(cancel, transaction->from);
    replaceTo(cancel, transaction->to);
    replaceCallId(cancel, transaction->callid);
    if (invite->cseq)
        replaceCseq(cancel, invite->cseq->number, "CANCEL");
    // The server finds the INVITE through the branch in its top Via, so the CANCEL must carry that
    // very Via and no other. It is cloned before the old list is freed, so a failed clone leaves
    // the builder's Via in place.
    osip_via_t* top = static_cast<osip_via_t*>(osip_list_get(&invite->vias, 0));
    osip_via_t* via = nullptr;
    if (top && osip_via_clone(top, &via) == OSIP_SUCCESS) {
        osip_list_special_free(&cancel->vias, (void (*)(void*))osip_via_free);
        osip_list_add(&cancel->vias, via, 0);
    }
    osip_message_t* copy = cloneOf(cancel);
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending CANCEL\n");
    const int result = velk_sip_send(core, cancel, NICT, nullptr);
    emitWithCopy(core, VELK_SIP_EVENT_CALL_TERMINATED, copy);
    return result;
}

/* ---- responses to our INVITEs ---- */

static void velk_sip_invite_established(velk* core, osip_transaction_t* transaction, VelkCallData* call,
                                        osip_message_t* response)
{
    // Runs for the 200 to a first INVITE and to a re-INVITE alike, so it may find a dialog already
    // there.
    velk_sip_update_call_parties(call, response);
    osip_dialog_t* dialog = nullptr;
    if (osip_dialog_init_as_uac(&dialog, response) == OSIP_SUCCESS) {
        // velk_sip_answer_invite may read the dialog from another thread, so the swap happens
        // under the lock. If the new dialog could not be made, the old one stays.
        std::lock_guard<std::mutex> lock(call->dialog_mutex);
        if (call->dialog)
            osip_dialog_free(call->dialog);
        call->dialog = dialog;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Dialog invite is %p\n", static_cast<void*>(call->dialog));
    call->session_refresh_time = refreshTimeFrom(response, static_cast<int>(time(nullptr)));

    SdpPtr sdp(parseFirstBody(response));
    if (!sdp) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Error parsing SDP\n");
        return;
    }
    logRemoteMedia(sdp.get());
    velk_call_apply_remote_sdp(call, sdp.get());
    // The remote SDP is applied before this, so the media address is known when the server sees
    // the ACK and we announce the call.
    velk_sip_send_ack(core, transaction, call, response);
    // The response can be passed without a copy, as it has not been handed to velk_sip_send.
    if (call->type != VELK_CALL_TYPE_PRE_ESTABLISHED)
        velk_sip_emit_event(core, VELK_SIP_EVENT_CALL_ESTABLISHED, response);
    restartKeepalives(call);
}

// Maps a failure status to the reason stored for the call's end. -1 means the status has no entry,
// and the caller then logs it and uses VELK_CALL_END_OTHER: 404 gives not found, 486 gives other.
static int velk_sip_reason_for_status(int status)
{
    struct Entry {
        int status;
        const char* log;
        int reason;
    };
    static const Entry table[] = {
        {480, "[sip]: Invite 480\n", VELK_CALL_END_UNAVAILABLE},
        {404, "[sip]: Invite 404: not found\n", VELK_CALL_END_NOT_FOUND},
        {400, "[sip]: Invite 400: not found\n", VELK_CALL_END_BAD_REQUEST},
        {403, "[sip]: Invite 403: Forbidden\n", VELK_CALL_END_FORBIDDEN},
        {487, "[sip]: Invite 487:Request Terminated\n", VELK_CALL_END_TERMINATED},
        {603, "[sip]: Invite 603:Decline\n", VELK_CALL_END_DECLINED},
        {408, "[sip]: Invite 408:Request Timeout\n", VELK_CALL_END_TIMEOUT},
    };
    for (const Entry& entry : table) {
        if (entry.status == status) {
            velk_log(VELK_LOG_WARNING, "%s", entry.log);
            return entry.reason;
        }
    }
    return -1;
}

// Sorts the answers to our INVITEs: 200 sets the call up, 1xx changes nothing, and the rest end
// the call.
void velk_sip_handler_response_invite(int, osip_transaction_t* transaction, osip_message_t* response)
{
    velk* core = coreOf(transaction);
    if (!core || !response)
        return;
    const QByteArray callid = velk_sip_message_call_id(response);
    CallRef found(velk_call_get_by_callid(core, callid.constData()));
    VelkCallData* call = found.call;
    if (!call) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Call %s not found\n", callid.constData());
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: INVITE response received\n");
    const int status = response->status_code;
    // A final response ends the client transaction; the stack frees it soon after.
    if (status >= 200 && call->invite_transaction == transaction) {
        // A CANCEL after this finds no transaction instead of a freed one. The response to a
        // re-INVITE has a transaction that the call did not store, so it does not match and the
        // field is left alone.
        std::lock_guard<std::mutex> lock(call->dialog_mutex);
        call->invite_transaction = nullptr;
    }
    if (status == 200) {
        velk_sip_invite_established(core, transaction, call, response);
        return;
    }
    if (status == 100) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Invite 100: trying\n");
        return;
    }
    if (status == 180) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Invite 180: ringing\n");
        return;
    }
    if (status > 100 && status < 200) {
        // Session progress and the like announce a final answer still to come.
        velk_log(VELK_LOG_DEBUG, "[sip]: Invite %d: provisional\n", status);
        return;
    }
    // What gets here is final and not 200, so the call is over.
    int reason = velk_sip_reason_for_status(status);
    if (reason < 0) {
        velk_log(VELK_LOG_WARNING, "[sip]: Unhandled INVITE RESPONSE: %d:%s\n", status,
                 response->reason_phrase ? response->reason_phrase : "");
        reason = VELK_CALL_END_OTHER;
    }
    removeCall(core, call, reason);
}

// Just logs, because velk_sip_send_bye and velk_sip_send_cancel have announced the end of the call
// when they sent their request.
void velk_sip_handler_response_end(int, osip_transaction_t*, osip_message_t* response)
{
    if (response && response->status_code == 200)
        velk_log(VELK_LOG_DEBUG, "[sip]: Call end 200 (OK) by server\n");
    else
        velk_log(VELK_LOG_DEBUG, "[sip]: Call end rejected by server\n");
}

/* ---- the server's requests ---- */

void velk_sip_dialog_init_as_uas(osip_dialog_t** dialog, osip_message_t* invite, osip_message_t* response)
{
    // Makes the dialog for an INVITE we received. On failure *dialog is null, which the caller has
    // to test.
    VELK_ASSUME_VOID(dialog != NULL);
    if (osip_dialog_init_as_uas(dialog, invite, response) != OSIP_SUCCESS) {
        *dialog = nullptr;
        return;
    }
    // Fills the route set from the INVITE when it came out empty. A set that already has entries
    // is left alone, or each proxy would be listed twice.
    if (osip_list_size(&invite->record_routes) > 0 && osip_list_size(&(*dialog)->route_set) == 0) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Duplicating Record-Route as Route in Dialog\n");
        appendRecordRoutes(&invite->record_routes, &(*dialog)->route_set);
    }
}

// Sends on the server transaction of the INVITE. velk_sip_send wants the address of a transaction
// pointer and gets that of a local one, so no field of a call is overwritten.
static int velk_sip_answer_with(velk* core, osip_transaction_t* transaction, osip_message_t* response)
{
    osip_transaction_t* used = transaction;
    return velk_sip_send(core, response, IST, &used);
}

// Reads the type from the session parameter of the Contact URI: ;session=prearranged gives
// VELK_CALL_TYPE_PREARRANGED. Each missing piece gives -1, as does an unknown value.
static int velk_sip_invite_type(osip_message_t* invite)
{
    osip_contact_t* contact = nullptr;
    osip_message_get_contact(invite, 0, &contact);
    if (!contact) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Received invite: Cannot get contact header\n");
        return -1;
    }
    if (!contact->url) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Received invite: No url in contact\n");
        return -1;
    }
    if (osip_list_size(&contact->url->url_params) == 0) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Received invite: No params in url contact\n");
        return -1;
    }
    osip_uri_param_t* param = nullptr;
    if (osip_uri_uparam_get_byname(contact->url, const_cast<char*>("session"), &param) != OSIP_SUCCESS || !param
        || !param->gvalue) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Received invite cannot get call type\n");
        return -1;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Got call type: %s\n", param->gvalue);
    return velk_sip_call_type_for_session(param->gvalue);
}

/* The server refreshes or changes a running session: answer with our side of it. */
static void velk_sip_answer_reinvite(velk* core, osip_transaction_t* transaction, VelkCallData* call,
                                     osip_message_t* invite)
{
    if (!call->dialog) {
        // Our own INVITE is still pending: the server must try again later.
        (void)velk_sip_answer(core, transaction, invite, 491, "Request Pending");
        return;
    }
    // A re-INVITE without a readable SDP keeps the present media and still gets our SDP in the
    // 200.
    SdpPtr sdp(parseFirstBody(invite));
    if (sdp)
        velk_call_apply_remote_offer(call, sdp.get());
    // Checked first because refreshTimeFrom would replace the agreed time with its default when
    // the header is absent.
    if (velk_sip_message_header(invite, "Session-Expires"))
        call->session_refresh_time = refreshTimeFrom(invite, static_cast<int>(time(nullptr)));
    // Built after the offer has been applied, so that the answer can take it into account.
    char* answer = velk_call_build_sdp(core, call, false);
    osip_message_t* ok = nullptr;
    if (!answer || !velk_sip_new_response_message(core, invite, 200, "OK", &ok)) {
        osip_free(answer);
        (void)velk_sip_answer(core, transaction, invite, 500, "Server Internal Error");
        return;
    }
    setBody(ok, "application/sdp", answer, strlen(answer));
    osip_free(answer);
    // The caller's value goes back unchanged, including who refreshes.
    if (const char* expires = velk_sip_message_header(invite, "Session-Expires"))
        addHeader(ok, "Session-Expires", expires);
    velk_log(VELK_LOG_DEBUG, "[sip]: Answering re-INVITE of call %s\n", call->callid);
    // Prepared in a statement of its own, before the send inside the next line gives the message
    // away.
    OkRetransmission* again = OkRetransmission::prepare(call, ok);
    OkRetransmission::arm(core, again, velk_sip_answer_with(core, transaction, ok) == 1);
}

void velk_sip_handler_request_invite(int, osip_transaction_t* transaction, osip_message_t* invite)
{
    velk* core = coreOf(transaction);
    if (!core || !invite)
        return;
    const QByteArray callid = velk_sip_message_call_id(invite);
    {
        // The scope releases this reference before a new call is made. A Call-ID we already know
        // means a change to a running session, not another call.
        CallRef known(velk_call_get_by_callid(core, callid.constData()));
        if (known.call) {
            velk_log(VELK_LOG_DEBUG, "[sip]: INVITE for a known call: answering it as a re-INVITE\n");
            velk_sip_answer_reinvite(core, transaction, known.call, invite);
            return;
        }
    }
    osip_message_t* ringing = nullptr;
    if (!velk_sip_new_response_message(core, invite, 180, "Ringing", &ringing))
        return;
    // Has to come before the dialog is made, since the dialog is built from this 180.
    copyRecordRoutes(invite, ringing);
    MessagePtr ringingOwned(ringing);
    VelkCallData* call = velk_call_new(core, osip_message_get_call_id(invite), VELK_CALL_DIRECTION_INCOMING);
    if (!call) {
        velk_log(VELK_LOG_ERROR, "[sip]: Error creating call object\n");
        (void)velk_sip_answer(core, transaction, invite, 500, "Server Internal Error");
        return;
    }
    // Drops our reference at the end of the handler. After velk_sessions_add_call the sessions
    // have the call; on the earlier returns it goes away with this.
    CallRef created(call);
    velk_sip_update_call_parties(call, invite);
    // This field is for INVITEs that we sent. The server transaction of a received one is kept in
    // the dialog's instance below.
    call->invite_transaction = nullptr;
    velk_sip_dialog_init_as_uas(&call->dialog, invite, ringing);
    if (call->dialog)
        osip_dialog_set_instance(call->dialog, transaction);
    velk_log(VELK_LOG_DEBUG, "[sip]: Dialog invite is %p", static_cast<void*>(call->dialog));
    call->session_refresh_time = refreshTimeFrom(invite, static_cast<int>(time(nullptr)));

    SdpPtr sdp(parseFirstBody(invite));
    if (!sdp) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Error parsing SDP\n");
        (void)velk_sip_answer(core, transaction, invite, 488, "Not Acceptable Here");
        return;
    }
    logRemoteMedia(sdp.get());
    if (!velk_call_apply_remote_offer(call, sdp.get())) {
        // No voice could flow: refuse the session rather than ring for a mute call.
        velk_log(VELK_LOG_WARNING, "[sip]: No usable codec offered\n");
        (void)velk_sip_answer(core, transaction, invite, 488, "Not Acceptable Here");
        return;
    }
    const int type = velk_sip_invite_type(invite);
    // An unknown type leaves the one the call was created with.
    if (type >= 0)
        velk_call_set_type(call, type);

    velk_log(VELK_LOG_DEBUG, "[sip]: Sending 180 Ringing\n");
    // release() passes the 180 to the stack, so the MessagePtr does not free it again. A failure
    // here is logged and the call is still announced.
    if (velk_sip_answer_with(core, transaction, ringingOwned.release()) != 1)
        velk_log(VELK_LOG_ERROR, "[sip]: Failed to add 180 Ringing to transaction %d\n", transaction->transactionid);

    VelkSessions sessions = velk_get_sessions(core);
    if (!sessions)
        return;
    // Added before the event, so that whoever handles the event finds the call in the sessions.
    velk_sessions_add_call(sessions.data(), call);
    VelkContact* contact = velk_call_contact_new(call);
    velk_event_emit(core, VELK_EVENT_CALL_INCOMING, reinterpret_cast<intptr_t>(call), call->type, contact);
    // The contact lives just as long as the emit, so a handler that needs it later must make its
    // own copy.
    delete contact;
}

// Answers a ringing call: 0 accepts with 200, 1 rejects with 480 and 2 reports with 408 that
// nobody answered.
int velk_sip_answer_invite(velk* core, VelkCallData* call, int answer)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(call != NULL, 0);
    // The answering thread is not the events thread, which replaces the dialog on a 200 and
    // may answer a CANCEL meanwhile: the claim reads both under the dialog lock.
    VelkInviteClaim claim(call); // a CANCEL on the events thread finds it gone
    osip_dialog_t* dialog = claim.dialog();
    auto* transaction = claim.transaction();
    if (!transaction || !transaction->orig_request) {
        velk_log(VELK_LOG_WARNING, "[sip]: Got NULL transaction on invite answer\n");
        return 0;
    }
    // The value indexes the two tables below, so it is checked first.
    if (answer < 0 || answer > 2) {
        velk_log(VELK_LOG_WARNING, "[sip]: Unknown answer: %d\n", answer);
        return 0;
    }
    static const int status[] = {200, 480, 408};
    static const char* const reason[] = {"OK", "Temporarily Unavailable", "Request Timeout"};
    osip_message_t* response = nullptr;
    if (!velk_sip_new_response_message(core, transaction->orig_request, status[answer], reason[answer], &response))
        return 0;
    if (answer == 0) {
        char* sdp = velk_call_build_sdp(core, call, false);
        if (!sdp) {
            osip_message_free(response);
            return 0;
        }
        osip_message_set_content_type(response, "application/sdp");
        addHeader(response, "Content-Disposition", "session");
        addHeader(response, "Priv-Answer-Mode", "Auto");
        addHeader(response, "Session-Expires", sessionExpiresOfOurAnswer(transaction->orig_request));
        addHeader(response, "Min-SE", MIN_SE);
        osip_message_set_body(response, sdp, strlen(sdp));
        osip_free(sdp);
        // Belongs to the 200 because that response confirms the dialog; 480 and 408 go without.
        copyRecordRoutes(transaction->orig_request, response);
    }
    // The dialog was made from the 180, so its local To carries the tag sent there. The caller
    // must see the same tag in the final answer.
    replaceTo(response, dialog->local_uri);
    // One answer per INVITE: a second one finds no transaction.
    claim.keep();
    if (answer == 1)
        removeCall(core, call, VELK_CALL_END_REJECTED);
    else if (answer == 2)
        removeCall(core, call, VELK_CALL_END_NOT_ANSWERED);
    // The copy and the retransmission are both taken before the send gives the response away. A
    // rejection needs neither.
    osip_message_t* copy = answer == 0 ? cloneOf(response) : nullptr;
    OkRetransmission* again = answer == 0 ? OkRetransmission::prepare(call, response) : nullptr;
    velk_log(VELK_LOG_DEBUG, "[sip]: Sending Response to INVITE transaction: %d\n", transaction->transactionid);
    const int result = velk_sip_answer_with(core, transaction, response);
    OkRetransmission::arm(core, again, result == 1);
    if (answer == 0) {
        {
            // Marked confirmed before the event goes out, and under the lock because the events
            // thread may replace the dialog.
            std::lock_guard<std::mutex> lock(call->dialog_mutex);
            osip_dialog_set_state(dialog, DIALOG_CONFIRMED);
        }
        emitWithCopy(core, VELK_SIP_EVENT_CALL_ESTABLISHED, copy);
    }
    return result;
}

// Takes the core as an argument, since the ACK to a 200 has no transaction to read it from.
void velk_sip_handler_request_ack_accept(velk* core, osip_message_t* ack)
{
    if (!core || !ack)
        return;
    const QByteArray callid = velk_sip_message_call_id(ack);
    CallRef found(velk_call_get_by_callid(core, callid.constData()));
    if (!found.call) {
        velk_log(VELK_LOG_DEBUG, "[sip]: ACK for unknown call\n");
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Received ACK for callid: %s\n", found.call->callid);
    if (ack->cseq && ack->cseq->number) {
        // The 2xx of that INVITE and of every earlier one needs sending no more.
        const int cseq = static_cast<int>(strtol(ack->cseq->number, nullptr, 10));
        // The number can only rise: with 2 stored, a late ACK for INVITE 1 changes nothing.
        // OkRetransmission::run reads it to decide whether to stop.
        if (cseq > found.call->acked_invite_cseq.load())
            found.call->acked_invite_cseq = cseq;
    }
    restartKeepalives(found.call);
}

void velk_sip_handler_request_bye(int, osip_transaction_t* transaction, osip_message_t* bye)
{
    velk* core = coreOf(transaction);
    if (!core || !bye)
        return;
    const QByteArray callid = velk_sip_message_call_id(bye);
    velk_log(VELK_LOG_DEBUG, "[sip]: Received bye for call id: %s\n", callid.constData());
    // Keeps the call alive until the handler returns, past its removal from the sessions.
    CallRef found(velk_call_get_by_callid(core, callid.constData()));
    if (!found.call) {
        velk_log(VELK_LOG_DEBUG, "[sip]: Call not found\n");
        // No such dialog (RFC 3261, section 15.1.2), rather than no such user.
        (void)velk_sip_answer(core, transaction, bye, 481, "Call/Transaction Does Not Exist");
        return;
    }
    velk_sip_subscribe_conference(core, found.call, "0");
    velk_log(VELK_LOG_DEBUG, "[sip]: Call successfully ended\n");
    // The answer below needs just the transaction and the BYE, so it can follow the removal.
    removeCall(core, found.call, VELK_CALL_END_BYE_RECEIVED);
    (void)velk_sip_answer(core, transaction, bye, 200, "OK");
}

/* The INVITE that a CANCEL stops still needs its final answer. */
static void velk_sip_terminate_cancelled_invite(velk* core, VelkCallData* call)
{
    VelkInviteClaim claim(call); // an answer on the application's thread finds it gone
    osip_dialog_t* dialog = claim.dialog();
    auto* invite_transaction = claim.transaction();
    // Nothing is left to stop when the INVITE has been answered already.
    if (!invite_transaction || !invite_transaction->orig_request)
        return;
    claim.keep();
    osip_message_t* terminated = nullptr;
    if (!velk_sip_new_response_message(core, invite_transaction->orig_request, 487, "Request Terminated",
                                       &terminated))
        return;
    // Gives the 487 the same To tag as the 180 before it.
    replaceTo(terminated, dialog->local_uri);
    velk_sip_answer_with(core, invite_transaction, terminated);
}

// Two answers go out here: a 200 on the transaction of the CANCEL itself, and a 487 on that of the
// INVITE.
void velk_sip_handler_request_cancel(int, osip_transaction_t* transaction, osip_message_t* cancel)
{
    velk* core = coreOf(transaction);
    if (!core || !cancel)
        return;
    const QByteArray callid = velk_sip_message_call_id(cancel);
    CallRef found(velk_call_get_by_callid(core, callid.constData()));
    if (!found.call) {
        velk_log(VELK_LOG_DEBUG, "[velk]: Call not found\n");
        (void)velk_sip_answer(core, transaction, cancel, 481, "");
        return;
    }
    (void)velk_sip_answer(core, transaction, cancel, 200, "OK");
    velk_sip_terminate_cancelled_invite(core, found.call);
    // Removed last, after the 487 has been built from the call's dialog and transaction.
    removeCall(core, found.call, VELK_CALL_END_CANCEL_RECEIVED);
}
