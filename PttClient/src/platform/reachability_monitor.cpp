/*
 * Finds the interface and local address the kernel would use towards a host, or the internet, and
 * posts a notification when that outcome changes. A probe takes candidate addresses from targets()
 * and keeps the first for which routeTo() finds a route. While running, netlink announcements
 * restart the settle timer, whose end probes again. Probing an unresolved name also starts a
 * lookup on another thread, which comes back to lookedUp() on the main thread. The outcome, host
 * and resolved addresses are shared under mutex_, which targets() locks itself, so no caller may
 * hold it while probing.
 */
#include "reachability_monitor.h"

#include <cstring>
#include <thread>

#include <QFileInfo>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "app_log.h"
#include "main_queue.h"
#include "notification_center.h"

namespace {

// Addresses reserved for documentation: never answered, but routed wherever a default route
// leads, which is all a probe for "the internet" asks.
const char* const kInternetTargets[] = {"198.51.100.1", "2001:db8::1"};
// Connecting needs a port, and getaddrinfo() writes this one into each address. Nothing is sent to
// it.
const char kProbePort[] = "5060";
const int kDefaultSettleMs = 300;
// A failed lookup is tried again after this, twice as long each time, up to the maximum.
const int kFirstRetryMs = 1000;
const int kMaxRetryMs = 60000;

// connect() wants the size of the family's own structure, not that of the larger sockaddr_storage.
socklen_t lengthOf(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Gives the IPv4 and IPv6 addresses of a host in the resolver's order, or an empty list on
// failure. With numericOnly a name fails at once without asking a name server, so that form may
// run on any thread and under the mutex; without it the call can block for the resolver's whole
// time-out.
std::vector<sockaddr_storage> resolve(const QString& host, bool numericOnly)
{
    std::vector<sockaddr_storage> found;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.toUtf8().constData(), kProbePort, &hints, &list) != 0)
        return found;
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage address{};
        std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        found.push_back(address);
    }
    freeaddrinfo(list);
    return found;
}

QString addressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

// Compares the addresses alone: the local end of a connected socket also carries a port, which an
// interface's entry lacks. An interface entry may have no address at all, hence the null check.
// Past the family check, whatever is not IPv4 is read as IPv6, so callers must pass one of these
// two.
bool sameHost(const sockaddr* a, const sockaddr_storage& b)
{
    if (!a || a->sa_family != b.ss_family)
        return false;
    if (a->sa_family == AF_INET)
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                           &reinterpret_cast<const sockaddr_in&>(b).sin_addr, sizeof(in_addr)) == 0;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

/* The interface holding a local address; empty when none does. */
QString interfaceOf(const sockaddr_storage& local)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return QString();
    QString name;
    for (ifaddrs* entry = list; entry && name.isEmpty(); entry = entry->ifa_next) {
        if (sameHost(entry->ifa_addr, local))
            name = QString::fromLocal8Bit(entry->ifa_name);
    }
    freeifaddrs(list);
    return name;
}

/* The link-layer type of an interface (ARPHRD_*), or -1. */
int hardwareTypeOf(const QString& interface)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    int type = -1;
    const QByteArray name = interface.toLocal8Bit();
    for (ifaddrs* entry = list; entry && type < 0; entry = entry->ifa_next) {
        // The packet-family entry of a link is the one that carries its hardware type; the IP
        // entries of the same name are passed over.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_PACKET && name == entry->ifa_name)
            type = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)->sll_hatype;
    }
    freeifaddrs(list);
    return type;
}

/* The kind of an interface, from what the kernel says of it. /sys tells wireless and
 * hardware links apart; it may show another network namespace's links, so an interface it
 * does not know is taken as plain ethernet. */
QString kindOf(const QString& interface)
{
    // A slash would make the path built below point somewhere other than this interface's own
    // directory.
    if (interface.isEmpty() || interface.contains('/'))
        return "other";
    const int type = hardwareTypeOf(interface);
    if (type == ARPHRD_LOOPBACK)
        return "loopback";
    if (type != ARPHRD_ETHER)
        return "other";
    const QString base = "/sys/class/net/" + interface;
    if (!QFileInfo::exists(base))
        return "ethernet";
    if (QFileInfo::exists(base + "/wireless") || QFileInfo::exists(base + "/phy80211"))
        return "wifi";
    // A link backed by hardware has a device entry; one made in software, such as a bridge, has
    // none.
    return QFileInfo::exists(base + "/device") ? "ethernet" : "virtual";
}

/* The route the kernel would take to `target`, found by connecting a UDP socket (nothing
 * is sent). */
