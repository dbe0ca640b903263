#ifndef VELK_UTILS_H
#define VELK_UTILS_H

#include <cstdint>
#include <pthread.h>
#include <sys/time.h>

#include <QByteArray>

/* A failed precondition is logged, never fatal: the function returns its neutral value. */
void velk_utils_report_assumption(const char* condition, const char* function, int line);

#define VELK_ASSUME(condition, neutral)                                        \
    do {                                                                       \
        if (!(condition)) {                                                    \
            velk_utils_report_assumption(#condition, __func__, __LINE__);      \
            return neutral;                                                    \
        }                                                                      \
    } while (0)

#define VELK_ASSUME_VOID(condition)                                            \
    do {                                                                       \
        if (!(condition)) {                                                    \
            velk_utils_report_assumption(#condition, __func__, __LINE__);      \
            return;                                                            \
        }                                                                      \
    } while (0)

bool velk_utils_stop_sync_init(pthread_cond_t* cond, pthread_mutex_t* mutex);
bool velk_utils_stop_sync_destroy(pthread_cond_t* cond, pthread_mutex_t* mutex);
bool velk_utils_stop_sync_send(pthread_cond_t* cond, pthread_mutex_t* mutex, bool* flag);
bool velk_utils_stop_sync_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, bool* flag);

int velk_utils_thread_cancel(pthread_t thread);
uint64_t velk_utils_thread_id(pthread_t thread);

/* Waits once for EV_READ and/or EV_WRITE on a descriptor; `fired` gets the flags (EV_TIMEOUT
 * on time-out). Returns libevent's loop result, -1 on bad arguments. */
int velk_utils_poll(int fd, short event_mask, const struct timeval* timeout, short* fired);

struct timeval velk_utils_ms_to_timeval(int ms);
int64_t velk_utils_timeval_to_usec(const struct timeval& tv);
uint64_t velk_utils_now_usec();
uint64_t velk_utils_usec_to_timestamp(uint64_t usec, uint64_t rate);
uint64_t velk_utils_ntp_from_usec(uint64_t usec);
uint64_t velk_utils_ntp_now();
int velk_utils_timestamp_string(char* buffer, size_t size);
char* velk_utils_int_to_string(int value);
bool velk_utils_hex_compare(const char* a, const char* b);
bool velk_str_is_empty(const char* text);
bool velk_str_equal(const char* a, const char* b);
QByteArray velk_utils_uri_host(const char* uri);
QByteArray velk_utils_uri_user(const char* uri);
/* 32 unpredictable bits from the kernel, for tags, branches, Call-IDs and nonces: one system
 * call, where libosip2's generator reads the random device hundreds of times to seed itself. */
uint32_t velk_utils_random32();
/* Replaces a file's content in one step: the bytes go to a new file in the same folder, reach
 * the disk, and only then take the file's name, so that a write that fails half-way (a full
 * disk) or a crash leaves the last good copy. 0, or the errno of the failure. */
int velk_utils_write_file_atomic(const QByteArray& path, const char* data, size_t size);
/* Element destructor for lists of libosip2 transactions (void* so it fits osip_list_special_free). */
void velk_utils_free_transaction(void* transaction);

#endif
