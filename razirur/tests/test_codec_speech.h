#ifndef VELK_TEST_CODEC_SPEECH_H
#define VELK_TEST_CODEC_SPEECH_H

#include <cstdint>
#include <string>
#include <vector>


/* Speech to test the codecs with: made by espeak-ng, resampled to 8 kHz mono 16-bit by sox,
 * cut to a whole number of 800-sample blocks. Empty when the tools are missing. */
std::vector<int16_t> speech_samples();

/* A scratch directory of this test process, removed at exit. */
std::string scratch_dir();

/* Runs a shell command; its exit status. */
int run_command(const std::string& command);
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<int16_t> samples_from_bytes(const std::vector<uint8_t>& bytes);

struct SpeechComparison {
    double correlation; /* best normalised cross-correlation over the lags tried */
    int lag;            /* samples by which the decoded audio trails the original */
    double level_ratio; /* RMS of decoded / RMS of original, over the compared span */
};

/* Compares decoded audio with the original, trying lags from 0 to `max_lag` samples. */
SpeechComparison compare_speech(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded,
                                int max_lag);

double rms(const std::vector<int16_t>& samples);

/* A minimal Ogg Opus file (RFC 7845) around Opus packets of 100 ms each. */
std::vector<uint8_t> ogg_opus_file(const std::vector<std::vector<uint8_t>>& packets);
/* The packets, of 100 ms each, as ffmpeg's own Opus decoder gives them, 8 kHz mono; empty when it
 * failed. `name` names the scratch files. */
std::vector<int16_t> ffmpeg_decode_opus(const std::vector<std::vector<uint8_t>>& packets, const std::string& name);

#endif
