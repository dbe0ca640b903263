/*
 * Runs the push-to-talk engine for the application: one shared instance makes the core, wraps it
 * in settings, message and audio services, and takes it all down in a fixed order. Commands go
 * through a serial queue that reads the core when each one runs, while queries and contact edits
 * call the engine on the caller's thread. Engine callbacks come in through static functions that
 * look the instance up and pass events on as notifications, to the floor delegate or to the audio
 * service. Contact edits wait in a list until the engine's report of the same kind and URI settles
 * them.
 */
#include "ptt_service.h"

#include <climits>
#include <cmath>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include "app_log.h"
#include "app_notifications.h"
#include "app_shell.h"
#include "audio_service.h"
#include "bluetooth_manager.h"
#include "device_identifier.h"
#include "main_queue.h"
#include "message_service.h"
#include "notification_center.h"
#include "ptt_service_events.h"
#include "reachability_monitor.h"
#include "serial_queue.h"
#include "settings_service.h"
#include "utils.h"

namespace {

std::mutex g_instanceMutex; // serialises making and disposing
// Atomic so that engine callbacks can look the instance up without the mutex, which is held for
// the whole of start-up and shut-down.
std::atomic<PttService*> g_instance{nullptr};

const char kSettingsFileName[] = "ptt_settings.ini";
const int kSipTransportTcp = 2;
const int kJitterDelayMs = 500;

/* The user's data folder, made owner-only. */
QString makeBasePath()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // An empty result is not fatal: settingsFilePath() then gives the bare file name, relative to
    // the working directory.
    if (path.isEmpty() || !QDir().mkpath(path))
        return QString();
    // Set at each start, so a folder that already existed with wider permissions is narrowed too.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

/* Degrees to micro-degrees, or metres to whole metres, rounded half away from zero and kept
 * within the engine's 32 bits. */
int32_t roundToInt32(double value)
{
    // The range is checked before the cast, because converting a double outside the range of
    // int32_t is undefined. NaN and infinities give 0, 1e12 gives INT32_MAX, and -2.5 gives -3.
    if (!std::isfinite(value))
        return 0;
    const double rounded = std::round(value);
    if (rounded >= double(INT32_MAX))
        return INT32_MAX;
    if (rounded <= double(INT32_MIN))
        return INT32_MIN;
    return int32_t(rounded);
}

QString settingText(SettingsService* settings, int key)
{
    return settings ? settings->string(key) : QString("");
}

} // namespace

/* One contact edit waiting for the engine's report of it. The contact handle shares the
 * edited value's data, so a URI that the engine gives a new group is seen here as well. */
struct PttService::PendingEdit {
    // The VELK_CONTACTS_ value that the engine's report must carry to settle this edit.
    int kind;
    VelkContact contact;
    SuccessBlock onSuccess;
    FailureBlock onFailure;
};

/* ---- shared instance ---- */

PttService* PttService::sharedInstance()
{
    // The usual path takes no lock. The pointer is tested again under the mutex, since another
    // thread may have made the instance in between.
    if (PttService* service = g_instance.load())
        return service;
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance.load()) {
        auto* service = new PttService();
        service->start();
        // Published after start() has returned, so other threads see no half-built service. Until
        // then existingInstance() is null, and code that start() runs must not call
        // sharedInstance(), which would lock the same mutex twice.
        g_instance.store(service);
    }
    return g_instance.load();
}

PttService* PttService::existingInstance()
{
    return g_instance.load();
}

void PttService::disposeSharedInstance()
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    PttService* service = g_instance.load();
    if (!service)
        return;
    // The instance stays published during the shut-down, so engine threads that are still
    // finishing can find it without waiting for the mutex held here.
    service->shutDown();
    // Engine threads are gone now, and main-thread work queued by them finds no instance.
    g_instance.store(nullptr);
    delete service;
}

PttService::PttService() = default;

PttService::~PttService() = default;

QString PttService::settingsFilePath() const
{
    return basePath_.isEmpty() ? QString(kSettingsFileName) : QString("%1/%2").arg(basePath_, kSettingsFileName);
}

/* ---- start-up and shut-down ---- */

