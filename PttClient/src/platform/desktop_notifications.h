#ifndef PTT_DESKTOP_NOTIFICATIONS_H
#define PTT_DESKTOP_NOTIFICATIONS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QDBusServiceWatcher;

/* Notices on the desktop through the session's notification server
 * (org.freedesktop.Notifications), shown whatever the state of the window, with buttons.
 *
 * notify() hands back a handle of ours at once; the server's id follows asynchronously, so a
 * missing or stuck server never blocks the caller. Each notice keeps its user info, and a
 * chosen action comes back with it. Only signals from the server that owns the name, for ids
 * this object was given and for actions it offered, count: anything else is logged and
 * dropped. Bodies are escaped when the server reads markup.
 *
 * Public functions may be called from any thread; the work and the signals happen on the
 * thread the object lives on (the main thread). */
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    using Handle = std::uint64_t; // 0 is never handed out

    struct Action {
        QString id;    // "IncomingCallAccept"
        QString title; // the button's text
    };

    /* What the notice is about, for the server's standard category hint. */
    enum class Kind { Other, Message, IncomingCall };

    struct Request {
        QString summary;
        QString body; // plain text; escaped here when the server takes markup
        std::vector<Action> actions;
        QVariantMap userInfo;
        Kind kind = Kind::Other;
        QString category;  // ours ("IncomingCallCategory"); kept in the user info as "category"
        QString soundName; // a theme sound for the server to play; empty: the server stays quiet
        int timeoutMs = -1; // -1: the server's choice; 0: until closed
    };

    /* Reasons of a closed notice, as the server gives them. */
    enum CloseReason { Expired = 1, Dismissed = 2, ClosedByCall = 3, Undefined = 4 };

    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

    explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(),
                                  QObject* parent = nullptr);
    ~DesktopNotifications() override;

    Handle notify(const Request& request);
    /* Withdraws the notice; one not yet shown is withdrawn as soon as the server names it. */
    void close(Handle handle);

    /* For diagnostics and tests (the object's thread only). */
    bool serverTakesMarkup() const { return markup_; }
    bool capabilitiesKnown() const { return capabilitiesKnown_; }
    std::uint32_t serverId(Handle handle) const;
    int activeCount() const { return static_cast<int>(notices_.size()); }

    /* `body` with &, <, >, " and ' as entities. */
    static QString escapeMarkup(const QString& body);
    /* The standard category hint for a kind ("im.received"); empty for Other. */
    static QString standardCategory(Kind kind);

Q_SIGNALS:
    /* The server shows the notice under `serverId`. */
    void shown(DesktopNotifications::Handle handle, uint serverId);
    /* The server could not be reached or refused the notice; the handle is forgotten. */
    void failed(DesktopNotifications::Handle handle, const QString& error);
    void actionInvoked(DesktopNotifications::Handle handle, const QString& actionId,
                       const QVariantMap& userInfo);
    void closed(DesktopNotifications::Handle handle, int reason);

private Q_SLOTS:
    void onActionInvoked(const QDBusMessage& message);
    void onNotificationClosed(const QDBusMessage& message);
    void onServerOwnerChanged(const QString& service, const QString& oldOwner, const QString& newOwner);

private:
    struct Notice {
        std::uint32_t serverId = 0; // 0 until the server answers
        QStringList actionIds;
        QVariantMap userInfo;
        bool closeWanted = false;
        bool acted = false; // an action was chosen
    };

    void queryCapabilities();
    void send(Handle handle, const Request& request);
    void sendClose(std::uint32_t serverId);
    void failWaiting(const QString& error);
    bool fromServer(const QDBusMessage& message) const;
    std::map<Handle, Notice>::iterator findByServerId(std::uint32_t serverId);

    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_ = nullptr;
    std::atomic<Handle> nextHandle_{1};
    bool capabilitiesKnown_ = false;
    bool capabilitiesPending_ = false;
    bool markup_ = false;
    QString serverOwner_; // the unique name owning kService; empty when none
    std::vector<std::pair<Handle, Request>> waiting_; // until the capabilities are known
    std::map<Handle, Notice> notices_;
};

#endif
