/*
 * Reduces the Powered flags of the adapters BlueZ exposes on the system bus to one on/off state.
 * Signals enter through the receiver's slots, which unpack them and call lambdas that edit a map
 * from object path to Powered; the answer to a full object list replaces that map. Both ways end
 * in settle, which compares the result with the last reported one and emits only on a difference.
 * Nothing is reported until the first list is answered, has failed or BlueZ has left, so a
 * half-filled map is never announced.
 */
#include "bluetooth_radio.h"

#include <functional>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMap>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include "app_log.h"

namespace {

const char kBluezService[] = "org.bluez";
const char kAdapterInterface[] = "org.bluez.Adapter1";
const char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
const char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
const char kPoweredProperty[] = "Powered";
// BlueZ answers its object list at once; a stuck daemon must not keep the state unknown long.
const int kCallTimeoutMs = 5000;

using Interfaces = QMap<QString, QVariantMap>;

/* a{sa{sv}}: the interfaces of one object with their properties. */
Interfaces readInterfaces(const QDBusArgument& argument)
{
    Interfaces interfaces;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString name;
        QVariantMap properties;
        argument.beginMapEntry();
        argument >> name >> properties;
        argument.endMapEntry();
        interfaces.insert(name, properties);
    }
    argument.endMap();
    return interfaces;
}

/* a{oa{sa{sv}}}: every object of the object manager. */
QMap<QString, Interfaces> readManagedObjects(const QDBusArgument& argument)
{
    // One entry looks like "/org/bluez/hci0" -> {"org.bluez.Adapter1" -> {"Powered" -> true}}.
    QMap<QString, Interfaces> objects;
    argument.beginMap();
    while (!argument.atEnd()) {
        QDBusObjectPath path;
        argument.beginMapEntry();
        argument >> path;
        // readInterfaces goes on from the same read position, so it must run after the path is
        // read and before the entry is closed.
        objects.insert(path.path(), readInterfaces(argument));
        argument.endMapEntry();
    }
    argument.endMap();
    return objects;
}

} // namespace

/* Receives BlueZ's signals and hands them on; QtDBus delivers signals only to slots. */
class BluezSignalReceiver : public QObject {
    Q_OBJECT
public:
    // Called without a test for emptiness, so all three must be set before the slots are connected
    // to the bus.
    std::function<void(const QString& path, const Interfaces& interfaces)> interfacesAdded;
    std::function<void(const QString& path, const QStringList& interfaces)> interfacesRemoved;
    std::function<void(const QString& path, const QVariantMap& changed)> adapterChanged;

public Q_SLOTS:
    void onInterfacesAdded(const QDBusMessage& message)
    {
        const QVariantList arguments = message.arguments();
        // The nested map has no registered type and arrives as a raw QDBusArgument; a short
        // message or another type is dropped before it is read.
        if (arguments.size() < 2 || !arguments.at(1).canConvert<QDBusArgument>())
            return;
        interfacesAdded(arguments.at(0).value<QDBusObjectPath>().path(),
                        readInterfaces(arguments.at(1).value<QDBusArgument>()));
    }

    void onInterfacesRemoved(const QDBusMessage& message)
    {
        const QVariantList arguments = message.arguments();
        if (arguments.size() < 2)
            return;
        interfacesRemoved(arguments.at(0).value<QDBusObjectPath>().path(), arguments.at(1).toStringList());
    }

    void onPropertiesChanged(const QDBusMessage& message)
    {
        const QVariantList arguments = message.arguments();
        if (arguments.size() < 2 || arguments.at(0).toString() != kAdapterInterface)
            return;
        // The adapter is named by the message's own path, not by an argument. The map holds just
        // the properties that changed, so Powered may be absent.
        adapterChanged(message.path(), qdbus_cast<QVariantMap>(arguments.at(1)));
    }
};

// The receiver is the context of the timer, the watchers and their lambdas, so none of them can
// call into an Impl that has been destroyed.
class BluetoothRadio::Impl {
public:
    explicit Impl(BluetoothRadio* owner);

    bool anyPowered() const;
    void connectSignals();
    void watchService();
    void fetchAdapters();
    void takeAdapters(const QMap<QString, Interfaces>& objects);
    void forgetAdapters();
    /* The first known state, or a change of it: reported. */
    void settle();
    void update();

    BluetoothRadio* owner;
    QDBusConnection bus;
    BluezSignalReceiver receiver;
    QMap<QString, bool> adapters; // object path -> Powered
    bool known = false;
    // The state last reported by settle; it can lag behind the map while the first list is
    // awaited.
    bool powered = false;
    // Answers to an object list that a newer one or BlueZ's leaving has overtaken are dropped.
    quint64 generation = 0;
};

BluetoothRadio::Impl::Impl(BluetoothRadio* radio) : owner(radio), bus(QDBusConnection::systemBus())
{
    if (!bus.isConnected()) {
        appLog(AppLog::Warning, "[Bluetooth] No system bus (" + bus.lastError().message() +
                                    "): the radio counts as off");
        // Delayed to the event loop so that the creator can connect to stateChanged first. The map
        // is empty, so the state settles as off.
        QTimer::singleShot(0, &receiver, [this] { settle(); });
        return;
    }
    // Signals first, then the list: whatever the list misses arrives as a signal after it.
    connectSignals();
    watchService();
    fetchAdapters();
}

bool BluetoothRadio::Impl::anyPowered() const
{
    // No adapters at all gives false.
    for (bool adapterPowered : adapters)
        if (adapterPowered)
            return true;
    return false;
}