void PttService::start()
{
    qRegisterMetaType<VelkCall>("VelkCall");
    basePath_ = makeBasePath();
    const QString settingsPath = settingsFilePath();
    // Asked before the engine is given the path, so that a file made during this start is not
    // taken for one of an earlier run.
    const bool settingsFileExisted = QFile::exists(settingsPath);

    queue_.reset(new SerialQueue("ptt.command"));
    // The log callback and level are in place before velk_init, so that lines written during
    // initialisation reach the application's log.
    velk_log_set_callback(&PttService::engineLogLine);
    velk_log_set_level(engineLogLevel());
    velk_init(&PttService::engineNotification, &PttService::engineAudioCapture);
    velk_set_settings_path(settingsPath.toUtf8().constData());

    velk* core = velk_new();
    core_.store(core);
    if (core) {
        velk_set_event_handler(core, new PttServiceEventHandler);
        applyFixedValues(core);
    } else {
        appLog(AppLog::Error, "[PttService] The engine could not make its core");
    }

    // Comes before the migration and the reachability monitor, which both read settings. A null
    // core doesn't stop the start: the remaining parts are still made, and commands and queries do
    // without the engine.
    settings_ = SettingsService::initWithVelk(core);
    bluetooth_.reset(new BluetoothManager);
    migrateSettings(settingsFileExisted);
    createReachabilityMonitor();
    registerObservers();
    im_ = MessageService::initWithVelk(core);
    audio_.reset(new AudioService(this));
    // The manager holds a plain pointer to the audio service, so shutDown() has to clear it before
    // destroying that service.
    bluetooth_->setAudio(audio_.get());
}

void PttService::applyFixedValues(velk* core)
{
    // These are set on each new core in code and not read from the settings file.
    velk_set_nat_traversal(core, true);
    velk_set_sip_transport(core, kSipTransportTcp);
    velk_set_poc_settings(core, false, false, false, true);
    velk_set_jitter_delay(core, kJitterDelayMs);
}

void PttService::migrateSettings(bool settingsFileExisted)
{
    if (!settings_)
        return;
    if (settingsFileExisted) {
        appLog("[PttService] Settings: Reused stored settings");
        // A stored directory is cleared and written back only when it is not empty, so a second
        // start with the same file changes nothing here.
        if (!settings_->string(VELK_SETTINGS_XCAP_DATA_DIR).isEmpty()) {
            appLog("[PttService] Settings: Migrating XCAP data dir");
            settings_->setString(VELK_SETTINGS_XCAP_DATA_DIR, "");
        }
        if (!settings_->string(VELK_SETTINGS_MESSAGE_DATABASE_DIR).isEmpty()) {
            appLog("[PttService] Settings: Migrating database dir");
            settings_->setString(VELK_SETTINGS_MESSAGE_DATABASE_DIR, "");
        }
    } else {
        appLog("[PttService] Settings: No stored settings");
        // Without a stored file this installation gets its SIP instance identifier, made from the
        // device identifier; later starts find the file and leave the identifier alone.
        settings_->setString(VELK_SETTINGS_SIP_INSTANCE_ID, formattedUuid(DeviceIdentifier::identifier()));
    }
    // Written at once, so that the identifier of a first start is the one the next start reads.
    settings_->sync();
}

QString PttService::proxyHost() const
{
    const QString proxy = settingText(settings_.get(), VELK_SETTINGS_SIP_PROXY_ADDRESS);
    // A proxy whose host can't be told watches the internet, as having no proxy does: a
    // monitor of no host would call the network lost for good.
    return proxy.isEmpty() ? QString() : Utils::hostnameFromSIPAddress(proxy);
}

void PttService::createReachabilityMonitor()
{
    // The host is settled here for the start; connect() sets it again as long as the monitor is
    // not being watched.
    const QString host = proxyHost();
    reachability_ = host.isEmpty() ? ReachabilityMonitor::forInternet() : ReachabilityMonitor::forHost(host);
}

void PttService::registerObservers()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // All four are registered under this object, so the single removeObserver(this) in shutDown()
    // drops them together. The two contact reports share one handler, told apart by its flag.
    center.addObserver(AppNotifications::kDidReceiveXdmcStatus, this,
                       [this](const Notification& n) { receivedXdmsConnectionStatus(n); });
    center.addObserver(AppNotifications::kDidReceiveNewLocation, this,
                       [this](const Notification& n) { receivedNewLocation(n); });
    center.addObserver(AppNotifications::kDidChangeContacts, this,
                       [this](const Notification& n) { receivedContactsReport(n, true); });
    center.addObserver(AppNotifications::kDidNotChangeContacts, this,
                       [this](const Notification& n) { receivedContactsReport(n, false); });
}

