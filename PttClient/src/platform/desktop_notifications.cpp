/*
 * Shows notices through the desktop's notification server on the session bus and reports what
 * becomes of them. A request gets a local handle at once and is sent when the server's
 * capabilities are known; until then it waits in a queue. Once sent, it lives in a map by handle,
 * and the server's own id is filled in when the Notify answer comes. Server signals carry that id,
 * are checked against the server's bus name and are translated back to the handle. An entry leaves
 * the map on refusal, on closing or when the server leaves the bus, and a signal tells the user of
 * the class.
 */
#include "desktop_notifications.h"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QThread>

#include "app_log.h"

namespace {

// A server that is there answers at once; one that is being started or is stuck must not keep
// a notice waiting for long.
constexpr int kCallTimeoutMs = 5000;

const QString kTag = QStringLiteral("[Notifications] ");

enum Urgency : uchar { Low = 0, Normal = 1, Critical = 2 };

// The category hint comes from the request's kind; the free-form category of the request travels
// in userInfo instead.
QVariantMap hintsFor(const DesktopNotifications::Request& request)
{
    QVariantMap hints;
    const QString category = DesktopNotifications::standardCategory(request.kind);
    if (!category.isEmpty())
        hints.insert(QStringLiteral("category"), category);
    const bool call = request.kind == DesktopNotifications::Kind::IncomingCall;
    // The hint has to go out as a D-Bus byte, hence the explicit uchar: a plain enum or int would
    // be sent as another type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(call ? Critical : Normal));
    // The program plays its own event sounds; the server adds one only when asked.
    if (request.soundName.isEmpty())
        hints.insert(QStringLiteral("suppress-sound"), true);
    else
        hints.insert(QStringLiteral("sound-name"), request.soundName);
    return hints;
}

} // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(bus)
{
    // Lets the handle type be carried by queued signal connections.
    qRegisterMetaType<DesktopNotifications::Handle>("DesktopNotifications::Handle");
    if (!bus_.isConnected()) {
        appLog(AppLog::Warning, kTag + "No session bus: " + bus_.lastError().message());
        // The object stays usable without a bus: a later notify still returns a handle, and failed
        // follows from the event loop.
        return;
    }
    // Any sender: the check against the server's own name is ours, so that a forgery is
    // logged rather than silently dropped.
    bus_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(QDBusMessage)));
    bus_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(onNotificationClosed(QDBusMessage)));
    watcher_ = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &DesktopNotifications::onServerOwnerChanged);
    // Asked after the signals and the watcher are connected, so a change of server during the
    // query is seen.
    queryCapabilities();
}

DesktopNotifications::~DesktopNotifications() = default;

QString DesktopNotifications::escapeMarkup(const QString& body)
{
    QString escaped;
    escaped.reserve(body.size());
    // Each character is looked at once, so the ampersand of an inserted entity isn't escaped
    // again: a<b & c becomes a&lt;b &amp; c.
    for (const QChar c : body) {
        switch (c.unicode()) {
        case '&': escaped += QStringLiteral("&amp;"); break;
        case '<': escaped += QStringLiteral("&lt;"); break;
        case '>': escaped += QStringLiteral("&gt;"); break;
        case '"': escaped += QStringLiteral("&quot;"); break;
        case '\'': escaped += QStringLiteral("&#39;"); break;
        default: escaped += c;
        }
    }
    return escaped;
}

QString DesktopNotifications::standardCategory(Kind kind)
{
    switch (kind) {
    case Kind::Message: return QStringLiteral("im.received");
    case Kind::IncomingCall: return QStringLiteral("call.incoming");
    case Kind::Other: break;
    }
    return QString();
}

DesktopNotifications::Handle DesktopNotifications::notify(const Request& request)
{
    // Taken outside the lambda, so the caller gets its handle without waiting for the object's
    // thread.
    const Handle handle = nextHandle_++;
    QMetaObject::invokeMethod(
        this,
        [this, handle, request] {
            // Runs in the object's thread, at once when called from there and else through its
            // event loop, so the queue and the map are changed in one thread.
            if (capabilitiesKnown_) {
                send(handle, request);
                return;
            }
            waiting_.emplace_back(handle, request);
            // Does nothing when a query is already open; after a failed one it tries again, so
            // each new notice gives the server another chance.
            queryCapabilities();
        },
        QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection);
    return handle;
}

