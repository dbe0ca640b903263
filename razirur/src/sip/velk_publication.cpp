/*
 * Sends SIP PUBLISH requests for the kinds in `kKinds` and keeps each publication alive until it
 * is withdrawn or refused. `velk_sip_publish` chooses between an initial, a refreshing and a
 * withdrawing request from the kind's record in `core->publish_map`.
 * `velk_sip_handler_response_publish` finds that record again by Call-ID and changes the fields
 * that decide the next request. `velk_sip_publish_refresh_due`, given the current time, sends
 * again whatever has come due, which serves both for renewal and for retry after a failure.
 * Records are shared handles, so a change through one handle is seen through the map too.
 */
#include "velk_publication.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <osipparser2/osip_port.h>

#include <QString>

#include "velk_callable.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_sip_auth.h"
#include "velk_sip_reg.h"
#include "velk_settings.h"
#include "velk_sip.h"
#include "velk_sip_message.h"
#include "velk_sip_service.h"
#include "velk_utils.h"
#include "velk_xml_builders.h"

namespace {

// The fixed part of a publication. Records copy these pointers without owning the text, so the
// strings must live as long as the program, as literals do.
struct KindInfo {
    const char* name;
    const char* event;
    const char* contentType;
};

// Indexed by `velk_publish_kind`, so the rows must stay in the enum's order. Status and location
// share event and content type; neither can tell the two apart, only the kind can.
const KindInfo kKinds[VELK_PUBLISH_KINDS] = {
    {"Settings", "poc-settings", "application/poc-settings+xml"},
    {"Presence status", "presence", "application/pidf+xml"},
    {"Presence location", "presence", "application/pidf+xml"},
};

const int32_t kRetrySoon = 32;
const int32_t kRetryLate = 300;
// Compared with `attempts` before it is incremented: requests made at 0, 1 and 2 attempts get
// `kRetrySoon`, those from 3 on get `kRetryLate`.
const int kAttemptsBeforeLateRetry = 3;
const int32_t kRefreshMargin = 100;

int32_t systemClock()
{
    return velk_sip_clock_seconds();
}

velk_publish_clock_t g_clock = systemClock;

// Keeps null apart from empty: a null text gives a null array, while "" gives an empty one that is
// not null. The `isNull` tests on etag, payload and Call-ID depend on this.
QByteArray copyOf(const char* text)
{
    return text ? QByteArray(text) : QByteArray();
}

// For log lines only. The result points into `text` and is valid only as long as that array is
// alive and unchanged.
const char* orNull(const QByteArray& text)
{
    return text.isNull() ? "null" : text.constData();
}

void addHeader(osip_message_t* request, const char* name, const char* value)
{
    (void)osip_message_set_header(request, name, value);
}

/* A PUBLISH to the user's own address, its Call-ID noted in the record. */
osip_message_t* newPublish(velk* core, const VelkPublishInfo& record)
{
    osip_message_t* request = nullptr;
    if (!core->own_address || !velk_sip_new_request_message(core, &request, "PUBLISH", core->own_address)) {
        velk_log(VELK_LOG_WARNING, "[sip]: Failed to create PUBLISH request!\n");
        return nullptr;
    }
    velk_sip_message_set_to(request, core->own_address, nullptr);
    // The Call-ID is how the response finds its record. Each new request overwrites it, so only
    // the answer to the latest request still matches. `osip_call_id_to_str` allocates the text,
    // hence the `osip_free` after it was copied.
    char* callId = nullptr;
    if (request->call_id && osip_call_id_to_str(request->call_id, &callId) == OSIP_SUCCESS) {
        velk_publish_info_replace_call_id(record, callId);
        osip_free(callId);
    }
    return request;
}

void setBody(osip_message_t* request, const VelkPublishInfo& record, const char* document)
{
    (void)osip_message_set_content_type(request, record->content_type);
    (void)osip_message_set_body(request, document, strlen(document));
}

// NICT is osip's non-INVITE client transaction, the type a PUBLISH has to run in.
int sendPublish(velk* core, osip_message_t* request)
{
    return velk_sip_send(core, request, NICT, nullptr);
}

/* A decimal integer that fills the whole text. */
bool readDecimal(const char* text, long* value)
{
    // "3600" is accepted; "", "3600s" and a number too large for a long are not. `errno` is
    // cleared first because strtol sets it on overflow but never resets it. `*value` may be
    // written even when the result is false, so test the result before reading it.
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    *value = strtol(text, &end, 10);
    return errno == 0 && end && *end == '\0';
}

// Passes the response on to the presence listeners. A settings publication matches neither branch
// and raises no event.
void reportPublished(velk* core, const VelkPublishInfo& record, osip_message_t* response)
{
    if (record->kind == VELK_PUBLISH_PRESENCE_STATUS)
        velk_sip_emit_event(core, VELK_SIP_EVENT_STATUS_PUBLISHED, response);
    else if (record->kind == VELK_PUBLISH_PRESENCE_LOCATION)
        velk_sip_emit_event(core, VELK_SIP_EVENT_LOCATION_PUBLISHED, response);
}

// Brings the record in line with a 200. The answer decides when to refresh, with which etag and
// for how long, and whether the record stays at all.
void handleSuccess(velk* core, const char* callId, osip_message_t* response)
{
    const char* etag = velk_sip_message_header(response, "SIP-ETag");
    osip_header_t* expiresHeader = nullptr;
    (void)osip_message_get_expires(response, 0, &expiresHeader);
    const char* expires = expiresHeader ? expiresHeader->hvalue : nullptr;
    // Without both headers the record is left as it was, so the retry time set when the request
    // went out still applies.
    if (velk_str_is_empty(etag) || !expires) {
        velk_log(VELK_LOG_DEBUG, "[sip]: No SIP-ETag/Expires found in Publish response\n");
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[sip]: Publish got Expires: %s (Call-ID:'%s')\n", expires, callId);
    VelkPublishInfo record = velk_publish_map_get_by_call_id(core->publish_map, callId);
    if (record.isNull()) {
        velk_log(VELK_LOG_WARNING, "[sip]: No Call-ID '%s' found to match Publish response\n", callId);
        return;
    }
    if (record->etag.isNull() || record->etag != etag)
        velk_publish_info_replace_etag(record, etag);
    long granted = 0;
    // An unreadable Expires grants no time, as 0 does.
    if (!readDecimal(expires, &granted) || granted < 1) {
        record->refresh_time = 0;
    } else {
        // The granted time also becomes the expiry asked for next: if 3600 was requested and 1800
        // granted, the following refresh asks for 1800.
        record->refresh_time = velk_sip_refresh_time(velk_publish_now(), granted, kRefreshMargin);
        record->expiry = static_cast<int32_t>(granted);
    }
    // Clearing both lets the next request be a conditional refresh and starts the retry count over
    // at the short interval.
    record->attempts = 0;
    record->initial = false;
    reportPublished(core, record, response);
    // No time was granted, as in the answer to a withdrawal, so the record goes. This comes after
    // the report, and the local handle keeps the record alive until the function returns.
    if (record->refresh_time == 0)
        velk_publish_map_remove(core->publish_map, record->kind);
}

} // namespace

const char* velk_publish_event_name(uint8_t kind)
{
    return kind < VELK_PUBLISH_KINDS ? kKinds[kind].name : "unknown";
}

// Indexes `kKinds` unchecked: `kind` must be below `VELK_PUBLISH_KINDS`, which
// `velk_publish_info_new` tests beforehand.
VelkPublishInfoData::VelkPublishInfoData(uint8_t kind)
    : content_type(kKinds[kind].contentType), event(kKinds[kind].event), kind(kind)
{
}

/* ---- records ---- */

VelkPublishInfo velk_publish_info_new(uint8_t kind)
{
    // The non-throwing new yields a null pointer when memory runs out, which becomes a null
    // handle; callers have to test `isNull`.
    VELK_ASSUME(kind < VELK_PUBLISH_KINDS, VelkPublishInfo());
    return VelkPublishInfo(new (std::nothrow) VelkPublishInfoData(kind));
}

// The handle is const but the record behind it is not. The explicitly shared pointer makes no copy
// on write, so the map and all other holders see the new etag.
void velk_publish_info_replace_etag(const VelkPublishInfo& obj, const char* text)
{
    VELK_ASSUME_VOID(!obj.isNull());
    obj->etag = copyOf(text);
}

void velk_publish_info_replace_call_id(const VelkPublishInfo& obj, const char* text)
{
    VELK_ASSUME_VOID(!obj.isNull());
    obj->call_id = copyOf(text);
}

void velk_publish_info_replace_payload(const VelkPublishInfo& obj, const char* text)
{
    VELK_ASSUME_VOID(!obj.isNull());
    obj->payload = copyOf(text);
}

/* ---- the map ---- */

void velk_publish_map_replace(VelkPublishMap* map, uint8_t kind, const VelkPublishInfo& record)
{
    VELK_ASSUME_VOID(map != nullptr);
    VELK_ASSUME_VOID(kind < VELK_PUBLISH_KINDS);
    // The lock covers the slots, not the fields of the records they point to; those are left to
    // the events thread.
    std::lock_guard<std::mutex> lock(map->mutex);
    map->slots[kind] = record;
}

// Puts a null handle in the slot. Whoever still holds the old record can go on using it.
void velk_publish_map_remove(VelkPublishMap* map, uint8_t kind)
{
    velk_publish_map_replace(map, kind, VelkPublishInfo());
}

// Etags and `refused` marks go with the records, so each kind starts afresh with an initial
// publication.
void velk_publish_map_clean(VelkPublishMap* map)
{
    VELK_ASSUME_VOID(map != nullptr);
    std::lock_guard<std::mutex> lock(map->mutex);
    for (VelkPublishInfo& slot : map->slots)
        slot = VelkPublishInfo();
}

VelkPublishInfo velk_publish_map_get(VelkPublishMap* map, uint8_t kind)
{
    VELK_ASSUME(map != nullptr, VelkPublishInfo());
    VELK_ASSUME(kind < VELK_PUBLISH_KINDS, VelkPublishInfo());
    // The handle is copied while the lock is held, so the record outlives a later replacement of
    // the slot.
    std::lock_guard<std::mutex> lock(map->mutex);
    return map->slots[kind];
}

VelkPublishInfo velk_publish_map_get_by_call_id(VelkPublishMap* map, const char* call_id)
{
    VELK_ASSUME(map != nullptr, VelkPublishInfo());
    VELK_ASSUME(call_id != nullptr, VelkPublishInfo());
    const QString wanted = QString::fromUtf8(call_id);
    std::lock_guard<std::mutex> lock(map->mutex);
    for (const VelkPublishInfo& record : map->slots) {
        // A record has no Call-ID until a request was built for it. As a string the null one would
        // be empty and equal an empty `wanted`, so it is skipped.
        if (record.isNull() || record->call_id.isNull())
            continue;
        if (QString::fromUtf8(record->call_id).compare(wanted, Qt::CaseInsensitive) == 0)
            return record;
    }
    return VelkPublishInfo();
}

/* ---- requests ---- */

int32_t velk_publish_now()
{
    return g_clock();
}

void velk_publish_set_clock(velk_publish_clock_t clock)
{
    // Null brings the system clock back.
    g_clock = clock ? clock : systemClock;
}

VelkPublishMap* velk_publish_map_of(velk* core)
{
    VELK_ASSUME(core != NULL, nullptr);
    return core->publish_map;
}

// Carries no SIP-If-Match, so the server treats it as a new publication. The expiry comes from the
// record, which must be filled in before the call.
int velk_sip_publish_initial(velk* core, const VelkPublishInfo& record, const char* document)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(!record.isNull(), 0);
    osip_message_t* request = newPublish(core, record);
    if (!request)
        return 0;
    addHeader(request, "Event", record->event);
    (void)osip_message_set_expires(request, QByteArray::number(record->expiry).constData());
    if (document)
        setBody(request, record, document);
    velk_log(VELK_LOG_INFO, "[sip]: Sending Initial SIP PUBLISH (Call-ID: '%s')\n\n", orNull(record->call_id));
    return sendPublish(core, request);
}

