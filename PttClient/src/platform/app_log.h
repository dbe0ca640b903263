#ifndef PTT_APP_LOG_H
#define PTT_APP_LOG_H

#include <QString>

/* The application's log: one line per call, through the logging framework's default logger
 * (console until the Logger has set up its sinks). Safe from any thread. */
namespace AppLog {
enum Level { Debug = 0, Info = 1, Warning = 3, Error = 4 };
void write(Level level, const QString& line);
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
