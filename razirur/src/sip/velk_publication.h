#ifndef VELK_PUBLICATION_H
#define VELK_PUBLICATION_H

#include <cstdint>
#include <mutex>

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osip2/osip.h>

#include <QByteArray>
#include <QExplicitlySharedDataPointer>
#include <QSharedData>

struct velk;

/* What the engine publishes with PUBLISH, one record per kind. */
enum velk_publish_kind : uint8_t {
    VELK_PUBLISH_SETTINGS = 0,
    VELK_PUBLISH_PRESENCE_STATUS = 1,
    VELK_PUBLISH_PRESENCE_LOCATION = 2,
    VELK_PUBLISH_KINDS = 3,
};

/* "Settings", "Presence status", "Presence location"; "unknown" for anything else. */
const char* velk_publish_event_name(uint8_t kind);

class VelkPublishInfoData : public QSharedData {
public:
    explicit VelkPublishInfoData(uint8_t kind);

    int32_t refresh_time = 0; // seconds since the epoch; 0: nothing due
    int32_t expiry = 0;
    int32_t attempts = 0;     // requests since the last successful response
    bool initial = false;     // the next request must be an initial publication
    bool refused = false;     // the server knows no such event (489): not published again
    QByteArray etag;          // null until a 200 gave one
    const char* content_type;
    const char* event;
    uint8_t kind;
    QByteArray call_id;       // of the last request sent for the record
    QByteArray payload;       // the last document given
};

/* A shared handle on one record; a record taken out of the map stays valid for its holder. */
class VelkPublishInfo {
public:
    VelkPublishInfo() = default;
    explicit VelkPublishInfo(VelkPublishInfoData* data) : d(data) {}
    bool isNull() const { return !d; }
    VelkPublishInfoData* operator->() const { return d.data(); }
    bool operator==(const VelkPublishInfo& other) const { return d == other.d; }

private:
    QExplicitlySharedDataPointer<VelkPublishInfoData> d;
};

/* The core's records, indexed by kind. The publication layer uses it on the events thread;
 * the slots are guarded so that other threads may ask whether a kind is published. */
struct VelkPublishMap {
    mutable std::mutex mutex;
    VelkPublishInfo slots[VELK_PUBLISH_KINDS];
};

VelkPublishInfo velk_publish_info_new(uint8_t kind);
void velk_publish_info_replace_etag(const VelkPublishInfo& obj, const char* text);
void velk_publish_info_replace_call_id(const VelkPublishInfo& obj, const char* text);
void velk_publish_info_replace_payload(const VelkPublishInfo& obj, const char* text);

void velk_publish_map_replace(VelkPublishMap* map, uint8_t kind, const VelkPublishInfo& record);
void velk_publish_map_remove(VelkPublishMap* map, uint8_t kind);
void velk_publish_map_clean(VelkPublishMap* map);
VelkPublishInfo velk_publish_map_get(VelkPublishMap* map, uint8_t kind);
/* The record of the lowest kind whose Call-ID equals `call_id` ignoring case. */
VelkPublishInfo velk_publish_map_get_by_call_id(VelkPublishMap* map, const char* call_id);

/* ---- PUBLISH requests and responses; events thread ---- */

/* 1 when a request was sent or nothing had to be sent, 0 when building or sending failed.
 * `document` null: a refresh (or a removal with expiry 0). */
int velk_sip_publish(velk* core, uint8_t kind, int expiry, const char* document);
int velk_sip_publish_initial(velk* core, const VelkPublishInfo& record, const char* document);
int velk_sip_publish_refresh(velk* core, const VelkPublishInfo& record, const char* document);
int velk_sip_do_unpublish(velk* core, const VelkPublishInfo& record);
/* Republishes every record whose refresh time is before `t`. */
void velk_sip_publish_refresh_due(velk* core, int32_t t);
void velk_sip_handler_response_publish(int type, osip_transaction_t* transaction, osip_message_t* response);

/* The PoC settings document of settings 3, 1, 2 and 4. 0 when the SIP service is not
 * connected. From another thread the publication is queued on the events thread (the
 * records belong to it) and the result says it was queued. */
int velk_sip_publish_poc_settings(velk* core);

/* Whether the kind's record exists; any thread. */
bool velk_sip_has_publication(velk* core, uint8_t kind);
/* Withdraws the kind's publication (Expires 0); 1 when nothing had to be sent. */
int velk_sip_unpublish_event(velk* core, uint8_t kind);

/* The core's map, made on first use. */
VelkPublishMap* velk_publish_map_of(velk* core);
/* The clock the publication layer reads, in seconds; tests may replace it. */
typedef int32_t (*velk_publish_clock_t)();
void velk_publish_set_clock(velk_publish_clock_t clock);
int32_t velk_publish_now();

#endif
