#include "logger.h"

#include <unistd.h>

#include <mutex>

#include <QCoreApplication>
#include <QStandardPaths>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

#include "crash_handler.h"

char LogFormatter::levelLetter(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
        return 'E';
    case spdlog::level::warn:
        return 'W';
    case spdlog::level::info:
        return 'I';
    case spdlog::level::debug:
        return 'D';
    default:
        return 'V';
    }
}

void LogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest)
{
    const char letter = levelLetter(msg.level);
    const fmt::string_view text(msg.payload.data(), msg.payload.size());
    fmt::format_to(std::back_inserter(dest), "[{}] {}\n", letter, text);
    // The crash report's copy says which process and thread wrote it.
    spdlog::memory_buf_t kept;
    fmt::format_to(std::back_inserter(kept), "[{}][{}:{}]: {}", letter, ::getpid(), msg.thread_id, text);
    CrashHandler::recordLine(kept.data(), kept.size());
}

std::unique_ptr<spdlog::formatter> LogFormatter::clone() const
{
    return std::make_unique<LogFormatter>();
}

QString Logger::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/Logs";
}

Logger& Logger::sharedInstance()
{
    static Logger* instance = [] {
        auto* logger = new Logger(Options{});
        logger->configure();
        return logger;
    }();
    return *instance;
}

Logger::Logger(Options options) : options_(std::move(options))
{
    folder_ = options_.folder.isEmpty() ? defaultFolder() : options_.folder;
    RollingFileSink::Options files;
    files.folder = folder_.toStdString();
    if (options_.clock)
        files.clock = options_.clock;
    fileLogger_ = std::make_shared<RollingFileSink>(files);
}

Logger::~Logger()
{
    if (logger_ && spdlog::default_logger_raw() == logger_.get())
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("ptt-console", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
}

void Logger::configure()
{
    logger_ = std::make_shared<spdlog::logger>("ptt");
    if (options_.systemLog) {
        auto syslog = std::make_shared<spdlog::sinks::syslog_sink_mt>("ptt-client", LOG_PID, LOG_USER, false);
        syslog->set_formatter(std::make_unique<LogFormatter>());
        logger_->sinks().push_back(syslog);
    }
    if (options_.console)
        addTTYLogger();
    logger_->sinks().push_back(fileLogger_);
    logger_->set_level(spdlog::level::trace);
    // Every line reaches the file at once: a crash or a kill loses nothing already logged.
    logger_->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger_);
}

void Logger::addTTYLogger()
{
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(std::make_unique<LogFormatter>());
    if (logger_)
        logger_->sinks().push_back(console);
}
