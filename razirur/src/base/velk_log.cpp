#include "velk_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/time.h> // osip2 needs it before its own headers in C++
#include <osipparser2/osip_port.h>

namespace {
/* Room for nearly every line the engine writes (SIP messages are logged apart, longer). */
const size_t VELK_LOG_LINE_BUFFER = 1024;
std::atomic<velk_log_callback_t> g_callback{nullptr};
std::atomic<int> g_level{VELK_LOG_DEBUG};

/* libosip2 tests its own table before it formats a trace: a trace switched off there costs
 * nothing. */
void applyOsipLevels()
{
    for (int level = 0; level < END_TRACE_LEVEL; ++level) {
        const auto osipLevel = static_cast<osip_trace_level_t>(level);
        if (velk_log_osip_level_enabled(level))
            osip_trace_enable_level(osipLevel);
        else
            osip_trace_disable_level(osipLevel);
    }
}
}

void velk_log_set_level(int level)
{
    g_level.store(level < VELK_LOG_DEBUG ? VELK_LOG_DEBUG : level, std::memory_order_relaxed);
    applyOsipLevels();
}

int velk_log_get_level()
{
    return g_level.load(std::memory_order_relaxed);
}

bool velk_log_osip_level_enabled(int osip_level)
{
    if (osip_level >= OSIP_INFO1)
        return velk_log_get_level() <= VELK_LOG_DEBUG;
    return velk_log_enabled(velk_log_osip_level(osip_level));
}

void velk_log_set_callback(velk_log_callback_t callback)
{
    g_callback.store(callback);
}

void velk_logv(int level, const char* format, va_list args)
{
    if (!velk_log_enabled(level))
        return;
    velk_log_callback_t callback = g_callback.load();
    if (!callback) {
        vfprintf(stderr, format, args);
        fflush(stderr);
        return;
    }
    // Most lines fit on the stack; only a longer one is formatted again into the heap.
    char line[VELK_LOG_LINE_BUFFER];
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(line, sizeof(line), format, args);
    if (length < 0) {
        va_end(again);
        return; // a line that cannot be formatted is lost
    }
    if (static_cast<size_t>(length) < sizeof(line)) {
        va_end(again);
        callback(level, line);
        return;
    }
    char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text && vsnprintf(text, static_cast<size_t>(length) + 1, format, again) >= 0)
        callback(level, text);
    va_end(again);
    free(text); // a line that cannot be allocated is lost
}

void velk_log(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    velk_logv(level, format, args);
    va_end(args);
}

void velk_log_prefixed_format(char* buffer, const char* prefix, const char* format)
{
    // Copied, not formatted: this runs for every trace line of the two stacks.
    const size_t room = VELK_LOG_TRACE_BUFFER - 1;
    size_t used = strnlen(prefix, room);
    memcpy(buffer, prefix, used);
    if (format) {
        const size_t length = strnlen(format, room - used);
        memcpy(buffer + used, format, length);
        used += length;
    }
    buffer[used] = '\0';
}

int velk_log_osip_level(int osip_level)
{
    if (osip_level >= 0 && osip_level <= 2)
        return VELK_LOG_ERROR;
    if (osip_level == 3)
        return VELK_LOG_WARNING;
    if (osip_level >= 4 && osip_level <= 7)
        return VELK_LOG_INFO;
    return VELK_LOG_DEBUG;
}

int velk_log_ortp_level(int ortp_level)
{
    switch (ortp_level) {
    case ORTP_WARNING:
        return VELK_LOG_WARNING;
    case ORTP_ERROR:
    case ORTP_FATAL:
        return VELK_LOG_ERROR;
    default:
        return -1;
    }
}

void velk_log_osip_trace(const char* /*file*/, int /*line*/, int level, const char* format, va_list args)
{
    if (!velk_log_osip_level_enabled(level))
        return; // a build of libosip2 that calls the hook whatever its table says
    char prefixed[VELK_LOG_TRACE_BUFFER];
    velk_log_prefixed_format(prefixed, "[osip]: ", format);
    velk_logv(velk_log_osip_level(level), prefixed, args);
}

void velk_log_ortp(const char* /*domain*/, OrtpLogLevel level, const char* format, va_list args)
{
    int mapped = velk_log_ortp_level(level);
    if (mapped < 0 || !velk_log_enabled(mapped))
        return;
    char prefixed[VELK_LOG_TRACE_BUFFER];
    velk_log_prefixed_format(prefixed, "[ortp]: ", format);
    velk_logv(mapped, prefixed, args);
}
