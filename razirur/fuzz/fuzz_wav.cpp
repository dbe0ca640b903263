// A recording file as a crash, a full disk or another program may leave it: the recorder opens
// it to append to, or starts it afresh, writes a block and closes it; the file must then hold
// a header of its own kind that counts what was written after it.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "velk_wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSilenceLog();
    const std::string path = fuzzWriteScratch("talkburst.wav", data, size);
    velk_wav_t* wav = velk_wav_open(path.c_str(), 8000);
    if (!wav)
        abort();
    const uint32_t before = velk_wav_header_get_num_samples(wav);
    const uint32_t rate = velk_wav_sample_rate(wav);
    std::vector<int16_t> samples(1 + (size % 800));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(i * 257);
    velk_wav_write(wav, samples.data(), samples.size());
    const uint32_t after = velk_wav_header_get_num_samples(wav);
    (void)velk_wav_duration(wav);
    velk_wav_close(wav);

    velk_wav_t* reread = velk_wav_open(path.c_str(), 16000);
    if (!reread || velk_wav_sample_rate(reread) != rate || velk_wav_header_get_num_samples(reread) != after)
        abort(); // the header written is one the recorder takes again, as it was left
    velk_wav_close(reread);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < VELK_WAV_HEADER_SIZE + samples.size() * 2)
        abort();
    (void)before;
    return 0;
}
