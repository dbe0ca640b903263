#ifndef PTT_REACHABILITY_MONITOR_H
#define PTT_REACHABILITY_MONITOR_H

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/socket.h>

class QSocketNotifier;

/* Whether the server (or, without one, the internet) can be reached from here, and over
 * which interface. It asks the kernel for the route (a UDP socket connected without sending
 * anything) and, while running, probes again after the kernel announces a change of links,
 * addresses or routes (rtnetlink), once a burst of announcements has settled. A change of the
 * outcome is posted as kChangedNotification on the main thread, with the monitor as object.
 *
 * A server's name is looked up on a thread of its own, never on the caller's: a name server
 * that is slow or does not answer holds up nothing. Until the name has resolved, the route to
 * the internet stands in for the server's (the way its name server is reached, as a rule);
 * while running, a lookup that failed is tried again, ever less often, and at every change of
 * the network. The server's own route replacing the stand-in is posted only when it tells
 * otherwise of whether the server can be reached.
 *
 * Made and run on the main thread; the status may be read from any thread. */
class ReachabilityMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kChangedNotification = "PttReachabilityChangedNotification";

    enum Status { NotReachable = 0, ReachableViaWired = 1, ReachableViaWiFi = 2 };

    /* What one probe found. */
    struct Route {
        Status status = NotReachable;
        QString interfaceName; // "eth0"; empty when not reachable
        QString interfaceKind; // "ethernet", "wifi", "loopback", "virtual", "other"
        QString localAddress;
        bool operator==(const Route& other) const
        {
            return status == other.status && interfaceName == other.interfaceName &&
                localAddress == other.localAddress;
        }
        bool operator!=(const Route& other) const { return !(*this == other); }
    };

    /* Watches the route to `host` (a name or an address literal). */
    static std::unique_ptr<ReachabilityMonitor> forHost(const QString& host);
    /* Watches the route to the internet at large (a default route). */
    static std::unique_ptr<ReachabilityMonitor> forInternet();
    ~ReachabilityMonitor() override;

    /* Begins listening to the kernel's announcements; false (logged) when they can't be
     * heard, in which case every status read probes afresh. */
    bool start();
    void stop();
    bool isRunning() const { return running_; }

    /* The last probe's outcome while running; a fresh probe otherwise. */
    Status currentStatus() const { return currentRoute().status; }
    Route currentRoute() const;
    /* "ethernet (eth0)", "wifi (wlan0)", or "not reachable". */
    QString currentStatusText() const;
    static QString textOf(const Route& route);

    /* The host watched; empty for the internet. */
    QString host() const;
    /* Watches another host from now on (the internet for the empty text); the last outcome
     * is kept until the next probe. */
    void setHost(const QString& host);
    /* How long a burst of announcements must be quiet before the probe. */
    void setSettleTime(int milliseconds) { settle_.setInterval(milliseconds); }
    /* Whether the host is an address, or a name that has resolved. */
    bool hostResolved() const;

private:
    ReachabilityMonitor(const QString& host, bool internet);

    Route probe() const;
    void readAnnouncements();
    void settled();
    std::vector<sockaddr_storage> targets() const;
    /* Looks `host` up on a thread of its own, unless that lookup is under way already; the
     * outcome comes to lookedUp() on the main thread. */
    void startLookup(const QString& host) const;
    void lookedUp(const QString& host, const std::vector<sockaddr_storage>& found);
    void retryLookup();

    std::atomic<bool> running_{false}; // read by status queries on any thread
    int netlink_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer settle_;
    QTimer retry_;
    int retryMs_;
    // Held by the monitor only: a lookup ending after the monitor went finds it expired.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    mutable std::mutex mutex_;
    QString host_;                                  // under mutex_
    bool internet_;                                 // under mutex_
    Route route_;                                  // under mutex_, while running
    mutable std::vector<sockaddr_storage> resolved_; // under mutex_; kept once a lookup worked
    mutable QString lookingUp_;                      // under mutex_; the host of the lookup under way
};

#endif
