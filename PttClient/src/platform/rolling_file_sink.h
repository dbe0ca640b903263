#ifndef PTT_ROLLING_FILE_SINK_H
#define PTT_ROLLING_FILE_SINK_H

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

/* An spdlog sink writing to files in one folder that starts a new file when the current one
 * would grow past a size or has been open longer than an age, whichever comes first, and
 * keeps only the newest few. Each file is named for the moment it was started
 * ("<base>-YYYYMMDDTHHMMSS-NNN.log", UTC), so the age of a file survives a restart and the
 * names sort oldest first. */
class RollingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        std::string folder;
        std::string baseName = "ptt-client";
        std::size_t maxFileSize = 5242880;
        std::chrono::seconds maxAge{86400};
        std::size_t maxFiles = 2;
        /* The time source for file ages (tests move it on instead of sleeping). */
        Clock clock = [] { return std::chrono::system_clock::now(); };
    };

    explicit RollingFileSink(Options options);
    ~RollingFileSink() override;

    /* The log files of the folder, newest first, with their full paths. */
    std::vector<std::string> logFiles();
    const Options& options() const { return options_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool isOurs(const std::string& name) const;
    std::vector<std::string> filesOldestFirst() const;
    bool needsRoll(std::size_t incoming, std::chrono::system_clock::time_point now) const;
    void openCurrent(std::chrono::system_clock::time_point now);
    void openNew(std::chrono::system_clock::time_point now);
    void closeCurrent();
    void removeSurplus();
    std::string nameFor(std::chrono::system_clock::time_point start, int sequence) const;

    Options options_;
    std::FILE* file_ = nullptr;
    std::string currentPath_;
    std::size_t currentSize_ = 0;
    std::chrono::system_clock::time_point currentStart_;
};

#endif
