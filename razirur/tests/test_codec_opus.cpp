// Opus wrapper: one repacketized packet per block, FEC recovery of a lost packet, concealment,
// and speech through it, checked also with an independent decoder reading an Ogg file.
#include <cstdlib>
#include <string>
#include <vector>

#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include "codec_fixture.h"
#include "log_capture.h"
#include "test_codec_speech.h"
#include "velk_codec.h"
#include "velk_codec_opus.h"

namespace {

// Creates the codec straight from the shared opus payload type, since no test here needs a special
// fmtp. One codec both encodes and decodes.
class OpusCodec : public CodecTest {
protected:
    void SetUp() override
    {
        CodecTest::SetUp();
        codec = velk_codec_new(&velk_payload_type_opus);
        ASSERT_NE(codec, nullptr);
    }
    /* Packets of the test speech, or of a tone when the speech tools are missing. */
    std::vector<std::vector<uint8_t>> speech_packets(size_t count)
    {
        // Can return fewer packets than asked for, and none when speech_samples is empty, because
        // just the whole 800-sample blocks present are encoded. The calls go through the fixture's
        // codec in order, so each packet follows from the encoder state left by the one before.
        std::vector<int16_t> speech = speech_samples();
        std::vector<std::vector<uint8_t>> packets;
        for (size_t i = 0; i < count && (i + 1) * 800 <= speech.size(); ++i)
            packets.push_back(encode(std::vector<int16_t>(speech.begin() + i * 800, speech.begin() + (i + 1) * 800)));
        return packets;
    }
};

// A block of 800 samples at 8 kHz is 100 ms, sent as five frames of 20 ms, 160 samples each.
// libopus itself inspects the packet here, so the check does not rest on our decoder.
TEST_F(OpusCodec, EncodesOneBlockIntoOnePacketOfFiveNarrowbandFrames)
{
    std::vector<std::vector<uint8_t>> packets = speech_packets(12);
    ASSERT_EQ(packets.size(), 12u);
    for (const std::vector<uint8_t>& packet : packets) {
        ASSERT_FALSE(packet.empty());
        EXPECT_EQ(opus_packet_get_nb_frames(packet.data(), packet.size()), 5);
        EXPECT_EQ(opus_packet_get_samples_per_frame(packet.data(), 8000), 160);
        EXPECT_EQ(opus_packet_get_bandwidth(packet.data()), OPUS_BANDWIDTH_NARROWBAND);
        EXPECT_EQ(opus_packet_get_nb_channels(packet.data()), 1);
        EXPECT_LT(packet.size(), 200u); // 8 kbit/s: about 100 bytes per 100 ms
    }
}

TEST_F(OpusCodec, RefusesBlocksOfAnotherLength)
{
    LogCapture log;
    // 640 and 960 samples are four and six whole frames, yet both are refused: unlike the AMR
    // wrapper, this one takes exactly five frames per block.
    EXPECT_TRUE(encode(std::vector<int16_t>(640)).empty());
    EXPECT_TRUE(encode(std::vector<int16_t>(960)).empty());
    EXPECT_TRUE(log.contains("Assumption 'payload_size / opus->samples_per_frame == FRAMES_PER_PACKET"));
    EXPECT_FALSE(encode(std::vector<int16_t>(800)).empty()); // the repacketizer was left clean
}

TEST_F(OpusCodec, RecoversALostPacketFromTheNextOnesFec)
{
    std::vector<std::vector<uint8_t>> packets = speech_packets(8);
    ASSERT_EQ(packets.size(), 8u);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(decode(packets[i]), 800);
    // Packet 5 is the lost one. Nothing is produced yet, because the data to rebuild it can only
    // come with the next packet; the loss is just noted.
    EXPECT_EQ(decode({}), 0);
    EXPECT_TRUE(velk_opus_loss_pending(codec));
    LogCapture log;
    // Packet 6 yields 800 recovered samples and then its own 800. Over the whole run the 4000 +
    // 1600 samples cover packets 0 to 6 without a gap.
    EXPECT_EQ(decode(packets[6]), 1600);
    EXPECT_TRUE(log.contains("[opus]: Recovered 800 samples from"));
    EXPECT_FALSE(velk_opus_loss_pending(codec));
    EXPECT_EQ(drain().size(), 5 * 800u + 1600u);
}

TEST_F(OpusCodec, ASecondLossInARowConcealsTheFirst)
{
    std::vector<std::vector<uint8_t>> packets = speech_packets(2);
    ASSERT_EQ(decode(packets[0]), 800);
    EXPECT_EQ(decode({}), 0);
    LogCapture log;
    // The packet that could have repaired the first loss is missing too, so the first is concealed
    // now with 800 samples. The second takes its place as the pending loss, keeping output one
    // block behind.
    EXPECT_EQ(decode({}), 800);
    EXPECT_TRUE(log.contains("[opus]: Compensated for 800 lost samples"));
    EXPECT_TRUE(velk_opus_loss_pending(codec));
}

TEST_F(OpusCodec, AfterAResetThePacketIsDecodedWithoutRecovery)
{
    std::vector<std::vector<uint8_t>> packets = speech_packets(2);
    ASSERT_EQ(decode(packets[0]), 800);
    EXPECT_EQ(decode({}), 0);
    // The reset forgets the pending loss. Otherwise the next packet would give 1600 samples, 800
    // of them for a gap from before the reset.
    velk_codec_reset(codec);
    EXPECT_FALSE(velk_opus_loss_pending(codec));
    EXPECT_EQ(decode(packets[1]), 800);
}

TEST_F(OpusCodec, ConcealsMalformedPayloadsInsteadOfDecodingThem)
{
    std::vector<std::vector<uint8_t>> packets = speech_packets(1);
    ASSERT_EQ(decode(packets[0]), 800);
    drain();
    std::vector<uint8_t> cut = packets[0];
    cut.resize(3); // a code 3 packet whose frames are missing
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
    };
    // The first payload is 5 * 1275 bytes, 1275 being the longest Opus frame; its leading 0x11
    // announces two equal frames, which would be 3187 bytes each. In the last, 0x0B announces a
    // frame count byte, and that count is 0.
    const std::vector<Case> cases = {
        {"too long for five frames", std::vector<uint8_t>(6375, 0x11)},
        {"frames cut off", cut},
        {"frame count zero", {0x0B, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A malformed packet is concealed at once with 800 samples, whereas a lost one returns 0
        // and waits. It leaves no loss pending, so the cases don't influence each other's sample
        // counts.
        EXPECT_EQ(decode(c.payload), 800);
        EXPECT_EQ(drain().size(), 800u);
        EXPECT_FALSE(velk_opus_loss_pending(codec));
    }
}

TEST_F(OpusCodec, SpeechSurvivesOurDecoderAndAnIndependentOne)
{
    std::vector<int16_t> speech = speech_samples();
    ASSERT_GE(speech.size(), 8000u) << "espeak-ng and sox make the test speech";
    // The clip is a whole number of blocks, so these packets cover it completely and the decoded
    // length must equal the original.
    std::vector<std::vector<uint8_t>> packets = speech_packets(speech.size() / 800);
    for (const std::vector<uint8_t>& packet : packets)
        ASSERT_EQ(decode(packet), 800);
    std::vector<int16_t> ours = drain();
    ASSERT_EQ(ours.size(), speech.size());
    expectSoundsLike(speech, ours, "our decoder");

    std::vector<int16_t> theirs = ffmpeg_decode_opus(packets, "speech");
    // ffmpeg's output may differ by up to one block of 800 samples.
    EXPECT_NEAR(double(theirs.size()), double(speech.size()), 800);
    expectSoundsLike(speech, theirs, "ffmpeg");
}

} // namespace
