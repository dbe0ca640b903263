#ifndef PTT_APP_LOG_H
#define PTT_APP_LOG_H

#include <cstddef>

#include <QString>

/* The application's log: one line per call, through the logging framework's default logger
 * (console until the Logger has set up its sinks). Safe from any thread. */
namespace AppLog {
/* Verbose: what happens on every cycle of the audio, written only when asked for. */
enum Level { Verbose = -1, Debug = 0, Info = 1, Warning = 3, Error = 4 };
void write(Level level, const QString& line);
/* A line of UTF-8 text that is not zero-terminated. */
void write(Level level, const char* text, std::size_t length);
/* Whether a line of that level is written at all, so that a caller can spare its formatting. */
bool enabled(Level level);
/* The lowest level written; lines below it are not formatted. */
Level level();
void setLevel(Level level);
/* "verbose", "debug", "info", "warning" or "error", in any case; false for anything else. */
bool parseLevel(const QString& name, Level* level);
}

inline void appLog(AppLog::Level level, const QString& line)
{
    AppLog::write(level, line);
}

inline void appLog(const QString& line)
{
    AppLog::write(AppLog::Info, line);
}

#endif
