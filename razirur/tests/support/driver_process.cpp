#include "driver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace Testbed {

namespace {

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

DriverProcess::~DriverProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0)
        close(input_);
    if (reader_.joinable())
        reader_.join();
}

bool DriverProcess::start(const std::string& program, const std::string& settingsPath,
                          const std::string& stderrPath, std::string* error)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) {
        *error = "cannot write " + stderrPath;
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err, 2);
        execl(program.c_str(), program.c_str(), settingsPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err);
    input_ = in[1];
    reader_ = std::thread(&DriverProcess::readLoop, this, out[0]);
    return true;
}

void DriverProcess::readLoop(int fd)
{
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            changed_.notify_all();
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

bool DriverProcess::isAnswer(const std::string& line) const
{
    return line == "ok" || startsWith(line, "value ") || startsWith(line, "error ") || startsWith(line, "state ");
}

std::string DriverProcess::command(const std::string& line, int ms)
{
    size_t from;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        from = lines_.size();
    }
    const std::string text = line + "\n";
    if (input_ < 0 || write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return std::string();
    std::unique_lock<std::mutex> lock(mutex_);
    std::string answer;
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (size_t i = from; i < lines_.size(); ++i)
            if (isAnswer(lines_[i])) {
                answer = lines_[i];
                return true;
            }
        return ended_;
    });
    return answer;
}

int DriverProcess::waitFor(const std::string& prefix, int ms, size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (size_t i = from; i < lines_.size(); ++i)
            if (startsWith(lines_[i], prefix)) {
                found = static_cast<int>(i);
                return true;
            }
        return ended_;
    });
    return found;
}

bool DriverProcess::quit(int ms)
{
    if (pid_ <= 0)
        return false;
    const std::string text = "quit\n";
    if (write(input_, text.data(), text.size()) < 0) {
        // It is gone already; the wait below collects it.
    }
    close(input_);
    input_ = -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return false;
        }
        usleep(20 * 1000);
    }
    pid_ = -1;
    if (reader_.joinable())
        reader_.join();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void DriverProcess::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    close(input_);
    input_ = -1;
    if (reader_.joinable())
        reader_.join();
}

std::vector<std::string> DriverProcess::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::string DriverProcess::transcript() const
{
    std::string text;
    for (const std::string& line : lines())
        text += line + "\n";
    return text;
}

size_t DriverProcess::lineCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

} // namespace Testbed
