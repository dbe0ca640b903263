/*
 * Gathers independent helpers: thread wake-ups through a flag with mutex and condition, a single
 * wait on a descriptor, clock and timestamp arithmetic, string comparison, SIP URI parsing, random
 * numbers and file replacement. Little state outlives a call: the random pool is per thread, and
 * the wake-up flag, mutex and condition belong to the caller. The NTP and timestamp conversions
 * work on microseconds, and the file writer takes its temporary name from the random numbers.
 */
#include "velk_utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include <event2/event.h>
#include <fcntl.h>
#include <unistd.h>
#include <osipparser2/osip_parser.h>
#include <sys/random.h>
#include <sys/time.h>
#include <osip2/osip.h>

#include "velk_log.h"

void velk_utils_report_assumption(const char* condition, const char* function, int line)
{
    velk_log(VELK_LOG_ERROR, "Assumption '%s' failed in %s:%d\n", condition, function, line);
}

/* ---- stop sync: wake-ups of a worker thread that are never lost ---- */

bool velk_utils_stop_sync_init(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    // The flag that send and wait share is not touched here; the caller has to set it to false
    // before using them.
    if (pthread_cond_init(cond, nullptr) != 0) {
        velk_log(VELK_LOG_ERROR, "[utils]: Error initializing stop cond\n");
        return false;
    }
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        velk_log(VELK_LOG_ERROR, "[utils]: Error initializing stop mutex\n");
        velk_log(VELK_LOG_DEBUG, "[utils]: Destroying cond: %m\n");
        pthread_cond_destroy(cond);
        return false;
    }
    return true;
}

bool velk_utils_stop_sync_destroy(pthread_cond_t* cond, pthread_mutex_t* mutex)
{
    bool ok = true;
    int err = pthread_cond_destroy(cond);
    if (err != 0) {
        velk_log(VELK_LOG_ERROR, "[utils]: Error destroying stop cond: %s\n", strerror(err));
        ok = false;
    }
    err = pthread_mutex_destroy(mutex);
    if (err != 0) {
        velk_log(VELK_LOG_ERROR, "[utils]: Error destroying stop mutex: %s\n", strerror(err));
        ok = false;
    }
    return ok;
}

// Setting the flag under the mutex is what keeps a wake-up from being lost: one sent before the
// receiver waits is found in the flag. Several sends before one wait count as one.
bool velk_utils_stop_sync_send(pthread_cond_t* cond, pthread_mutex_t* mutex, bool* flag)
{
    int err = pthread_mutex_lock(mutex);
    if (err != 0) {
        velk_log(VELK_LOG_ERROR, "[utils]: send: Error locking mutex: %s (%d)\n", strerror(err), err);
        return false;
    }
    bool ok = true;
    if (!*flag) {
        *flag = true;
        err = pthread_cond_signal(cond);
        if (err != 0) {
            velk_log(VELK_LOG_DEBUG, "[utils]: Error signaling cond: %s (%d)\n", strerror(err), err);
            ok = false;
        }
    }
    err = pthread_mutex_unlock(mutex);
    if (err != 0) {
        velk_log(VELK_LOG_ERROR, "[utils]: send: Error unlocking mutex: %s (%d)\n", strerror(err), err);
        ok = false;
    }
    return ok;
}

bool velk_utils_stop_sync_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, bool* flag)
{
    int err = pthread_mutex_lock(mutex);
    if (err != 0) {
        velk_log(VELK_LOG_ERROR, "[utils]: send: Error locking mutex: %s (%d)\n", strerror(err), err);
        return false;
    }
    bool ok = true;
    // pthread_cond_wait may return without a signal, so the flag decides when to go on. It is
    // cleared afterwards even if the wait failed.
    while (!*flag) {
        err = pthread_cond_wait(cond, mutex);
        if (err != 0) {
            velk_log(VELK_LOG_DEBUG, "[utils]: send: Error waiting on cond: %s (%d)\n", strerror(err), err);
            ok = false;
            break;
        }
    }
    *flag = false;
    err = pthread_mutex_unlock(mutex);
    if (err != 0) {
        velk_log(VELK_LOG_ERROR, "[utils]: send: Error unlocking mutex: %s (%d)\n", strerror(err), err);
        ok = false;
    }
    return ok;
}

