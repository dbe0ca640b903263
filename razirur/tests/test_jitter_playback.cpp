// The playback pull: jitter buffer, real AMR decoding and concealment, and what it tells the
// floor machine and the recorder.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "velk_codec.h"
#include "velk_jitter_buffer.h"
#include "velk_playback.h"

namespace {

// Arrival and pull times are offsets from this base. The default pull time lies 100000 past it,
// far beyond the arrivals in the tests that rely on it.
const uint64_t T0 = 5000000;
// In decimal the two sources are 4369 and 8738, which is how they appear in the strings the hooks
// record.
const uint32_t A = 0x1111;
const uint32_t B = 0x2222;

struct Hooks {
    std::vector<std::string> calls;
    size_t recorded = 0;

    static void play_start(void* context, uint32_t ssrc)
    {
        static_cast<Hooks*>(context)->calls.push_back("start " + std::to_string(ssrc));
    }
    static void play_stop(void* context) { static_cast<Hooks*>(context)->calls.push_back("stop"); }
    static void record(void* context, uint32_t ssrc, const int16_t*, size_t count)
    {
        auto* hooks = static_cast<Hooks*>(context);
        hooks->calls.push_back("record " + std::to_string(ssrc) + " " + std::to_string(count));
        hooks->recorded += count;
    }
    static void flush(void* context) { static_cast<Hooks*>(context)->calls.push_back("flush"); }
};

class Playback : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the codec must exist before make_buffer, which copies its pointer
        // into the playback.
        velk_codec_init();
        pthread_mutex_init(&mutex, nullptr);
        codec = velk_codec_new(&payload_type_amr);
        ASSERT_NE(codec, nullptr);
        make_buffer(0);
    }
    void TearDown() override
    {
        velk_jitter_buffer_free(playback.jitter_buffer);
        evbuffer_free(playback.decoded);
        velk_codec_free(codec);
        pthread_mutex_destroy(&mutex);
        velk_codec_deinit();
    }
    // Can be called again after SetUp to replace the undelayed buffer with a delayed one. The
    // playback starts zeroed, so the first call finds null pointers and frees nothing.
    void make_buffer(uint32_t delay)
    {
        if (playback.jitter_buffer)
            velk_jitter_buffer_free(playback.jitter_buffer);
        if (playback.decoded)
            evbuffer_free(playback.decoded);
        playback.jitter_buffer = velk_jitter_buffer_new(delay, 800);
        playback.play_mutex = &mutex;
        playback.decoded = evbuffer_new();
        playback.codec = codec;
        playback.hooks = {Hooks::play_start, Hooks::play_stop, Hooks::record, Hooks::flush, &hooks};
    }
    void arrive(uint64_t now, uint32_t ssrc, uint32_t timestamp, uint16_t sequence)
    {
        std::vector<int16_t> samples(800);
        // The pattern stays within -3000 to 2760, so it fits 16 bits. Sample 4, for example, is
        // 124 % 97 = 27, giving 27 * 60 - 3000 = -1380.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>((i * 31 % 97) * 60 - 3000);
        uint8_t* payload = nullptr;
        int size = velk_codec_encode(codec, samples.data(), samples.size(), &payload);
        ASSERT_GT(size, 0);
        ASSERT_TRUE(velk_jitter_buffer_put(playback.jitter_buffer, now, ssrc, timestamp, sequence, payload, size));
    }
    void arrive_raw(uint64_t now, uint32_t ssrc, uint32_t timestamp, uint16_t sequence, std::vector<uint8_t> bytes)
    {
        // The jitter buffer keeps the pointer until a later pull, when the vector is gone, so the
        // bytes need a heap block of their own.
        uint8_t* payload = static_cast<uint8_t*>(malloc(bytes.size()));
        memcpy(payload, bytes.data(), bytes.size());
        ASSERT_TRUE(velk_jitter_buffer_put(playback.jitter_buffer, now, ssrc, timestamp, sequence, payload,
                                           bytes.size()));
    }
    size_t pull(size_t size, uint64_t now = T0 + 100000)
    {
        // Filled with a value that is not silence, so zeros found afterwards were written by the
        // pull.
        buffer.assign(size, 0x7777);
        return velk_playback_pull(&playback, buffer.data(), size, now);
    }
    // The decoded buffer counts bytes, and a sample takes two.
    size_t waiting_decoded() { return evbuffer_get_length(playback.decoded) / 2; }

    pthread_mutex_t mutex;
    velk_codec_t* codec = nullptr;
    velk_playback_t playback = {};
    Hooks hooks;
    std::vector<int16_t> buffer;
};

TEST_F(Playback, InitialWaitPlaysSilenceAndTellsNobody)
{
    make_buffer(4000);
    arrive(T0, A, 800, 1);
    // Only 10 of the 4000 units of delay have passed. The pull still reports a full request, but
    // of zeros, and the packet stays queued.
    EXPECT_EQ(pull(320, T0 + 10), 320u);
    EXPECT_EQ(buffer, std::vector<int16_t>(320, 0));
    EXPECT_TRUE(hooks.calls.empty());
    EXPECT_EQ(velk_jitter_buffer_count(playback.jitter_buffer), 1u);
}

