/*
 * Builds a spdlog logger over the system log, standard error and the rolling files, makes it the
 * process default and flushes it from a thread of its own. A line passes through the sinks in
 * order and ends at one that only raises the flush signal. The flusher sleeps on that signal, lets
 * a batch gather for the interval and then flushes. configure() and the destructor stop this
 * thread before they touch the logger it uses.
 */
#include "logger.h"

#include <unistd.h>

#include <mutex>

#include <QCoreApplication>
#include <QStandardPaths>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

#include "app_configuration.h"
#include "crash_handler.h"

namespace {

/* The last sink of the logger: tells the flusher that a line waits to be flushed. */
template <typename Signal>
class LineWrittenSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit LineWrittenSink(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}

protected:
    // The sink goes without a lock of its own (null_mutex) because lineWritten() can be called
    // from several threads at once.
    void sink_it_(const spdlog::details::log_msg&) override { signal_->lineWritten(); }
    void flush_() override {}

private:
    std::shared_ptr<Signal> signal_;
};

} // namespace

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
    // The text is passed as an argument, so braces in a logged line are not read as format fields.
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
        Options options;
        options.level = AppConfiguration::current().logLevel();
        auto* logger = new Logger(options);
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
    stopFlusher();
    // Another logger may have become the default since; only our own is replaced, so that later
    // lines still have somewhere to go.
    if (logger_ && spdlog::default_logger_raw() == logger_.get())
        spdlog::set_default_logger(
            std::make_shared<spdlog::logger>("ptt-console", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
}

void Logger::configure()
{
    // The flusher reads logger_ through flush(), so it must have ended before the pointer changes.
    stopFlusher();
    logger_ = std::make_shared<spdlog::logger>("ptt");
    if (options_.systemLog) {
        auto syslog = std::make_shared<spdlog::sinks::syslog_sink_mt>("ptt-client", LOG_PID, LOG_USER, false);
        syslog->set_formatter(std::make_unique<LogFormatter>());
        logger_->sinks().push_back(syslog);
    }
    if (options_.console)
        addTTYLogger();
    logger_->sinks().push_back(fileLogger_);
    // Placed after the file sink, so the line has already reached that sink when the flusher hears
    // of it.
    logger_->sinks().push_back(std::make_shared<LineWrittenSink<FlushSignal>>(flushSignal_));
    spdlog::set_default_logger(logger_);
    AppLog::setLevel(options_.level);
    // A write per line would cost more than the line: lines go in batches, errors at once
    // (a crash still leaves the last lines in its report).
    logger_->flush_on(spdlog::level::err);
    startFlusher();
}

void Logger::flush()
{
    if (logger_)
        logger_->flush();
}

void Logger::FlushSignal::lineWritten()
{
    // Only the first line after a flush finds false here and goes on to lock; of 100 lines in one
    // batch, 99 return at once.
    if (told.exchange(true))
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending = true;
    }
    wake.notify_all();
}

void Logger::startFlusher()
{
    {
        std::lock_guard<std::mutex> lock(flushSignal_->mutex);
        flushSignal_->stop = false;
    }
    flusher_ = std::thread([this, signal = flushSignal_] {
        std::unique_lock<std::mutex> lock(signal->mutex);
        for (;;) {
            // Asleep while nothing is written: an idle program is not woken for its log.
            signal->wake.wait(lock, [&] { return signal->stop || signal->pending; });
            if (signal->stop)
                return;
            // A line seldom comes alone: the batch waits for the interval.
            if (signal->wake.wait_for(lock, options_.flushInterval, [&] { return signal->stop; }))
                return;
            signal->pending = false;
            // Cleared before the flush, not after: a line that arrives during it then raises the
            // signal again and gets a round of its own, instead of waiting unnoticed.
            signal->told = false;
            // Released so that a thread logging meanwhile is not held up in lineWritten() by the
            // flush.
            lock.unlock();
            flush();
            lock.lock();
        }
    });
}

void Logger::stopFlusher()
{
    {
        std::lock_guard<std::mutex> lock(flushSignal_->mutex);
        flushSignal_->stop = true;
    }
    flushSignal_->wake.notify_all();
    if (flusher_.joinable())
        flusher_.join();
    // The flusher returns without flushing when told to stop, so the lines it leaves are written
    // here, on the caller's thread.
    flush();
}

void Logger::addTTYLogger()
{
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(std::make_unique<LogFormatter>());
    if (logger_)
        logger_->sinks().push_back(console);
}
