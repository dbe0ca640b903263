// AMR wrapper: octet-aligned packing, mode requests, concealment, and speech through it,
// checked also with an independent decoder.
#include <cstdlib>
#include <string>
#include <vector>

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include "codec_fixture.h"
#include "log_capture.h"
#include "test_codec_speech.h"
#include "velk_codec.h"
#include "velk_codec_amr.h"

namespace {

// Adds an AMR codec that may use all eight speech modes, so tests start at the highest, 7. The
// base fixture's SetUp runs first, and the inherited encode and decode helpers work on this codec.
class AmrCodec : public CodecTest {
protected:
    void SetUp() override
    {
        CodecTest::SetUp();
        codec = make_codec("mode-set=0,1,2,3,4,5,6,7; octet-align=1");
    }
    // Works on a clone so that setting the fmtp does not change the shared payload_type_amr for
    // later tests. Null leaves the fmtp as cloned. The caller owns the codec returned.
    static velk_codec_t* make_codec(const char* send_fmtp)
    {
        PayloadType* payload = payload_type_clone(&payload_type_amr);
        if (send_fmtp)
            payload_type_set_send_fmtp(payload, send_fmtp);
        velk_codec_t* made = velk_codec_new(payload);
        payload_type_destroy(payload);
        return made;
    }
};

// A repeatable sawtooth between -4000 and 3960, for tests that check packing and not sound. It
// repeats after 200 samples; sample 1 is 37 * 40 - 4000 = -2520.
std::vector<int16_t> tone(size_t count)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = static_cast<int16_t>(((i * 37) % 200) * 40 - 4000);
    return samples;
}

TEST_F(AmrCodec, EncodesFiveFramesOctetAlignedWithModeRequestAndTable)
{
    ASSERT_EQ(velk_amr_mode(codec), 7);
    std::vector<uint8_t> payload = encode(tone(800));
    // One request byte, five table entries and five MR122 frames of 31 bytes: 1 + 5 + 155 = 161.
    ASSERT_EQ(payload.size(), 161u);
    EXPECT_EQ(payload[0], 0x70); // asks the peer for MR122, the mode used here
    // In a table entry the top bit says that another entry follows, so it is set on the first four
    // and clear on the fifth. The next four bits are the frame type, and the low two are padding.
    // Entries that continue are thus 0xBC and the last is 0x3C.
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((payload[i] >> 3) & 0x0F, 7);
        EXPECT_EQ(payload[i] & 0x80, i < 5 ? 0x80 : 0x00);
        EXPECT_EQ(payload[i] & 0x03, 0);
    }
    EXPECT_EQ(decode(payload), 800);
}

// 700 samples are 4.375 frames of 160 and are refused, as is an empty block. The count need not be
// five, though: 320 samples make two frames, each with one table byte and 31 speech bytes, 65
// bytes in all.
TEST_F(AmrCodec, RefusesBlocksThatAreNotWholeFrames)
{
    LogCapture log;
    EXPECT_TRUE(encode(tone(700)).empty());
    EXPECT_TRUE(encode({}).empty());
    EXPECT_TRUE(log.contains("[amr]: Invalid buffer size"));
    EXPECT_EQ(encode(tone(320)).size(), 1u + 2 * 32);
}

TEST(AmrModeFromFmtp, TakesTheHighestModeOfTheModeSet)
{
    struct Case {
        const char* fmtp;
        int mode;
    };
    // The order of modes and the spaces around them don't matter: " 4 , 2" gives 4. "10" must be
    // read as one number and rejected, not taken as mode 1. A missing, valueless or null setting
    // falls back to the default.
    const std::vector<Case> cases = {
        {"mode-set=0,1,2,3,4,5,6,7; octet-align=1", 7},
        {"octet-align=1; mode-set=0,2,5", 5},
        {"mode-set= 4 , 2", 4},
        {"mode-set=10", VELK_AMR_DEFAULT_MODE},
        {"mode-set=8", VELK_AMR_DEFAULT_MODE}, // comfort noise is no mode to speak in
        {"octet-align=1", VELK_AMR_DEFAULT_MODE},
        {"mode-set", VELK_AMR_DEFAULT_MODE},
        {"", VELK_AMR_DEFAULT_MODE},
        {nullptr, VELK_AMR_DEFAULT_MODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmtp ? c.fmtp : "(none)");
        EXPECT_EQ(velk_amr_mode_from_fmtp(c.fmtp, VELK_AMR_DEFAULT_MODE), c.mode);
    }
}