int velk_utils_thread_cancel(pthread_t thread)
{
    return pthread_cancel(thread);
}

// The cast compiles only where pthread_t is an integer type, as with glibc. The number is the
// library's handle, not the kernel's thread id.
uint64_t velk_utils_thread_id(pthread_t thread)
{
    return static_cast<uint64_t>(thread);
}

/* ---- one-shot poll on a private event base ---- */

namespace {
void storeFired(evutil_socket_t, short events, void* place)
{
    if (place)
        *static_cast<short*>(place) = events;
}
}

// The result alone cannot tell readiness from a time-out: both give 0, and only EV_TIMEOUT in
// `fired` marks the second. A null timeout waits without limit. If the callback never runs,
// `fired` keeps its former value.
int velk_utils_poll(int fd, short event_mask, const struct timeval* timeout, short* fired)
{
    VELK_ASSUME(fd >= 0, -1);
    VELK_ASSUME(event_mask & (EV_READ | EV_WRITE), -1);
    struct event_base* base = event_base_new();
    if (!base)
        return -1;
    struct event* ev = event_new(base, fd, event_mask & (EV_READ | EV_WRITE), storeFired, fired);
    int result = -1;
    if (ev && event_add(ev, timeout) == 0) {
        result = event_base_loop(base, EVLOOP_ONCE);
        if (result < 0)
            velk_log(VELK_LOG_ERROR, "[utils]: event_base_loop() failed with %d", result);
    }
    if (ev)
        event_free(ev);
    event_base_free(base);
    return result;
}

/* ---- time ---- */

