#ifndef VELK_TEST_FILE_SIZE_LIMIT_H
#define VELK_TEST_FILE_SIZE_LIMIT_H

#include <csignal>
#include <sys/resource.h>

/* A disk that is full past `bytes` for this process while it lives: a write that would pass
 * that offset in any file fails with EFBIG (the signal it would raise is ignored), as a write
 * on a full disk fails with ENOSPC. Real files on the real file system; the limits before are
 * put back. */
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &before_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = before_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &before_);
        signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit before_;
    void (*previous_)(int);
};

#endif
