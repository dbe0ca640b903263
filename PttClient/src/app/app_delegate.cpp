#include "app_delegate.h"

#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMainWindow>
#include <QTimer>

#include "app_log.h"
#include "app_notifications.h"
#include "app_manager.h"
#include "app_notification_handlers.h"
#include "audio_service.h"
#include "bluetooth_prompt.h"
#include "calls_screens.h"
#include "contact_details_screens.h"
#include "chat_screens.h"
#include "contacts_screens.h"
#include "conversation_list_screens.h"
#include "main_queue.h"
#include "location_prompt.h"
#include "location_service.h"
#include "map_module.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "settings_screens.h"
#include "settings_service.h"

namespace {

const char kDashes[] = "[AppDelegate] -------------------------------------------------";

/* The SIP service is registered, registering or un-registering: leaving now would leave a
 * binding behind on the server. */
bool holdsRegistration(int state)
{
    return state == VelkSipService::CONNECTED || state == VelkSipService::CONNECTING ||
           state == VelkSipService::DISCONNECTING;
}

} // namespace

namespace {

constexpr int kCoreRefreshSeconds = 600;

AudioService* audioService()
{
    PttService* service = PttService::existingInstance();
    return service ? service->audio() : nullptr;
}

} // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent)
{
    keepAlive_.setSingleShot(true);
    keepAlive_.setInterval(kCoreRefreshSeconds * 1000);
    connect(&keepAlive_, &QTimer::timeout, this, &AppDelegate::applicationRefreshCore);
}

AppDelegate::~AppDelegate()
{
    applicationWillTerminate();
}

QString AppDelegate::appVersion()
{
    return QString("%1").arg(QCoreApplication::applicationVersion());
}

void AppDelegate::prepareApplication()
{
    // Raster windows: a window that may hold OpenGL widgets is made with an OpenGL visual,
    // which loads the GL driver (with software rendering, LLVM: 10 MB written at load) into
    // every start; no screen of ours draws with OpenGL, and the map's web engine makes its own.
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
}

bool AppDelegate::didFinishLaunching()
{
    // The banner comes first: its UUID line makes PttService, whose start-up runs before the
    // window's screens need it.
    logBanner();
    // The areas' screens by name, before the shell needs any of them.
    registerSettingsScreens();
    registerContactsScreens();
    registerCallsScreens();
    MapModule::registerScreens();
    registerConversationListScreens();
    registerContactDetailsScreens();
    registerChatScreens();
    manager_ = new AppManager(this);
    setAppShell(manager_);
    handlers_.reset(new AppNotificationHandlers([this] { applicationRefreshCore(); }));
    installBluetoothPrompt(manager_->window());
    installLocationPermissionAlert(manager_);
    manager_->window()->installEventFilter(this);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { applicationStateChanged(state); });
    if (PttService* service = PttService::sharedInstance())
        service->setStartupDelegate(manager_);
    manager_->displayStartupView();
    manager_->resetStartup();
    return true;
}

void AppDelegate::logBanner()
{
    appLog(kDashes);
    appLog("[AppDelegate] iOS Ptt Client startup");
    appLog(QString("[AppDelegate] PID: %1").arg(::getpid()));
    appLog(QString("[AppDelegate] App version: %1 build time: %2")
               .arg(appVersion(), qApp->property("buildTime").toString()));
    appLog(QString("[AppDelegate] libvelk version: %1 build time: %2")
               .arg(QString::fromUtf8(velk_get_version()), QString::fromUtf8(velk_get_build_date())));
    PttService* service = PttService::sharedInstance();
    SettingsService* settings = service ? service->settings() : nullptr;
    appLog(QString("[AppDelegate] PTT UUID: %1").arg(settings ? settings->string(VELK_SETTINGS_SIP_INSTANCE_ID) : QString()));
    // A desktop has no cellular provider: the lines stay, with nothing to tell.
    appLog("[AppDelegate] Carrier: ");
    appLog("[AppDelegate] CC: ");
    appLog("[AppDelegate] MCC: ");
    appLog("[AppDelegate] MNC: ");
    appLog(kDashes);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (manager_ && watched == manager_->window()) {
        QWidget* window = manager_->window();
        const bool gone = (event->type() == QEvent::WindowStateChange && window->isMinimized()) ||
                          event->type() == QEvent::Hide;
        const bool back = (event->type() == QEvent::WindowStateChange && !window->isMinimized() && window->isVisible()) ||
                          event->type() == QEvent::Show;
        if (gone && !inBackground_)
            applicationDidEnterBackground();
        else if (back && inBackground_)
            applicationWillEnterForeground();
    }
    return QObject::eventFilter(watched, event);
}

