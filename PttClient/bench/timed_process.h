#ifndef PTT_BENCH_TIMED_PROCESS_H
#define PTT_BENCH_TIMED_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* A child process whose standard output and error lines are kept with the moment each one
 * arrived, so that the time between two of them, or from the start, can be measured from
 * outside. Its standard input takes command lines. The destructor kills it and waits, so it
 * never outlives the bench. */
class TimedProcess {
public:
    using Clock = std::chrono::steady_clock;

    TimedProcess() = default;
    ~TimedProcess();
    TimedProcess(const TimedProcess&) = delete;
    TimedProcess& operator=(const TimedProcess&) = delete;

    bool start(const std::vector<std::string>& argv, std::string* error);
    /* One line to its standard input; false when it is gone. */
    bool send(const std::string& line);
    /* Waits for a line, after the line numbered `from`, that contains `text`; its number, or
     * -1 after `ms` or once the process has ended. */
    int waitFor(const std::string& text, int ms, size_t from = 0);
    /* Sends the signal (0: none), closes its standard input and waits `ms` for its end, then
     * kills it. True when it ended by itself with status 0. */
    bool stop(int signal, int ms);

    Clock::time_point started() const { return started_; }
    Clock::time_point arrival(int line) const;
    size_t lineCount() const;
    pid_t pid() const { return pid_; }
    /* The last `count` lines, for a failure report. */
    std::string tail(size_t count) const;

private:
    void readLoop(int fd);

    pid_t pid_ = -1;
    int input_ = -1;
    Clock::time_point started_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    bool ended_ = false;
};

/* VmRSS of /proc/PID/status in kB; 0 when unreadable. */
long residentKilobytes(pid_t pid);
/* The process's anonymous memory (Anonymous of /proc/PID/smaps_rollup) in kB: what it wrote
 * of its own, without the pages of files it shares with other processes; 0 when unreadable. */
long anonymousKilobytes(pid_t pid);

#endif