struct timeval velk_utils_ms_to_timeval(int ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

int64_t velk_utils_timeval_to_usec(const struct timeval& tv)
{
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

uint64_t velk_utils_now_usec()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(velk_utils_timeval_to_usec(tv));
}

uint64_t velk_utils_usec_to_timestamp(uint64_t usec, uint64_t rate)
{
    // Whole seconds and remainder are scaled apart because a present-day clock value times a rate
    // of 48000 would overflow 64 bits. At rate 8000, 1500000 usec gives 8000 + 4000 = 12000; a
    // fraction of a tick is cut off.
    return (usec / 1000000) * rate + ((usec % 1000000) * rate) / 1000000;
}

uint64_t velk_utils_ntp_from_usec(uint64_t usec)
{
    // NTP counts from 1900 and Unix time from 1970; the constant is the seconds between them. The
    // mask lets the 32-bit seconds field wrap, as NTP's does.
    uint64_t seconds = (usec / 1000000 + 2208988800ULL) & 0xffffffffULL;
    // Scales the remainder to units of 1/2^32 second: 500000 usec gives 0x80000000, one half.
    uint64_t fraction = ((usec % 1000000) << 32) / 1000000;
    return (seconds << 32) | fraction;
}

uint64_t velk_utils_ntp_now()
{
    return velk_utils_ntp_from_usec(velk_utils_now_usec());
}

int velk_utils_timestamp_string(char* buffer, size_t size)
{
    VELK_ASSUME(buffer != NULL, 0);
    tzset();
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // The text has 19 characters for a four-digit year, so the buffer needs 20 bytes. With less,
    // strftime returns 0 and the buffer's content is unspecified.
    return static_cast<int>(strftime(buffer, size, "%F_%H-%M-%S", &local));
}

char* velk_utils_int_to_string(int value)
{
    // libosip2 frees what it is handed with its own allocator hook, so allocate with it.
    char* text = static_cast<char*>(osip_malloc(32));
    if (text)
        snprintf(text, 32, "%d", value);
    return text;
}

/* ---- strings ---- */

bool velk_utils_hex_compare(const char* a, const char* b)
{
    VELK_ASSUME(a != NULL, false);
    VELK_ASSUME(b != NULL, false);
    auto isHex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
    // Characters that are not hex digits are skipped on either side and case is ignored, so
    // "AB:cd" equals "abCD".
    while (*a && *b) {
        if (!isHex(*a)) {
            ++a;
        } else if (!isHex(*b)) {
            ++b;
        } else {
            if (toupper(static_cast<unsigned char>(*a)) != toupper(static_cast<unsigned char>(*b)))
                return false;
            ++a;
            ++b;
        }
    }
    // Trailing separators must not count, but a left-over digit must: "ab:" matches "ab", while
    // "abc" does not.
    while (*a && !isHex(*a))
        ++a;
    while (*b && !isHex(*b))
        ++b;
    return *a == '\0' && *b == '\0';
}

bool velk_str_is_empty(const char* text)
{
    return text == nullptr || text[0] == '\0';
}

bool velk_str_equal(const char* a, const char* b)
{
    // Null equals only null, not the empty string.
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

namespace {
QByteArray uriPart(const char* text, bool host)
{
    if (velk_str_is_empty(text))
        return QByteArray();
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0)
        return QByteArray();
    QByteArray part;
    if (osip_uri_parse(uri, text) == 0) {
        // Assigning to the QByteArray copies the bytes, so the result outlives the parsed URI,
        // which is freed below.
        const char* value = host ? uri->host : uri->username;
        if (value)
            part = value;
    }
    osip_uri_free(uri);
    return part;
}
}

QByteArray velk_utils_uri_host(const char* uri)
{
    return uriPart(uri, true);
}

QByteArray velk_utils_uri_user(const char* uri)
{
    return uriPart(uri, false);
}

void velk_utils_free_transaction(void* transaction)
{
    if (transaction)
        osip_transaction_free(static_cast<osip_transaction_t*>(transaction));
}

uint32_t velk_utils_random32()
{
    // One system call fills a pool of the thread's for many values: each answer and request
    // takes a few (tags, branches, Call-IDs), and a call apiece was a tenth of an answer.
    thread_local uint32_t pool[64];
    thread_local size_t left = 0;
    if (left == 0 && getrandom(pool, sizeof(pool), 0) == static_cast<ssize_t>(sizeof(pool)))
        left = sizeof(pool) / sizeof(pool[0]);
    if (left > 0)
        return pool[--left];
    // Reached when getrandom failed or came up short: the pool still counts as empty, so this call
    // gets a single value from here and the next one tries to fill the pool again.
    std::random_device device;
    return device();
}

namespace {

/* A name beside the file that no other writer uses: the temporary copy. */
int createBeside(const QByteArray& path, QByteArray* temporary)
{
    // Without a slash this is -1, which makes the folder empty and the name the whole path.
    // "a/b.cfg" becomes "a/.b.cfg.tmp-" plus hex digits; staying in the folder lets the later
    // rename replace the file in one step.
    const int slash = path.lastIndexOf('/');
    const QByteArray folder = path.left(slash + 1);
    const QByteArray name = path.mid(slash + 1);
    for (int attempt = 0; attempt < 8; ++attempt) {
        *temporary = folder + "." + name + ".tmp-" + QByteArray::number(velk_utils_random32(), 16);
        // O_EXCL makes the open fail when the name is taken, so another writer's copy is never
        // opened. Only that failure is worth trying a new name for.
        int fd = open(temporary->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. A result of
// zero is reported as EIO, or the loop could spin forever.
int writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

} // namespace

int velk_utils_write_file_atomic(const QByteArray& path, const char* data, size_t size)
{
    VELK_ASSUME(!path.isEmpty(), EINVAL);
    VELK_ASSUME(data != NULL || size == 0, EINVAL);
    QByteArray temporary;
    int fd = createBeside(path, &temporary);
    if (fd < 0)
        return errno ? errno : EIO;
    int error = writeAll(fd, data, size);
    if (!error && fsync(fd) != 0)
        error = errno;
    // The descriptor is closed even after a failure, but the first error is kept, since it is the
    // cause.
    if (close(fd) != 0 && !error)
        error = errno;
    if (!error && rename(temporary.constData(), path.constData()) != 0)
        error = errno;
    if (error)
        unlink(temporary.constData());
    return error;
}