void PttService::shutDown()
{
    // First of all, so that no notification starts new work while the parts go. It drops the
    // reachability observer too, which is why the flag is just cleared here and
    // stopWatchingReachability() is not used.
    NotificationCenter::defaultCenter().removeObserver(this);
    watchingReachability_.store(false);
    if (reachability_)
        reachability_->stop();
    // Commands already queued still meet a live core; nothing is queued after this.
    queue_->close();
    // No playback pull reaches the core from here on: the call audio's streams are gone.
    if (audio_)
        audio_->resetAudio();
    // Loads of screens' threads still meet a live core; none starts after this.
    if (im_)
        im_->closeLoads();
    // From here core() gives null, so queries on other threads return their empty answers instead
    // of starting on a core about to be freed.
    velk* core = core_.exchange(nullptr);
    {
        // The cached pointers came from the core, so they are dropped before it is freed. A later
        // sipService() or xdmService() gets the do-nothing object.
        std::lock_guard<std::mutex> lock(servicesMutex_);
        sip_ = nullptr;
        xdm_ = nullptr;
    }
    if (core)
        velk_free(core);
    // Called without a core as well, because velk_init ran in start() whether or not a core could
    // be made.
    velk_deinit();
    // After the core: its threads may hand received messages to the service until it is freed.
    im_.reset();
    // Before the settings: it is one of their listeners.
    if (bluetooth_)
        bluetooth_->setAudio(nullptr);
    // The Bluetooth manager has let go of its pointer by now, so the audio service can be
    // destroyed ahead of it.
    audio_.reset();
    bluetooth_.reset();
    settings_.reset();
    reachability_.reset();
    setCallsDelegate(nullptr);
    setStartupDelegate(nullptr);
}

/* ---- parts ---- */

VelkSipService* PttService::sipService()
{
    // The lock covers the lookup and the cached pointer, not the caller's later use of the
    // service. The result is never null, so callers use it unchecked.
    std::lock_guard<std::mutex> lock(servicesMutex_);
    if (!sip_) {
        velk* core = this->core();
        VelkSipService* service = core ? velk_get_sip_service(core) : nullptr;
        if (!service)
            return &nullSip_; // not kept: a core made later may still give one
        sip_ = service;
    }
    return sip_;
}

VelkXdmService* PttService::xdmService()
{
    // Same scheme as sipService(): asked of the core once, then kept until shutDown() clears it.
    std::lock_guard<std::mutex> lock(servicesMutex_);
    if (!xdm_) {
        velk* core = this->core();
        VelkXdmService* service = core ? velk_get_xdm_service(core) : nullptr;
        if (!service)
            return &nullXdm_;
        xdm_ = service;
    }
    return xdm_;
}

void PttService::setCallsDelegate(std::shared_ptr<PttServiceFloorControlProtocol> delegate)
{
    // Declared before the lock, so it is destroyed after the lock is released. If this was the
    // last reference, the delegate's destructor runs with the mutex free and may call back into
    // the service.
    std::shared_ptr<PttServiceFloorControlProtocol> old;
    std::lock_guard<std::mutex> lock(callsDelegateMutex_);
    old.swap(callsDelegate_);
    callsDelegate_ = std::move(delegate);
}

std::shared_ptr<PttServiceFloorControlProtocol> PttService::callsDelegate() const
{
    // Returns a counted reference, so a delegate replaced on another thread lives until the caller
    // has finished with it.
    std::lock_guard<std::mutex> lock(callsDelegateMutex_);
    return callsDelegate_;
}

void PttService::setStartupDelegate(AppStartupDelegate* delegate)
{
    // Waits for a call running in withStartupDelegate() on another thread. Once this returns, the
    // former delegate is no longer in use here and its owner may destroy it.
    std::lock_guard<std::recursive_mutex> lock(startupDelegateMutex_);
    startupDelegate_ = delegate;
}

void PttService::withStartupDelegate(const std::function<void(AppStartupDelegate&)>& call)
{
    // Held during the call, because the delegate is a plain pointer that must stay valid until the
    // call returns. The mutex is recursive so that the delegate can set or clear itself from
    // inside the call.
    std::lock_guard<std::recursive_mutex> lock(startupDelegateMutex_);
    if (startupDelegate_)
        call(*startupDelegate_);
}

/* ---- commands ---- */

bool PttService::enqueue(std::function<void(velk* core)> command)
{
    // The core is read when the command runs: one queued before shut-down began still runs
    // on the live core, and none runs after it was freed.
    return queue_->async([this, command = std::move(command)] {
        if (velk* core = this->core())
            command(core);
    });
}