// The request sits in the high four bits of the first byte: 0xF0 carries 15, no request, and
// leaves mode 7, while 0x30 carries 3. Decoding thus changes the encoder's state, and the next
// block shows it.
TEST_F(AmrCodec, FollowsThePeersModeRequest)
{
    std::vector<uint8_t> payload = encode(tone(800));
    payload[0] = 0xF0; // no request
    EXPECT_EQ(decode(payload), 800);
    EXPECT_EQ(velk_amr_mode(codec), 7);

    payload[0] = 0x30; // asks for MR67
    EXPECT_EQ(decode(payload), 800);
    EXPECT_EQ(velk_amr_mode(codec), 3);
    std::vector<uint8_t> next = encode(tone(800));
    // An MR67 frame takes 17 bytes plus its table byte, so five make 90 and the request byte
    // brings the packet to 91.
    ASSERT_EQ(next.size(), 1u + 5 * 18);
    EXPECT_EQ(next[0], 0x30);
    EXPECT_EQ((next[1] >> 3) & 0x0F, 3);
}

TEST_F(AmrCodec, DecodesAsManyFramesAsTheTableLists)
{
    // 0xBC announces a further entry and 0x3C ends the table, so two frames of 31 bytes follow.
    // The result is 2 * 160 = 320 samples, not the 800 of our own packets.
    std::vector<uint8_t> payload = {0x70, 0xBC, 0x3C};
    payload.resize(3 + 62, 0x55);
    EXPECT_EQ(decode(payload), 320);
    EXPECT_EQ(drain().size(), 320u);
}

TEST_F(AmrCodec, APayloadClaimsAtMostTheLongestPacketAPeerSends)
{
    // 2,000 table entries of no-data frames: one byte each, no frame bytes after them.
    std::vector<uint8_t> noData(2000, 0xFC);
    // The request byte takes the first place, and the last entry has its top bit cleared so that
    // the table ends properly. The payload is well formed, and the length limit alone is what cuts
    // it.
    noData[0] = 0xF0;
    noData.back() = 0x7C;
    // Twenty-one MR122 frames: the first twenty play, the last is dropped.
    std::vector<uint8_t> speech = {0x70};
    speech.insert(speech.end(), 20, 0xBC);
    speech.push_back(0x3C);
    speech.resize(speech.size() + 21 * 31, 0x55);
    std::vector<uint8_t> twenty = {0x70};
    twenty.insert(twenty.end(), 19, 0xBC);
    twenty.push_back(0x3C);
    twenty.resize(twenty.size() + 20 * 31, 0x55);
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool dropped;
    } cases[] = {{"no-data entries", noData, true}, {"twenty-one frames", speech, true}, {"twenty frames", twenty, false}};
    // All three cases yield 3200 samples, 400 ms. Exactly twenty frames must pass without a log
    // line, which places the limit after the twentieth. The capture is made anew per case so that
    // one case's message can't satisfy another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(decode(c.payload), 20 * 160);
        EXPECT_EQ(drain().size(), 20u * 160);
        EXPECT_EQ(log.contains("dropped"), c.dropped);
    }
}

TEST_F(AmrCodec, ConcealsLostAndMalformedPayloadsWithoutReadingPastThem)
{
    std::vector<uint8_t> good = encode(tone(800));
    // Each of these entries has its top bit set, so the table runs to the end of the payload
    // without finishing. The truncated case lacks one byte of its fifth frame.
    std::vector<uint8_t> endless = {0x70, 0xBC, 0xBC, 0xBC};
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    std::vector<uint8_t> only_request = {0x70};
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool header_error;
    };
    const std::vector<Case> cases = {
        {"lost", {}, false},
        {"table never ends", endless, true},
        {"last frame cut short", truncated, true},
        {"request byte only", only_request, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Whatever is wrong, five frames come out, so playback keeps its pace. An empty payload
        // stands for a lost packet and must not be logged as a header error.
        EXPECT_EQ(decode(c.payload), 800);
        EXPECT_EQ(drain().size(), 800u);
        EXPECT_EQ(log.contains("decode_header: Error in AMR header"), c.header_error);
    }
}