bool routeTo(const sockaddr_storage& target, ReachabilityMonitor::Route* route)
{
    int fd = socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool found = false;
    // Connecting a datagram socket makes the kernel choose a route and a source address, which
    // getsockname() then reads back. Without a route the connect fails, and `route` is left
    // untouched.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), lengthOf(target)) == 0) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            route->localAddress = addressText(local);
            route->interfaceName = interfaceOf(local);
            route->interfaceKind = kindOf(route->interfaceName);
            // Everything that is not wifi counts as wired here, loopback, virtual and other kinds
            // included; interfaceKind keeps the finer distinction.
            route->status = route->interfaceKind == "wifi" ? ReachabilityMonitor::ReachableViaWiFi
                                                            : ReachabilityMonitor::ReachableViaWired;
            found = true;
        }
    }
    close(fd);
    return found;
}

} // namespace

std::unique_ptr<ReachabilityMonitor> ReachabilityMonitor::forHost(const QString& host)
{
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<ReachabilityMonitor>(new ReachabilityMonitor(host, false));
}

std::unique_ptr<ReachabilityMonitor> ReachabilityMonitor::forInternet()
{
    return std::unique_ptr<ReachabilityMonitor>(new ReachabilityMonitor(QString(), true));
}

ReachabilityMonitor::ReachabilityMonitor(const QString& host, bool internet)
    : retryMs_(kFirstRetryMs), host_(host), internet_(internet)
{
    settle_.setSingleShot(true);
    settle_.setInterval(kDefaultSettleMs);
    QObject::connect(&settle_, &QTimer::timeout, this, &ReachabilityMonitor::settled);
    retry_.setSingleShot(true);
    QObject::connect(&retry_, &QTimer::timeout, this, &ReachabilityMonitor::retryLookup);
}

ReachabilityMonitor::~ReachabilityMonitor()
{
    stop();
}

bool ReachabilityMonitor::start()
{
    if (running_)
        return true;
    // The socket must not block: readAnnouncements() reads until nothing is left and would
    // otherwise hang the main thread.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        appLog(AppLog::Warning, QString("[Reachability] Cannot hear network changes: %1").arg(strerror(errno)));
        if (fd >= 0)
            close(fd);
        return false;
    }
    netlink_ = fd;
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, &ReachabilityMonitor::readAnnouncements);
    // The socket is bound before this first probe, so a change that comes in between waits in the
    // socket and leads to another probe rather than being missed.
    const Route first = probe();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        route_ = first;
    }
    // Set only after route_ is filled, since a reader on another thread that sees running_ true
    // takes route_ as it stands.
    running_ = true;
    return true;
}

// Can be called twice or without start(). The notifier goes before the descriptor it watches is
// closed. A lookup under way is not stopped; lookedUp() still keeps its addresses but then leaves
// the route alone.
void ReachabilityMonitor::stop()
{
    settle_.stop();
    retry_.stop();
    delete notifier_;
    notifier_ = nullptr;
    if (netlink_ >= 0)
        close(netlink_);
    netlink_ = -1;
    running_ = false;
}

ReachabilityMonitor::Route ReachabilityMonitor::currentRoute() const
{
    if (running_) {
        std::lock_guard<std::mutex> lock(mutex_);
        return route_;
    }
    // Not running, so nothing keeps route_ current: the probe runs on the caller's thread, and for
    // an unresolved name it also starts a lookup.
    return probe();
}

QString ReachabilityMonitor::textOf(const Route& route)
{
    if (route.status == NotReachable)
        return "not reachable";
    return QString("%1 (%2)").arg(route.interfaceKind, route.interfaceName);
}

QString ReachabilityMonitor::currentStatusText() const
{
    return textOf(currentRoute());
}

QString ReachabilityMonitor::host() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return host_;
}

// Forgets the old name's addresses and its retry delay. A lookup still under way for the old host
// is dropped in lookedUp(), which compares the names.
void ReachabilityMonitor::setHost(const QString& host)
{
    retry_.stop();
    retryMs_ = kFirstRetryMs;
    std::lock_guard<std::mutex> lock(mutex_);
    host_ = host;
    internet_ = host.isEmpty();
    resolved_.clear();
}

bool ReachabilityMonitor::hostResolved() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return internet_ || !resolved_.empty() || !resolve(host_, true).empty();
}

namespace {

std::vector<sockaddr_storage> internetTargets()
{
    std::vector<sockaddr_storage> all;
    for (const char* target : kInternetTargets)
        for (const sockaddr_storage& address : resolve(target, true))
            all.push_back(address);
    return all;
}

} // namespace

std::vector<sockaddr_storage> ReachabilityMonitor::targets() const
{
    QString host;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!internet_ && !resolved_.empty())
            return resolved_;
        // Copied so that the lock is released before startLookup(), which takes the same
        // non-recursive mutex.
        host = host_;
    }
    if (host.isEmpty())
        return internetTargets();
    std::vector<sockaddr_storage> found = resolve(host, true);
    if (!found.empty())
        return found;
    // A name is looked up once it resolves and then kept (the server's address rarely
    // changes while the program runs); until then the internet's route stands in.
    startLookup(host);
    return internetTargets();
}

