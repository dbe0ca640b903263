#ifndef VELK_PRESENCE_H
#define VELK_PRESENCE_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

#include <QByteArray>
#include <QList>

#include "velk_presence_location.h"
#include "velk_presence_poc.h"

struct velk;
struct osip_message;
namespace VelkNotifier {
class Presence;
}

/* The constant presence of a status code: 1 offline, 2 do-not-disturb, 3 online, any other
 * the unknown one. */
const VelkPresencePoc& velk_presence_status_record(int code);
/* The location of a null user. */
const VelkPresenceLocation& velk_presence_invalid_location();

/* The monotonic clock of the location history, in milliseconds; tests may replace it. */
typedef int64_t (*velk_presence_clock_t)();
void velk_presence_set_clock(velk_presence_clock_t clock);

/* Filters the device's fixes: which one, if any, is worth publishing next. */
class VelkPresenceLocationHistory {
public:
    VelkPresenceLocationHistory();

    /* Stores a fix as a candidate unless it is ignored; false when ignored or invalid. */
    bool add(const VelkPresenceLocation& fix, int threshold, int minIntervalSeconds, int intervalSeconds);
    /* Chooses the next current location among the candidates; true when one was chosen. */
    bool update(int threshold, int minIntervalSeconds, int maxIntervalSeconds);
    void setCurrent(const VelkPresenceLocation& location);

    const VelkPresenceLocation& current() const { return current_; }
    int64_t elapsedMs() const;
    bool isPending() const { return pending_; }
    int ignored() const { return ignored_; }
    const QList<VelkPresenceLocation>& candidates() const { return candidates_; }

private:
    VelkPresenceLocation current_;
    int64_t started_;
    QList<VelkPresenceLocation> candidates_;
    bool pending_ = false;
    int32_t ignored_ = 0;
};

/* The presence module's state in a core. The history is fed from the application's thread
 * and worked on by the events thread: `mutex` guards it. */
struct VelkPresenceState {
    std::mutex mutex;
    VelkPresenceLocationHistory history;
    const VelkPresencePoc* last_status; // the last answered status, one of the constants
    std::shared_ptr<VelkNotifier::Presence> notifier;
};

/* Made by velk_new (state, publication map, listeners of settings 26 and 13, SIP events 5
 * and 6, the notifier); freed by velk_free after the events thread stopped. */
void velk_presence_init(velk* core);
void velk_presence_free(velk* core);

void velk_presence_publish_current_status(velk* core);
int velk_presence_on_status_changed_cb(velk* core);
int velk_presence_on_location_enabled_changed_cb(velk* core);
/* Events thread. */
void velk_presence_publish_status(velk* core, VelkPresencePoc presence);
void velk_presence_publish_location(velk* core, VelkPresenceLocation location);
void velk_presence_on_status_published(velk* core, struct osip_message* response);
void velk_presence_on_location_published(velk* core, struct osip_message* response);
/* Any thread; the location stays the caller's. */
void velk_presence_update_location(velk* core, const VelkPresenceLocation* location);
void velk_presence_check_timers(velk* core);
void velk_presence_start(velk* core);
bool velk_presence_disconnect(velk* core);
/* "%FT%TZ" in UTC; 0 means now. The buffer holds 25 bytes. */
void velk_presence_format_time(time_t t, char* buffer, size_t size);

/* The two documents, as new texts (null when they cannot be built). */
QByteArray velk_presence_status_document(const char* presentity, const VelkPresencePoc& presence, time_t t);
QByteArray velk_presence_location_document(const char* presentity, const VelkPresenceLocation& location);

#endif