void BluetoothRadio::Impl::connectSignals()
{
    receiver.interfacesAdded = [this](const QString& path, const Interfaces& interfaces) {
        if (!interfaces.contains(kAdapterInterface))
            return;
        // An adapter without a Powered value counts as off. Inserting overwrites, so one that
        // comes both by signal and in the list is held once.
        adapters.insert(path, interfaces.value(kAdapterInterface).value(kPoweredProperty).toBool());
        update();
    };
    receiver.interfacesRemoved = [this](const QString& path, const QStringList& interfaces) {
        // The removal of an adapter that was not in the map changes nothing and is not passed on.
        if (interfaces.contains(kAdapterInterface) && adapters.remove(path) > 0)
            update();
    };
    receiver.adapterChanged = [this](const QString& path, const QVariantMap& changed) {
        // A change for an unknown adapter is ignored: its value comes with the list or with
        // InterfacesAdded.
        if (!changed.contains(kPoweredProperty) || !adapters.contains(path))
            return;
        adapters.insert(path, changed.value(kPoweredProperty).toBool());
        update();
    };
    // Naming the service makes QtDBus take these only from BlueZ's owner of the name.
    bus.connect(kBluezService, "", kObjectManagerInterface, "InterfacesAdded", &receiver,
                SLOT(onInterfacesAdded(QDBusMessage)));
    bus.connect(kBluezService, "", kObjectManagerInterface, "InterfacesRemoved", &receiver,
                SLOT(onInterfacesRemoved(QDBusMessage)));
    // The empty path matches every object, and the match on the first argument makes the bus leave
    // out property changes of other interfaces, such as those of devices.
    bus.connect(kBluezService, "", kPropertiesInterface, "PropertiesChanged", {kAdapterInterface}, QString(),
                &receiver, SLOT(onPropertiesChanged(QDBusMessage)));
}

void BluetoothRadio::Impl::watchService()
{
    auto* watcher = new QDBusServiceWatcher(kBluezService, bus, QDBusServiceWatcher::WatchForOwnerChange,
                                            &receiver);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, &receiver,
                     [this](const QString&, const QString&, const QString& newOwner) {
                         // An empty new owner means the name was given up. A restart comes as a
                         // leave and then an appearance, which asks for the list afresh.
                         if (newOwner.isEmpty()) {
                             appLog("[Bluetooth] BlueZ left the bus");
                             forgetAdapters();
                         } else {
                             appLog("[Bluetooth] BlueZ is on the bus");
                             fetchAdapters();
                         }
                     });
}

void BluetoothRadio::Impl::fetchAdapters()
{
    // Each request remembers its number. If request 1 is still open when request 2 goes out, the
    // answer to 1 finds generation at 2 and is dropped.
    const quint64 asked = ++generation;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kBluezService, "/", kObjectManagerInterface, "GetManagedObjects");
    // Follow BlueZ, never start it: its appearance is seen by the service watcher.
    call.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), &receiver);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &receiver,
                     [this, asked](QDBusPendingCallWatcher* finished) {
                         // Released before the check below, so that an overtaken answer is freed
                         // too.
                         finished->deleteLater();
                         if (asked != generation)
                             return;
                         const QDBusMessage reply = finished->reply();
                         if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                             reply.arguments().at(0).canConvert<QDBusArgument>()) {
                             takeAdapters(readManagedObjects(reply.arguments().at(0).value<QDBusArgument>()));
                         } else {
                             // These two errors just say that BlueZ isn't running, a normal
                             // condition that deserves no warning. A timeout or any other error is
                             // logged.
                             if (reply.errorName() != "org.freedesktop.DBus.Error.ServiceUnknown" &&
                                 reply.errorName() != "org.freedesktop.DBus.Error.NameHasNoOwner")
                                 appLog(AppLog::Warning, "[Bluetooth] No adapter list from BlueZ: " +
                                                             reply.errorName() + " " + reply.errorMessage());
                             adapters.clear();
                         }
                         // Called directly rather than through update, because a failed answer
                         // must also make the first state known.
                         settle();
                     });
}

void BluetoothRadio::Impl::takeAdapters(const QMap<QString, Interfaces>& objects)
{
    // Replaced, not merged: an adapter that vanished without a signal seen here must not keep the
    // radio on.
    adapters.clear();
    for (auto object = objects.cbegin(); object != objects.cend(); ++object) {
        if (object->contains(kAdapterInterface))
            adapters.insert(object.key(), object->value(kAdapterInterface).value(kPoweredProperty).toBool());
    }
}

void BluetoothRadio::Impl::forgetAdapters()
{
    // Makes an answer still under way stale, so it can't bring back adapters of the BlueZ that
    // left.
    ++generation;
    adapters.clear();
    // Gone before its first answer: that is the first state.
    settle();
}

void BluetoothRadio::Impl::settle()
{
    // The first call always reports, even when the state is off and powered is already false.
    // Later, with two adapters on, switching one off leaves the result true and stays silent;
    // switching off the second reports.
    const bool first = !known;
    known = true;
    const bool now = anyPowered();
    if (!first && now == powered)
        return;
    // Stored before the signal, so a slot that calls isPowered reads the new state.
    powered = now;
    appLog(QString("[Bluetooth] Radio powered: %1").arg(powered ? 1 : 0));
    Q_EMIT owner->stateChanged();
}

void BluetoothRadio::Impl::update()
{
    // Until the first list has come, its answer reports the state.
    if (known)
        settle();
}

BluetoothRadio::BluetoothRadio(QObject* parent) : QObject(parent), impl_(new Impl(this)) {}

BluetoothRadio::~BluetoothRadio()
{
    // Done before the QObject base is destroyed, while the owner that Impl points to still exists.
    delete impl_;
}

bool BluetoothRadio::isPowered() const
{
    // False as well while the first state is still unknown.
    return impl_->powered;
}

#include "bluetooth_radio.moc"
