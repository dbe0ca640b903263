// Speex wrapper: five frames in one bit stream behind the preprocessor, and concealment.
#include <cstdlib>
#include <vector>

#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <speex/speex.h>

#include "codec_fixture.h"
#include "log_capture.h"
#include "test_codec_speech.h"
#include "velk_codec.h"
#include "velk_codec_speex.h"

namespace {

// A fatal failure in SetUp keeps the test body from running, so the tests use codec without
// checking it again. One codec serves a whole test, and its encoder and decoder state carries over
// from block to block.
class SpeexCodec : public CodecTest {
protected:
    void SetUp() override
    {
        CodecTest::SetUp();
        codec = velk_codec_new(&payload_type_speex_nb);
        ASSERT_NE(codec, nullptr);
    }
    /* Takes the samples by reference: the preprocessor works on them in place. */
    std::vector<uint8_t> encode(std::vector<int16_t>& samples)
    {
        uint8_t* payload = nullptr;
        int size = velk_codec_encode(codec, samples.data(), samples.size(), &payload);
        std::vector<uint8_t> bytes;
        // A size of zero or less, or a null payload, leaves the vector empty, so callers see a
        // failed encode as an empty payload.
        if (size > 0 && payload)
            bytes.assign(payload, payload + size);
        // The payload buffer belongs to the caller once the encode returns; free also accepts the
        // null left when nothing was handed out.
        free(payload);
        return bytes;
    }
    // Block 10 covers samples 8000 to 8799 and so needs at least 8800 samples of speech. Shorter
    // speech gives an empty vector, which the size assertions in the tests catch.
    std::vector<int16_t> block(size_t index)
    {
        std::vector<int16_t> speech = speech_samples();
        if ((index + 1) * 800 > speech.size())
            return {};
        return std::vector<int16_t>(speech.begin() + index * 800, speech.begin() + (index + 1) * 800);
    }
};

/* Frames an independent reading of the bit stream finds in a payload. */
int frames_in(const std::vector<uint8_t>& payload)
{
    void* decoder = speex_decoder_init(speex_lib_get_mode(SPEEX_MODEID_NB));
    SpeexBits bits;
    speex_bits_init(&bits);
    speex_bits_read_from(&bits, reinterpret_cast<const char*>(payload.data()), payload.size());
    spx_int16_t frame[160];
    int frames = 0;
    // speex_decode_int gives 0 for a decoded frame and a negative value at the end of the stream
    // or on corrupt data; either ends the count. The limit of 100 keeps the loop finite.
    while (frames < 100 && speex_decode_int(decoder, &bits, frame) == 0)
        ++frames;
    speex_bits_destroy(&bits);
    speex_decoder_destroy(decoder);
    return frames;
}

TEST_F(SpeexCodec, EncodesABlockAsFiveFramesOfOneBitStreamPreprocessedInPlace)
{
    std::vector<int16_t> samples = block(10);
    ASSERT_EQ(samples.size(), 800u) << "espeak-ng and sox make the test speech";
    // Copied before encoding, because the preprocessor overwrites samples and the comparison below
    // needs the untouched block.
    const std::vector<int16_t> original = samples;
    std::vector<uint8_t> payload = encode(samples);
    ASSERT_FALSE(payload.empty());
    // A block lasts 100 ms, so 8 kbit/s comes to about 100 bytes; the limit of 200 leaves room for
    // twice that rate.
    EXPECT_LT(payload.size(), 200u); // about 8 kbit/s
    EXPECT_EQ(frames_in(payload), 5);
    EXPECT_NE(samples, original);
    EXPECT_EQ(decode(payload), 800);
}

TEST_F(SpeexCodec, DecodesWhatPrecedesTheEndOfAShortPayload)
{
    std::vector<int16_t> samples = block(12);
    ASSERT_EQ(samples.size(), 800u);
    std::vector<uint8_t> payload = encode(samples);
    // Cut after the second frame: 2 × 160 samples remain decodable.
    std::vector<uint8_t> cut(payload.begin(), payload.begin() + payload.size() * 2 / 5);
    // The division rounds down, so the cut can fall just inside the second frame. The checks
    // therefore accept one to four whole frames, 160 to 640 samples, but no part of a frame.
    int decoded = decode(cut);
    EXPECT_GE(decoded, 160);
    EXPECT_LT(decoded, 800);
    EXPECT_EQ(decoded % 160, 0);
}

TEST_F(SpeexCodec, ConcealsALostPacketAndAnUndecodablePayload)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
    };
    const std::vector<Case> cases = {
        {"lost", {}},
        {"corrupted from the first bits", {0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(decode(c.payload), 800);
        // Draining between the cases matters: samples left over from the first would make the
        // second find 1600.
        EXPECT_EQ(drain().size(), 800u);
        EXPECT_TRUE(log.contains("[speex]: Interpolate 800 samples"));
    }
}

TEST_F(SpeexCodec, SpeechSurvivesTheRoundTrip)
{
    std::vector<int16_t> speech = speech_samples();
    ASSERT_GE(speech.size(), 8000u) << "espeak-ng and sox make the test speech";
    for (size_t at = 0; at < speech.size(); at += 800) {
        // Encoding changes its input, so a copy goes in and speech stays intact as the reference
        // for compare_speech.
        std::vector<int16_t> samples(speech.begin() + at, speech.begin() + at + 800);
        ASSERT_EQ(decode(encode(samples)), 800);
    }
    std::vector<int16_t> decoded = drain();
    ASSERT_EQ(decoded.size(), speech.size());
    // At 8 kHz, 400 samples allow the decoded audio to trail by up to 50 ms.
    SpeechComparison result = compare_speech(speech, decoded, 400);
    EXPECT_GT(result.correlation, 0.65);
    EXPECT_GT(result.level_ratio, 0.25); // gain control and noise suppression change the level
    EXPECT_LT(result.level_ratio, 4.0);
}

} // namespace
