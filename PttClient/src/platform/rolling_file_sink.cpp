#include "rolling_file_sink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const char kStampFormat[] = "%Y%m%dT%H%M%S";
const std::size_t kStampLength = 15; // YYYYMMDDTHHMMSS
const char kExtension[] = ".log";
// Lines reach the file in blocks of this size at the most; the logger's flushes write what
// waits sooner. A block of a few lines would cost a system call for every few lines.
const std::size_t kWriteBuffer = 64 * 1024;

std::string stampOf(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, kStampFormat, &utc);
    return text;
}

/* The start time written in a file name's stamp; false when it does not parse. */
bool parseStamp(const std::string& stamp, std::chrono::system_clock::time_point* when)
{
    std::tm utc{};
    const char* end = strptime(stamp.c_str(), kStampFormat, &utc);
    if (!end || *end != '\0')
        return false;
    *when = std::chrono::system_clock::from_time_t(timegm(&utc));
    return true;
}

} // namespace

RollingFileSink::RollingFileSink(Options options) : options_(std::move(options))
{
    if (options_.maxFiles < 1)
        options_.maxFiles = 1;
    std::error_code error;
    fs::create_directories(options_.folder, error);
    fs::permissions(options_.folder, fs::perms::owner_all, fs::perm_options::replace, error);
    openCurrent(options_.clock());
}

RollingFileSink::~RollingFileSink()
{
    closeCurrent();
}

bool RollingFileSink::isOurs(const std::string& name) const
{
    // <base>-<stamp>-NNN.log
    const std::string prefix = options_.baseName + "-";
    const std::size_t length = prefix.size() + kStampLength + 4 + std::strlen(kExtension);
    if (name.size() != length || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::chrono::system_clock::time_point ignored;
    return parseStamp(name.substr(prefix.size(), kStampLength), &ignored) &&
           name.compare(name.size() - std::strlen(kExtension), std::string::npos, kExtension) == 0;
}

std::vector<std::string> RollingFileSink::filesOldestFirst() const
{
    std::vector<std::string> names;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(options_.folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(error) && isOurs(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end()); // the stamp and the sequence sort by time
    for (std::string& name : names)
        name = (fs::path(options_.folder) / name).string();
    return names;
}

std::vector<std::string> RollingFileSink::logFiles()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> files = filesOldestFirst();
    std::reverse(files.begin(), files.end());
    return files;
}

std::string RollingFileSink::nameFor(std::chrono::system_clock::time_point start, int sequence) const
{
    char number[8];
    std::snprintf(number, sizeof number, "-%03d", sequence);
    return (fs::path(options_.folder) / (options_.baseName + "-" + stampOf(start) + number + kExtension)).string();
}

void RollingFileSink::openCurrent(std::chrono::system_clock::time_point now)
{
    // A restart goes on with the newest file while it is young and small enough.
    const std::vector<std::string> files = filesOldestFirst();
    if (!files.empty()) {
        const std::string& newest = files.back();
        const std::string name = fs::path(newest).filename().string();
        std::chrono::system_clock::time_point start;
        std::error_code error;
        const auto size = fs::file_size(newest, error);
        if (!error && parseStamp(name.substr(options_.baseName.size() + 1, kStampLength), &start) && start <= now &&
            now - start < options_.maxAge && size < options_.maxFileSize) {
            file_ = std::fopen(newest.c_str(), "ae");
            if (file_) {
                std::setvbuf(file_, nullptr, _IOFBF, kWriteBuffer);
                currentPath_ = newest;
                currentSize_ = size;
                currentStart_ = start;
                return;
            }
        }
    }
    openNew(now);
}

void RollingFileSink::openNew(std::chrono::system_clock::time_point now)
{
    closeCurrent();
    // Files started within the same second follow the newest one, so names keep their order.
    int sequence = 0;
    const std::vector<std::string> files = filesOldestFirst();
    const std::string stamp = stampOf(now);
    if (!files.empty()) {
        const std::string newest = fs::path(files.back()).filename().string();
        const std::size_t at = options_.baseName.size() + 1;
        if (newest.compare(at, kStampLength, stamp) == 0)
            sequence = std::min(999, std::atoi(newest.c_str() + at + kStampLength + 1) + 1);
    }
    const std::string path = nameFor(now, sequence);
    std::error_code error;
    file_ = std::fopen(path.c_str(), "we");
    if (file_) {
        std::setvbuf(file_, nullptr, _IOFBF, kWriteBuffer);
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
        currentPath_ = path;
    } else {
        currentPath_.clear();
    }
    currentSize_ = 0;
    currentStart_ = now;
    removeSurplus();
}

void RollingFileSink::closeCurrent()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
}

void RollingFileSink::removeSurplus()
{
    std::vector<std::string> files = filesOldestFirst();
    std::error_code error;
    while (files.size() > options_.maxFiles) {
        fs::remove(files.front(), error);
        files.erase(files.begin());
    }
}

bool RollingFileSink::needsRoll(std::size_t incoming, std::chrono::system_clock::time_point now) const
{
    if (!file_)
        return true;
    // A clock set back counts as a new day rather than as a file that never ages.
    if (now < currentStart_ || now - currentStart_ >= options_.maxAge)
        return true;
    // A single line longer than a whole file still gets written, alone in its file.
    return currentSize_ > 0 && currentSize_ + incoming > options_.maxFileSize;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const auto now = options_.clock();
    if (needsRoll(formatted.size(), now))
        openNew(now);
    if (!file_)
        return; // the folder is not writable: the other sinks still have the line
    currentSize_ += std::fwrite(formatted.data(), 1, formatted.size(), file_);
}

void RollingFileSink::flush_()
{
    if (file_)
        std::fflush(file_);
}