int velk_sip_publish_refresh(velk* core, const VelkPublishInfo& record, const char* document)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(!record.isNull(), 0);
    osip_message_t* request = newPublish(core, record);
    if (!request)
        return 0;
    addHeader(request, "Event", record->event);
    (void)osip_message_set_expires(request, QByteArray::number(record->expiry).constData());
    // The etag names the state held by the server. With a document the request replaces that
    // state; without one it only extends its lifetime.
    if (!record->etag.isNull())
        addHeader(request, "SIP-If-Match", record->etag.constData());
    if (document)
        setBody(request, record, document);
    velk_log(VELK_LOG_INFO, "[sip]: Sending %s SIP PUBLISH (Call-ID: '%s')\n\n", document ? "Modifying" : "Refreshing",
             orNull(record->call_id));
    return sendPublish(core, request);
}

int velk_sip_do_unpublish(velk* core, const VelkPublishInfo& record)
{
    VELK_ASSUME(core != NULL, 0);
    if (record.isNull()) {
        velk_utils_report_assumption("publish_info != NULL", __func__, __LINE__);
        return 0;
    }
    // A withdrawal has to name the published state by its etag. Before a 200 supplied one there is
    // nothing to name, and no request is sent.
    if (record->etag.isNull()) {
        velk_utils_report_assumption("publish_info->etag != NULL", __func__, __LINE__);
        return 0;
    }
    osip_message_t* request = newPublish(core, record);
    if (!request)
        return 0;
    addHeader(request, "SIP-If-Match", record->etag.constData());
    (void)osip_message_set_expires(request, "0");
    addHeader(request, "Event", record->event);
    velk_log(VELK_LOG_INFO, "[sip]: Sending SIP UN-PUBLISH (Call-ID: '%s' etag: '%s')\n", orNull(record->call_id),
             record->etag.constData());
    return sendPublish(core, request);
}

