/*
 * Runs speech through one codec and judges what comes back. The fixture sets up the codec library
 * and an output buffer, while the derived test makes the codec, after calling this SetUp if it
 * overrides it. Decoded samples pile up in the buffer until drain() takes them.
 */
#ifndef VELK_TEST_CODEC_FIXTURE_H
#define VELK_TEST_CODEC_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <event2/buffer.h>

#include "test_codec_speech.h"
#include "velk_codec.h"

/* A codec of the registry with a decode buffer; a test's SetUp makes `codec`. */
class CodecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velk_codec_init();
        out = evbuffer_new();
    }
    void TearDown() override
    {
        /* Still null when a test ended before making its codec; an existing one is freed before
           the library is shut down. */
        if (codec)
            velk_codec_free(codec);
        evbuffer_free(out);
        velk_codec_deinit();
    }
    std::vector<uint8_t> encode(std::vector<int16_t> samples)
    {
        uint8_t* payload = nullptr;
        int size = velk_codec_encode(codec, samples.data(), samples.size(), &payload);
        std::vector<uint8_t> bytes;
        /* Copied out before the payload is freed; a size of zero or less gives an empty vector. */
        if (size > 0 && payload)
            bytes.assign(payload, payload + size);
        free(payload);
        return bytes;
    }
    int decode(const std::vector<uint8_t>& payload)
    {
        return velk_codec_decode(codec, payload.empty() ? nullptr : payload.data(), payload.size(), out);
    }
    /* Everything decoded so far. */
    std::vector<int16_t> drain()
    {
        /* Two bytes make one sample: 320 buffered bytes give 160 samples and leave the buffer
           empty for the next decode. */
        std::vector<int16_t> samples(evbuffer_get_length(out) / 2);
        evbuffer_remove(out, samples.data(), samples.size() * 2);
        return samples;
    }

    evbuffer* out = nullptr;
    velk_codec_t* codec = nullptr;
};

/* Decoded speech that keeps the original's shape and, within a factor of two, its level. */
inline void expectSoundsLike(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded,
                             const char* decoder)
{
    SpeechComparison comparison = compare_speech(original, decoded, 400);
    EXPECT_GT(comparison.correlation, 0.75) << decoder;
    EXPECT_GT(comparison.level_ratio, 0.5) << decoder;
    EXPECT_LT(comparison.level_ratio, 2.0) << decoder;
}

#endif
