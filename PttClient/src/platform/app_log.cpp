#include "app_log.h"

#include <spdlog/spdlog.h>

namespace AppLog {

static spdlog::level::level_enum spdlogLevel(Level level)
{
    switch (level) {
    case Debug:
        return spdlog::level::debug;
    case Warning:
        return spdlog::level::warn;
    case Error:
        return spdlog::level::err;
    case Info:
    default:
        return spdlog::level::info;
    }
}

void write(Level level, const QString& line)
{
    const QByteArray text = line.toUtf8();
    spdlog::default_logger_raw()->log(spdlogLevel(level), "{}", text.constData());
}

} // namespace AppLog
