/*
 * Gives tests a way to wait while Qt events are still handled, private data and configuration
 * folders, an XCAP server, and records of what was logged and what the shell was asked to show. A
 * logged message passes from the default spdlog logger through one shared sink into the store of
 * each LogLines alive, where readers copy it out. The shell's records are likewise written and
 * copied under a mutex, so other threads may add to them while a test reads.
 */
#include "services_support.h"

#include <algorithm>

#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QDir>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace ServicesTest {

bool waitUntil(const std::function<bool()>& condition, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Events are handled before each test of the condition, so the effect of a call already queued
    // is seen in the first round. The condition is tested at least once, even with `ms` 0.
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void serveMainQueueFor(int ms)
{
    // A condition that never holds turns the wait into a plain period of event handling.
    waitUntil([] { return false; }, ms);
}

void drainMainQueue()
{
    // Each round returns early once nothing is pending, so an idle queue costs far less than the
    // 10 ms limit. Further rounds pick up events posted in the meantime.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

namespace {

/* The template of a folder under the work folder, which is made first. */
QString underWorkDir(const QString& name)
{
    QDir().mkpath(PTT_TEST_WORK_DIR);
    return QString(PTT_TEST_WORK_DIR) + "/" + name;
}

} // namespace

// The variables are set for the whole process, so this object must be made before the code under
// test looks up its folders. If the folder could not be created, the environment is left as it
// was.
PrivateHome::PrivateHome() : dir_(underWorkDir("home-XXXXXX"))
{
    if (!dir_.isValid())
        return;
    QDir().mkpath(dataHome());
    QDir().mkpath(configHome());
    qputenv("XDG_DATA_HOME", dataHome().toUtf8());
    qputenv("XDG_CONFIG_HOME", configHome().toUtf8());
}

bool XcapServer::start(const std::string& domain, const std::vector<Testbed::Account>& accounts, std::string* error)
{
    QDir().mkpath(PTT_TEST_WORK_DIR);
    if (!server_.launch(domain, accounts, PTT_TEST_WORK_DIR, error))
        return false;
    // A launched process may not be listening yet, so it is polled for up to 20 seconds. A failed
    // launch leaves its own text in `error`; running out of time adds the server's output.
    if (waitUntil([&] { return server_.answers(); }, 20000))
        return true;
    *error = "the XCAP server did not answer: " + server_.output();
    return false;
}

std::string XcapServer::root() const
{
    return server_.root();
}

/* What one LogLines has seen. Plain strings, not an implicitly shared list: a reader's copy of
 * a Qt list shares its array with the writer, whose next append then races with the copy. */
struct LogLines::Sink {
    std::mutex linesMutex;
    // Both vectors grow together under one lock: times[i] belongs to lines[i], which timeOf()
    // relies on.
    std::vector<std::string> lines; // under linesMutex
    std::vector<std::chrono::system_clock::time_point> times; // of each line, under linesMutex
    // Returns the mutex without locking it; the caller puts it in a guard.
    std::mutex& lock() { return linesMutex; }
};

namespace {

/* One sink for the whole test program, added to the default logger before main, so that no
 * logger's sink list changes while engine threads log. It hands each line to the LogLines
 * alive at the time; its lock is ours, as the base sink's is taken inside the (uninstrumented)
 * logging library where the thread checker cannot see it. */
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    static CaptureSink& shared()
    {
        // Made once, on the first call. The logger and this variable share ownership, so the
        // reference returned stays valid even if the logger drops its sinks.
        static std::shared_ptr<CaptureSink> sink = [] {
            auto made = std::make_shared<CaptureSink>();
            spdlog::default_logger()->sinks().push_back(made);
            return made;
        }();
        return *sink;
    }
    // Keeps a bare pointer, so the owner must call detach() before its store is freed.
    void attach(LogLines::Sink* lines)
    {
        std::lock_guard<std::mutex> guard(listenersMutex_);
        listeners_.push_back(lines);
    }
    void detach(LogLines::Sink* lines)
    {
        // sink_it_() holds this same mutex while it writes, so once detach() returns no thread is
        // still using the removed store.
        std::lock_guard<std::mutex> guard(listenersMutex_);
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), lines), listeners_.end());
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        // The payload is the bare message, without time or level, and must be copied because it is
        // a view valid only during this call.
        const std::string line(message.payload.data(), message.payload.size());
        // Lock order is the listeners first, then one store's lines. Readers take only the second,
        // so the two can't deadlock. Nothing in here may log to the default logger, which would
        // come back to a mutex already held.
        std::lock_guard<std::mutex> guard(listenersMutex_);
        for (LogLines::Sink* listener : listeners_) {
            std::lock_guard<std::mutex> linesGuard(listener->linesMutex);
            listener->lines.push_back(line);
            listener->times.push_back(message.time);
        }
    }
    void flush_() override {}