// `expiry` 0 withdraws. Otherwise `expiry` is used only when a record is created; an existing
// record sends its own `expiry`. The result tells whether the request was sent, not whether the
// server accepted it.
int velk_sip_publish(velk* core, uint8_t kind, int expiry, const char* document)
{
    VELK_ASSUME(core != NULL, 0);
    VELK_ASSUME(kind < VELK_PUBLISH_KINDS, 0);
    VELK_ASSUME(core->publish_map != nullptr, 0);
    VelkPublishInfo record = velk_publish_map_get(core->publish_map, kind);
    if (!record.isNull() && record->refused) {
        // Until the records are emptied by the next registration.
        velk_log(VELK_LOG_DEBUG, "[sip]: PUBLISH of '%s' not sent: the server knows no such event\n", record->event);
        // Withdrawing a refused kind counts as done, since nothing was published; publishing it
        // counts as failed.
        return expiry == 0 ? 1 : 0;
    }
    if (expiry == 0) {
        if (record.isNull())
            return 1;
        const int sent = velk_sip_do_unpublish(core, record);
        // Stops the periodic refresh from publishing again. The record itself stays in the map so
        // that the answer can find it; a 200 granting no time then removes it.
        record->refresh_time = 0;
        return sent;
    }
    int sent = 0;
    if (record.isNull()) {
        record = velk_publish_info_new(kind);
        if (record.isNull())
            return 0;
        record->expiry = expiry;
        if (document)
            velk_publish_info_replace_payload(record, document);
        sent = velk_sip_publish_initial(core, record, document);
        // Stored even when sending failed, so that the periodic refresh tries again with the saved
        // payload. Setting `initial` afterwards still reaches the stored record, as both handles
        // share it.
        velk_publish_map_replace(core->publish_map, kind, record);
        record->initial = true;
    } else {
        if (document)
            velk_publish_info_replace_payload(record, document);
        // An initial publication needs the full document, but a periodic refresh passes none, so
        // the saved payload is sent. In the other branch a null document is right: the server
        // still has the state.
        if (record->initial) {
            sent = velk_sip_publish_initial(core, record, record->payload.isNull() ? nullptr : record->payload.constData());
        } else {
            sent = velk_sip_publish_refresh(core, record, document);
        }
    }
    // Assumes no answer will come; a 200 overwrites this with the real refresh time. At clock 1000
    // the first three attempts would be due again at 1032, the fourth at 1300.
    record->refresh_time = velk_publish_now() + (record->attempts < kAttemptsBeforeLateRetry ? kRetrySoon : kRetryLate);
    record->attempts += 1;
    return sent;
}

