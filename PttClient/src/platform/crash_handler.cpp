#include "crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <QDir>
#include <QFile>

#include "app_log.h"

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
const std::size_t kLineSize = 256;
const int kMaxFrames = 64;
const std::size_t kAltStackSize = 64 * 1024;

/* The last log lines, each slot written whole under its own flag so the handler never reads
 * a line half written; a line being written while the crash happens is skipped. */
struct LineSlot {
    std::atomic<int> busy{0};
    std::atomic<std::size_t> length{0};
    char text[kLineSize];
};
LineSlot g_lines[CrashHandler::kKeptLines];
std::atomic<unsigned> g_nextLine{0};

int g_reportFd = -1;
struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]];
QString g_previousReport;

void writeAll(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= std::size_t(written);
    }
}

void writeText(int fd, const char* text)
{
    writeAll(fd, text, strlen(text));
}

void writeNumber(int fd, long value)
{
    char digits[24];
    int at = sizeof digits;
    const bool negative = value < 0;
    unsigned long rest = negative ? 0UL - (unsigned long)value : (unsigned long)value;
    do {
        digits[--at] = char('0' + rest % 10);
        rest /= 10;
    } while (rest && at > 1);
    if (negative)
        digits[--at] = '-';
    writeAll(fd, digits + at, sizeof digits - at);
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

void writeLastLines(int fd)
{
    const unsigned next = g_nextLine.load();
    const unsigned count = next < unsigned(CrashHandler::kKeptLines) ? next : unsigned(CrashHandler::kKeptLines);
    for (unsigned i = next - count; i != next; ++i) {
        LineSlot& slot = g_lines[i % CrashHandler::kKeptLines];
        if (slot.busy.load())
            continue;
        writeAll(fd, slot.text, slot.length.load());
        writeText(fd, "\n");
    }
}

int indexOf(int signal)
{
    for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
        if (kFatalSignals[i] == signal)
            return int(i);
    }
    return -1;
}

void onFatalSignal(int signal, siginfo_t* info, void*)
{
    const int fd = g_reportFd;
    if (fd >= 0) {
        g_reportFd = -1; // a second fault inside the handler writes nothing more
        writeText(fd, "Fatal signal ");
        writeNumber(fd, signal);
        writeText(fd, " (");
        writeText(fd, signalName(signal));
        writeText(fd, "), pid ");
        writeNumber(fd, long(getpid()));
        writeText(fd, "\nBacktrace:\n");
        void* frames[kMaxFrames];
        const int depth = backtrace(frames, kMaxFrames);
        backtrace_symbols_fd(frames, depth, fd);
        writeText(fd, "Last log lines:\n");
        writeLastLines(fd);
        fsync(fd);
    }
    // Hand over to whoever handled it before (the default action, or a sanitizer's report):
    // a fault raised by the code comes back when the instruction runs again; a sent or
    // raised signal is raised again.
    const int index = indexOf(signal);
    if (index >= 0)
        sigaction(signal, &g_previous[index], nullptr);
    else
        ::signal(signal, SIG_DFL);
    if (!info || info->si_code <= 0)
        raise(signal);
}

QString takePreviousReport(const QString& folder)
{
    const QString path = folder + "/" + CrashHandler::kReportName;
    QFile file(path);
    if (!file.exists() || file.size() == 0 || !file.open(QIODevice::ReadOnly))
        return QString();
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    const QString kept = folder + "/" + CrashHandler::kPreviousReportName;
    QFile::remove(kept);
    QFile::rename(path, kept);
    return text;
}

} // namespace

bool CrashHandler::install(const QString& folder)
{
    QDir().mkpath(folder);
    g_previousReport = takePreviousReport(folder);
    if (!g_previousReport.isEmpty()) {
        appLog(AppLog::Error, "[CrashHandler] The previous run crashed:");
        for (const QString& line : g_previousReport.split('\n', Qt::SkipEmptyParts))
            appLog(AppLog::Error, "[CrashHandler] " + line);
    }

    const QByteArray path = (folder + "/" + kReportName).toLocal8Bit();
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        appLog(AppLog::Warning, "[CrashHandler] Can't open the crash report file " + QString::fromLocal8Bit(path));
        return false;
    }
    if (g_reportFd >= 0)
        ::close(g_reportFd);
    g_reportFd = fd;

    // The first backtrace loads the unwinder, which allocates: never do that in the handler.
    void* warmUp[2];
    backtrace(warmUp, 2);

    static char* altStack = static_cast<char*>(std::malloc(kAltStackSize));
    stack_t stack{};
    stack.ss_sp = altStack;
    stack.ss_size = kAltStackSize;
    sigaltstack(&stack, nullptr);

    struct sigaction action{};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
        // Installed again: the handler to hand over to stays the one from before ours, never
        // ours, which would raise the signal at itself for ever.
        struct sigaction current{};
        sigaction(kFatalSignals[i], nullptr, &current);
        if (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != onFatalSignal)
            g_previous[i] = current;
        sigaction(kFatalSignals[i], &action, nullptr);
    }
    return true;
}

QString CrashHandler::previousReport()
{
    return g_previousReport;
}

void CrashHandler::recordLine(const char* text, std::size_t length)
{
    LineSlot& slot = g_lines[g_nextLine.fetch_add(1) % kKeptLines];
    if (slot.busy.exchange(1))
        return; // another writer has the slot: this line is not kept
    const std::size_t kept = length < kLineSize ? length : kLineSize;
    memcpy(slot.text, text, kept);
    slot.length.store(kept);
    slot.busy.store(0);
}
