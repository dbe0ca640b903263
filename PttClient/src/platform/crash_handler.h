#ifndef PTT_CRASH_HANDLER_H
#define PTT_CRASH_HANDLER_H

#include <cstddef>

#include <QString>

/* Writes a crash report when the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL,
 * SIGFPE, SIGABRT): the signal, a backtrace and the last log lines, into a file opened at
 * start-up, from a handler on an alternate stack that uses only async-signal-safe calls. The
 * next start finds the report, logs it and keeps it beside the logs. */
class CrashHandler {
public:
    /* The report's file name in the log folder, and the name the last one is kept under. */
    static constexpr const char* kReportName = "crash-report.txt";
    static constexpr const char* kPreviousReportName = "crash-report-previous.txt";
    /* How many of the last log lines a report holds. */
    static constexpr int kKeptLines = 32;

    /* Logs and keeps a report left by the previous run (if any), then opens an empty report
     * file in `folder` and installs the handlers. False when the file can't be opened (the
     * handlers are not installed then). Main thread, once. */
    static bool install(const QString& folder);
    /* The text of the report the previous run left, empty when it ended without a crash
     * (valid after install). */
    static QString previousReport();

    /* Keeps a copy of a log line for the report (any thread; the oldest line goes). */
    static void recordLine(const char* text, std::size_t length);
};

#endif
