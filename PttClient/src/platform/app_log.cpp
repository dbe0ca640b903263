/*
 * Translates the application's levels to spdlog's and back, and passes lines to spdlog's default
 * logger. The logger is fetched on each call and never stored, so one installed later takes effect
 * at once, and the level lives in that logger alone.
 */
#include "app_log.h"

#include <spdlog/spdlog.h>

namespace AppLog {

static spdlog::level::level_enum spdlogLevel(Level level)
{
    switch (level) {
    case Verbose:
        return spdlog::level::trace;
    case Debug:
        return spdlog::level::debug;
    case Warning:
        return spdlog::level::warn;
    case Error:
        return spdlog::level::err;
    // A value outside the enum is logged as info.
    case Info:
    default:
        return spdlog::level::info;
    }
}

void write(Level level, const QString& line)
{
    // Checked first to spare the UTF-8 conversion of a line that would be dropped.
    if (!enabled(level))
        return;
    const QByteArray text = line.toUtf8();
    // The line goes in as an argument of "{}", so braces in it are printed and not parsed as a
    // format.
    spdlog::default_logger_raw()->log(spdlogLevel(level), "{}", text.constData());
}

void write(Level level, const char* text, std::size_t length)
{
    // The text as it is, with no format of its own to run.
    spdlog::default_logger_raw()->log(spdlogLevel(level), spdlog::string_view_t(text, length));
}

bool enabled(Level level)
{
    return spdlog::default_logger_raw()->should_log(spdlogLevel(level));
}

Level level()
{
    switch (spdlog::default_logger_raw()->level()) {
    case spdlog::level::trace:
        return Verbose;
    case spdlog::level::debug:
        return Debug;
    case spdlog::level::info:
        return Info;
    case spdlog::level::warn:
        return Warning;
    // spdlog's critical and off have no counterpart here and read back as Error.
    default:
        return Error;
    }
}

void setLevel(Level level)
{
    spdlog::default_logger_raw()->set_level(spdlogLevel(level));
}

bool parseLevel(const QString& name, Level* level)
{
    static const struct {
        const char* name;
        Level level;
    } names[] = {{"verbose", Verbose}, {"debug", Debug}, {"info", Info}, {"warning", Warning}, {"error", Error}};
    for (const auto& entry : names) {
        // Spaces around the name and its case do not matter: " Warning " matches "warning". The
        // output is written only on a match.
        if (name.trimmed().compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
            *level = entry.level;
            return true;
        }
    }
    return false;
}

} // namespace AppLog
