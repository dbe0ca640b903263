/*
 * Runs a command with its standard streams on pipes and times its output from outside. start()
 * forks the child and a reader thread, which stamps each complete line and appends it to a list
 * under a mutex. waitFor() sleeps on the condition variable until the reader brings a matching
 * line or sees the end of the output. stop() or the destructor reaps the child before joining the
 * reader. The two functions at the end read memory figures from /proc.
 */
#include "timed_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

TimedProcess::~TimedProcess()
{
    // After stop() the pid is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0)
        close(input_);
    if (reader_.joinable())
        reader_.join();
}

bool TimedProcess::start(const std::vector<std::string>& argv, std::string* error)
{
    int in[2], out[2];
    if (argv.empty() || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        *error = argv.empty() ? "no command" : std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    // The dup2 copies lack the close-on-exec flag, so the command keeps only these three. execv
    // searches no PATH, so argv[0] must be a path; if it fails, status 127 makes stop() return
    // false.
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, the reader would never see end of file.
    close(out[1]);
    input_ = in[1];
    reader_ = std::thread(&TimedProcess::readLoop, this, out[0]);
    return true;
}

void TimedProcess::readLoop(int fd)
{
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Taken before the lock, so waiting for the mutex does not delay the stamp. Lines
        // completed by one read share it.
        const Clock::time_point now = Clock::now();
        pending.append(chunk, static_cast<size_t>(got));
        size_t end;
        std::lock_guard<std::mutex> lock(mutex_);
        while ((end = pending.find('\n')) != std::string::npos) {
            lines_.emplace_back(now, pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

bool TimedProcess::send(const std::string& line)
{
    const std::string text = line + "\n";
    return input_ >= 0 && write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int TimedProcess::waitFor(const std::string& text, int ms, size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    // The lines are searched before `ended_`, so a match is found even after the process has
    // ended. The search includes index `from`: to go past a hit at 4, pass 5.
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].second.find(text) != std::string::npos) {
                found = static_cast<int>(i);
                return true;
            }
        return ended_;
    });
    return found;
}

bool TimedProcess::stop(int signal, int ms)
{
    if (pid_ <= 0)
        return false;
    if (input_ >= 0)
        close(input_);
    input_ = -1;
    if (signal != 0)
        ::kill(pid_, signal);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        // WNOHANG gives 0 while the child still runs, hence the poll every 20 ms.
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended)
            usleep(20 * 1000);
    }
    if (!ended) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (reader_.joinable())
        reader_.join();
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TimedProcess::Clock::time_point TimedProcess::arrival(int line) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.at(static_cast<size_t>(line)).first;
}

size_t TimedProcess::lineCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::string TimedProcess::tail(size_t count) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    // With 10 lines and a count of 3 it starts at 7; the comparison keeps the unsigned subtraction
    // from wrapping.
    for (size_t i = lines_.size() > count ? lines_.size() - count : 0; i < lines_.size(); ++i)
        text += lines_[i].second + "\n";
    return text;
}

namespace {

/* The kB of the line `key` in a /proc file of lines "Key:   value kB". */
long procKilobytes(const std::string& path, const std::string& key)
{
    std::ifstream file(path);
    std::string word;
    long value = 0;
    while (file >> word) {
        if (word == key) {
            file >> value;
            return value;
        }
        // Skips the rest of the line, so only first words are compared with the key, colon
        // included.
        file.ignore(1 << 16, '\n');
    }
    return 0;
}

} // namespace

long residentKilobytes(pid_t pid)
{
    return procKilobytes("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

long anonymousKilobytes(pid_t pid)
{
    return procKilobytes("/proc/" + std::to_string(pid) + "/smaps_rollup", "Anonymous:");
}
