#include "media_remote_commands.h"

#include <utility>
#include <vector>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

#include "app_log.h"
#include "string_table.h"

namespace {

const char kServiceName[] = "org.mpris.MediaPlayer2.ptt_client";
const char kObjectPath[] = "/org/mpris/MediaPlayer2";
const char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";
// One track, always the same: the call shown on the lock screen. Paths under /org/mpris belong
// to the media-player interface itself, so ours lies outside them.
const char kTrackId[] = "/ptt_client/now_playing";

} // namespace

/* What the two adaptors ask of the player. */
class MprisPlayerState {
public:
    virtual ~MprisPlayerState() = default;
    virtual QVariantMap metadata() const = 0;
    virtual void togglePlayPause(const char* command) = 0;
};

/* The object at /org/mpris/MediaPlayer2 that both interfaces are exported on; it answers
 * OpenUri's error through its D-Bus context. */
class MprisObject : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit MprisObject(MprisPlayerState* state) : state_(state) {}
    MprisPlayerState* state() const { return state_; }
    void refuse(const QString& error, const QString& text)
    {
        if (calledFromDBus())
            sendErrorReply(error, text);
    }

private:
    MprisPlayerState* state_;
};

class MprisRootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    explicit MprisRootAdaptor(MprisObject* object) : QDBusAbstractAdaptor(object) {}

    bool canQuit() const { return false; }
    bool canRaise() const { return false; }
    bool hasTrackList() const { return false; }
    // The program's name as its window shows it, not the name of its files.
    QString identity() const { return localized("App_Title"); }
    QStringList supportedUriSchemes() const { return {}; }
    QStringList supportedMimeTypes() const { return {}; }

public Q_SLOTS:
    // Both are refused by CanRaise and CanQuit false; a call does nothing.
    void Raise() {}
    void Quit() {}
};

class MprisPlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ no)
    Q_PROPERTY(bool CanGoPrevious READ no)
    Q_PROPERTY(bool CanPlay READ yes)
    Q_PROPERTY(bool CanPause READ yes)
    Q_PROPERTY(bool CanSeek READ no)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit MprisPlayerAdaptor(MprisObject* object) : QDBusAbstractAdaptor(object), object_(object) {}

    // Always ready, never playing: a client that picks Play or Pause by the status sends Play.
    QString playbackStatus() const { return QStringLiteral("Paused"); }
    double rate() const { return 1.0; }
    QVariantMap metadata() const { return object_->state()->metadata(); }
    double volume() const { return 1.0; }
    qlonglong position() const { return 0; }
    bool yes() const { return true; }
    bool no() const { return false; }

Q_SIGNALS:
    void Seeked(qlonglong position);

public Q_SLOTS:
    void PlayPause() { object_->state()->togglePlayPause("PlayPause"); }
    // A one-button headset sends Play or Pause by what it believes the player does; both
    // mean "the button was pressed", which toggles the talk like PlayPause.
    void Play() { object_->state()->togglePlayPause("Play"); }
    void Pause() { object_->state()->togglePlayPause("Pause"); }
    // Stop could only start a talk that the user meant to end, and the talk state is not
    // known here: ignored, like the commands that have no meaning for a call.
    void Stop() {}
    void Next() {}
    void Previous() {}
    void Seek(qlonglong) {}
    void SetPosition(const QDBusObjectPath&, qlonglong) {}
    void OpenUri(const QString&)
    {
        object_->refuse(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                        QStringLiteral("This player opens no URI"));
    }

private:
    MprisObject* object_;
};

class MediaRemoteCommands::Impl : public MprisPlayerState {
public:
    Impl();

    QVariantMap metadata() const override;
    void togglePlayPause(const char* command) override;

    bool connected();
    void publish();
    void withdraw();
    void announceMetadata();

    QDBusConnection bus;
    MprisObject object;
    std::vector<std::pair<const void*, std::function<void()>>> targets; // in order of registration
    QString title;
    QString albumTitle;
    bool published = false;
    bool missingBusLogged = false;
};