TEST_F(Playback, DecodesOnlyWhatTheRequestNeeds)
{
    arrive(T0, A, 800, 1);
    EXPECT_EQ(pull(160), 160u);
    // One packet decodes to 800 samples and 160 were taken, so 640 wait. They cover the second
    // pull without touching packet 2.
    EXPECT_EQ(waiting_decoded(), 640u);
    arrive(T0 + 800, A, 1600, 2);
    EXPECT_EQ(pull(160), 160u);
    EXPECT_EQ(velk_jitter_buffer_count(playback.jitter_buffer), 1u); // left alone
    // Recording comes before the start notice, and the start notice is repeated on each pull that
    // plays.
    EXPECT_EQ(hooks.calls, (std::vector<std::string>{"record 4369 160", "start 4369", "record 4369 160", "start 4369"}));
}

TEST_F(Playback, NothingToPlayStopsPlaybackAndFlushesTheRecorder)
{
    arrive(T0, A, 800, 1);
    EXPECT_EQ(pull(800), 800u);
    hooks.calls.clear();
    // The first pull used up the packet exactly, so nothing is left to decode or conceal. The
    // result is 0 and the stop comes before the flush.
    EXPECT_EQ(pull(800), 0u);
    EXPECT_EQ(hooks.calls, (std::vector<std::string>{"stop", "flush"}));
}

TEST_F(Playback, ALostPacketIsConcealedAndEndsThePull)
{
    arrive(T0, A, 800, 1);
    // Timestamp 1600 is missing between 800 and 2400. The first pull gives 800 decoded and 800
    // concealed samples, then ends short of its 2400. The next pull plays packet 3, and the
    // recorder has received all 2400, concealment included.
    arrive(T0, A, 2400, 3);
    EXPECT_EQ(pull(2400), 1600u); // the packet and the concealment of the missing one
    EXPECT_EQ(velk_jitter_buffer_count(playback.jitter_buffer), 1u);
    EXPECT_EQ(pull(800), 800u);
    EXPECT_EQ(velk_jitter_buffer_count(playback.jitter_buffer), 0u);
    EXPECT_EQ(hooks.recorded, 2400u);
}

TEST_F(Playback, AChangeOfTalkerEndsThePullBeforeTheNewSource)
{
    arrive(T0, A, 800, 1);
    arrive(T0, B, 64000, 500);
    // Twice a packet is asked for and only A's 800 samples come back, so the samples of one pull
    // belong to one source and the hooks can name it.
    EXPECT_EQ(pull(1600), 800u);
    EXPECT_EQ(hooks.calls.back(), "start 4369");
    EXPECT_EQ(pull(800), 800u);
    EXPECT_EQ(hooks.calls.back(), "start 8738");
}

TEST_F(Playback, AMalformedPacketIsConcealedNotDropped)
{
    LogCapture log;
    arrive_raw(T0, A, 800, 1, {0x70, 0xBC, 0xBC});
    // The header error costs no playing time: a full packet's length of samples is still played
    // and recorded under the sender's number.
    EXPECT_EQ(pull(800), 800u);
    EXPECT_EQ(hooks.calls, (std::vector<std::string>{"record 4369 800", "start 4369"}));
    EXPECT_TRUE(log.contains("Error in AMR header"));
}

TEST_F(Playback, ResetMakesTheNextTalkburstWaitAgain)
{
    make_buffer(4000);
    arrive(T0, A, 800, 1);
    EXPECT_EQ(pull(800, T0 + 4000), 800u);
    velk_playback_reset(&playback);
    EXPECT_EQ(playback.jitter_buffer->state, VELK_JITTER_WAIT);
    arrive(T0 + 20000, A, 40000, 50);
    // One unit after the new arrival the delay of 4000 is running again, so the pull yields
    // silence. Without the reset the buffer would not be back in its waiting state.
    EXPECT_EQ(pull(800, T0 + 20001), 800u);
    EXPECT_EQ(buffer, std::vector<int16_t>(800, 0));
}

TEST(PlaybackArguments, RefusesMissingBuffersAndEmptyRequests)
{
    LogCapture log;
    int16_t samples[10];
    velk_playback_t playback = {};
    EXPECT_EQ(velk_playback_pull(nullptr, samples, 10, 0), 0u);
    EXPECT_EQ(velk_playback_pull(&playback, samples, 0, 0), 0u);
    // Samples and size are valid here, so it is the zeroed playback, with no jitter buffer or
    // decoded buffer, that gets refused.
    EXPECT_EQ(velk_playback_pull(&playback, samples, 10, 0), 0u);
    EXPECT_TRUE(log.contains("Assumption 'size > 0' failed"));
}

} // namespace
