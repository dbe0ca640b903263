/*
 * Checks how a current location is chosen from incoming fixes, and the presence and location
 * documents built from such values. In the history tests add takes a fix in or ignores it, and a
 * later update decides whether one of the stored candidates becomes current. Two times are
 * involved: the clock in milliseconds, which the tests move by hand and which measures the wait
 * since the last choice, and the seconds carried by each fix, which order the candidates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "velk_log.h"
#include "velk_presence.h"

namespace {

// A global, because the clock is installed as a plain function that takes no context.
int64_t g_nowMs = 0;
int64_t fakeClock() { return g_nowMs; }

const int32_t kLat = 48000000;
const int32_t kLon = 11000000;
const int32_t kMicroDegreesPerMetre = 9; // about 1.0008 m of latitude each

// Only the latitude moves, so the distance between two such fixes is the difference of their
// metres: 24 gives 216 microdegrees, about 24 m.
VelkPresenceLocation northOfStart(int metres, int radius, int32_t time)
{
    return VelkPresenceLocation(kLat + metres * kMicroDegreesPerMetre, kLon, radius, time);
}

class LocationHistory : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_nowMs = 1000000;
        // Installed before the history is built, so that whatever time it reads comes from the
        // test. TearDown puts the default back, as the clock outlives the fixture.
        velk_presence_set_clock(fakeClock);
        history.reset(new VelkPresenceLocationHistory);
    }
    void TearDown() override { velk_presence_set_clock(nullptr); }

    bool add(const VelkPresenceLocation& fix) { return history->add(fix, kThreshold, kMin, kMax); }
    bool update() { return history->update(kThreshold, kMin, kMax); }
    void startAt(const VelkPresenceLocation& first)
    {
        ASSERT_TRUE(add(first));
        // This also empties the candidates and starts the waiting time at the present g_nowMs,
        // from which the tests count their intervals.
        ASSERT_TRUE(update()); // the first fix is chosen whatever the time
    }

    // The threshold is in metres; the two intervals below are in seconds and are multiplied by
    // 1000 wherever the clock is moved.
    static const int kThreshold = 20;
    static const int kMin = 60;
    static const int kMax = 600;
    std::unique_ptr<VelkPresenceLocationHistory> history;
};

TEST_F(LocationHistory, FirstFixIsChosenAtOnce)
{
    EXPECT_FALSE(update()); // nothing yet
    ASSERT_TRUE(add(northOfStart(0, 500, 5000))); // even an imprecise one, with no current location
    EXPECT_TRUE(history->isPending());
    EXPECT_TRUE(update());
    EXPECT_EQ(history->current().radius, 500);
    EXPECT_TRUE(history->candidates().isEmpty());
    EXPECT_FALSE(history->isPending());
}

TEST_F(LocationHistory, IntakeIgnoresAtMostThreeInARow)
{
    startAt(northOfStart(0, 5, 5000));
    // 5000 + 60 - 600 - 1 = 4459, one second below the 4460 that follows from the current fix's
    // time and the two intervals.
    const int32_t tooEarly = 5000 + kMin - 600 - 1;
    struct Case {
        VelkPresenceLocation fix;
        bool stored;
    };
    // The rows build on each other, so their order matters. The first three are ignored for
    // different reasons but share one count, which is why the fourth gets in with the same 150 m
    // radius that failed in the first row.
    const Case cases[] = {
        {northOfStart(50, 150, 6000), false},  // radius above 100 m
        {northOfStart(50, 10, tooEarly), false}, // older than the current one's time allows
        {northOfStart(50, 101, 6000), false},
        {northOfStart(400, 150, 6000), true},  // the fourth in a row is stored
        {northOfStart(400, 100, 6000), true},  // 100 m is still usable
        {VelkPresenceLocation(), false},       // invalid: dropped, not counted
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(add(cases[i].fix), cases[i].stored);
    }
    // Still three: neither the stored fixes nor the invalid one changed the count.
    EXPECT_EQ(history->ignored(), 3);
    g_nowMs += kMin * 1000;
    ASSERT_TRUE(update());
    EXPECT_EQ(history->ignored(), 0); // a choice resets the count
    // An imprecise fix is refused again, which shows that the allowance of three starts afresh
    // after a choice.
    EXPECT_FALSE(add(northOfStart(80, 150, 7000)));
}

TEST_F(LocationHistory, ChoiceNeedsDistanceBeyondRadiusAndThreshold)
{
    const VelkPresenceLocation start = northOfStart(0, 5, 5000);
    startAt(start);
    // The limit is radius 5 plus threshold 20, so 25 m: a fix 24 m away stays within it and one 30
    // m away is beyond. The two assertions below make sure the computed distances really fall on
    // either side.
    const VelkPresenceLocation near = northOfStart(24, 5, 5100);
    const VelkPresenceLocation far = northOfStart(30, 5, 5200);
    ASSERT_LE(near.distanceTo(start), 25);
    ASSERT_GT(far.distanceTo(start), 25);

    struct Step {
        const char* what;
        int64_t afterChoiceMs;
        std::vector<VelkPresenceLocation> fixes;
        bool chosen;
        int32_t currentTime; // of the current location afterwards
    };
    // The second step adds no fix: it tries the near candidate left from the first step again, now
    // that the 60 seconds have passed, so only the distance can hold it back.
    const std::vector<Step> steps = {
        {"too early for any choice", 59999, {near}, false, 5000},
        {"near is not far enough", 60000, {}, false, 5000},
        {"a far fix is chosen", 61000, {far}, true, 5200},
    };
    int64_t choiceAt = g_nowMs;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const VelkPresenceLocation& fix : step.fixes)
            ASSERT_TRUE(add(fix));
        g_nowMs = choiceAt + step.afterChoiceMs;
        EXPECT_EQ(update(), step.chosen);
        // An update clears the pending mark even when it chooses nothing, while the candidates
        // themselves stay.
        EXPECT_FALSE(history->isPending());
        EXPECT_EQ(history->current().time, step.currentTime);
    }
}

TEST_F(LocationHistory, AfterTheIntervalTheSmallestRadiusWins)
{
    startAt(northOfStart(0, 5, 5000));
    const int32_t t = 6000;
    // All fixes here lie within 4 m of the start, so the distance rule can never choose one and
    // only the 600 second interval can.
    ASSERT_TRUE(add(northOfStart(2, 40, t + 1)));
    ASSERT_TRUE(add(northOfStart(3, 8, t + 2)));   // smallest radius, older
    ASSERT_TRUE(add(northOfStart(4, 8, t + 3)));   // same radius, newest: wins
    // Added last but with the oldest time, so it has to come out first in the list.
    ASSERT_TRUE(add(northOfStart(1, 30, t)));      // sorted in by time
    ASSERT_EQ(history->candidates().first().time, t);
    // One millisecond short of the interval; the step of 1 below reaches it exactly.
    g_nowMs += kMax * 1000 - 1;
    EXPECT_FALSE(update()); // none far enough, interval not reached
    ASSERT_TRUE(add(northOfStart(2, 40, t + 4)));
    g_nowMs += 1;
    // Candidates are kept across failed choices: the best margin of all of them.
    EXPECT_TRUE(update());
    // The fix at t + 4 is newer, but its radius of 40 loses to 8. Time decides only between the
    // two candidates with radius 8.
    EXPECT_EQ(history->current().time, t + 3);
}

/* The logs go into the mailed problem report: positions only at debug level, to 0.01 degree. */
void expectNoPreciseFix(const LogCapture& log, const std::vector<std::string>& precise)
{
    for (const LogCapture::Line& line : log.lines()) {
        for (const std::string& text : precise)
            EXPECT_EQ(std::string::npos, line.text.find(text)) << line.text;
        // A line with both the word and a slash is taken to hold a latitude/longitude pair, and
        // such a line may appear at debug level only.
        if (line.text.find("location") != std::string::npos && line.text.find("/") != std::string::npos) {
            EXPECT_EQ(VELK_LOG_DEBUG, line.level) << line.text;
        }
    }
}

