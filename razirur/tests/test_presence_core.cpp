// The presence module inside a real core: status rules, location timers and fixes handed in
// from other threads. No SIP peer: the PUBLISH cannot leave, but its record shows what
// would have been published.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lambda_runnable.h"
#include "log_capture.h"
#include "testbed.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_log.h"
#include "velk_presence.h"
#include "velk_publication.h"
#include "velk_settings.h"
#include "velk_sip_service.h"

namespace {

std::mutex g_mutex;
std::vector<int> g_codes;

void onNotification(int code, intptr_t, intptr_t, void*)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_codes.push_back(code);
}

int noAudio(int, int, int16_t*)
{
    return 0;
}

int countOf(int code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    for (int c : g_codes)
        n += c == code;
    return n;
}

std::atomic<int64_t> g_nowMs{0};
int64_t fakeClock()
{
    return g_nowMs.load();
}


class PresenceCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(velk_init(onNotification, noAudio), 1);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_codes.clear();
        }
        g_nowMs = 5000000;
        velk_presence_set_clock(fakeClock);
        settingsPath = Testbed::dir() + "/presence_core_" + std::to_string(getpid()) + ".ini";
        unlink(settingsPath.c_str());
        velk_set_settings_path(settingsPath.c_str());
        core = velk_new();
        ASSERT_NE(core, nullptr);
        core->own_address = strdup("sip:alice@example.com");
        settings = core->settings.data();
    }

    void TearDown() override
    {
        velk_free(core);
        velk_presence_set_clock(nullptr);
        unlink(settingsPath.c_str());
    }

    void onLoop(std::function<void()> work) { core->loop->runOnThreadAndWait(new Lambda(std::move(work))); }

    void becomeConnected()
    {
        core->sip_service->connect(VelkSipService::ONLINE);
        onLoop([this] { core->sip_service->registered(); });
    }

    VelkPublishInfo record(uint8_t kind)
    {
        VelkPublishInfo found;
        onLoop([&] { found = velk_publish_map_get(core->publish_map, kind); });
        return found;
    }

    std::string settingsPath;
    velk* core = nullptr;
    VelkSettingsData* settings = nullptr;
};

TEST_F(PresenceCore, StatusIsPublishedOnlyWhenItMayBe)
{
    LogCapture log;
    velk_settings_set_int(settings, VELK_SETTINGS_PRESENCE_STATUS, 3); // not connected yet
    onLoop([] {});
    EXPECT_TRUE(log.contains("Tried to publish presence status before connecting"));
    EXPECT_TRUE(record(VELK_PUBLISH_PRESENCE_STATUS).isNull());

    becomeConnected();
    velk_settings_set_bool(settings, VELK_SETTINGS_PRESENCE_SUPPORT, false);
    velk_settings_set_int(settings, VELK_SETTINGS_PRESENCE_STATUS, 2);
    onLoop([] {});
    EXPECT_TRUE(log.contains("Presence support disabled, not publishing status"));
    EXPECT_TRUE(record(VELK_PUBLISH_PRESENCE_STATUS).isNull());

    velk_settings_set_bool(settings, VELK_SETTINGS_PRESENCE_SUPPORT, true);
    velk_settings_set_int(settings, VELK_SETTINGS_PRESENCE_STATUS, 3);
    onLoop([] {});
    VelkPublishInfo status = record(VELK_PUBLISH_PRESENCE_STATUS);
    ASSERT_FALSE(status.isNull());
    EXPECT_EQ(status->expiry, 300);
    EXPECT_NE(status->payload.indexOf("<op:barring-state>terminated</op:barring-state>"), -1);

    // The server answers: event 19. A new status is published as a modification of the record.
    onLoop([this] { velk_presence_on_status_published(core, nullptr); });
    EXPECT_EQ(countOf(VELK_EVENT_STATUS_PUBLISHED), 1);
    velk_settings_set_int(settings, VELK_SETTINGS_PRESENCE_STATUS, 2);
    onLoop([] {});
    EXPECT_NE(status->payload.indexOf("<op:barring-state>active</op:barring-state>"), -1);

    log.clear();
    velk_settings_set_int(settings, VELK_SETTINGS_PRESENCE_STATUS, 0);
    onLoop([] {});
    EXPECT_FALSE(log.contains("Got unknown presence status")); // unknown never gets that far
    EXPECT_NE(status->payload.indexOf("<op:barring-state>active</op:barring-state>"), -1);
}

TEST_F(PresenceCore, UnchangedAnsweredStatusIsNotRepublished)
{
    becomeConnected();
    velk_settings_set_bool(settings, VELK_SETTINGS_PRESENCE_SUPPORT, true);
    velk_settings_set_int(settings, VELK_SETTINGS_PRESENCE_STATUS, 2);
    onLoop([this] { velk_presence_on_status_published(core, nullptr); });
    LogCapture log;
    velk_settings_set_int(settings, VELK_SETTINGS_PRESENCE_STATUS, 3);
    velk_settings_set_int(settings, VELK_SETTINGS_PRESENCE_STATUS, 2); // the answered one
    onLoop([] {});
    EXPECT_TRUE(log.contains("Presence status unchanged, not publishing status"));
    VelkPublishInfo status = record(VELK_PUBLISH_PRESENCE_STATUS);
    ASSERT_FALSE(status.isNull());
    // The last document sent is online's: the return to the answered status sent nothing.
    EXPECT_NE(status->payload.indexOf("<op:barring-state>terminated</op:barring-state>"), -1);
}

