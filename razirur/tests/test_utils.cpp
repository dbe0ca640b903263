#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <sys/socket.h>

#include <event2/event.h>

#include "log_capture.h"
#include "velk_utils.h"

namespace {

TEST(Time, Conversions)
{
    struct timeval tv = velk_utils_ms_to_timeval(2500);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 500000);
    EXPECT_EQ(velk_utils_timeval_to_usec(tv), 2500000);
    EXPECT_EQ(velk_utils_usec_to_timestamp(1500000, 8000), 12000u);
    // Seconds and remainder are scaled apart, so a huge count does not overflow.
    EXPECT_EQ(velk_utils_usec_to_timestamp(UINT64_C(4000000000000000), 8000), UINT64_C(32000000000000));
}

TEST(Time, NtpStamp)
{
    uint64_t ntp = velk_utils_ntp_from_usec(500000);
    EXPECT_EQ(ntp >> 32, 2208988800u);
    EXPECT_EQ(ntp & 0xffffffffu, 2147483648u);
    uint64_t now = velk_utils_ntp_now() >> 32;
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>((time(nullptr) + 2208988800ULL) & 0xffffffffULL), 2.0);
}

TEST(Time, TimestampString)
{
    char buffer[32];
    int length = velk_utils_timestamp_string(buffer, sizeof buffer);
    ASSERT_EQ(length, 19);
    EXPECT_EQ(buffer[4], '-');
    EXPECT_EQ(buffer[10], '_');
    EXPECT_EQ(buffer[13], '-');
}

TEST(Strings, HexCompare)
{
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"00:1A:2b:3C:4d:5E", "001a2b3c4d5e", true},
        {"001a2b3c4d5e", "00-1a-2b-3c-4d-5e", true},
        {"AB", "ab", true},
        {"", "::", true},
        {"AB", "ABC", false},
        {"001a2b", "001a2b3c", false},
        {"zz01", "01", true},
        {"0A", "0B", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velk_utils_hex_compare(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    LogCapture log;
    EXPECT_FALSE(velk_utils_hex_compare(nullptr, "a"));
    EXPECT_TRUE(log.contains("Assumption 'a != NULL' failed in velk_utils_hex_compare:"));
}

TEST(Strings, EmptyAndEqual)
{
    EXPECT_TRUE(velk_str_is_empty(nullptr));
    EXPECT_TRUE(velk_str_is_empty(""));
    EXPECT_FALSE(velk_str_is_empty("a"));
    EXPECT_TRUE(velk_str_equal(nullptr, nullptr));
    EXPECT_FALSE(velk_str_equal(nullptr, ""));
    EXPECT_TRUE(velk_str_equal("ab", "ab"));
    EXPECT_FALSE(velk_str_equal("ab", "aB"));
}

TEST(Strings, UriParts)
{
    EXPECT_EQ(velk_utils_uri_host("sip:alice@poc.test"), QByteArray("poc.test"));
    EXPECT_EQ(velk_utils_uri_user("sip:alice@poc.test"), QByteArray("alice"));
    EXPECT_TRUE(velk_utils_uri_user("sip:poc.test").isEmpty());
    EXPECT_TRUE(velk_utils_uri_host("not a uri").isEmpty());
    EXPECT_TRUE(velk_utils_uri_host(nullptr).isEmpty());
}

TEST(Strings, IntToString)
{
    char* text = velk_utils_int_to_string(-42);
    EXPECT_STREQ(text, "-42");
    free(text);
}

struct StopSync : ::testing::Test {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    bool flag = false;
    void SetUp() override { ASSERT_TRUE(velk_utils_stop_sync_init(&cond, &mutex)); }
    void TearDown() override { EXPECT_TRUE(velk_utils_stop_sync_destroy(&cond, &mutex)); }
};

TEST_F(StopSync, WakeupsBeforeTheWaitCountOnce)
{
    ASSERT_TRUE(velk_utils_stop_sync_send(&cond, &mutex, &flag));
    ASSERT_TRUE(velk_utils_stop_sync_send(&cond, &mutex, &flag));
    EXPECT_TRUE(velk_utils_stop_sync_wait(&cond, &mutex, &flag)); // returns at once
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        velk_utils_stop_sync_wait(&cond, &mutex, &flag);
        returned = true;
    });
    usleep(50000);
    EXPECT_FALSE(returned.load()); // the second wait blocks: both sends were one wake-up
    velk_utils_stop_sync_send(&cond, &mutex, &flag);
    waiter.join();
    EXPECT_TRUE(returned.load());
}

TEST(Poll, ReadableTimeoutAndBadArguments)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    short fired = 0;
    struct timeval brief = {0, 20000};
    EXPECT_EQ(velk_utils_poll(pair[0], EV_READ, &brief, &fired), 0);
    EXPECT_EQ(fired, EV_TIMEOUT);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_EQ(velk_utils_poll(pair[0], EV_READ, &brief, &fired), 0);
    EXPECT_EQ(fired & EV_READ, EV_READ);
    EXPECT_EQ(velk_utils_poll(pair[0], EV_WRITE, &brief, nullptr), 0);
    close(pair[0]);
    close(pair[1]);

    LogCapture log;
    EXPECT_EQ(velk_utils_poll(-1, EV_READ, &brief, &fired), -1);
    EXPECT_TRUE(log.contains("Assumption 'fd >= 0' failed in velk_utils_poll"));
    EXPECT_EQ(velk_utils_poll(0, EV_TIMEOUT, &brief, &fired), -1);
    EXPECT_TRUE(log.contains("Assumption 'event_mask & (EV_READ | EV_WRITE)' failed"));
}

} // namespace
