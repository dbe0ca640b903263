// One codec used as a call uses it: encoding on the send thread while the audio thread
// decodes and resets (a reset also renews the Opus encoder). Meant to run under TSan too.
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include "velk_codec.h"
#include "velk_codec_opus.h"
#include "velk_log.h"

namespace {

void quiet_log(int, const char*)
{
}

class CodecThreads : public ::testing::TestWithParam<const PayloadType*> {
protected:
    void SetUp() override
    {
        velk_log_set_callback(quiet_log);
        velk_codec_init();
    }
    void TearDown() override
    {
        velk_codec_deinit();
        velk_log_set_callback(nullptr);
    }
};

TEST_P(CodecThreads, EncodeRunsBesideDecodeAndReset)
{
    velk_codec_t* codec = velk_codec_new(GetParam());
    ASSERT_NE(codec, nullptr);
    std::vector<std::vector<uint8_t>> payloads;
    std::atomic<int> encoded{0};
    std::thread sender([&] {
        std::vector<int16_t> block(800);
        for (int round = 0; round < 60; ++round) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<int16_t>(((i + round * 7) * 29 % 211) * 30 - 3000);
            uint8_t* payload = nullptr;
            int size = velk_codec_encode(codec, block.data(), block.size(), &payload);
            if (size > 0)
                ++encoded;
            free(payload);
        }
    });
    // The audio thread works on payloads of its own, encoded beforehand by another codec.
    velk_codec_t* source = velk_codec_new(GetParam());
    std::vector<int16_t> block(800, 1000);
    for (int i = 0; i < 10; ++i) {
        uint8_t* payload = nullptr;
        int size = velk_codec_encode(source, block.data(), block.size(), &payload);
        payloads.emplace_back(payload, payload + (size > 0 ? size : 0));
        free(payload);
    }
    velk_codec_free(source);
    evbuffer* out = evbuffer_new();
    int decoded = 0;
    for (int round = 0; round < 60; ++round) {
        const std::vector<uint8_t>& payload = payloads[round % payloads.size()];
        decoded += velk_codec_decode(codec, payload.data(), payload.size(), out) > 0;
        if (round % 3 == 0)
            velk_codec_reset(codec);
        evbuffer_drain(out, evbuffer_get_length(out));
    }
    sender.join();
    evbuffer_free(out);
    velk_codec_free(codec);
    EXPECT_EQ(encoded.load(), 60);
    EXPECT_EQ(decoded, 60);
}

INSTANTIATE_TEST_SUITE_P(EachCodec, CodecThreads,
                         ::testing::Values(&payload_type_amr, &velk_payload_type_opus, &payload_type_speex_nb));

} // namespace
