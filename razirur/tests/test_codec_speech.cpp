#include "test_codec_speech.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

const char* const SPEECH_TEXT =
    "Push to talk. The quick brown fox jumps over the lazy dog, and the floor is granted to the next speaker.";

struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        char templ[] = "/tmp/velk-codec-XXXXXX";
        const char* made = mkdtemp(templ);
        path = made ? made : "/tmp";
    }
    ~ScratchDir()
    {
        if (path != "/tmp")
            run_command("rm -rf '" + path + "'");
    }
};

}

std::string scratch_dir()
{
    static ScratchDir dir;
    return dir.path;
}

int run_command(const std::string& command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<int16_t> samples_from_bytes(const std::vector<uint8_t>& bytes)
{
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

std::vector<int16_t> speech_samples()
{
    static std::vector<int16_t> cached;
    if (!cached.empty())
        return cached;
    const std::string wav = scratch_dir() + "/speech.wav";
    const std::string raw = scratch_dir() + "/speech.raw";
    std::string command = "espeak-ng -w '" + wav + "' '" + SPEECH_TEXT + "' 2>/dev/null && sox '" + wav +
                          "' -r 8000 -c 1 -b 16 -e signed-integer -L -t raw '" + raw + "' 2>/dev/null";
    if (run_command(command) != 0)
        return {};
    cached = samples_from_bytes(read_file(raw));
    cached.resize(cached.size() - cached.size() % 800);
    return cached;
}

double rms(const std::vector<int16_t>& samples)
{
    if (samples.empty())
        return 0;
    double sum = 0;
    for (int16_t s : samples)
        sum += double(s) * s;
    return std::sqrt(sum / samples.size());
}

SpeechComparison compare_speech(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded,
                                int max_lag)
{
    SpeechComparison best = {-1, 0, 0};
    for (int lag = 0; lag <= max_lag; ++lag) {
        size_t span = std::min(original.size(), decoded.size() > size_t(lag) ? decoded.size() - lag : 0);
        if (span == 0)
            break;
        double cross = 0, energy_a = 0, energy_b = 0;
        for (size_t i = 0; i < span; ++i) {
            double a = original[i];
            double b = decoded[i + lag];
            cross += a * b;
            energy_a += a * a;
            energy_b += b * b;
        }
        double correlation = energy_a > 0 && energy_b > 0 ? cross / std::sqrt(energy_a * energy_b) : 0;
        if (correlation > best.correlation)
            best = {correlation, lag, std::sqrt(energy_b / energy_a)};
    }
    printf("speech comparison: correlation %.3f at lag %d, level ratio %.3f\n", best.correlation, best.lag,
           best.level_ratio);
    return best;
}
