/*
 * Turns kernel keep-alive probing on and off for one descriptor it does not own, remembering the
 * number only once all four options were accepted.
 */
#include "velk_net_keepalive.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "velk_log.h"

namespace VelkNet {

namespace {

bool setOption(int fd, int level, int name, int value, const char* what)
{
    if (setsockopt(fd, level, name, &value, sizeof(value)) == 0)
        return true;
    velk_log(VELK_LOG_ERROR, "[net]: Could not set %s on socket %d: %s\n", what, fd, strerror(errno));
    return false;
}

} // namespace

BackgroundMode::~BackgroundMode()
{
    detach();
}

bool BackgroundMode::attach(int fd)
{
    if (fd < 0)
        return false;
    velk_log(VELK_LOG_DEBUG, "[net]: Setting socket: %d in background mode\n", fd);
    bool ok = setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    // A silent peer counts as lost after about 120 + 4 * 30 = 240 seconds.
    ok = ok && setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, IDLE_SECONDS, "TCP_KEEPIDLE");
    ok = ok && setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, INTERVAL_SECONDS, "TCP_KEEPINTVL");
    ok = ok && setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, PROBE_COUNT, "TCP_KEEPCNT");
    fd_ = ok ? fd : -1;
    return ok;
}

// Must run before the owner closes the descriptor, as ~TcpSocketImpl does: afterwards the number
// may belong to another socket. Repeated calls do nothing.
void BackgroundMode::detach()
{
    if (fd_ < 0)
        return;
    int off = 0;
    (void)setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof(off));
    fd_ = -1;
}

} // namespace VelkNet