void velk_sip_publish_refresh_due(velk* core, int32_t t)
{
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(core->publish_map != nullptr);
    for (uint8_t kind = 0; kind < VELK_PUBLISH_KINDS; ++kind) {
        // The map's mutex is not recursive and `velk_sip_publish` locks it again, so each record
        // is fetched singly instead of holding the lock over the loop.
        VelkPublishInfo record = velk_publish_map_get(core->publish_map, kind);
        // A time of 0 means nothing is due. The comparison is strict: a record due at 1000 is
        // skipped when `t` is 1000 and sent when it is 1001.
        if (record.isNull() || record->refresh_time == 0 || record->refresh_time >= t)
            continue;
        velk_log(VELK_LOG_DEBUG, "[sip]: Refreshing PUBLISH. Event: '%s'. Etag:'%s'\n", velk_publish_event_name(kind),
                 orNull(record->etag));
        (void)velk_sip_publish(core, kind, record->expiry, nullptr);
    }
}

void velk_sip_handler_response_publish(int type, osip_transaction_t* transaction, osip_message_t* response)
{
    (void)type;
    // The core travels in the transaction's first reserved pointer, which must have been set when
    // the request was sent.
    velk* core = transaction ? static_cast<velk*>(osip_transaction_get_reserved1(transaction)) : nullptr;
    VELK_ASSUME_VOID(core != NULL);
    VELK_ASSUME_VOID(response != NULL);
    VELK_ASSUME_VOID(core->publish_map != nullptr);
    char* callIdText = nullptr;
    if (!response->call_id || osip_call_id_to_str(response->call_id, &callIdText) != OSIP_SUCCESS || !callIdText)
        return;
    // Copied so that osip's text can be freed here, ahead of the many early returns below.
    const QByteArray callId(callIdText);
    osip_free(callIdText);

    const int status = response->status_code;
    // The publication goes on in the transaction that answers the challenge.
    if ((status == 401 || status == 407) && velk_sip_auth_answer_challenge(core, transaction, response))
        return;
    if (status == 200) {
        handleSuccess(core, callId.constData(), response);
        return;
    }
    VelkPublishInfo record = velk_publish_map_get_by_call_id(core->publish_map, callId.constData());
    // The server no longer accepts the etag. Marking the record `initial` makes the next request
    // send the whole payload without a condition. The refresh time is untouched, so that happens
    // when the retry falls due, not at once.
    if (status == 412) {
        if (record.isNull()) {
            velk_log(VELK_LOG_WARNING, "[sip]: No match found for Publish Precondition Failed response (Call-ID:'%s')\n",
                     callId.constData());
            return;
        }
        velk_log(VELK_LOG_DEBUG, "[sip]: Publish got Precondition Failed (Call-ID:'%s')\n", callId.constData());
        record->initial = true;
        return;
    }
    if (status == 489 && !record.isNull()) {
        // Asking again would only be refused again, every retry interval for ever.
        velk_log(VELK_LOG_WARNING, "[sip]: PUBLISH of '%s' refused with 489 Bad Event: not published again\n",
                 record->event);
        // The record is kept on purpose: it carries the mark that makes `velk_sip_publish` turn
        // down later requests for this kind.
        record->refused = true;
        record->refresh_time = 0;
        return;
    }
    // After any other status the server's state is in doubt, so the next request starts over.
    // `attempts` is not reset, and repeated failures therefore reach the long interval.
    if (!record.isNull())
        record->initial = true;
    velk_log(VELK_LOG_DEBUG, "[sip]: Response '%d' for PUBLISH received (Call-ID: '%s')\n", status, callId.constData());
}