private:
    std::mutex listenersMutex_;
    std::vector<LogLines::Sink*> listeners_;
};

// The comma expression calls shared() for its effect during static initialization and yields true.
const bool g_captureInstalled = (CaptureSink::shared(), true);

} // namespace

LogLines::LogLines() : sink_(std::make_shared<Sink>())
{
    (void)g_captureInstalled;
    // From here on lines are collected; anything logged earlier is not seen.
    CaptureSink::shared().attach(sink_.get());
}

LogLines::~LogLines()
{
    CaptureSink::shared().detach(sink_.get());
}

QStringList LogLines::lines() const
{
    std::lock_guard<std::mutex> lock(sink_->lock());
    QStringList copy;
    for (const std::string& line : sink_->lines)
        copy << QString::fromStdString(line);
    return copy;
}

bool LogLines::contains(const QString& text) const
{
    return count(text) > 0;
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
int LogLines::count(const QString& text) const
{
    int n = 0;
    for (const QString& line : lines())
        n += line.contains(text);
    return n;
}

// Looks at all lines since construction, so a line logged before the call satisfies it at once.
bool LogLines::waitFor(const QString& text, int ms) const
{
    return waitUntil([&] { return contains(text); }, ms);
}

// Gives the logger's own time for the first line with the text. When there is none, `at` is left
// untouched.
bool LogLines::timeOf(const QString& text, std::chrono::system_clock::time_point* at) const
{
    const std::string wanted = text.toStdString();
    std::lock_guard<std::mutex> lock(sink_->lock());
    for (size_t i = 0; i < sink_->lines.size(); ++i)
        if (sink_->lines[i].find(wanted) != std::string::npos) {
            *at = sink_->times[i];
            return true;
        }
    return false;
}

void RecordingShell::showInAppNotification(const QString& text)
{
    // The text and its entry are added under one lock, so clear() can't fall between them.
    // record() takes the same non-recursive mutex and must not be called while it is held.
    std::lock_guard<std::mutex> lock(mutex_);
    notices_ << text;
    entries_.push_back({"showInAppNotification", 0});
}

void RecordingShell::showIncomingCallView(const VelkCall& call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    incomingCalls_.push_back(call);
    entries_.push_back({"showIncomingCallView", 0});
}

void RecordingShell::handleRegistrationFailure(const VelkSipRegistrationFailedEvent& event)
{
    record("handleRegistrationFailure", event.code());
}

void RecordingShell::handleTimerTick(const VelkReconnectTimerTickEvent& event)
{
    record("handleTimerTick", event.remaining());
}

void RecordingShell::record(const std::string& what, int value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({what, value});
}

std::vector<RecordingShell::Entry> RecordingShell::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

int RecordingShell::count(const std::string& what) const
{
    int n = 0;
    // entries() returns a copy, so the lock is not held during the loop.
    for (const Entry& entry : entries())
        n += entry.what == what;
    return n;
}

int RecordingShell::lastValue(const std::string& what) const
{
    // Later entries overwrite earlier ones: ticks of 3, 2 and 1 give 1. With no such entry the
    // result is -1.
    int value = -1;
    for (const Entry& entry : entries())
        if (entry.what == what)
            value = entry.value;
    return value;
}

std::vector<VelkCall> RecordingShell::incomingCalls() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return incomingCalls_;
}

QStringList RecordingShell::notices() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
}

void RecordingShell::clear()
{
    // One lock for all three lists, so a call recorded at the same time is either wholly erased or
    // wholly kept.
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    incomingCalls_.clear();
    notices_.clear();
}

} // namespace ServicesTest
