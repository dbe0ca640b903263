/*
 * Makes the speech clip for the codec tests, measures how closely decoded audio matches it, and
 * has ffmpeg decode Opus packets as an independent check. Speech goes from espeak-ng through sox
 * into a raw file, which is read back as 8 kHz samples and cached. Opus packets take the opposite
 * route: they are wrapped in Ogg pages, written out, decoded by ffmpeg and read back the same way.
 * All intermediate files share one scratch directory that lives until the process exits. When an
 * outside tool fails, the caller gets an empty vector.
 */
#include "test_codec_speech.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

// Placed between single quotes in a shell command, so the text must not contain an apostrophe.
const char* const SPEECH_TEXT =
    "Push to talk. The quick brown fox jumps over the lazy dog, and the floor is granted to the next speaker.";

struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal. If it fails, /tmp itself is used.
        char templ[] = "/tmp/velk-codec-XXXXXX";
        const char* made = mkdtemp(templ);
        path = made ? made : "/tmp";
    }
    ~ScratchDir()
    {
        // After the fallback the path is the system's shared /tmp, which must not be deleted.
        if (path != "/tmp")
            run_command("rm -rf '" + path + "'");
    }
};

/* The pages of an Ogg stream (RFC 3533), one packet each. */
class OggWriter {
public:
    // Appends one page holding one whole packet. The granule is the stream position at the end of
    // the page; flag 0x02 marks the first page and 0x04 the last.
    void page(const std::vector<uint8_t>& packet, uint64_t granule, uint8_t flags)
    {
        std::vector<uint8_t> header = {'O', 'g', 'g', 'S', 0, flags};
        for (int i = 0; i < 8; ++i)
            header.push_back(static_cast<uint8_t>(granule >> (8 * i)));
        append32(header, 0x56454C4B);  // stream serial
        append32(header, sequence_++); // page sequence
        append32(header, 0);           // checksum, filled below
        std::vector<uint8_t> lacing;
        size_t left = packet.size();
        // Ogg gives a packet's length as a run of 255s closed by a smaller value: 600 becomes 255,
        // 255, 90. The closing value is needed even when it is 0, as in 510 = 255, 255, 0, or the
        // packet would seem to continue on the next page.
        while (left >= 255) {
            lacing.push_back(255);
            left -= 255;
        }
        lacing.push_back(static_cast<uint8_t>(left));
        // The count is one byte, so a packet may need at most 255 entries, which allows 65,024
        // bytes.
        header.push_back(static_cast<uint8_t>(lacing.size()));
        header.insert(header.end(), lacing.begin(), lacing.end());
        std::vector<uint8_t> whole = header;
        whole.insert(whole.end(), packet.begin(), packet.end());
        // The checksum covers the whole page with its own field still zero, so it is computed
        // first and then stored at offset 22, low byte first.
        uint32_t crc = ogg_crc(whole);
        for (int i = 0; i < 4; ++i)
            whole[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
        bytes.insert(bytes.end(), whole.begin(), whole.end());
    }
    std::vector<uint8_t> bytes;

    static void append32(std::vector<uint8_t>& to, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            to.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

private:
    // Ogg's CRC takes the high bit first, starts at 0 and is not inverted at the end, so the
    // common zlib crc32 would give another value.
    static uint32_t ogg_crc(const std::vector<uint8_t>& data)
    {
        uint32_t crc = 0;
        for (uint8_t byte : data) {
            crc ^= uint32_t(byte) << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        return crc;
    }
    uint32_t sequence_ = 0;
};
} // namespace

std::string scratch_dir()
{
    // Created on the first call and removed when statics are destroyed at exit, so the files last
    // across tests.
    static ScratchDir dir;
    return dir.path;
}

int run_command(const std::string& command)
{
    // A command that was killed by a signal or could not be started gives -1, distinct from any
    // exit code.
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

// Reads little-endian pairs, as sox and ffmpeg are told to write them: FF FF becomes -1. An odd
// last byte is ignored.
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
    // Just a successful result is cached; after a failure the tools are tried again on the next
    // call.
    if (!cached.empty())
        return cached;
    const std::string wav = scratch_dir() + "/speech.wav";
    const std::string raw = scratch_dir() + "/speech.raw";
    std::string command = "espeak-ng -w '" + wav + "' '" + SPEECH_TEXT + "' 2>/dev/null && sox '" + wav +
                          "' -r 8000 -c 1 -b 16 -e signed-integer -L -t raw '" + raw + "' 2>/dev/null";
    if (run_command(command) != 0)
        return {};
    cached = samples_from_bytes(read_file(raw));
    // Cuts the tail to whole 100 ms blocks, for example 50,500 samples to 50,400, so tests can
    // slice by 800 without a remainder.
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

// Slides the decoded audio back by 0 to max_lag samples, to allow for codec delay, and keeps the
// best normalized correlation. A scaled copy scores 1 whatever its volume; loudness is reported
// separately as the level ratio. If either input is empty, the result stays at -1.
SpeechComparison compare_speech(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded,
                                int max_lag)
{
    SpeechComparison best = {-1, 0, 0};
    for (int lag = 0; lag <= max_lag; ++lag) {
        // Compares just the overlap. The size test comes before the subtraction because the sizes
        // are unsigned and would wrap to a huge value.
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
        // Strictly greater, so the smallest lag wins a tie.
        if (correlation > best.correlation)
            best = {correlation, lag, std::sqrt(energy_b / energy_a)};
    }
    printf("speech comparison: correlation %.3f at lag %d, level ratio %.3f\n", best.correlation, best.lag,
           best.level_ratio);
    return best;
}

std::vector<uint8_t> ogg_opus_file(const std::vector<std::vector<uint8_t>>& packets)
{
    OggWriter ogg;
    // The identification header must be the first packet: version 1, one channel, and a pre-skip
    // of 0, so the decoder is told to discard no samples at the start. The three zero bytes added
    // below are the output gain and the channel mapping.
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0, 0};
    OggWriter::append32(head, 8000); // input rate
    head.insert(head.end(), {0, 0, 0});
    ogg.page(head, 0, 0x02);
    std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    // The comment header must come second. It holds a vendor name with its length, then a count of
    // 0 comments.
    OggWriter::append32(tags, 4);
    tags.insert(tags.end(), {'t', 'e', 's', 't'});
    OggWriter::append32(tags, 0);
    ogg.page(tags, 0, 0);
    uint64_t granule = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        // Ogg Opus counts positions at 48 kHz whatever the input rate, so 800 samples at 8 kHz
        // advance it by 4800. Packets must therefore hold 100 ms each.
        granule += 4800; // 100 ms at 48 kHz
        ogg.page(packets[i], granule, i + 1 == packets.size() ? 0x04 : 0);
    }
    return ogg.bytes;
}

// The name forms both file names and goes into a quoted shell command, so it must not contain an
// apostrophe. Using a name again overwrites the earlier files.
std::vector<int16_t> ffmpeg_decode_opus(const std::vector<std::vector<uint8_t>>& packets, const std::string& name)
{
    const std::string ogg = scratch_dir() + "/" + name + ".opus";
    const std::string raw = scratch_dir() + "/" + name + "-opus-ffmpeg.raw";
    write_file(ogg, ogg_opus_file(packets));
    if (run_command("ffmpeg -v error -y -c:a opus -i '" + ogg + "' -f s16le -ac 1 -ar 8000 '" + raw + "'") != 0)
        return std::vector<int16_t>();
    return samples_from_bytes(read_file(raw));
}