bool PttService::connect()
{
    // Ahead of everything else, so that without a core no watch starts and no command is queued.
    if (!core())
        return false;
    if (!watchingReachability_.load())
        reachability_->setHost(proxyHost()); // the proxy may have been set since the start
    // Read on the caller's thread and carried by the command, which therefore reports the network
    // as it was when connect() was called. Later changes arrive through the reachability observer.
    const bool reachable = reachability_->currentStatus() != ReachabilityMonitor::NotReachable;
    appLog(QString("[PttService] Sip Proxy Server: %1").arg(settings_->string(VELK_SETTINGS_SIP_PROXY_ADDRESS)));
    appLog(QString("[PttService] RCS Content Server: %1").arg(settings_->string(VELK_SETTINGS_RCS_SERVER_URL)));
    appLog(QString("[PttService] Username: %1").arg(settings_->string(VELK_SETTINGS_POC_USER)));
    appLog(QString("[PttService] Domain: %1").arg(settings_->string(VELK_SETTINGS_POC_DOMAIN)));
    startWatchingReachability();
    const int connectivity = reachable ? VelkSipService::ONLINE : VelkSipService::OFFLINE;
    enqueue([this, connectivity](velk*) { sipService()->connect(connectivity); });
    return true;
}

void PttService::disconnect()
{
    // The reachability watch stays on after this; reset() and shutDown() end it.
    appLog("[PttService] Disconnecting from PoC service");
    // Without a core this reaches the do-nothing service, as a queued command would.
    queue_->async([this] { sipService()->disconnect(); });
}

void PttService::reloadContacts()
{
    enqueue([this](velk*) { xdmService()->synchronize(); });
}

bool PttService::loadContacts(ContactsBlock block)
{
    // The block runs on the command queue, not on the caller's thread, and gets users and groups
    // read in the same command. It is not called when the core is gone by then.
    enqueue([block = std::move(block)](velk* core) { block(velk_get_local_users(core), velk_get_local_groups(core)); });
    return true;
}

bool PttService::loadContactsHavingName(const QString& text, ContactsBlock block)
{
    // Captured as a byte array because the command runs after this function has returned; a bare
    // pointer into the text could dangle by then.
    const QByteArray name = text.toUtf8();
    enqueue([name, block = std::move(block)](velk* core) {
        block(velk_load_users_having_name(core, name.constData()), velk_load_groups_having_name(core, name.constData()));
    });
    return true;
}

bool PttService::call(const VelkContact& contact)
{
    // The command outlives the caller's reference, so it holds a handle of its own. True means
    // that the request was taken, not that a call came about.
    const VelkContact copy(contact);
    enqueue([copy](velk* core) { copy.call(core); });
    return true;
}

bool PttService::callAdhoc(const VelkList<VelkUser>& users)
{
    const VelkList<VelkUser> copy(users);
    enqueue([copy](velk* core) { velk_sessions_call_adhoc_async(core, copy); });
    return true;
}

void PttService::callAnswer(const VelkCall& call, int code)
{
    const VelkCall copy(call);
    // The answer is logged when the command runs, so the line stands in the log where the engine
    // receives it.
    enqueue([copy, code](velk*) {
        appLog(QString("[PttService] Answering incoming call with: %1").arg(code));
        copy.answer(code);
    });
}

bool PttService::disconnectFromCall(const VelkCall& call)
{
    // With no core there is no call left to end, which counts as success.
    if (!core())
        return true;
    const VelkCall copy(call);
    appLog("[PttService] Disconnecting call");
    enqueue([copy](velk*) { copy.hangup(); });
    return true;
}

bool PttService::tryTalking()
{
    // Requests, pre-emptions and stops share the serial queue, so a quick press and release
    // reaches the engine in that order.
    enqueue([](velk* core) { velk_talk_request(core); });
    return true;
}

bool PttService::tryPreempting()
{
    enqueue([](velk* core) { velk_talk_preempt(core); });
    return true;
}

bool PttService::stopTalking()
{
    enqueue([](velk* core) { velk_talk_stop(core); });
    return true;
}

/* ---- queries ---- */

bool PttService::isConnected()
{
    // Asked directly and not through the queue, so a connect or disconnect still waiting there
    // does not show yet.
    return sipService()->isConnected();
}

bool PttService::isConnecting()
{
    VelkSipService* sip = sipService();
    // True once connected as well, and while the network is lost. Callers that need to tell
    // connecting from connected have to ask isConnected() too.
    return sip->isNetworkLost() || sip->isConnectingOrConnected();
}

bool PttService::isNetworkReachable() const
{
    return reachability_ && reachability_->currentStatus() != ReachabilityMonitor::NotReachable;
}

VelkUser PttService::myself() const
{
    // The core is read once into a local, here and in the queries below, so that the null test and
    // the use see the same pointer even if shut-down clears it in between.
    velk* core = this->core();
    return core ? velk_get_myself(core) : VelkUser();
}

VelkList<VelkUser> PttService::localUsers() const
{
    velk* core = this->core();
    return core ? velk_get_local_users(core) : VelkList<VelkUser>();
}

