/*
 * Carries POSIX signals from the handler into the Qt event loop through a pipe. onSignal() writes
 * the signal's number as one byte, and a notifier on the read end calls drain(), which emits
 * received() for each byte. The write end sits in a global because a signal handler gets no user
 * pointer; a value of 0 or more there means an instance is active.
 */
#include "signal_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <QSocketNotifier>

#include "app_log.h"

namespace {

std::atomic<int> g_writeFd{-1};

void onSignal(int signal)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const int fd = g_writeFd.load();
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        (void)!::write(fd, &number, 1);
    }
    errno = saved;
}

} // namespace

QList<int> SignalPipe::defaultSignals()
{
    return {SIGTERM, SIGINT, SIGHUP};
}

SignalPipe::SignalPipe(const QList<int>& watched, QObject* parent) : QObject(parent), signals_(watched)
{
    int fds[2];
    // Non-blocking ends keep the handler from stalling on a full pipe and let drain() stop once
    // the pipe is empty.
    if (g_writeFd.load() >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        appLog(AppLog::Error, "[SignalPipe] Can't watch termination signals");
        signals_.clear();
        return;
    }
    readFd_ = fds[0];
    g_writeFd.store(fds[1]);
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });

    struct sigaction action{};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : signals_)
        sigaction(signal, &action, nullptr);
}

SignalPipe::~SignalPipe()
{
    if (readFd_ < 0)
        return;
    // Default handling is restored first, so that later signals don't reach onSignal() while the
    // pipe is being closed.
    for (int signal : signals_)
        ::signal(signal, SIG_DFL);
    const int writeFd = g_writeFd.exchange(-1);
    ::close(writeFd);
    ::close(readFd_);
}

void SignalPipe::drain()
{
    unsigned char numbers[16];
    for (;;) {
        const ssize_t count = ::read(readFd_, numbers, sizeof numbers);
        if (count <= 0)
            return;
        for (ssize_t i = 0; i < count; ++i)
            Q_EMIT received(numbers[i]);
    }
}