void DesktopNotifications::close(Handle handle)
{
    QMetaObject::invokeMethod(
        this,
        [this, handle] {
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                if (it->first == handle) {
                    // Never sent, so there is nothing to close at the server, and neither closed
                    // nor failed is emitted for it.
                    waiting_.erase(it);
                    return;
                }
            }
            auto it = notices_.find(handle);
            if (it == notices_.end())
                return;
            // Sent but not answered yet: there is no id to close by, so the wish is noted and
            // carried out when the Notify answer arrives.
            if (it->second.serverId == 0)
                it->second.closeWanted = true;
            else
                sendClose(it->second.serverId);
        },
        QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

std::uint32_t DesktopNotifications::serverId(Handle handle) const
{
    // Gives 0 for an unknown handle, for a notice still waiting and for one whose answer hasn't
    // come.
    auto it = notices_.find(handle);
    return it == notices_.end() ? 0 : it->second.serverId;
}

void DesktopNotifications::queryCapabilities()
{
    // One query serves all waiting notices.
    if (capabilitiesPending_)
        return;
    if (!bus_.isConnected()) {
        // Later, so that the caller has its handle before it hears of the failure.
        QMetaObject::invokeMethod(
            this, [this] { failWaiting(QStringLiteral("no session bus")); }, Qt::QueuedConnection);
        return;
    }
    // Set before the call and cleared in its answer. A timeout also ends in finished, as an error,
    // so the flag can't stay set.
    capabilitiesPending_ = true;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        capabilitiesPending_ = false;
        QDBusPendingReply<QStringList> reply = *w;
        if (reply.isError()) {
            appLog(AppLog::Warning,
                   kTag + "No notification server on the session bus: " + reply.error().message());
            failWaiting(reply.error().message());
            return;
        }
        // The answer's sender is the unique bus name, such as :1.42, which is also what signals
        // carry. fromServer compares the two.
        serverOwner_ = reply.reply().service();
        markup_ = reply.value().contains(QStringLiteral("body-markup"));
        capabilitiesKnown_ = true;
        appLog(AppLog::Info, kTag + "Server " + serverOwner_ + " offers " + reply.value().join(','));
        // The queue is emptied before sending; capabilitiesKnown_ is already true, so notices made
        // from here on go straight out.
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (const auto& entry : waiting)
            send(entry.first, entry.second);
    });
}

void DesktopNotifications::failWaiting(const QString& error)
{
    // Moved out first, because a slot on failed may call notify again, which would add to the
    // queue while it is being walked.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const auto& entry : waiting)
        Q_EMIT failed(entry.first, error);
}

void DesktopNotifications::send(Handle handle, const Request& request)
{
    Notice notice;
    QStringList actions;
    for (const Action& action : request.actions) {
        // The protocol wants one flat list of id and title in turn: two actions give four strings.
        // The ids are also kept to check a later choice against.
        actions << action.id << action.title;
        notice.actionIds << action.id;
    }
    notice.userInfo = request.userInfo;
    // Overwrites an entry of the same name in the caller's userInfo.
    if (!request.category.isEmpty())
        notice.userInfo.insert(QStringLiteral("category"), request.category);
    // Stored before the call with server id 0, which marks it as unanswered, so that close can
    // find it meanwhile.
    notices_[handle] = notice;

    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The C++ types decide the D-Bus signature, hence uint(0), which means that no earlier notice
    // is replaced. The body is escaped just for a server that reads markup; another would show the
    // entities as text.
    call << QCoreApplication::applicationName() << uint(0) << QString() << request.summary
         << (markup_ ? escapeMarkup(request.body) : request.body) << actions << hintsFor(request)
         << request.timeoutMs;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, handle](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<uint> reply = *w;
        auto it = notices_.find(handle);
        if (it == notices_.end())
            return; // the server went away meanwhile
        // 0 is no valid id, and here it also marks an unanswered notice, so it is handled like an
        // error.
        if (reply.isError() || reply.value() == 0) {
            const QString error = reply.isError() ? reply.error().message() : QStringLiteral("id 0");
            appLog(AppLog::Warning, kTag + "The notification server refused a notice: " + error);
            notices_.erase(it);
            Q_EMIT failed(handle, error);
            return;
        }
        // Stored before shown is emitted, so a slot that asks for the server id or closes the
        // notice finds it.
        it->second.serverId = reply.value();
        Q_EMIT shown(handle, it->second.serverId);
        if (it->second.closeWanted)
            sendClose(it->second.serverId);
    });
}