TEST_F(LocationHistory, PositionsAreLoggedRoundedAtDebugLevel)
{
    LogCapture log;
    startAt(VelkPresenceLocation(-33867891, 151207654, 10, 5000));
    // Rounded to the nearest 10000 microdegrees and not cut off: -33867891 becomes -33870000.
    // Cutting off would leave 3386 and 15120 in the text, which is why those short pieces are
    // forbidden too.
    EXPECT_TRUE(log.contains("Set current location to -33870000/151210000")) << log.texts().back();
    expectNoPreciseFix(log, {"33867891", "151207654", "3386", "15120"});
}

TEST(PresenceStatus, ConstantsAndDocuments)
{
    struct Case {
        int code;
        const char* basic;
        const char* willingness;
        const char* barring;
    };
    const Case cases[] = {
        {VelkPresencePoc::DO_NOT_DISTURB, "open", "closed", "active"},
        {VelkPresencePoc::OFFLINE, "closed", "open", "terminated"},
        {VelkPresencePoc::ONLINE, "open", "open", "terminated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The code has to survive the way into a record and back, so each record must differ from
        // the others in the fields toStatus reads.
        const VelkPresencePoc& presence = velk_presence_status_record(c.code);
        EXPECT_EQ(presence.toStatus(), c.code);
        const std::string doc =
            velk_presence_status_document("sip:alice@example.com", presence, 1797749179).constData();
        EXPECT_NE(doc.find("entity='sip:alice@example.com'"), std::string::npos);
        EXPECT_NE(doc.find(std::string("<basic>") + c.basic + "</basic>"), std::string::npos);
        EXPECT_NE(doc.find(std::string("<op:willingness><op:basic>") + c.willingness), std::string::npos);
        EXPECT_NE(doc.find(std::string("<op:barring-state>") + c.barring + "</op:barring-state>"), std::string::npos);
        EXPECT_NE(doc.find("<contact priority='0.8'>sip:alice@example.com</contact>"), std::string::npos);
        EXPECT_NE(doc.find("<timestamp>2026-12-20T06:46:19Z</timestamp>"), std::string::npos);
    }
    // Codes without a record, below and above the known ones, give an unknown presence instead of
    // failing.
    EXPECT_TRUE(velk_presence_status_record(0).isUnknown());
    EXPECT_TRUE(velk_presence_status_record(7).isUnknown());
    // An address that would end the attribute is escaped, not pasted.
    const std::string odd = velk_presence_status_document("sip:o'neil&co@d", velk_presence_status_record(3), 1).constData();
    // The attribute is enclosed in single quotes, so a raw apostrophe would end it early.
    EXPECT_NE(odd.find("entity='sip:o&apos;neil&amp;co@d'"), std::string::npos);
}

TEST(PresenceLocation, DocumentAndTime)
{
    const std::string doc =
        velk_presence_location_document("sip:bob@d", VelkPresenceLocation(-33865143, 151209900, 12, 1797749179))
            .constData();
    // Microdegrees are written as degrees with six decimals, and trailing zeros are kept:
    // 151209900 becomes 151.209900.
    EXPECT_NE(doc.find("<gml:pos>-33.865143, 151.209900</gml:pos>"), std::string::npos);
    EXPECT_NE(doc.find("<gs:radius uom='urn:ogc:def:uom:EPSG::9001'>12</gs:radius>"), std::string::npos);
    EXPECT_NE(doc.find("<pdm:timestamp>2026-12-20T06:46:19Z</pdm:timestamp>"), std::string::npos);

    char now[25];
    velk_presence_format_time(0, now, sizeof(now)); // 0: the current time
    // The current time can't be compared with a fixed text, so only its shape is checked: 20
    // characters, with the T and the closing Z in their places.
    EXPECT_EQ(strlen(now), 20u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now[19], 'Z');
}

} // namespace
