#ifndef VELK_NET_KEEPALIVE_H
#define VELK_NET_KEEPALIVE_H

namespace VelkNet {

/* Keeps one SIP TCP connection usable while the application sits in the background:
 * the kernel probes the idle connection, so a dead peer or a NAT binding that was
 * dropped shows up as a failed read instead of a connection that silently hangs. */
class BackgroundMode {
public:
    /* Seconds of silence before the first probe, between probes, and probes before the
     * connection counts as lost. */
    enum { IDLE_SECONDS = 120, INTERVAL_SECONDS = 30, PROBE_COUNT = 4 };

    BackgroundMode() = default;
    ~BackgroundMode();
    BackgroundMode(const BackgroundMode&) = delete;
    BackgroundMode& operator=(const BackgroundMode&) = delete;

    /* Switches the probes on for the descriptor; false (and logged) when the system refuses. */
    bool attach(int fd);
    /* Switches them off again while the descriptor is still open. */
    void detach();
    bool isAttached() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace VelkNet

#endif