void ReachabilityMonitor::startLookup(const QString& host) const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Repeated probes of an unresolved name share one lookup. lookedUp() clears the mark, on
        // failure too, so that a later retry can start.
        if (lookingUp_ == host)
            return;
        lookingUp_ = host;
    }
    appLog(QString("[Reachability] Looking up %1").arg(host));
    // Detached: a lookup can't be cancelled, and one stuck for the resolver's whole time-out
    // must hold up neither the monitor's end nor the program's.
    std::weak_ptr<int> alive = alive_;
    auto* self = const_cast<ReachabilityMonitor*>(this);
    std::thread([alive, self, host] {
        const std::vector<sockaddr_storage> found = resolve(host, false);
        // Merely spares a useless trip to the main thread; the check made there is the one that
        // decides.
        if (alive.expired())
            return;
        runOnMain([alive, self, host, found] {
            if (!alive.expired()) // the monitor is made and goes on the main thread
                self->lookedUp(host, found);
        });
    }).detach();
}

void ReachabilityMonitor::lookedUp(const QString& host, const std::vector<sockaddr_storage>& found)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // If the host went from A to B meanwhile, the mark now names B's lookup, and A's late
        // result must not clear it.
        if (lookingUp_ == host)
            lookingUp_.clear();
        if (host != host_ || internet_)
            return; // another host is watched now
        if (!found.empty())
            resolved_ = found;
    }
    if (found.empty()) {
        // No timer is needed when stopped: the next status read probes and so starts the lookup
        // again.
        if (!running_) {
            appLog(AppLog::Warning, QString("[Reachability] %1 does not resolve").arg(host));
            return;
        }
        appLog(AppLog::Warning, QString("[Reachability] %1 does not resolve; trying again in %2 s")
                                    .arg(host).arg(retryMs_ / 1000));
        // A network change can start a lookup while a retry is already waiting; that earlier retry
        // keeps its time.
        if (!retry_.isActive())
            retry_.start(retryMs_);
        // The delays run 1, 2, 4, 8, 16 and 32 s, then stay at 60 s, as 64 s is over the maximum.
        retryMs_ = qMin(retryMs_ * 2, kMaxRetryMs);
        return;
    }
    // A lookup started by a network change may succeed while a retry from an earlier failure is
    // still waiting.
    retry_.stop();
    retryMs_ = kFirstRetryMs;
    appLog(QString("[Reachability] %1 is at %2").arg(host, addressText(found.front())));
    if (!running_)
        return;
    const Route now = probe();
    bool told;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (now == route_)
            return;
        // The server's own route for the internet's: news only when it tells otherwise.
        told = (now.status == NotReachable) != (route_.status == NotReachable);
        route_ = now;
    }
    appLog(QString("[Reachability] Route to %1 now: %2 %3").arg(host, textOf(now), now.localAddress));
    if (told)
        NotificationCenter::defaultCenter().post(kChangedNotification, notificationObject(this));
}

void ReachabilityMonitor::retryLookup()
{
    if (running_ && !hostResolved())
        startLookup(host());
}

ReachabilityMonitor::Route ReachabilityMonitor::probe() const
{
    Route route;
    // Order decides: for the internet IPv4 is tried first, and IPv6 counts only when IPv4 has no
    // route. If no target has one, the Route keeps its default, not reachable.
    for (const sockaddr_storage& target : targets()) {
        if (routeTo(target, &route))
            break;
    }
    return route;
}

void ReachabilityMonitor::readAnnouncements()
{
    char buffer[8192];
    bool fromKernel = false;
    // Empties the socket in one go, so a burst restarts the timer once; the loop ends when a read
    // reports that nothing is waiting. A message cut off by the buffer does no harm, as its
    // content is not read.
    for (;;) {
        sockaddr_nl sender{};
        socklen_t length = sizeof sender;
        ssize_t n = recvfrom(netlink_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) {
            if (errno == ENOBUFS) { // announcements were lost: something changed all the same
                fromKernel = true;
                continue;
            }
            break;
        }
        if (n == 0)
            break;
        // Only the kernel's word counts; the content is not needed, the probe asks again.
        if (sender.nl_pid == 0)
            fromKernel = true;
    }
    if (fromKernel)
        settle_.start();
}

void ReachabilityMonitor::settled()
{
    const Route now = probe();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A burst that ends with the same status, interface and local address, such as a link that
        // dropped and came back, is neither logged nor posted.
        if (now == route_)
            return;
        route_ = now;
    }
    const QString target = host();
    appLog(QString("[Reachability] Route to %1 now: %2 %3")
               .arg(target.isEmpty() ? QString("the internet") : target, textOf(now), now.localAddress));
    // Posted with the mutex released, so an observer can read the status from its handler without
    // deadlock.
    NotificationCenter::defaultCenter().post(kChangedNotification, notificationObject(this));
}