VelkUser PttService::findUser(const char* uri) const
{
    velk* core = this->core();
    // A null URI gives an empty user, as a missing core does, and does not reach the engine.
    return core && uri ? velk_find_user(core, uri) : VelkUser();
}

VelkGroup PttService::findGroup(const char* uri) const
{
    velk* core = this->core();
    return core && uri ? velk_find_group(core, uri) : VelkGroup();
}

VelkList<VelkCall> PttService::loadCallList() const
{
    velk* core = this->core();
    return core ? velk_sessions_get_calls(core) : VelkList<VelkCall>();
}

VelkCall PttService::callForContact(const VelkContact& contact) const
{
    velk* core = this->core();
    return core ? velk_sessions_find_call_for_contact(core, contact) : VelkCall();
}

int PttService::getAudioForCallId(const char* callId, int16_t* buffer, int samples) const
{
    velk* core = this->core();
    // Without a core the buffer is left untouched and 0 is returned. The engine takes the sample
    // count before the buffer, the reverse of the order here.
    return core ? velk_audio_get(core, callId, samples, buffer) : 0;
}

void PttService::resetAudioForCallId(const char* callId) const
{
    if (velk* core = this->core())
        velk_audio_reset(core, callId);
}

void PttService::coreRefreshWithPeriod(uint16_t seconds) const
{
    if (velk* core = this->core())
        velk_core_refresh(core, seconds);
}

void PttService::reset()
{
    appLog("[PttService] Resetting...");
    // The watch ends before the delegate is told, so a network change during the restart queues no
    // commands through it. The delegate runs on the caller's thread.
    stopWatchingReachability();
    withStartupDelegate([](AppStartupDelegate& delegate) { delegate.resetStartup(); });
}

/* ---- reachability ---- */

bool PttService::isWatchingReachability() const
{
    return watchingReachability_.load();
}

