/*
 * Decodes a whole sound into memory through libsndfile. load() reads the file's bytes and hands
 * them to decode(), which opens them by way of callbacks that treat a QByteArray as a seekable
 * file. The callbacks share a MemoryReader, whose position stays between 0 and the array's size.
 * Bytes that can't be opened, or that give no samples, end as null.
 */
#include "sound_file.h"

#include <algorithm>
#include <cstring>

#include <QFile>
#include <sndfile.h>

namespace {

// Reads from a byte array in memory, as libsndfile's virtual I/O asks.
struct MemoryReader {
    const QByteArray* bytes;
    sf_count_t position = 0;
};

sf_count_t memoryLength(void* user)
{
    return static_cast<MemoryReader*>(user)->bytes->size();
}

// Clamps the target instead of failing: in a 100-byte array, SEEK_END with offset 20 asks for 120
// and lands on 100, and SEEK_SET with -5 lands on 0.
sf_count_t memorySeek(sf_count_t offset, int whence, void* user)
{
    auto* reader = static_cast<MemoryReader*>(user);
    const sf_count_t size = reader->bytes->size();
    sf_count_t target = offset;
    if (whence == SEEK_CUR)
        target += reader->position;
    else if (whence == SEEK_END)
        target += size;
    reader->position = std::max<sf_count_t>(0, std::min(target, size));
    return reader->position;
}

sf_count_t memoryRead(void* out, sf_count_t count, void* user)
{
    auto* reader = static_cast<MemoryReader*>(user);
    const sf_count_t left = reader->bytes->size() - reader->position;
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, left));
    std::memcpy(out, reader->bytes->constData() + reader->position, size_t(n));
    reader->position += n;
    return n;
}

sf_count_t memoryWrite(const void*, sf_count_t, void*)
{
    return 0;
}

sf_count_t memoryTell(void* user)
{
    return static_cast<MemoryReader*>(user)->position;
}

// Longer sounds than this are no event sounds; refusing them bounds the memory taken.
constexpr sf_count_t kMaxFrames = 48000 * 60;

} // namespace

std::shared_ptr<const SoundFile> SoundFile::decode(const QByteArray& bytes)
{
    SF_VIRTUAL_IO io{&memoryLength, &memorySeek, &memoryRead, &memoryWrite, &memoryTell};
    MemoryReader reader{&bytes};
    SF_INFO info;
    // libsndfile wants the format field to be zero when a file is opened for reading.
    std::memset(&info, 0, sizeof info);
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &reader);
    if (!file)
        return nullptr;
    auto sound = std::make_shared<SoundFile>();
    sound->rate = info.samplerate;
    sound->channels = info.channels;
    // The channel limit also bounds the block buffer below: at 8 channels it holds 4096 * 8 =
    // 32768 samples.
    const bool sane = info.channels > 0 && info.channels <= 8 && info.samplerate > 0 && info.frames >= 0 &&
                      info.frames <= kMaxFrames;
    if (sane) {
        // MP3 may not know its length up front: read in blocks until the end.
        std::vector<int16_t> block(4096 * size_t(info.channels));
        sf_count_t got;
        // sf_readf_short() counts frames, so 1000 stereo frames add 2000 samples. The limit is
        // tested before a block is added, so the total can pass kMaxFrames by less than one block.
        while ((got = sf_readf_short(file, block.data(), 4096)) > 0 &&
               sf_count_t(sound->samples.size()) / info.channels < kMaxFrames)
            sound->samples.insert(sound->samples.end(), block.begin(), block.begin() + got * info.channels);
    }
    sf_close(file);
    if (!sane || sound->samples.empty())
        return nullptr;
    return sound;
}

std::shared_ptr<const SoundFile> SoundFile::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    return decode(file.readAll());
}
