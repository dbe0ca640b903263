/*
 * Publishes the user's presence status and location over SIP and decides which position fixes are
 * worth sending. A status travels from the settings through a duplicate check into a PIDF
 * document, and is remembered as published only when the response arrives. Location fixes are
 * first collected in a history guarded by the state's mutex; a periodic check later picks one and
 * publishes it after releasing that mutex. Setting changes, status publishing and subscribing are
 * moved to the events thread when they start elsewhere. velk_presence_init must run before the
 * rest, because the core's presence state is created there.
 */
#include "velk_presence.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "velk_callable.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_event_delivery.h"
#include "velk_log.h"
#include "velk_notifier.h"
#include "velk_publication.h"
#include "velk_settings.h"
#include "velk_sip.h"
#include "velk_sip_service.h"
#include "velk_subscription.h"
#include "velk_utils.h"
#include "velk_xml_builders.h"

namespace {

// The presence state keeps a pointer to one of these records as last_status, so they need static
// lifetime.
const VelkPresencePoc kDoNotDisturb(VelkPresencePoc::DO_NOT_DISTURB);
const VelkPresencePoc kOffline(VelkPresencePoc::OFFLINE);
const VelkPresencePoc kOnline(VelkPresencePoc::ONLINE);
const VelkPresencePoc kUnknown(VelkPresencePoc::UNKNOWN);
const VelkPresenceLocation kInvalidLocation;

const int kStatusExpiry = 300;
const int kLocationExpiry = 3000;
// Once this many fixes have been refused since the current position was set, the radius and age
// tests are skipped, so a device with poor reception still gets a position through.
const int kMaxIgnoredInRow = 3;
const int kMaxUsableRadius = 100;
// Seconds by which a fix may come before the minimum interval has run out and still be stored.
const int kIntakeTimeSlack = 600;

// Elapsed time is measured on the monotonic clock, so setting the system time neither hastens nor
// delays a location update.
int64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

velk_presence_clock_t g_clock = monotonicMs;

// Only 0 means open; any other value, negative ones included, is written as closed.
const char* openOrClosed(int32_t field)
{
    return field == 0 ? "open" : "closed";
}

QByteArray formatted(time_t t)
{
    // The UTC form takes 20 characters for a four-digit year, plus the terminator. A time of 0
    // comes out as the current time, in logs as well as in documents.
    char text[25];
    velk_presence_format_time(t, text, sizeof(text));
    return QByteArray(text);
}

/* An address goes into single-quoted attributes and text, so the apostrophe is escaped too. */
QByteArray escapedForXml(const char* text)
{
    // Null text is treated as empty. The escaped copy belongs to this function and is released
    // with free() once QByteArray has its own copy.
    char* escaped = velk_xml_escape(text ? text : "");
    if (!escaped)
        return QByteArray();
    QByteArray result(escaped);
    free(escaped);
    return result.replace('\'', "&apos;");
}

QByteArray printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first only measures, the second writes into a buffer of exactly that
// size. A formatting error gives an empty array, which the publishers check for.
QByteArray printed(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy, taken beforehand.
    va_copy(again, args);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    QByteArray result;
    if (length >= 0) {
        // QByteArray reserves one byte beyond its size for the terminator, which is why the next
        // call may write length + 1 bytes. For "%d" with 3000 the length is 4 and 5 bytes are
        // written.
        result.resize(length);
        vsnprintf(result.data(), static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);
    return result;
}

// The first placeholder takes the escaped address; the second takes finished XML, which must not
// be escaped again.
const char* const kEnvelope =
    "<?xml version='1.0' encoding='UTF-8'?><presence xmlns='urn:ietf:params:xml:ns:pidf' "
    "xmlns:pdm='urn:ietf:params:xml:ns:pidf:data-model' xmlns:rpid='urn:ietf:params:xml:ns:pidf:rpid' "
    "xmlns:op='urn:oma:xml:prs:pidf:oma-pres' xmlns:gp='urn:ietf:params:xml:ns:pidf:geopriv10' "
    "xmlns:gml='urn:opengis:specification:gml:schema-xsd:feature:v3.0' "
    "xmlns:gs='urn:ietf:params:xml:schema:pidf:geopriv10:geoShape' entity='%s'>%s</presence>";

// A null core and a core without presence state both give null, so callers can cover the two with
// one check.
VelkPresenceState* stateOf(velk* core)
{
    return core ? core->presence : nullptr;
}

int settingInt(velk* core, int key)
{
    return velk_settings_get_int(core->settings.data(), key);
}

bool settingBool(velk* core, int key)
{
    return velk_settings_get_bool(core->settings.data(), key);
}

bool sipConnected(velk* core)
{
    return core->sip_service && core->sip_service->isConnected();
}

/* Logs go into the mailed problem report: a position is told to about a kilometre only. */
int32_t roundedMicroDegrees(int32_t microDegrees)
{
    // Adds half a step away from zero, then lets the division truncate: 52375123 becomes 52380123,
    // then 5238, then 52380000; -5000 becomes -10000. The sum is done in 64 bits because it could
    // overflow near the int32 limits.
    const int64_t step = 10000; // 0.01 degree
    const int64_t value = microDegrees;
    return static_cast<int32_t>((value >= 0 ? value + step / 2 : value - step / 2) / step * step);
}

// The format must take two integers for the position, one for the radius and a string for the
// time, in that order; as it arrives through a parameter, a mismatch is easy to miss.
void logLocation(const char* format, const VelkPresenceLocation& location)
{
    velk_log(VELK_LOG_DEBUG, format, roundedMicroDegrees(location.latitude), roundedMicroDegrees(location.longitude),
             location.radius, formatted(location.time).constData());
}

bool mayPublishStatus(velk* core, VelkPresenceState* state, const VelkPresencePoc& presence)
{
    if (presence.isUnknown()) {
        velk_log(VELK_LOG_WARNING, "[presence]: Got unknown presence status\n");
        return false;
    }
    if (!sipConnected(core)) {
        velk_log(VELK_LOG_WARNING, "[presence]: Tried to publish presence status before connecting\n");
        return false;
    }
    if (!settingBool(core, VELK_SETTINGS_PRESENCE_SUPPORT)) {
        velk_log(VELK_LOG_WARNING, "[presence]: Presence support disabled, not publishing status\n");
        return false;
    }
    // A repeat is dropped only while a publication exists; after an unpublish the same status must
    // go out again. last_status can be dereferenced here because init points it at kUnknown.
    if (velk_sip_has_publication(core, VELK_PUBLISH_PRESENCE_STATUS) && *state->last_status == presence) {
        velk_log(VELK_LOG_INFO, "[presence]: Presence status unchanged, not publishing status\n");
        return false;
    }
    return true;
}

/* Listener bodies: one callable per key, owned by the settings store. */
VelkSettingsCallable* listenerOf(int (*function)(velk*), velk* core)
{
    // The outer callable discards the key and value passed by the store, so a listener gets only
    // the core and reads the setting again itself.
    return new VelkCallable::Call0Ignore2<VelkSettingsKey, VelkVariant>(
        new VelkCallable::Call0Func1<int (*)(velk*), velk*>(function, core));
}

int unpublishLocation(velk* core)
{
    return velk_sip_unpublish_event(core, VELK_PUBLISH_PRESENCE_LOCATION);
}

} // namespace

/* ---- constants ---- */

const VelkPresencePoc& velk_presence_status_record(int code)
{
    switch (code) {
    case VelkPresencePoc::OFFLINE: return kOffline;
    case VelkPresencePoc::DO_NOT_DISTURB: return kDoNotDisturb;
    case VelkPresencePoc::ONLINE: return kOnline;
    // An unrecognised code becomes the unknown record, which the publishing path refuses to send.
    default: return kUnknown;
    }
}

const VelkPresenceLocation& velk_presence_invalid_location()
{
    return kInvalidLocation;
}

// Null restores the monotonic clock. A history compares g_clock with a reading it stored earlier,
// so swapping clocks in between mixes two time bases and makes its elapsed time meaningless.
void velk_presence_set_clock(velk_presence_clock_t clock)
{
    g_clock = clock ? clock : monotonicMs;
}

void velk_presence_format_time(time_t t, char* buffer, size_t size)
{
    VELK_ASSUME_VOID(buffer != NULL);
    // With no room at all even the empty string written on failure would not fit.
    if (size == 0)
        return;
    if (t == 0)
        t = time(nullptr);
    struct tm utc;
    // strftime returns 0 when the text does not fit and leaves the buffer's contents undefined,
    // hence the reset to an empty string.
    if (!gmtime_r(&t, &utc) || strftime(buffer, size, "%FT%TZ", &utc) == 0)
        buffer[0] = '\0';
}

/* ---- the location history ---- */

VelkPresenceLocationHistory::VelkPresenceLocationHistory() : started_(g_clock())
{
}

// Counts from construction or the last setCurrent; storing a candidate does not restart it.
int64_t VelkPresenceLocationHistory::elapsedMs() const
{
    return g_clock() - started_;
}

// Stores a fix as a candidate without choosing it; update does the choosing. Returns false for an
// invalid fix or one refused for its radius or age.
bool VelkPresenceLocationHistory::add(const VelkPresenceLocation& fix, int threshold, int minIntervalSeconds,
                                      int intervalSeconds)
{
    if (!fix.isValid())
        return false;
    // Without a current position there is nothing to compare with, so any valid fix is accepted,
    // however coarse.
    if (current_.isValid() && ignored_ < kMaxIgnoredInRow) {
        // Compares the times carried by the fixes, not the history's clock. With a minimum
        // interval of 900 s a fix must be at least 300 s newer than the current one; with 60 s it
        // may be up to 540 s older. The 64-bit sum avoids overflow.
        const int64_t earliest = int64_t(current_.time) + minIntervalSeconds - kIntakeTimeSlack;
        if (fix.radius > kMaxUsableRadius || fix.time < earliest) {
            logLocation("[presence]: [History] Ignoring location %d/%d (rad: %d, time: %s)\n", fix);
            // Cleared in setCurrent, not when a later fix is accepted.
            ++ignored_;
            return false;
        }
    }
    velk_log(VELK_LOG_DEBUG,
             "[presence]: [History] Storing location %d/%d (rad: %d, time: %s). Margins: Distance(%d), Time(%d-%d) \n",
             roundedMicroDegrees(fix.latitude), roundedMicroDegrees(fix.longitude), fix.radius,
             formatted(fix.time).constData(), threshold, minIntervalSeconds,
             intervalSeconds);
    // Keeps the candidates ordered from oldest to newest, which update relies on when it takes the
    // first or scans from the end.
    int at = 0;
    while (at < candidates_.size() && candidates_.at(at).isOlderThan(fix))
        ++at;
    candidates_.insert(at, fix);
    pending_ = true;
    return true;
}

// Returns true only after setCurrent has installed a new position. It prefers the newest candidate
// that shows real movement, and falls back to the most precise one when the maximum interval has
// passed.
bool VelkPresenceLocationHistory::update(int threshold, int minIntervalSeconds, int maxIntervalSeconds)
{
    // Cleared even if nothing gets chosen: the candidates stay, but check_timers calls again only
    // after another fix has been stored.
    pending_ = false;
    if (candidates_.isEmpty()) {
        velk_log(VELK_LOG_DEBUG, "[presence]: [History] Update: No new locations available\n");
        return false;
    }
    // The first position needs neither distance nor waiting time; the oldest candidate is taken.
    if (!current_.isValid()) {
        setCurrent(candidates_.first());
        return true;
    }
    const long long elapsed = elapsedMs();
    const long long minimum = static_cast<long long>(minIntervalSeconds) * 1000;
    if (elapsed < minimum) {
        velk_log(VELK_LOG_DEBUG, "[presence]: [History] Update: Not enough time has passed (%lld/%lld ms)\n", elapsed,
                 minimum);
        return false;
    }
    // Runs from newest to oldest, so the latest fix that has moved far enough wins.
    for (int i = candidates_.size() - 1; i >= 0; --i) {
        const VelkPresenceLocation& candidate = candidates_.at(i);
        const int distance = candidate.distanceTo(current_);
        // The fix's own radius is added to the threshold so that inaccuracy does not pass for
        // movement: with threshold 500 and radius 80, 580 m is refused and 581 m accepted.
        // Negative distances are skipped.
        if (distance >= 0 && int64_t(distance) > int64_t(candidate.radius) + threshold) {
            setCurrent(candidate);
            return true;
        }
    }
    velk_log(VELK_LOG_DEBUG,
             "[presence]: [History] Update: Could not find a good location further than %ld meters (%d checked)\n",
             static_cast<long>(threshold), static_cast<int>(candidates_.size()));
    const long long maximum = static_cast<long long>(maxIntervalSeconds) * 1000;
    if (elapsed < maximum)
        return false;
    velk_log(VELK_LOG_DEBUG,
             "[presence]: [History] Update: Too long since last update (%lld/%lld). Using the one with best margin\n",
             elapsed, maximum);
    // The smallest radius wins, and the strict comparison leaves ties with the newer fix: for
    // radii 40, 25, 25 from oldest to newest, the last is chosen.
    int best = candidates_.size() - 1;
    for (int i = candidates_.size() - 2; i >= 0; --i) {
        if (candidates_.at(i).radius < candidates_.at(best).radius)
            best = i;
    }
    setCurrent(candidates_.at(best));
    return true;
}

// Makes the location the reference for later distance and age checks, restarts the interval and
// drops the remaining candidates, which were gathered against the previous reference.
void VelkPresenceLocationHistory::setCurrent(const VelkPresenceLocation& location)
{
    const VelkPresenceLocation chosen = location; // may live in the candidates cleared below
    logLocation("[presence]: [History] Set current location to %d/%d (rad: %d, time: %s)\n", chosen);
    if (current_.isValid())
        velk_log(VELK_LOG_INFO, "[presence]: [History] Movement from previous set location: %d meters\n",
                 chosen.distanceTo(current_));
    current_ = chosen;
    started_ = g_clock();
    candidates_.clear();
    ignored_ = 0;
}

/* ---- documents ---- */

QByteArray velk_presence_status_document(const char* presentity, const VelkPresencePoc& presence, time_t t)
{
    // Escaped once and used twice, as the entity attribute and as the contact text.
    const QByteArray address = escapedForXml(presentity);
    const QByteArray tuple = printed(
        "<tuple id='a1232'><status><basic>%s</basic></status><op:willingness><op:basic>%s</op:basic>"
        "</op:willingness><op:registration-state>active</op:registration-state><op:barring-state>%s"
        "</op:barring-state><op:service-description><op:service-id>org.openmobilealliance:PoC-session"
        "</op:service-id><op:version>1.0</op:version></op:service-description><contact priority='0.8'>%s"
        "</contact><timestamp>%s</timestamp></tuple>",
        openOrClosed(presence.basic), openOrClosed(presence.willingness),
        presence.barring == 0 ? "active" : "terminated", address.constData(), formatted(t).constData());
    return printed(kEnvelope, address.constData(), tuple.constData());
}

QByteArray velk_presence_location_document(const char* presentity, const VelkPresenceLocation& location)
{
    // Coordinates are kept in millionths of a degree, so six decimals lose nothing: 52375123 is
    // written as 52.375123.
    const QByteArray person = printed(
        "<pdm:person id='a1233'><gp:geopriv><gp:location-info><gs:Circle srsName='urn:ogc:def:crs:EPSG::4326'>"
        "<gml:pos>%.6f, %.6f</gml:pos><gs:radius uom='urn:ogc:def:uom:EPSG::9001'>%d</gs:radius></gs:Circle>"
        "</gp:location-info><gp:usage-rules/></gp:geopriv><pdm:timestamp>%s</pdm:timestamp></pdm:person>",
        location.latitude / 1000000.0, location.longitude / 1000000.0, location.radius,
        formatted(location.time).constData());
    return printed(kEnvelope, escapedForXml(presentity).constData(), person.constData());
}

/* ---- life cycle ---- */

void velk_presence_init(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    core->publish_map = new VelkPublishMap;
    core->presence = new VelkPresenceState;
    // Never left null, since the duplicate check dereferences it before the first response has
    // arrived.
    core->presence->last_status = &kUnknown;
    velk_sip_subscriptions_init(core);
    if (core->settings) {
        core->settings->addChangeCallback(VELK_SETTINGS_PRESENCE_STATUS,
                                          listenerOf(velk_presence_on_status_changed_cb, core));
        core->settings->addChangeCallback(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED,
                                          listenerOf(velk_presence_on_location_enabled_changed_cb, core));
    }
    velk_sip_register_event_callback(core, VELK_SIP_EVENT_STATUS_PUBLISHED, velk_presence_on_status_published);
    velk_sip_register_event_callback(core, VELK_SIP_EVENT_LOCATION_PUBLISHED, velk_presence_on_location_published);
    // The notifier arms its deferral timers on this loop, so none is created without one.
    if (core->loop)
        core->presence->notifier = VelkNotifier::Presence::create(core->loop);
}

void velk_presence_free(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_sip_subscriptions_free(core);
    delete core->presence; // the notifier's pending timer goes with it, before the loop
    // From here on stateOf gives null, so a late call stops at its state check instead of touching
    // freed memory.
    core->presence = nullptr;
    delete core->publish_map;
    core->publish_map = nullptr;
}

/* ---- status ---- */

void velk_presence_publish_current_status(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    const VelkPresencePoc& presence = velk_presence_status_record(settingInt(core, VELK_SETTINGS_PRESENCE_STATUS));
    if (presence.isUnknown())
        return;
    typedef void (*Publish)(velk*, VelkPresencePoc);
    QRunnable* work = VelkRunnable::func(static_cast<Publish>(velk_presence_publish_status), core, presence);
    // On the events thread the work runs at once and is deleted here; otherwise the pointer is
    // handed over with the call and must not be deleted here.
    if (velk_is_events_thread(core)) {
        work->run();
        delete work;
    } else if (!velk_is_event_loop_stopped(core)) {
        velk_run_on_events_thread(core, work, nullptr);
    } else {
        // Nothing will run the work once the loop has stopped, so the status is dropped and the
        // runnable released.
        delete work;
    }
}

int velk_presence_on_status_changed_cb(velk* core)
{
    VELK_ASSUME(core != NULL, 0);
    velk_presence_publish_current_status(core);
    return 1;
}

int velk_presence_on_location_enabled_changed_cb(velk* core)
{
    VELK_ASSUME(core != NULL, 0);
    // Enabling needs no action here: check_timers reads the setting on each call and starts
    // publishing by itself.
    if (settingBool(core, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED))
        return 1;
    if (!velk_sip_has_publication(core, VELK_PUBLISH_PRESENCE_LOCATION))
        return 1;
    velk_log(VELK_LOG_INFO, "[presence]: Stopping location updates\n");
    if (!velk_is_event_loop_stopped(core))
        velk_run_on_events_thread(core, VelkRunnable::func(unpublishLocation, core), nullptr);
    return 1;
}

// Leaves last_status alone; it changes when the response arrives, so a failed publish does not
// block a second attempt with the same status.
void velk_presence_publish_status(velk* core, VelkPresencePoc presence)
{
    VelkPresenceState* state = stateOf(core);
    VELK_ASSUME_VOID(state != NULL);
    if (!mayPublishStatus(core, state, presence))
        return;
    velk_log(VELK_LOG_DEBUG, "[presence]: Publish willingnes:'%s' status:'%s'\n", openOrClosed(presence.willingness),
             openOrClosed(presence.basic));
    // Time 0 stamps the document with the moment it is built.
    const QByteArray document = velk_presence_status_document(core->own_address, presence, 0);
    if (document.isEmpty()) {
        velk_log(VELK_LOG_ERROR, "[presence]: Error allocating memory for presence\n");
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[presence]: Got payload:\n%s\n", document.constData());
    (void)velk_sip_publish(core, VELK_PUBLISH_PRESENCE_STATUS, kStatusExpiry, document.constData());
}

void velk_presence_on_status_published(velk* core, struct osip_message* response)
{
    (void)response;
    VelkPresenceState* state = stateOf(core);
    VELK_ASSUME_VOID(state != NULL);
    // The status comes from the setting as it stands now, not from the response.
    const int code = settingInt(core, VELK_SETTINGS_PRESENCE_STATUS);
    state->last_status = &velk_presence_status_record(code);
    velk_event_emit(core, VELK_EVENT_STATUS_PUBLISHED, state->last_status->toStatus(), 0, nullptr);
}

/* ---- location ---- */

void velk_presence_publish_location(velk* core, VelkPresenceLocation location)
{
    VELK_ASSUME_VOID(core != NULL);
    if (!location.isValid()) {
        velk_log(VELK_LOG_WARNING, "[presence]: PUBLISH: Got invalid presence location\n");
        return;
    }
    velk_log(VELK_LOG_DEBUG, "[presence]: PUBLISH: Sending location (lat:%.6f long:%.6f rad:%d, date:%s)\n",
             roundedMicroDegrees(location.latitude) / 1000000.0, roundedMicroDegrees(location.longitude) / 1000000.0,
             location.radius, formatted(location.time).constData());
    const QByteArray document = velk_presence_location_document(core->own_address, location);
    if (document.isEmpty()) {
        velk_log(VELK_LOG_ERROR, "[presence]: PUBLISH: Error allocating memory\n");
        return;
    }
    // The document holds the precise position: only its size goes into the log.
    velk_log(VELK_LOG_DEBUG, "[presence]: PUBLISH: Payload: %d bytes\n", static_cast<int>(document.size()));
    (void)velk_sip_publish(core, VELK_PUBLISH_PRESENCE_LOCATION, kLocationExpiry, document.constData());
}

void velk_presence_on_location_published(velk* core, struct osip_message* response)
{
    (void)response;
    VELK_ASSUME_VOID(core != NULL);
    velk_event_emit(core, VELK_EVENT_LOCATION_PUBLISHED, 0, 0, nullptr);
}

// Only stores the fix; publishing is left to velk_presence_check_timers.
void velk_presence_update_location(velk* core, const VelkPresenceLocation* location)
{
    VelkPresenceState* state = stateOf(core);
    if (!core) {
        velk_utils_report_assumption("velk != NULL", __func__, __LINE__);
        return;
    }
    if (!location) {
        velk_utils_report_assumption("presence_location != NULL", __func__, __LINE__);
        return;
    }
    VELK_ASSUME_VOID(state != NULL);
    if (!location->isValid())
        return;
    // Settings are read before locking, so the mutex is held for the history alone.
    const int threshold = settingInt(core, VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD);
    const int interval = settingInt(core, VELK_SETTINGS_LOCATION_INTERVAL);
    const int minimum = settingInt(core, VELK_SETTINGS_LOCATION_INTERVAL_MIN);
    std::lock_guard<std::mutex> lock(state->mutex);
    (void)state->history.add(*location, threshold, minimum, interval);
}

// Meant to be called repeatedly: each call publishes a newly chosen position, asks the application
// for a fresh one, or does nothing.
void velk_presence_check_timers(velk* core)
{
    VelkPresenceState* state = stateOf(core);
    if (!core) {
        velk_utils_report_assumption("velk != NULL", __func__, __LINE__);
        return;
    }
    VELK_ASSUME_VOID(state != NULL);
    if (!settingBool(core, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED))
        return;
    const int interval = settingInt(core, VELK_SETTINGS_LOCATION_INTERVAL);
    const int minimum = settingInt(core, VELK_SETTINGS_LOCATION_INTERVAL_MIN);
    const int threshold = settingInt(core, VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD);
    // Copied out under the lock so that building and sending the document happens without it; it
    // stays invalid when nothing was chosen.
    VelkPresenceLocation chosen;
    bool refresh = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        VelkPresenceLocationHistory& history = state->history;
        // With a minimum of 60 s the choice opens at 60000 ms. Before that update is not called at
        // all, which keeps the pending mark for a later check.
        const bool mayChoose = !history.current().isValid() || history.elapsedMs() >= int64_t(minimum) * 1000;
        if (history.isPending() && mayChoose && history.update(threshold, minimum, interval))
            chosen = history.current();
        else
            refresh = history.elapsedMs() >= int64_t(interval) * 1000;
    }
    if (chosen.isValid()) {
        velk_presence_publish_location(core, chosen);
        return;
    }
    // The interval is not restarted here, so the request repeats on each check until a new
    // position is set.
    if (refresh) {
        velk_log(VELK_LOG_INFO, "[presence]: [History] Forcing location refresh\n");
        velk_event_emit(core, VELK_EVENT_STATUS_LOCATION_REFRESH, 0, 0, nullptr);
    }
}

/* ---- with the connection ---- */

namespace {

// The second argument selects the direction: false subscribes, true unsubscribes, as in
// velk_presence_disconnect.
int startHere(velk* core)
{
    core->presence_subscribed = true;
    return velk_sip_subscribe_presence(core, false);
}

} // namespace

void velk_presence_start(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    if (!velk_is_events_thread(core)) {
        // With the loop stopped the start is silently skipped.
        if (!velk_is_event_loop_stopped(core))
            velk_run_on_events_thread(core, VelkRunnable::func(startHere, core), nullptr);
        return;
    }
    (void)startHere(core);
}

// Each step runs even if an earlier one failed, so one refused request does not leave the others
// active. The result is true only if both unpublishes and the unsubscribe returned 1.
bool velk_presence_disconnect(velk* core)
{
    VelkPresenceState* state = stateOf(core);
    VELK_ASSUME(state != NULL, false);
    velk_log(VELK_LOG_DEBUG, "[pres]: Disconnect\n");
    const bool status = velk_sip_unpublish_event(core, VELK_PUBLISH_PRESENCE_STATUS) == 1;
    if (!status)
        velk_log(VELK_LOG_ERROR, "[presence]: Failed to unPUBLISH presence status\n");
    const bool location = velk_sip_unpublish_event(core, VELK_PUBLISH_PRESENCE_LOCATION) == 1;
    if (!location)
        velk_log(VELK_LOG_ERROR, "[presence]: Failed to unPUBLISH presence location\n");
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Forgets the current position and the candidates and restarts the interval, so after
        // reconnecting the first valid fix is published without a distance check.
        state->history = VelkPresenceLocationHistory();
    }
    const int unsubscribed = velk_sip_subscribe_presence(core, true);
    if (unsubscribed != 1)
        velk_log(VELK_LOG_ERROR, "[presence]: Failed to unsubscribe (reason %d)\n", unsubscribed);
    return status && location && unsubscribed == 1;
}
