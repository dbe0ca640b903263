/*
 * Checks the publication records and the map that files them by kind. A record starts out blank
 * apart from what its kind decides, gains a Call-ID or ETag through the replace calls, and can be
 * found in the map by kind or by Call-ID. The fixture gives each test a fresh map, and its helper
 * files a record and hands back a handle to it. The tests rely on handles sharing one record, so a
 * change through one shows through the others.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "velk_publication.h"

namespace {

class PublishMap : public ::testing::Test {
protected:
    VelkPublishInfo recordWithCallId(uint8_t kind, const char* callId)
    {
        VelkPublishInfo record = velk_publish_info_new(kind);
        velk_publish_info_replace_call_id(record, callId);
        velk_publish_map_replace(&map, kind, record);
        return record;
    }

    VelkPublishMap map;
};

TEST_F(PublishMap, NewRecordsCarryTheirKind)
{
    // Kinds 1 and 2 share the event and content type, so only the name tells them apart.
    struct Case {
        uint8_t kind;
        const char* name;
        const char* event;
        const char* contentType;
    };
    const Case cases[] = {
        {0, "Settings", "poc-settings", "application/poc-settings+xml"},
        {1, "Presence status", "presence", "application/pidf+xml"},
        {2, "Presence location", "presence", "application/pidf+xml"},
    };
    for (const Case& c : cases) {
        VelkPublishInfo record = velk_publish_info_new(c.kind);
        ASSERT_FALSE(record.isNull());
        EXPECT_STREQ(velk_publish_event_name(c.kind), c.name);
        EXPECT_STREQ(record->event, c.event);
        EXPECT_STREQ(record->content_type, c.contentType);
        EXPECT_EQ(record->refresh_time, 0);
        EXPECT_EQ(record->expiry, 0);
        EXPECT_EQ(record->attempts, 0);
        EXPECT_FALSE(record->initial);
        EXPECT_TRUE(record->etag.isNull());
        EXPECT_TRUE(record->call_id.isNull());
        EXPECT_TRUE(record->payload.isNull());
    }
    EXPECT_TRUE(velk_publish_info_new(3).isNull());
}

TEST_F(PublishMap, LookupByCallId)
{
    VelkPublishInfo settings = recordWithCallId(0, "Shared@10.0.0.1");
    // Differs from the first Call-ID only in case, so both records match one lookup and the order
    // of kinds has to decide.
    VelkPublishInfo status = recordWithCallId(1, "shared@10.0.0.1");
    velk_publish_map_replace(&map, 2, velk_publish_info_new(2)); // no Call-ID yet

    struct Case {
        const char* callId;
        VelkPublishInfo expected;
    };
    const Case cases[] = {
        {"SHARED@10.0.0.1", settings}, // case ignored; the lower kind wins
        {"shared@10.0.0.2", VelkPublishInfo()},
        {"", VelkPublishInfo()}, // the record without Call-ID is never found
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callId);
        EXPECT_TRUE(velk_publish_map_get_by_call_id(&map, c.callId) == c.expected);
    }
    // With kind 0 gone, the same text falls through to kind 1.
    velk_publish_map_remove(&map, 0);
    EXPECT_TRUE(velk_publish_map_get_by_call_id(&map, "SHARED@10.0.0.1") == status);
    // Unicode case folding, not only ASCII.
    VelkPublishInfo location = recordWithCallId(2, "\xC3\x84rger@h"); // "Ärger@h"
    // The stored text has the bytes C3 84 and the search C3 A4, which an ASCII-only comparison
    // would call different.
    EXPECT_TRUE(velk_publish_map_get_by_call_id(&map, "\xC3\xA4RGER@H") == location);
}

TEST_F(PublishMap, RecordsOutliveTheMapForTheirHolders)
{
    VelkPublishInfo held = recordWithCallId(1, "c1");
    VelkPublishInfo sameRecord = velk_publish_map_get(&map, 1);
    velk_publish_info_replace_etag(sameRecord, "etag-2");
    EXPECT_EQ(held->etag, QByteArray("etag-2"));

    // Emptying the map drops only its own handles, so the fields read through held stay valid.
    velk_publish_map_clean(&map);
    EXPECT_TRUE(velk_publish_map_get(&map, 1).isNull());
    EXPECT_EQ(held->call_id, QByteArray("c1"));
    EXPECT_EQ(held->etag, QByteArray("etag-2"));
}

TEST_F(PublishMap, BadArgumentsChangeNothing)
{
    LogCapture log;
    // A null record is refused with a log line that names the failed condition.
    velk_publish_info_replace_etag(VelkPublishInfo(), "x");
    EXPECT_TRUE(log.contains("!obj.isNull()"));
    velk_publish_map_replace(nullptr, 0, velk_publish_info_new(0));
    EXPECT_TRUE(log.contains("map != nullptr"));
    EXPECT_TRUE(velk_publish_map_get_by_call_id(&map, nullptr).isNull());
    EXPECT_TRUE(log.contains("call_id != nullptr"));
    EXPECT_TRUE(velk_publish_map_get_by_call_id(nullptr, "x").isNull());
}

} // namespace