void AppDelegate::applicationStateChanged(int state)
{
    if (state == Qt::ApplicationActive)
        applicationDidBecomeActive();
    else if (state == Qt::ApplicationInactive)
        applicationWillResignActive();
}

void AppDelegate::applicationWillResignActive()
{
    appLog("[AppDelegate] Ptt Client will resign active...");
}

void AppDelegate::applicationDidEnterBackground()
{
    inBackground_ = true;
    appLog("[AppDelegate] Ptt Client entered background...");
    if (AudioService* audio = audioService())
        audio->startSilence();
}

void AppDelegate::applicationWillEnterForeground()
{
    inBackground_ = false;
    appLog("[AppDelegate] Ptt Client will enter foreground...");
}

void AppDelegate::applicationDidBecomeActive()
{
    appLog("[AppDelegate] Ptt Client became active...");
    if (AudioService* audio = audioService()) {
        audio->stopSilence();
        audio->audioSessionUnique();
    }
}

void AppDelegate::applicationWillTerminate()
{
    if (terminated_ || !manager_)
        return;
    terminated_ = true;
    appLog("[AppDelegate] Ptt Client will terminate...");
    unregisterBeforeExit();
    // The handlers first: an interruption handled now would meet a service going away.
    handlers_.reset();
    AudioService::setBluetoothPromptPresenter(nullptr);
    LocationService::setPermissionAlertPresenter(nullptr);
    keepAlive_.stop();
    if (AudioService* audio = audioService())
        audio->resetAudio();
    PttService::disposeSharedInstance();
    // No engine thread is left to call the shell now.
    setAppShell(nullptr);
    manager_->window()->removeEventFilter(this);
    NotificationCenter::defaultCenter().removeObserver(this);
}

void AppDelegate::applicationRefreshCore()
{
    appLog("[AppDelegate] Refreshing app core");
    if (PttService* service = PttService::existingInstance())
        service->coreRefreshWithPeriod(kCoreRefreshSeconds);
    // The timer belongs to the main thread; the refresh may come from the audio's thread.
    QMetaObject::invokeMethod(&keepAlive_, [this] {
        if (!terminated_)
            keepAlive_.start();
    }, Qt::QueuedConnection);
}

void AppDelegate::handleActionForLocalNotification(const QString& identifier, const QVariantMap& userInfo)
{
    NotificationCenter::defaultCenter().post(AppNotifications::kDidReceiveLocalNotification, identifier, userInfo);
}

void AppDelegate::unregisterBeforeExit()
{
    // Freeing the engine closes its sockets without un-registering, so the disconnect goes
    // first and its answer is waited for, for a few seconds at most.
    PttService* service = PttService::existingInstance();
    if (!service || !service->core() || !holdsRegistration(service->sipService()->state()))
        return;
    appLog("[AppDelegate] Un-registering before exit");
    service->disconnect();
    QEventLoop loop;
    QTimer check;
    // No event of the engine reaches the application when the un-REGISTER is answered: the
    // state is read at each turn, and the wait ends as soon as it has settled.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (!holdsRegistration(service->sipService()->state()))
            loop.quit();
    });
    QTimer::singleShot(kUnregisterWaitMs, &loop, [&] {
        appLog(AppLog::Warning, "[AppDelegate] No answer to the un-registration: leaving anyway");
        loop.quit();
    });
    check.start(20);
    loop.exec();
}