TEST_F(AmrCodec, ResetRenewsTheDecoderAndKeepsTheMode)
{
    // Both blocks are encoded before anything is decoded, since the request in the first lowers
    // the encoder to mode 3. Decoding the first also gives the decoder a history that the reset
    // must clear.
    std::vector<uint8_t> first = encode(tone(800));
    std::vector<uint8_t> second = encode(tone(800));
    first[0] = 0x30;
    decode(first);
    drain();
    velk_codec_reset(codec);
    EXPECT_EQ(velk_amr_mode(codec), 3);
    decode(second);
    std::vector<int16_t> after_reset = drain();

    velk_codec_t* fresh = make_codec(nullptr);
    ASSERT_NE(fresh, nullptr);
    // Called directly because the decode helper uses the fixture's codec. Both codecs write to the
    // same buffer, so it had to be drained before this call. Equal samples prove that no decoder
    // history survived the reset.
    velk_codec_decode(fresh, second.data(), second.size(), out);
    std::vector<int16_t> from_fresh = drain();
    velk_codec_free(fresh);
    EXPECT_EQ(after_reset, from_fresh);
}

/* Storage format frames of our RTP payloads: what an independent decoder reads. */
std::vector<uint8_t> storage_file_of(const std::vector<std::vector<uint8_t>>& payloads)
{
    std::vector<uint8_t> file = {'#', '!', 'A', 'M', 'R', '\n'};
    for (const std::vector<uint8_t>& payload : payloads) {
        size_t frames = 0;
        // Counts the entries that announce another one; the increment after the loop adds the
        // last. For our packets that is 4 + 1 = 5, so speech starts at offset 6. There are no
        // bounds checks: payloads must be complete.
        while (payload[1 + frames] & 0x80)
            ++frames;
        ++frames;
        size_t offset = 1 + frames;
        for (size_t i = 0; i < frames; ++i) {
            // RTP puts all table entries first, while the file puts each entry directly before its
            // frame. The mask clears the "more entries" bit, which has no meaning in the file, so
            // 0xBC becomes 0x3C.
            uint8_t entry = payload[1 + i] & 0x7C;
            int bytes = velk_amr_frame_bytes((entry >> 3) & 0x0F);
            file.push_back(entry);
            file.insert(file.end(), payload.begin() + offset, payload.begin() + offset + bytes);
            offset += bytes;
        }
    }
    return file;
}

TEST_F(AmrCodec, SpeechSurvivesOurDecoderAndAnIndependentOne)
{
    std::vector<int16_t> speech = speech_samples();
    ASSERT_GE(speech.size(), 8000u) << "espeak-ng and sox make the test speech";
    std::vector<std::vector<uint8_t>> payloads;
    // speech_samples trims the clip to a multiple of 800, so the last slice ends exactly at the
    // end.
    for (size_t at = 0; at < speech.size(); at += 800) {
        payloads.push_back(encode(std::vector<int16_t>(speech.begin() + at, speech.begin() + at + 800)));
        ASSERT_EQ(payloads.back().size(), 161u);
        ASSERT_EQ(decode(payloads.back()), 800);
    }
    std::vector<int16_t> ours = drain();
    ASSERT_EQ(ours.size(), speech.size());
    expectSoundsLike(speech, ours, "our decoder");

    const std::string amr = scratch_dir() + "/speech.amr";
    const std::string raw = scratch_dir() + "/speech-amr-ffmpeg.raw";
    write_file(amr, storage_file_of(payloads));
    ASSERT_EQ(run_command("ffmpeg -v error -y -c:a amrnb -i '" + amr + "' -f s16le -ac 1 -ar 8000 '" + raw + "'"), 0);
    std::vector<int16_t> theirs = samples_from_bytes(read_file(raw));
    // The outside decoder may differ in length by up to one frame, 160 samples.
    EXPECT_NEAR(double(theirs.size()), double(speech.size()), 160);
    expectSoundsLike(speech, theirs, "ffmpeg");
    // Two decoders of one bit stream agree closely.
    EXPECT_GT(compare_speech(ours, theirs, 40).correlation, 0.9);
}

} // namespace