/* Fixes from several threads while the events thread runs the timers: the first is chosen
 * and published as PIDF-LO; with nothing new, past the interval, event 37 asks for a fix. */
TEST_F(PresenceCore, FixesFromAnyThreadAndTheTimers)
{
    velk_settings_set_bool(settings, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, true);
    const int interval = velk_settings_get_int(settings, VELK_SETTINGS_LOCATION_INTERVAL);
    std::atomic<bool> stop{false};
    std::thread timers([&] {
        while (!stop)
            onLoop([this] { velk_presence_check_timers(core); });
    });
    std::vector<std::thread> feeders;
    for (int t = 0; t < 3; ++t) {
        feeders.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) {
                VelkPresenceLocation* fix = velk_presence_location_new(52000000 + t * 1000 + i, 13000000, 10, 1700000000 + i);
                velk_presence_update_location(core, fix);
                velk_presence_location_free(fix);
            }
        });
    }
    for (std::thread& feeder : feeders)
        feeder.join();
    stop = true;
    timers.join();
    onLoop([this] { velk_presence_check_timers(core); });
    // Which fed fixes are still pending depends on how the threads met; one later and farther
    // than all of them surely is, so the next check has a fix to choose.
    VelkPresenceLocation* far = velk_presence_location_new(53000000, 13000000, 10, 1700010000);
    velk_presence_update_location(core, far);
    velk_presence_location_free(far);

    VelkPublishInfo location = record(VELK_PUBLISH_PRESENCE_LOCATION);
    ASSERT_FALSE(location.isNull());
    EXPECT_EQ(location->expiry, 3000);
    EXPECT_NE(location->payload.indexOf("<gs:radius uom='urn:ogc:def:uom:EPSG::9001'>10</gs:radius>"), -1);

    EXPECT_EQ(countOf(VELK_EVENT_STATUS_LOCATION_REFRESH), 0);
    g_nowMs += int64_t(interval) * 1000;
    onLoop([this] { velk_presence_check_timers(core); }); // the fixes stored since: one is chosen
    EXPECT_EQ(countOf(VELK_EVENT_STATUS_LOCATION_REFRESH), 0);
    g_nowMs += int64_t(interval) * 1000;
    onLoop([this] { velk_presence_check_timers(core); });
    onLoop([this] { velk_presence_check_timers(core); });
    EXPECT_EQ(countOf(VELK_EVENT_STATUS_LOCATION_REFRESH), 2); // at every check until a fix is chosen

    velk_settings_set_bool(settings, VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, false);
    onLoop([this] { velk_presence_check_timers(core); });
    EXPECT_EQ(countOf(VELK_EVENT_STATUS_LOCATION_REFRESH), 2); // switched off: no timers
}

/* The location PUBLISH logs its position rounded, at debug level, and not its document. */
TEST_F(PresenceCore, PublishedLocationIsLoggedRounded)
{
    becomeConnected();
    LogCapture log;
    onLoop([this] { velk_presence_publish_location(core, VelkPresenceLocation(52523456, 13411234, 12, 1700000000)); });
    const int sent = log.find("[presence]: PUBLISH: Sending location (lat:52.520000 long:13.410000 rad:12");
    ASSERT_GE(sent, 0);
    EXPECT_EQ(VELK_LOG_DEBUG, log.lines()[sent].level);
    for (const std::string& line : log.texts()) {
        EXPECT_EQ(std::string::npos, line.find("52.523")) << line;
        EXPECT_EQ(std::string::npos, line.find("13.411")) << line;
    }
}

TEST_F(PresenceCore, BadArgumentsAreAssumptionFailures)
{
    LogCapture log;
    velk_presence_update_location(nullptr, nullptr);
    EXPECT_TRUE(log.contains("velk != NULL"));
    velk_presence_update_location(core, nullptr);
    EXPECT_TRUE(log.contains("presence_location != NULL"));
    velk_presence_check_timers(nullptr);
    EXPECT_EQ(velk_presence_on_status_changed_cb(nullptr), 0);
}

} // namespace

namespace {

/* The PoC settings document: refused while not connected; from another thread queued on the
 * events thread, where the records live. */
TEST_F(PresenceCore, PocSettingsArePublishedOnTheEventsThread)
{
    EXPECT_EQ(velk_sip_publish_poc_settings(core), 0);
    EXPECT_TRUE(record(VELK_PUBLISH_SETTINGS).isNull());
    becomeConnected();
    EXPECT_EQ(velk_sip_publish_poc_settings(core), 1);
    VelkPublishInfo settingsRecord = record(VELK_PUBLISH_SETTINGS); // after the queued work ran
    ASSERT_FALSE(settingsRecord.isNull());
    EXPECT_EQ(settingsRecord->expiry, 3600);
    EXPECT_STREQ(settingsRecord->content_type, "application/poc-settings+xml");
    EXPECT_NE(settingsRecord->payload.indexOf("poc-settings"), -1);
}

} // namespace
