/*
 * Reads and writes WAV files of 16-bit mono PCM. The header is kept in memory and its sample count
 * is the only record of the length; each write raises that count, stores the header at the start
 * of the file and then appends the samples. Opening a new file fills the header in memory only, so
 * it reaches the disk with the first write. An existing file is continued when its header has this
 * format and is emptied otherwise.
 */
#include "velk_wav.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "velk_log.h"
#include "velk_utils.h"

namespace {

// Byte positions in the fixed header layout. The data size at 40 takes four bytes, so samples
// begin at 44.
const size_t RIFF_SIZE_OFFSET = 4;
const size_t FORMAT_CHUNK_SIZE_OFFSET = 16;
const size_t FORMAT_OFFSET = 20;
const size_t CHANNELS_OFFSET = 22;
const size_t RATE_OFFSET = 24;
const size_t BYTE_RATE_OFFSET = 28;
const size_t BLOCK_ALIGN_OFFSET = 32;
const size_t BITS_OFFSET = 34;
const size_t DATA_SIZE_OFFSET = 40;

// Lowest byte first on every host: 8000 is 0x1F40 and is stored as 40 1F 00 00.
void put_u32(uint8_t* at, uint32_t value)
{
    at[0] = value & 0xFF;
    at[1] = (value >> 8) & 0xFF;
    at[2] = (value >> 16) & 0xFF;
    at[3] = (value >> 24) & 0xFF;
}

void put_u16(uint8_t* at, uint16_t value)
{
    at[0] = value & 0xFF;
    at[1] = (value >> 8) & 0xFF;
}

uint32_t get_u32(const uint8_t* at)
{
    // Only the top byte needs the cast: from 0x80 on, shifting it by 24 would not fit a signed
    // int.
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

uint16_t get_u16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

/* Only a header this module writes may be appended to: anything else would give samples a
 * wrong meaning (or a rate of 0 to divide by). */
bool header_is_ours(const uint8_t* header)
{
    return memcmp(header, "RIFF", 4) == 0 && memcmp(header + 8, "WAVE", 4) == 0 &&
           memcmp(header + 12, "fmt ", 4) == 0 && memcmp(header + 36, "data", 4) == 0 &&
           get_u16(header + FORMAT_OFFSET) == 1 && get_u16(header + CHANNELS_OFFSET) == 1 &&
           get_u16(header + BITS_OFFSET) == 16 && get_u32(header + RATE_OFFSET) > 0;
}

// Takes over `file` and closes it when memory runs out.
velk_wav_t* open_new(uint32_t rate, FILE* file)
{
    velk_wav_t* wav = static_cast<velk_wav_t*>(calloc(1, sizeof(velk_wav_t)));
    if (!wav) {
        fclose(file);
        return nullptr;
    }
    wav->file = file;
    velk_wav_header_init(wav, rate);
    velk_wav_header_update(wav, 0);
    return wav;
}

} // namespace

void velk_wav_header_init(velk_wav_t* wav, uint32_t rate)
{
    VELK_ASSUME_VOID(wav != NULL);
    uint8_t* h = wav->header;
    memset(h, 0, VELK_WAV_HEADER_SIZE);
    memcpy(h, "RIFF", 4);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    put_u32(h + FORMAT_CHUNK_SIZE_OFFSET, 16);
    put_u16(h + FORMAT_OFFSET, 1);
    put_u16(h + CHANNELS_OFFSET, 1);
    put_u32(h + RATE_OFFSET, rate);
    // Two bytes per sample on one channel: 8000 samples a second make 16000 bytes.
    put_u32(h + BYTE_RATE_OFFSET, rate * 2);
    put_u16(h + BLOCK_ALIGN_OFFSET, 2);
    put_u16(h + BITS_OFFSET, 16);
    memcpy(h + 36, "data", 4);
}

// Takes the total count, not an increment, and changes memory only. For 8000 samples the data size
// is 16000 and the RIFF size 16036: 36 is what remains of the header after the first eight bytes.
void velk_wav_header_update(velk_wav_t* wav, uint32_t samples)
{
    VELK_ASSUME_VOID(wav != NULL);
    uint32_t data_size = samples * 2;
    put_u32(wav->header + DATA_SIZE_OFFSET, data_size);
    put_u32(wav->header + FORMAT_CHUNK_SIZE_OFFSET, 16);
    put_u32(wav->header + RIFF_SIZE_OFFSET, data_size + 36);
}

bool velk_wav_header_read(velk_wav_t* wav)
{
    VELK_ASSUME(wav != NULL && wav->file != NULL, false);
    if (fseek(wav->file, 0, SEEK_SET) != 0) {
        velk_log(VELK_LOG_ERROR, "[wav] velk_wav_header_read: couldn't seek to begining of file\n");
        return false;
    }
    if (fread(wav->header, 1, VELK_WAV_HEADER_SIZE, wav->file) != VELK_WAV_HEADER_SIZE) {
        velk_log(VELK_LOG_ERROR, "[wav] velk_wav_header_read: could not read header\n");
        // A partly read header is wiped, so no stale field can pass for a real one.
        memset(wav->header, 0, VELK_WAV_HEADER_SIZE);
        return false;
    }
    return true;
}

bool velk_wav_header_write(velk_wav_t* wav)
{
    VELK_ASSUME(wav != NULL && wav->file != NULL, false);
    if (fseek(wav->file, 0, SEEK_SET) != 0) {
        velk_log(VELK_LOG_ERROR, "[wav] velk_wav_header_write: could not seek to begining of file\n");
        return false;
    }
    if (fwrite(wav->header, 1, VELK_WAV_HEADER_SIZE, wav->file) != VELK_WAV_HEADER_SIZE) {
        velk_log(VELK_LOG_ERROR, "[wav] velk_wav_header_write: could not write header\n");
        return false;
    }
    return true;
}

bool velk_wav_append(velk_wav_t* wav, const void* bytes, size_t size)
{
    VELK_ASSUME(wav != NULL && wav->file != NULL, false);
    // Storing the header leaves the position right behind it; without this seek a later block
    // would overwrite the first samples.
    if (fseek(wav->file, 0, SEEK_END) != 0) {
        velk_log(VELK_LOG_ERROR, "[wav] velk_wav_append: could not seek to end of file\n");
        return false;
    }
    // The flush hands the block to the system now rather than at close.
    if (fwrite(bytes, 1, size, wav->file) != size || fflush(wav->file) != 0) {
        velk_log(VELK_LOG_ERROR, "[wav] velk_wav_append: could not write samples\n");
        return false;
    }
    return true;
}

uint32_t velk_wav_header_get_num_samples(const velk_wav_t* wav)
{
    VELK_ASSUME(wav != NULL, 0);
    return get_u32(wav->header + DATA_SIZE_OFFSET) / 2;
}

uint32_t velk_wav_sample_rate(const velk_wav_t* wav)
{
    VELK_ASSUME(wav != NULL, 0);
    return get_u32(wav->header + RATE_OFFSET);
}

// Whole seconds, rounded down: 12000 samples at 8000 give 1. A null `wav` has rate 0 and so gives
// 0.
uint32_t velk_wav_duration(const velk_wav_t* wav)
{
    uint32_t rate = velk_wav_sample_rate(wav);
    return rate > 0 ? velk_wav_header_get_num_samples(wav) / rate : 0;
}

velk_wav_t* velk_wav_open(const char* filename, uint32_t rate)
{
    VELK_ASSUME(filename != NULL, nullptr);
    VELK_ASSUME(rate > 0, nullptr);
    // This mode opens only an existing file and keeps its content; the truncating mode is used
    // when that fails.
    FILE* file = fopen(filename, "r+b");
    if (!file) {
        file = fopen(filename, "w+b");
        if (!file) {
            velk_log(VELK_LOG_ERROR, "[wav] velk_wav_new: couldn't open file: %s\n", filename);
            return nullptr;
        }
        return open_new(rate, file);
    }
    velk_wav_t* wav = static_cast<velk_wav_t*>(calloc(1, sizeof(velk_wav_t)));
    if (!wav) {
        fclose(file);
        return nullptr;
    }
    wav->file = file;
    // A continued file keeps the rate in its own header; `rate` applies to new files only.
    if (velk_wav_header_read(wav) && header_is_ours(wav->header))
        return wav;
    // Only the struct is freed, because the stream is still needed for the reopen. freopen()
    // closes the old stream even when it fails, so nothing is left to close then.
    free(wav);
    file = freopen(filename, "w+b", file);
    if (!file) {
        velk_log(VELK_LOG_ERROR, "[wav] velk_wav_new: couldn't reopen file: %s\n", filename);
        return nullptr;
    }
    return open_new(rate, file);
}

void velk_wav_write(velk_wav_t* wav, const int16_t* samples, size_t size)
{
    VELK_ASSUME_VOID(wav != NULL);
    VELK_ASSUME_VOID(wav->file != NULL);
    VELK_ASSUME_VOID(samples != NULL);
    VELK_ASSUME_VOID(size > 0);
    uint32_t previous = velk_wav_header_get_num_samples(wav);
    // With 320 samples present and 160 added, the count becomes 480 and the data size 960. The
    // header goes first: in a new, empty file it reserves the space in front of the samples.
    velk_wav_header_update(wav, previous + static_cast<uint32_t>(size));
    if (!velk_wav_header_write(wav)) {
        velk_log(VELK_LOG_ERROR, "[wav] velk_wav_header_write: failed\n");
        // Nothing was appended, so the count in memory goes back to what it was.
        velk_wav_header_update(wav, previous);
        return;
    }
    // WAV data is little-endian whatever the host.
    std::vector<uint8_t> bytes(size * 2);
    for (size_t i = 0; i < size; ++i)
        put_u16(bytes.data() + 2 * i, static_cast<uint16_t>(samples[i]));
    if (!velk_wav_append(wav, bytes.data(), bytes.size()))
        velk_log(VELK_LOG_ERROR, "[wav] velk_wav_write: velk_wav_append failed\n");
}

// Stores no header, since each write has already done so. `wav` is invalid afterwards.
void velk_wav_close(velk_wav_t* wav)
{
    VELK_ASSUME_VOID(wav != NULL);
    if (wav->file)
        fclose(wav->file);
    free(wav);
}
