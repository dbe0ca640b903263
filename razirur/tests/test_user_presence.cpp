#include <climits>

#include <gtest/gtest.h>

#include "velk_presence_location.h"
#include "velk_presence_poc.h"

namespace {

TEST(VelkPresencePoc, StatusOfEachFieldCombination)
{
    struct Case {
        int willingness, basic, barring;
        int status;
    } cases[] = {
        {2, 2, 2, 0}, {0, 1, 1, 1}, {1, 0, 0, 2}, {0, 0, 1, 3},
        {1, 0, 1, 2}, // willing closed: do-not-disturb whatever else
        {0, 1, 0, 2}, // barring active: do-not-disturb even when offline
        {0, 0, 2, 3}, {2, 1, 2, 1}, {0, 2, 1, 0},
    };
    for (const Case& c : cases) {
        VelkPresencePoc presence(c.willingness, c.basic, c.barring);
        EXPECT_EQ(presence.toStatus(), c.status) << c.willingness << c.basic << c.barring;
        EXPECT_EQ(presence.isUnknown(), c.status == 0);
        EXPECT_EQ(presence.isKnown(), c.status != 0);
    }
}

TEST(VelkPresencePoc, StatusCodesRoundTripAndOthersChangeNothing)
{
    for (int status = 0; status <= 3; ++status)
        EXPECT_EQ(VelkPresencePoc(status).toStatus(), status);
    EXPECT_TRUE(VelkPresencePoc().isUnknown());
    VelkPresencePoc presence(VelkPresencePoc::ONLINE);
    presence.fromStatus(7);
    EXPECT_EQ(presence, VelkPresencePoc(0, 0, 1));
    EXPECT_NE(presence, VelkPresencePoc(0, 0, 2));
}

TEST(VelkPresencePoc, OrderPutsTheHigherStatusFirst)
{
    VelkPresencePoc online(3), busy(2), offline(1), unknown(0);
    EXPECT_TRUE(online < busy);
    EXPECT_TRUE(busy < offline);
    EXPECT_TRUE(offline < unknown);
    EXPECT_FALSE(unknown < online);
    EXPECT_FALSE(VelkPresencePoc(0, 0, 1) < VelkPresencePoc(0, 0, 2));
}

TEST(VelkPresenceLocation, Validity)
{
    struct Case {
        int latitude, longitude, radius;
        bool valid;
    } cases[] = {
        {90000000, -180000000, 0, true},   {-90000000, 180000000, 10, true},
        {90000001, 0, 0, false},           {0, 180000001, 0, false},
        {0, 0, -1, false},                 {INT32_MIN, INT32_MIN, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VelkPresenceLocation(c.latitude, c.longitude, c.radius, 0).isValid(), c.valid)
            << c.latitude << " " << c.longitude << " " << c.radius;
    VelkPresenceLocation fresh;
    EXPECT_FALSE(fresh.isValid());
    EXPECT_EQ(fresh.latitude, INT32_MIN);
    EXPECT_EQ(fresh.radius, 0);
    VelkPresenceLocation reset(1, 2, 3, 4);
    reset.reset();
    EXPECT_FALSE(reset.isValid());
    EXPECT_EQ(reset.time, 0);
}

TEST(VelkPresenceLocation, HaversineDistanceInWholeMetres)
{
    struct Case {
        VelkPresenceLocation from, to;
        int metres;
    } cases[] = {
        {{10000000, 20000000, 5, 0}, {10000000, 20000000, 5, 0}, 0},
        {{0, 0, 0, 0}, {1000000, 0, 0, 0}, 111194},
        {{60500000, 10000000, 0, 0}, {60500000, 11000000, 0, 0}, 54754},
        {{}, {0, 0, 0, 0}, -1},
        {{0, 0, 0, 0}, {0, 0, -1, 0}, -1},
        // Antipodes: half the circumference, even where rounding takes the haversine past 1.
        {{0, 0, 0, 0}, {0, 180000000, 0, 0}, 20015086},
        {{-65308660, -180000000, 0, 0}, {65308660, 0, 0, 0}, 20015086},
        {{-65308660, -149382716, 0, 0}, {65308660, 30617284, 0, 0}, 20015086},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.from.distanceTo(c.to), c.metres);
        EXPECT_EQ(c.to.distanceTo(c.from), c.metres);
    }
}

TEST(VelkPresenceLocation, TimeOrderAndHeapLocations)
{
    VelkPresenceLocation early(0, 0, 0, 100), late(0, 0, 0, 200), same(1, 1, 1, 100);
    EXPECT_TRUE(early.isOlderThan(late));
    EXPECT_FALSE(late.isOlderThan(early));
    EXPECT_FALSE(early.isOlderThan(same));
    EXPECT_FALSE(same.isOlderThan(early));

    VelkPresenceLocation* fix = velk_presence_location_new(1, 2, 3, 4);
    EXPECT_EQ(fix->longitude, 2);
    EXPECT_EQ(fix->time, 4);
    velk_presence_location_free(fix);
    velk_presence_location_free(nullptr);
}

} // namespace
