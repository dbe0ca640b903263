#ifndef VELK_LOG_H
#define VELK_LOG_H

#include <cstdarg>

#include <ortp/logging.h>

enum velk_log_level {
    VELK_LOG_DEBUG = 0,
    VELK_LOG_INFO = 1,
    VELK_LOG_WARNING = 3,
    VELK_LOG_ERROR = 4,
};

/* Receives each finished line, line end included. Called from every engine thread. */
typedef void (*velk_log_callback_t)(int level, const char* text);

void velk_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void velk_logv(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
void velk_log_set_callback(velk_log_callback_t callback);

/* The lowest level written; lines below it are dropped before they are formatted, and
 * libosip2's traces below it are switched off in libosip2 itself. Debug (everything) until
 * the application sets another. Any thread. */
void velk_log_set_level(int level);
int velk_log_get_level();
inline bool velk_log_enabled(int level)
{
    return level >= velk_log_get_level();
}
/* Whether libosip2 traces at that level of its own are on at the log's level: its errors and
 * warnings as their mapped levels say; its four info levels, its own bookkeeping of every
 * transaction and event, only at debug. */
bool velk_log_osip_level_enabled(int osip_level);

/* Trace hooks of the SIP and RTP stacks; velk_init and velk_rtp_init install them. */
void velk_log_osip_trace(const char* file, int line, int level, const char* format, va_list args);
void velk_log_ortp(const char* domain, OrtpLogLevel level, const char* format, va_list args);

/* Level mapping of the two stacks, exposed so the routing can be checked alone.
 * velk_log_ortp_level returns -1 for levels that are dropped. */
int velk_log_osip_level(int osip_level);
int velk_log_ortp_level(int ortp_level);

/* Builds "<prefix><format>" into a buffer of VELK_LOG_TRACE_BUFFER bytes, cutting the format. */
enum { VELK_LOG_TRACE_BUFFER = 2048 };
void velk_log_prefixed_format(char* buffer, const char* prefix, const char* format);

#endif
