#ifndef PTT_LOGGER_H
#define PTT_LOGGER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QString>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include "app_log.h"
#include "rolling_file_sink.h"

/* The line format of the console and system-log sinks: "[L] text", L being the level's
 * letter. Each line it formats is also kept for the crash report. */
class LogFormatter : public spdlog::formatter {
public:
    /* "E" error (and critical), "W" warning, "I" info, "D" debug, "V" anything else. */
    static char levelLetter(spdlog::level::level_enum level);

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

/* Sets up where the log goes: the system log, the console (standard error) and the rolling
 * log files in the user's data folder, all behind spdlog's default logger, which appLog and
 * the engine's log lines write to. */
class Logger {
public:
    struct Options {
        /* Where the rolling files go; empty: defaultFolder(). */
        QString folder;
        bool systemLog = true;
        bool console = true;
        RollingFileSink::Clock clock;
        /* The lowest level written. */
        AppLog::Level level = AppLog::Info;
        /* Lines reach the files in batches, at the latest this long after they were logged;
         * an error line goes at once, with those before it. */
        std::chrono::milliseconds flushInterval{1000};
    };

    /* The process's logger, configured at the first call (made once, safe from any thread)
     * with the default options and the level of the administrator's configuration. The
     * application's name must be set before. */
    static Logger& sharedInstance();
    /* The "Logs" folder of the user's data location. */
    static QString defaultFolder();

    /* A logger of its own (tests); configure() makes it the default one. */
    explicit Logger(Options options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /* Installs the sinks as spdlog's default logger. */
    void configure();
    /* The console sink, with the line format of LogFormatter. */
    void addTTYLogger();
    /* Writes what is waiting to the files now. */
    void flush();

    std::shared_ptr<RollingFileSink> fileLogger() const { return fileLogger_; }
    QString folder() const { return folder_; }

private:
    void startFlusher();
    void stopFlusher();

    Options options_;
    QString folder_;
    std::shared_ptr<RollingFileSink> fileLogger_;
    std::shared_ptr<spdlog::logger> logger_;

    /* What the flusher thread waits on; shared with the sink that tells it of new lines. */
    struct FlushSignal {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false; // under mutex
        bool pending = false; // a line written since the last flush; under mutex
        std::atomic<bool> told{false}; // pending already said, so that a line costs no lock
        void lineWritten();
    };
    std::shared_ptr<FlushSignal> flushSignal_ = std::make_shared<FlushSignal>();
    std::thread flusher_;
};

#endif
