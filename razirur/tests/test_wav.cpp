// WAV files written in place, read back by hand and by sox.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_codec_speech.h"
#include "velk_wav.h"

namespace {

// Reads a little-endian number: bytes 40 1F 00 00 give 0x1F40, which is 8000. The top byte is
// widened before the shift because a value of 0x80 or more would not fit a signed int. The offset
// is not checked, so callers must know the size first.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) | (uint32_t(bytes[offset + 3]) << 24);
}

std::string temp_path(const char* name)
{
    return scratch_dir() + "/" + name;
}

// The exit status is ignored. A failing command shows up through its text instead, as the callers
// send stderr into the same pipe.
std::string command_output(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char chunk[256];
    while (fgets(chunk, sizeof(chunk), pipe))
        output += chunk;
    pclose(pipe);
    return output;
}

TEST(WavFile, HeaderFollowsTheSamplesWritten)
{
    struct Case {
        size_t samples;
        uint32_t duration;
    };
    // The duration counts whole seconds, rounded down: 12000 samples at 8000 Hz are 1.5 seconds
    // and give 1, while 7999 give 0.
    const std::vector<Case> cases = {{8000, 1}, {12000, 1}, {16000, 2}, {7999, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        std::string path = temp_path("header.wav");
        // Opening an existing WAV file appends to it, and the cases share one path, so the
        // previous file has to go first.
        remove(path.c_str());
        velk_wav_t* wav = velk_wav_open(path.c_str(), 8000);
        ASSERT_NE(wav, nullptr);
        // Two writes make the header add up sizes instead of taking the last one; 7999 samples are
        // split into 3999 and 4000.
        std::vector<int16_t> samples(c.samples / 2, 1234);
        velk_wav_write(wav, samples.data(), samples.size());
        std::vector<int16_t> rest(c.samples - samples.size(), -1234);
        velk_wav_write(wav, rest.data(), rest.size());
        EXPECT_EQ(velk_wav_duration(wav), c.duration);
        velk_wav_close(wav);

        std::vector<uint8_t> bytes = read_file(path);
        // Fatal on mismatch, because the checks below index into the header at fixed offsets.
        ASSERT_EQ(bytes.size(), 44 + 2 * c.samples);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
        // The RIFF size leaves out its own first 8 bytes: for 8000 samples the file has 16044
        // bytes and this field holds 16036.
        EXPECT_EQ(u32_at(bytes, 4), 2 * c.samples + 36);
        EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(u32_at(bytes, 16), 16u);
        EXPECT_EQ(u32_at(bytes, 24), 8000u);
        // Bytes per second: 8000 samples of two bytes each.
        EXPECT_EQ(u32_at(bytes, 28), 16000u);
        EXPECT_EQ(u32_at(bytes, 40), 2 * c.samples);
        EXPECT_EQ(samples_from_bytes(std::vector<uint8_t>(bytes.begin() + 44, bytes.begin() + 46))[0], 1234);
        EXPECT_EQ(command_output("soxi -s '" + path + "' 2>&1"), std::to_string(c.samples) + "\n");
        EXPECT_EQ(command_output("soxi -r '" + path + "' 2>&1"), "8000\n");
    }
}

TEST(WavFile, ReopeningAppendsAfterTheSamplesAndKeepsTheRate)
{
    std::string path = temp_path("reopen.wav");
    remove(path.c_str());
    std::vector<int16_t> first(4000, 100), second(2000, -100);
    velk_wav_t* wav = velk_wav_open(path.c_str(), 16000);
    velk_wav_write(wav, first.data(), first.size());
    velk_wav_close(wav);

    // The rate asked for differs from the file's on purpose; the 16000 already in the header must
    // win.
    wav = velk_wav_open(path.c_str(), 8000);
    ASSERT_NE(wav, nullptr);
    EXPECT_EQ(velk_wav_header_get_num_samples(wav), 4000u);
    velk_wav_write(wav, second.data(), second.size());
    velk_wav_close(wav);
    std::vector<int16_t> all = samples_from_bytes(read_file(path));
    // The whole file is read as 16-bit values, so the 44-byte header takes up the first 22 entries
    // and sample n is found at 22 + n.
    ASSERT_EQ(all.size(), 22u + 6000u);
    EXPECT_EQ(all[22 + 3999], 100);
    EXPECT_EQ(all[22 + 4000], -100);
    EXPECT_EQ(command_output("soxi -r '" + path + "' 2>&1"), "16000\n");
    EXPECT_EQ(command_output("soxi -s '" + path + "' 2>&1"), "6000\n");
}

TEST(WavFile, AFileWithoutOurHeaderIsStartedAfresh)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> content;
    };
    // At 60 bytes this is longer than the 44-byte header, so it has to be turned down for its
    // content and not for its length.
    std::vector<uint8_t> foreign(60, 0);
    memcpy(foreign.data(), "RIFF", 4); // a RIFF header of another kind (rate 0)
    const std::vector<Case> cases = {{"too short for a header", {1, 2, 3}}, {"not a header of ours", foreign}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = temp_path("foreign.wav");
        write_file(path, c.content);
        LogCapture log;
        velk_wav_t* wav = velk_wav_open(path.c_str(), 8000);
        ASSERT_NE(wav, nullptr);
        EXPECT_EQ(velk_wav_header_get_num_samples(wav), 0u);
        std::vector<int16_t> samples(800, 7);
        velk_wav_write(wav, samples.data(), samples.size());
        velk_wav_close(wav);
        // The exact size shows that the old bytes were dropped, not kept ahead of the new samples.
        EXPECT_EQ(read_file(path).size(), 44u + 1600u);
        EXPECT_EQ(command_output("soxi -s '" + path + "' 2>&1"), "800\n");
    }
}

TEST(WavFile, RefusesWhatCannotBeOpened)
{
    LogCapture log;
    EXPECT_EQ(velk_wav_open("/nonexistent-dir/x.wav", 8000), nullptr);
    EXPECT_TRUE(log.contains("[wav] velk_wav_new: couldn't open file: /nonexistent-dir/x.wav"));
    EXPECT_EQ(velk_wav_open(nullptr, 8000), nullptr);
    // The directory can be written to here, so it is the zero rate alone that makes the open fail.
    EXPECT_EQ(velk_wav_open(temp_path("zero.wav").c_str(), 0), nullptr);
    EXPECT_TRUE(log.contains("Assumption 'rate > 0' failed"));
}

} // namespace