/* ---- the PoC settings document ---- */

namespace {

// Builds the document from the current settings at the moment it runs, so a queued call publishes
// the values valid then, not those at queueing time.
int publishPocSettingsHere(velk* core)
{
    VelkSettingsData* settings = core->settings.data();
    char* document = velk_xml_build_poc_settings(velk_settings_get_bool(settings, VELK_SETTINGS_POC_SETTINGS_ISB),
                                                 velk_settings_get_bool(settings, VELK_SETTINGS_POC_SETTINGS_AAM),
                                                 velk_settings_get_bool(settings, VELK_SETTINGS_POC_SETTINGS_IPAB),
                                                 velk_settings_get_bool(settings, VELK_SETTINGS_POC_SETTINGS_SSS));
    if (!document)
        return 0;
    velk_log(VELK_LOG_DEBUG, "[sip]: Publish PoC Settings\n");
    const int result = velk_sip_publish(core, VELK_PUBLISH_SETTINGS, 3600, document);
    // The text can go now: the record and the request each hold their own copy.
    free(document);
    return result;
}

} // namespace

int velk_sip_publish_poc_settings(velk* core)
{
    VELK_ASSUME(core != NULL, 0);
    if (!core->sip_service || !core->sip_service->isConnected())
        return 0;
    // The records belong to the events thread: a caller elsewhere queues the publication.
    if (!velk_is_events_thread(core)) {
        // Nothing is queued on a stopped event loop, and the caller gets 0 instead of the 1 that
        // stands for queued.
        if (velk_is_event_loop_stopped(core))
            return 0;
        velk_run_on_events_thread(core, VelkRunnable::func(publishPocSettingsHere, core), nullptr);
        return 1;
    }
    return publishPocSettingsHere(core);
}

/* ---- queries used by the connection layer and the presence module ---- */

bool velk_sip_has_publication(velk* core, uint8_t kind)
{
    VELK_ASSUME(core != NULL, false);
    if (!core->publish_map || kind >= VELK_PUBLISH_KINDS)
        return false;
    // True from the first attempt on, before any answer, and also for a refused kind or one whose
    // withdrawal is still unanswered.
    return !velk_publish_map_get(core->publish_map, kind).isNull();
}

int velk_sip_unpublish_event(velk* core, uint8_t kind)
{
    VELK_ASSUME(core != NULL, 0);
    // Expiry 0 selects the withdrawing branch, so the record disappears only once the server has
    // answered.
    return velk_sip_publish(core, kind, 0, nullptr);
}
