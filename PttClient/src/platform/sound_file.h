#ifndef PTT_SOUND_FILE_H
#define PTT_SOUND_FILE_H

#include <cstdint>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QString>

/* A sound file decoded whole into signed 16-bit interleaved samples (WAV and MP3 through
 * libsndfile). Event sounds are short, so they are decoded once and kept. */
struct SoundFile {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;

    /* Null when the bytes are no sound file libsndfile reads. */
    static std::shared_ptr<const SoundFile> decode(const QByteArray& bytes);
    /* A file or a resource (":/sounds/name"); null when unreadable. */
    static std::shared_ptr<const SoundFile> load(const QString& path);
};

#endif