void PttService::startWatchingReachability()
{
    // Once, however often connect is called: each change must queue its commands once.
    if (watchingReachability_.exchange(true))
        return;
    appLog("[PttService] Registering reachability notifiers");
    ReachabilityMonitor* monitor = reachability_.get();
    // The token is kept so that stopping removes this registration alone; removing by observer
    // would also drop the four made in registerObservers().
    reachabilityToken_ = NotificationCenter::defaultCenter().addObserver(
        AppNotifications::kReachabilityChanged, this, [this, monitor](const Notification& notification) {
            // The notification name is shared by all monitors, so reports of other monitors are
            // filtered out by their sender.
            if (notification.object == notificationObject(monitor))
                receivedReachabilityChanged(notification);
        });
    // The monitor is started on its own thread: at once when this is the main thread, otherwise by
    // a queued call. Qt discards a queued call whose object is destroyed first.
    QMetaObject::invokeMethod(monitor, [monitor] { monitor->start(); },
                              isMainThread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void PttService::stopWatchingReachability()
{
    // The exchange makes a second stop, or one without a start, do nothing, and lets one of two
    // racing callers through.
    if (!watchingReachability_.exchange(false))
        return;
    NotificationCenter::defaultCenter().removeObserver(reachabilityToken_);
    ReachabilityMonitor* monitor = reachability_.get();
    QMetaObject::invokeMethod(monitor, [monitor] { monitor->stop(); },
                              isMainThread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void PttService::receivedReachabilityChanged(const Notification&)
{
    // Taken once, so that the test below and the logged text describe the same route.
    const ReachabilityMonitor::Route route = reachability_->currentRoute();
    if (route.status == ReachabilityMonitor::NotReachable) {
        appLog("[PttService] No network reachability");
        enqueue([](velk* core) { velk_network_lost(core); });
        return;
    }
    const QString text = ReachabilityMonitor::textOf(route);
    // From Wi-Fi to mobile data while connected, "lost" and then "available" are queued, in that
    // order. When not connected, as after a loss, "available" alone is enough.
    if (sipService()->isConnected()) {
        // Another network: the engine drops its connection and makes a new one over it.
        appLog(QString("[PttService] Reachability seamlessly changed to: %1").arg(text));
        enqueue([](velk* core) { velk_network_lost(core); });
    }
    appLog(QString("[PttService] Network access brought back with: %1").arg(text));
    enqueue([](velk* core) { velk_network_available(core); });
}

/* ---- notifications observed ---- */

void PttService::receivedXdmsConnectionStatus(const Notification& notification)
{
    // The status is just logged; nothing here changes state or tries again. Values without a case
    // of their own fall to the last branch.
    switch (notification.userInfo.value("status").toUInt()) {
    case VELK_XDMC_OK:
        appLog("[PttService][XDMC] Successfully connected to XDMC");
        break;
    case VELK_XDMC_TIMEOUT:
        appLog("[PttService][XDMC] Request to XDMS timed out");
        break;
    case VELK_XDMC_UNAUTHORIZED:
        appLog("[PttService][XDMC] User not authorized");
        break;
    default:
        appLog("[PttService][XDMC] No route to XDMS");
        break;
    }
}

VelkPresenceLocation PttService::locationFromFix(const QVariantMap& info)
{
    // Doubles up to the rounding: single precision would move a fix by up to a metre.
    const qint64 timestamp = info.value("timestamp").toLongLong();
    // A latitude of 48.1234567 becomes 48123457 and an accuracy of 12.5 becomes 13. A timestamp
    // that does not fit, such as 2147483648 or a negative one, becomes 0, and so do missing
    // entries.
    return VelkPresenceLocation(roundToInt32(info.value("latitude").toDouble() * 1000000.0),
                                roundToInt32(info.value("longitude").toDouble() * 1000000.0),
                                roundToInt32(info.value("horizontal-accuracy").toDouble()),
                                timestamp > INT32_MAX || timestamp < 0 ? 0 : int32_t(timestamp));
}

void PttService::receivedNewLocation(const Notification& notification)
{
    // Converted on the posting thread into plain numbers, so the command depends neither on the
    // notification nor on an engine object made before its turn.
    const VelkPresenceLocation fix = locationFromFix(notification.userInfo);
    enqueue([fix](velk* core) {
        VelkPresenceLocation* location = velk_presence_location_new(fix.latitude, fix.longitude, fix.radius, fix.time);
        if (!location)
            return; // a location the engine can't build is dropped
        velk_presence_update_location(core, location);
        // The engine object is made and freed within one command, so this side remains its owner
        // and must free it after the update.
        velk_presence_location_free(location);
    });
}

/* ---- contact edits ---- */

void PttService::awaitContactReport(int kind, const VelkContact& contact, SuccessBlock onSuccess,
                                    FailureBlock onFailure)
{
    // Built before the lock is taken, so the mutex is held for no longer than the insertion.
    auto edit = std::make_shared<PendingEdit>(PendingEdit{kind, contact, std::move(onSuccess), std::move(onFailure)});
    std::lock_guard<std::mutex> lock(editsMutex_);
    pendingEdits_.push_back(std::move(edit));
}

void PttService::receivedContactsReport(const Notification& notification, bool changed)
{
    const int kind = int(notification.userInfo.value("kind").toUInt());
    const QByteArray uri = notification.userInfo.value("uri").toString().toUtf8();
    std::shared_ptr<PendingEdit> settled;
    {
        std::lock_guard<std::mutex> lock(editsMutex_);
        for (auto it = pendingEdits_.begin(); it != pendingEdits_.end(); ++it) {
            // The URI is read from the contact now, not when the edit was filed, so one that the
            // engine has assigned since then still matches. Kind and URI must both agree.
            if ((*it)->kind == kind && uri == (*it)->contact.uri()) {
                settled = *it;
                // One report settles one edit, the oldest that matches: two equal edits need two
                // reports and finish in the order they were made. The loop ends here, as erasing
                // makes the iterator invalid.
                pendingEdits_.erase(it);
                break;
            }
        }
    }
    if (!settled)
        return; // a change nobody here waits for
    // The blocks run after the lock is released, so they may start another edit, which takes the
    // same mutex. They run on the thread that delivers the notification, and either may be empty.
    if (changed) {
        if (settled->onSuccess)
            settled->onSuccess();
    } else if (settled->onFailure) {
        settled->onFailure(int(notification.userInfo.value("reason").toUInt()));
    }
}

int PttService::pendingContactEdits() const
{
    std::lock_guard<std::mutex> lock(editsMutex_);
    return int(pendingEdits_.size());
}

namespace {

/* The kind of change the engine reports for a replacement. */
int replacementKind(const VelkContact& oldValue, const VelkContact& newValue)
{
    // qstrcmp accepts null pointers: two contacts without a URI count as the same, one with and
    // one without as different.
    return qstrcmp(oldValue.uri(), newValue.uri()) == 0 ? VELK_CONTACTS_REPLACED_SAME_URI
                                                         : VELK_CONTACTS_REPLACED_OTHER_URI;
}

} // namespace


void PttService::edit(int kind, const VelkContact& contact, std::function<void(velk*)> apply, SuccessBlock onSuccess,
                      FailureBlock onFailure)
{
    // All contact edits pass through here and are applied on the caller's thread, not on the
    // command queue. A failure for want of a core is reported before this returns, with reason 0.
    velk* core = this->core();
    if (!core) {
        // No core, no report: the edit fails now rather than never.
        if (onFailure)
            onFailure(0);
        return;
    }
    // Filed before it is applied, because the engine may report before apply() returns; that
    // report would find no entry and the blocks would never be called.
    awaitContactReport(kind, contact, std::move(onSuccess), std::move(onFailure));
    apply(core);
}

void PttService::addUser(const VelkUser& user, SuccessBlock onSuccess, FailureBlock onFailure)
{
    edit(VELK_CONTACTS_ADDED, user, [user](velk* core) { user.add(core); }, std::move(onSuccess), std::move(onFailure));
}

void PttService::updateUser(const VelkUser& user, SuccessBlock onSuccess, FailureBlock onFailure)
{
    // An update is awaited as a replacement with the same URI, the kind that replaceUser() also
    // uses when the URI stays.
    edit(VELK_CONTACTS_REPLACED_SAME_URI, user, [user](velk* core) { user.update(core); }, std::move(onSuccess),
         std::move(onFailure));
}

void PttService::removeUser(const VelkUser& user, SuccessBlock onSuccess, FailureBlock onFailure)
{
    edit(VELK_CONTACTS_REMOVED, user, [user](velk* core) { user.remove(core); }, std::move(onSuccess),
         std::move(onFailure));
}

void PttService::replaceUser(const VelkUser& oldUser, const VelkUser& newUser, SuccessBlock onSuccess,
                             FailureBlock onFailure)
{
    // The copy is made before the edit starts, as handles share their data. The edit is filed
    // under the old user, so even when the URI changes the report is matched by the old one.
    const VelkUser copy = VelkUser::copyOf(newUser);
    edit(replacementKind(oldUser, newUser), oldUser, [oldUser, copy](velk* core) { oldUser.replaceWith(core, copy); },
         std::move(onSuccess), std::move(onFailure));
}

void PttService::addGroup(const VelkGroup& group, SuccessBlock onSuccess, FailureBlock onFailure)
{
    edit(VELK_CONTACTS_ADDED, group, [group](velk* core) { group.add(core); }, std::move(onSuccess),
         std::move(onFailure));
}

void PttService::updateGroup(const VelkGroup& group, SuccessBlock onSuccess, FailureBlock onFailure)
{
    edit(VELK_CONTACTS_REPLACED_SAME_URI, group, [group](velk* core) { group.update(core); }, std::move(onSuccess),
         std::move(onFailure));
}

void PttService::removeGroup(const VelkGroup& group, SuccessBlock onSuccess, FailureBlock onFailure)
{
    edit(VELK_CONTACTS_REMOVED, group, [group](velk* core) { group.remove(core); }, std::move(onSuccess),
         std::move(onFailure));
}

void PttService::replaceGroup(const VelkGroup& oldGroup, const VelkGroup& newGroup, SuccessBlock onSuccess,
                              FailureBlock onFailure)
{
    // As in replaceUser(): the new value is copied first, and the old group's URI is the one
    // awaited.
    const VelkGroup copy = VelkGroup::copyOf(newGroup);
    edit(replacementKind(oldGroup, newGroup), oldGroup,
         [oldGroup, copy](velk* core) { oldGroup.replaceWith(core, copy); }, std::move(onSuccess),
         std::move(onFailure));
}

/* ---- engine callbacks ---- */

namespace {

AppLog::Level appLevelOfEngine(int level)
{
    // Engine levels 1 and 2 both become Info, 3 becomes Warning, 4 and above Error, and 0 or less
    // Debug.
    return level >= 4 ? AppLog::Error : level == 3 ? AppLog::Warning : level >= 1 ? AppLog::Info : AppLog::Debug;
}

bool isAscii(const char* text, size_t length)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // for ASCII.
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    return true;
}

} // namespace

int PttService::engineLogLevel()
{
    // The reverse of appLevelOfEngine(), giving the lowest engine level that maps to the
    // application's: Info gives 1, which takes in level 2 as well. Levels with no case get 4,
    // errors alone.
    switch (AppLog::level()) {
    case AppLog::Verbose:
    case AppLog::Debug:
        return 0;
    case AppLog::Info:
        return 1;
    case AppLog::Warning:
        return 3;
    default:
        return 4;
    }
}

void PttService::engineLogLine(int level, const char* text)
{
    // Debug lines only when the application's log takes them too; unknown levels never.
    if (!text || level < 0 || level > 4 || !AppLog::enabled(appLevelOfEngine(level)))
        return;
    size_t length = strlen(text);
    // The line breaks at the end are cut by shortening the length, since the text is the engine's
    // and is not modified. A text of nothing but line breaks becomes an empty line.
    while (length > 0 && text[length - 1] == '\n')
        --length;
    // Plain ASCII is the same in UTF-8, so these bytes are written as they are, without a
    // conversion through QString.
    if (isAscii(text, length)) {
        AppLog::write(appLevelOfEngine(level), text, length);
        return;
    }
    // Through a QString, as ever, so that bytes that are no UTF-8 come out replaced.
    appLog(appLevelOfEngine(level), QString::fromUtf8(text, int(length)));
}

namespace {

void tellFloor(int code)
{
    PttService* service = PttService::existingInstance();
    // The reference held here keeps the delegate alive through its method, even if another thread
    // replaces it meanwhile. The delegate is called on the engine's thread.
    std::shared_ptr<PttServiceFloorControlProtocol> delegate = service ? service->callsDelegate() : nullptr;
    if (!delegate)
        return;
    switch (code) {
    case VELK_EVENT_TALKBURST_GRANTED:
        delegate->receivedTalkburstGranted();
        break;
    case VELK_EVENT_TALKBURST_IDLE:
        delegate->receivedTalkburstIdle();
        break;
    case VELK_EVENT_TALKBURST_TAKEN:
        delegate->receivedTalkburstTaken();
        break;
    case VELK_EVENT_TALKBURST_DENIED:
        delegate->receivedTalkburstDenied();
        break;
    case VELK_EVENT_TALKBURST_REVOKED:
        delegate->receivedTalkburstRevoked();
        break;
    default:
        break;
    }
}

} // namespace

void PttService::engineNotification(int code, intptr_t a, intptr_t, void*)
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Null while start() is still running, so events from that time are posted without a usable
    // sender.
    const QVariant service = notificationObject(existingInstance());
    // What the first argument holds depends on the code: a status number for some events, a
    // pointer for playback, and nothing read for the others. Unknown codes are ignored.
    switch (code) {
    case VELK_EVENT_PRESENCE_SUBSCRIBED:
        center.post(AppNotifications::kDidSubscribePresenceWithStatus, service,
                    {{"status", QVariant::fromValue<uint>(uint(a))}});
        break;
    case VELK_EVENT_USER_LOCATION:
        center.post(AppNotifications::kDidUpdateLocationStatus, service);
        break;
    case VELK_EVENT_USER_PRESENCE:
        center.post(AppNotifications::kDidUpdatePresenceStatus, service);
        break;
    case VELK_EVENT_TALKBURST_GRANTED:
    case VELK_EVENT_TALKBURST_IDLE:
    case VELK_EVENT_TALKBURST_TAKEN:
    case VELK_EVENT_TALKBURST_DENIED:
    case VELK_EVENT_TALKBURST_REVOKED:
        // The floor events go straight to the delegate and are not posted as notifications.
        tellFloor(code);
        break;
    case VELK_EVENT_ACTIVE_CALL:
        center.post(AppNotifications::kDidActivateCall, service);
        break;
    case VELK_EVENT_XDM_STATE:
        // Posted without a sender. This service is itself an observer of it and logs the status in
        // receivedXdmsConnectionStatus().
        center.post(AppNotifications::kDidReceiveXdmcStatus, QVariant(), {{"status", QVariant::fromValue<uint>(uint(a))}});
        break;
    case VELK_EVENT_PLAYBACK_STARTED:
        // The argument is a pointer to text here, not a number. The audio service is tested as
        // well, since it is made last in start() and destroyed before the instance is unpublished.
        if (PttService* instance = existingInstance())
            if (AudioService* audio = instance->audio())
                audio->startPlayback(reinterpret_cast<const char*>(a));
        break;
    default:
        break;
    }
}

int PttService::engineAudioCapture(int, int samples, int16_t* buffer)
{
    PttService* instance = existingInstance();
    AudioService* audio = instance ? instance->audio() : nullptr;
    // The engine counts samples and the audio service bytes: 160 samples of 16 bits ask for 320
    // bytes. Without an instance or audio service the buffer is not written and 0 is returned.
    return audio ? audio->stealCapturedAudioToBuffer(buffer, samples * 2) : 0;
}

QString PttService::formattedUuid(const QString& identifier)
{
    // Expects 32 characters without hyphens: "0123456789abcdef0123456789abcdef" becomes
    // "{01234567-89ab-cdef-0123-456789abcdef}". Any other length, such as the 36 of an already
    // hyphenated one, gives an empty string. The length is checked, not whether the characters are
    // hexadecimal.
    if (identifier.size() != 32)
        return QString("");
    return QString("{%1-%2-%3-%4-%5}")
        .arg(identifier.mid(0, 8), identifier.mid(8, 4), identifier.mid(12, 4), identifier.mid(16, 4),
             identifier.mid(20, 12));
}