MediaRemoteCommands::Impl::Impl() : bus(QDBusConnection::sessionBus()), object(this)
{
    new MprisRootAdaptor(&object);
    new MprisPlayerAdaptor(&object);
}

QVariantMap MediaRemoteCommands::Impl::metadata() const
{
    return {{"mpris:trackid", QVariant::fromValue(QDBusObjectPath(kTrackId))},
            {"xesam:title", title},
            {"xesam:album", albumTitle}};
}

void MediaRemoteCommands::Impl::togglePlayPause(const char* command)
{
    appLog(AppLog::Debug, QString("[MediaRemote] %1 from a media client").arg(command));
    // An action may remove targets, its own or others': each is looked up again before its call.
    std::vector<const void*> order;
    for (const auto& target : targets)
        order.push_back(target.first);
    for (const void* key : order) {
        for (const auto& target : targets) {
            if (target.first != key)
                continue;
            std::function<void()> action = target.second;
            action();
            break;
        }
    }
}

bool MediaRemoteCommands::Impl::connected()
{
    if (bus.isConnected())
        return true;
    if (!missingBusLogged) {
        missingBusLogged = true;
        appLog(AppLog::Warning, "[MediaRemote] No session bus (" + bus.lastError().message() +
                                    "): media keys and headset buttons will not reach the talk button");
    }
    return false;
}

void MediaRemoteCommands::Impl::publish()
{
    if (published || !connected())
        return;
    if (!bus.registerObject(kObjectPath, &object, QDBusConnection::ExportAdaptors)) {
        appLog(AppLog::Warning, QString("[MediaRemote] Could not export %1: %2")
                                    .arg(kObjectPath, bus.lastError().message()));
        return;
    }
    if (!bus.registerService(kServiceName)) {
        appLog(AppLog::Warning, QString("[MediaRemote] Could not own %1 (another client has it?): %2")
                                    .arg(kServiceName, bus.lastError().message()));
        bus.unregisterObject(kObjectPath);
        return;
    }
    published = true;
    appLog(QString("[MediaRemote] Media player %1 is on the session bus").arg(kServiceName));
}

void MediaRemoteCommands::Impl::withdraw()
{
    if (!published)
        return;
    bus.unregisterService(kServiceName);
    bus.unregisterObject(kObjectPath);
    published = false;
    appLog(QString("[MediaRemote] Media player %1 left the session bus").arg(kServiceName));
}

void MediaRemoteCommands::Impl::announceMetadata()
{
    if (!published)
        return;
    QDBusMessage signal =
        QDBusMessage::createSignal(kObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << QString(kPlayerInterface) << QVariantMap{{"Metadata", metadata()}} << QStringList();
    bus.send(signal);
}

MediaRemoteCommands& MediaRemoteCommands::shared()
{
    // Never destroyed: callers may reach it while the program winds down.
    static MediaRemoteCommands* instance = new MediaRemoteCommands();
    return *instance;
}

MediaRemoteCommands::MediaRemoteCommands() : impl_(new Impl()) {}

MediaRemoteCommands::~MediaRemoteCommands()
{
    impl_->withdraw();
    delete impl_;
}

void MediaRemoteCommands::addTogglePlayPauseTarget(const void* target, std::function<void()> action)
{
    for (auto& registered : impl_->targets) {
        if (registered.first == target) {
            registered.second = std::move(action);
            return;
        }
    }
    impl_->targets.emplace_back(target, std::move(action));
    impl_->publish();
}

void MediaRemoteCommands::removeTarget(const void* target)
{
    auto& targets = impl_->targets;
    for (auto it = targets.begin(); it != targets.end(); ++it) {
        if (it->first == target) {
            targets.erase(it);
            break;
        }
    }
    if (targets.empty())
        impl_->withdraw();
}

bool MediaRemoteCommands::hasTargets() const
{
    return !impl_->targets.empty();
}

void MediaRemoteCommands::setNowPlaying(const QString& title, const QString& albumTitle)
{
    if (title == impl_->title && albumTitle == impl_->albumTitle)
        return;
    impl_->title = title;
    impl_->albumTitle = albumTitle;
    impl_->announceMetadata();
}

#include "media_remote_commands.moc"
