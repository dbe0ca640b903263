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

private:
    ReachabilityMonitor(const QString& host, bool internet);

    Route probe() const;
    void readAnnouncements();
    void settled();
    std::vector<sockaddr_storage> targets() const;

    std::atomic<bool> running_{false}; // read by status queries on any thread
    int netlink_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer settle_;

    mutable std::mutex mutex_;
    QString host_;                                  // under mutex_
    bool internet_;                                 // under mutex_
    Route route_;                                  // under mutex_, while running
    mutable std::vector<sockaddr_storage> resolved_; // under mutex_; kept once a lookup worked
};

#endif