void DesktopNotifications::sendClose(std::uint32_t serverId)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << uint(serverId);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, serverId](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (!w->isError())
            return; // NotificationClosed follows
        appLog(AppLog::Warning, kTag + "Closing notice " + QString::number(serverId) +
                                    " failed: " + w->error().message());
        // Looked up again, since the notice may have gone while the call was under way.
        auto it = findByServerId(serverId);
        if (it == notices_.end())
            return;
        const Handle handle = it->first;
        // The server won't announce this closing, so the notice is forgotten here and reported
        // with an undefined reason.
        notices_.erase(it);
        Q_EMIT closed(handle, Undefined);
    });
}

bool DesktopNotifications::fromServer(const QDBusMessage& message) const
{
    // With no known server, every signal is refused, rather than matched against an empty name.
    return !serverOwner_.isEmpty() && message.service() == serverOwner_;
}

std::map<DesktopNotifications::Handle, DesktopNotifications::Notice>::iterator
DesktopNotifications::findByServerId(std::uint32_t serverId)
{
    for (auto it = notices_.begin(); it != notices_.end(); ++it) {
        // An id of 0 never matches; otherwise it would hit a notice that still waits for its
        // answer.
        if (it->second.serverId == serverId && serverId != 0)
            return it;
    }
    return notices_.end();
}

void DesktopNotifications::onActionInvoked(const QDBusMessage& message)
{
    const QVariantList args = message.arguments();
    if (args.size() != 2)
        return;
    const uint serverId = args.at(0).toUInt();
    const QString actionId = args.at(1).toString();
    const QString what = "action \"" + actionId + "\" on notice " + QString::number(serverId);
    if (!fromServer(message)) {
        appLog(AppLog::Warning, kTag + "Ignored " + what + " from " + message.service() +
                                    ", which is not the notification server");
        return;
    }
    auto it = findByServerId(serverId);
    if (it == notices_.end()) {
        // The signals are broadcast, so actions on other programs' notices arrive here too.
        appLog(AppLog::Info, kTag + "Ignored " + what + ": not one of ours");
        return;
    }
    Notice& notice = it->second;
    // The id must be one that was sent with this notice, and just the first choice counts: a
    // second click before the notice closes is ignored.
    if (!notice.actionIds.contains(actionId) || notice.acted) {
        appLog(AppLog::Warning, kTag + "Ignored " + what + ": not offered, or already chosen");
        return;
    }
    // One choice per notice: its buttons mean nothing afterwards, so it goes.
    notice.acted = true;
    const Handle handle = it->first;
    // Copied before the signal, because a slot may cause the notice to be erased. The entry itself
    // stays until the server confirms the closing.
    const QVariantMap userInfo = notice.userInfo;
    sendClose(serverId);
    Q_EMIT actionInvoked(handle, actionId, userInfo);
}

void DesktopNotifications::onNotificationClosed(const QDBusMessage& message)
{
    const QVariantList args = message.arguments();
    if (args.size() != 2)
        return;
    const uint serverId = args.at(0).toUInt();
    if (!fromServer(message)) {
        appLog(AppLog::Warning, kTag + "Ignored the closing of notice " + QString::number(serverId) +
                                    " from " + message.service() + ", which is not the notification server");
        return;
    }
    auto it = findByServerId(serverId);
    if (it == notices_.end())
        return; // another program's notice
    const Handle handle = it->first;
    // Erased before the signal, so a slot already sees the handle as gone.
    notices_.erase(it);
    Q_EMIT closed(handle, static_cast<int>(args.at(1).toUInt()));
}

void DesktopNotifications::onServerOwnerChanged(const QString&, const QString& oldOwner,
                                                const QString& newOwner)
{
    // Applies only when the server that answered the query leaves. If another takes the name over
    // directly, both branches run: the old notices are closed, then the new server is queried.
    if (!oldOwner.isEmpty() && oldOwner == serverOwner_) {
        appLog(AppLog::Warning, kTag + "The notification server left the bus");
        serverOwner_.clear();
        capabilitiesKnown_ = false;
        markup_ = false;
        // Its notices went with it.
        auto notices = std::move(notices_);
        notices_.clear();
        for (const auto& entry : notices)
            Q_EMIT closed(entry.first, Undefined);
    }
    if (!newOwner.isEmpty()) {
        // Makes new notices wait until this server has told its capabilities, which may differ
        // from those of the last one.
        capabilitiesKnown_ = false;
        queryCapabilities();
    }
}
