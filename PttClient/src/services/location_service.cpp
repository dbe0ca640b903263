#include "location_service.h"

#include <cmath>

#include <QDateTime>
#include <QLocale>
#include <QPointer>

#include "app_log.h"
#include "app_shell.h"
#include "app_notifications.h"
#include "main_queue.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"

namespace {

LocationService* g_location = nullptr; // main thread only
LocationService::SourceFactory g_sourceFactory;
LocationService::PermissionAlertPresenter g_alertPresenter;
int g_fixTimeoutMs = LocationService::kDefaultFixTimeoutMs;

SettingsService* settings()
{
    PttService* service = PttService::existingInstance();
    return service ? service->settings() : nullptr;
}

bool isPublishingEnabled()
{
    SettingsService* store = settings();
    return store && store->isSet(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED);
}

/* An accuracy the fix does not give reads as -1, as an invalid one did on the phone. */
double accuracyOf(const QGeoPositionInfo& fix, QGeoPositionInfo::Attribute attribute)
{
    return fix.hasAttribute(attribute) ? fix.attribute(attribute) : -1.0;
}

} // namespace

LocationService* LocationService::sharedInstance()
{
    if (!g_location) {
        QGeoPositionInfoSource* source =
            g_sourceFactory ? g_sourceFactory(nullptr) : QGeoPositionInfoSource::createDefaultSource(nullptr);
        g_location = new LocationService(source);
    }
    return g_location;
}

LocationService* LocationService::existingInstance()
{
    return g_location;
}

void LocationService::disposeSharedInstance()
{
    delete g_location;
    g_location = nullptr;
}

void LocationService::setSourceFactory(SourceFactory factory)
{
    g_sourceFactory = std::move(factory);
}

void LocationService::setPermissionAlertPresenter(PermissionAlertPresenter presenter)
{
    g_alertPresenter = std::move(presenter);
}

void LocationService::setFixTimeout(int ms)
{
    g_fixTimeoutMs = ms;
}

LocationService::LocationService(QGeoPositionInfoSource* source) : source_(source)
{
    fixTimer_.setSingleShot(true);
    QObject::connect(&fixTimer_, &QTimer::timeout, this, [this] {
        noFix(QString("no fix within %1 s").arg(fixTimer_.interval() / 1000.0));
    });
    if (source_) {
        source_->setParent(this);
        // The best fixes the source can give; the desktop has no activity types, automatic
        // pausing, background mode or permission prompt to set up.
        source_->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
        QObject::connect(source_, &QGeoPositionInfoSource::positionUpdated, this,
                         [this](const QGeoPositionInfo& fix) { handleNewLocations({fix}); });
        QObject::connect(source_, QOverload<QGeoPositionInfoSource::Error>::of(&QGeoPositionInfoSource::error), this,
                         [this](QGeoPositionInfoSource::Error error) { sourceError(error); });
        QObject::connect(source_, &QGeoPositionInfoSource::updateTimeout, this, [this] {
            if (isWaitingForFix())
                noFix("the source gives no fix");
        });
        // A source that exists may be used until it says otherwise.
        authorization_ = AuthorizedWhenInUse;
    } else {
        appLog(AppLog::Warning, "[LocationService] No position source on this system");
        // Nothing the user can allow makes a location appear.
        authorization_ = Restricted;
    }
    if (SettingsService* store = settings())
        distanceFilter_ = store->intValue(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD);
    registerNotificationListeners();
}

LocationService::~LocationService()
{
    if (SettingsService* store = settings())
        store->removeObserver(this);
    NotificationCenter::defaultCenter().removeObserver(this);
}

void LocationService::registerNotificationListeners()
{
    // Settings listeners and the refresh may come from any thread; the source is this
    // thread's, so the work comes here.
    auto here = [this](void (LocationService::*operation)()) {
        return [this, operation] {
            QMetaObject::invokeMethod(this, [this, operation] { (this->*operation)(); },
                                      isMainThread() ? Qt::DirectConnection : Qt::QueuedConnection);
        };
    };
    NotificationCenter::defaultCenter().addObserver(AppNotifications::kPresenceLocationRefresh, this,
                                                    [call = here(&LocationService::refreshLocation)](
                                                        const Notification&) { call(); });
    if (SettingsService* store = settings()) {
        store->addListenerToKey(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD, this, here(&LocationService::thresholdChanged));
        store->addListenerToKey(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, this,
                                here(&LocationService::locationStatusChanged));
    }
}

void LocationService::startNotifications()
{
    if (!isPublishingEnabled())
        return;
    appLog("[LocationService] User has enabled location services");
    if (!source_) {
        // Publishing is on and nothing will ever be sent: the user is told, once, as when
        // turning it on.
        presentLocationPermissionAlert();
        return;
    }
    // Before the start: a source may refuse at once, and the refusal stops the updates again.
    updating_ = true;
    fixTimer_.start(g_fixTimeoutMs);
    source_->startUpdates();
}

void LocationService::stopNotifications()
{
    fixTimer_.stop();
    if (source_)
        source_->stopUpdates();
    updating_ = false;
}

void LocationService::refreshLocation()
{
    if (!isPublishingEnabled())
        return;
    stopNotifications();
    postNextFix_ = true;
    startNotifications();
}

void LocationService::thresholdChanged()
{
    SettingsService* store = settings();
    const int threshold = store ? store->intValue(VELK_SETTINGS_PRESENCE_LOCATION_THRESHOLD) : 0;
    appLog(QString("[LocationService] Updating threshold value to: %1").arg(threshold));
    distanceFilter_ = threshold;
}

void LocationService::locationStatusChanged()
{
    const bool enabled = isPublishingEnabled();
    appLog(QString("[LocationService] Status changed to: %1").arg(enabled ? "Enabled" : "Disabled"));
    if (!enabled) {
        stopNotifications();
    } else if (isStatusAuthorized(authorization_)) {
        startNotifications();
    } else {
        presentLocationPermissionAlert();
    }
}

bool LocationService::isStatusAuthorized(int status)
{
    return status == AuthorizedAlways || status == AuthorizedWhenInUse;
}

QString LocationService::authorizationStatusToString(int status)
{
    switch (status) {
    case NotDetermined:
        return "not yet determined";
    case Restricted:
        return "restricted";
    case Denied:
        return "denied";
    case AuthorizedAlways:
        return "always authorized";
    case AuthorizedWhenInUse:
        return "authorized when in use";
    default:
        return "";
    }
}

bool LocationService::passesDistanceFilter(const QGeoPositionInfo& fix) const
{
    if (postNextFix_ || distanceFilter_ <= 0 || !lastPosted_.isValid())
        return true;
    return fix.coordinate().distanceTo(lastPosted_.coordinate()) >= distanceFilter_;
}

void LocationService::handleNewLocations(const QList<QGeoPositionInfo>& fixes)
{
    // The phone's location manager applied the distance filter before handing fixes over;
    // here that is done first, so that what is logged is what is posted.
    QList<QGeoPositionInfo> kept;
    for (const QGeoPositionInfo& fix : fixes) {
        if (!fix.isValid())
            continue;
        fixTimer_.stop(); // the source works, whether or not the fix moved far enough
        if (passesDistanceFilter(fix)) {
            kept.append(fix);
            lastPosted_ = fix;
            postNextFix_ = false;
        }
    }
    if (kept.isEmpty())
        return;
    appLog(QString("Received %1 new locations").arg(kept.size()));
    for (const QGeoPositionInfo& fix : kept) {
        appLog(QString("Location at %1: (lat: %2, long: %3). Accuracy: (%4, %5)")
                   .arg(QLocale().toString(fix.timestamp().toLocalTime(), QLocale::LongFormat))
                   .arg(fix.coordinate().latitude(), 0, 'f', 8)
                   .arg(fix.coordinate().longitude(), 0, 'f', 8)
                   .arg(accuracyOf(fix, QGeoPositionInfo::VerticalAccuracy), 0, 'f', 6)
                   .arg(accuracyOf(fix, QGeoPositionInfo::HorizontalAccuracy), 0, 'f', 6));
        postLocation(fix);
    }
}

void LocationService::postLocation(const QGeoPositionInfo& fix)
{
    // Doubles all the way: single precision would move a fix by up to a metre.
    const QVariantMap info{
        {"latitude", fix.coordinate().latitude()},
        {"longitude", fix.coordinate().longitude()},
        {"vertical-accuracy", accuracyOf(fix, QGeoPositionInfo::VerticalAccuracy)},
        {"horizontal-accuracy", accuracyOf(fix, QGeoPositionInfo::HorizontalAccuracy)},
        {"timestamp", fix.timestamp().toSecsSinceEpoch()},
    };
    NotificationCenter::defaultCenter().post(AppNotifications::kDidReceiveNewLocation, notificationObject(this), info);
}

void LocationService::sourceError(QGeoPositionInfoSource::Error error)
{
    if (error == QGeoPositionInfoSource::AccessError) {
        handleAuthorizationChange(Denied);
        return;
    }
    if (error == QGeoPositionInfoSource::NoError)
        return;
    appLog(QString("[Location Manager] Failed with error: %1").arg(int(error)));
    // A source that fails before its first fix is not going to give one.
    if (isWaitingForFix())
        noFix(QString("the source failed with error %1").arg(int(error)));
}

void LocationService::noFix(const QString& why)
{
    appLog(AppLog::Warning, "[LocationService] No location: " + why + "; publishing it is turned off");
    stopNotifications();
    if (AppShell* shell = appShell())
        shell->showInAppNotification(localized("SettingsPresence_LocationNoFix"));
    notifyPublishLocationNotAllowed();
}

void LocationService::handleAuthorizationChange(Authorization status)
{
    authorization_ = status;
    appLog(QString("[Location Manager] Authorization state changed to: %1 ('%2')")
               .arg(isStatusAuthorized(status) ? "Authorized" : "Not authorized", authorizationStatusToString(status)));
    switch (status) {
    case NotDetermined:
        break; // the desktop has no permission to ask for again
    case AuthorizedAlways:
    case AuthorizedWhenInUse:
        startNotifications();
        break;
    case Restricted:
    case Denied:
        presentLocationPermissionAlert();
        break;
    }
}

void LocationService::presentLocationPermissionAlert()
{
    appLog("[LocationService] Location is not available: publishing it is turned off");
    if (!g_alertPresenter) { // no window: what either of the alert's buttons does
        notifyPublishLocationNotAllowed();
        return;
    }
    if (alertShown_)
        return;
    alertShown_ = true;
    QPointer<LocationService> self(this);
    g_alertPresenter([self] {
        if (!self)
            return;
        self->alertShown_ = false;
        self->notifyPublishLocationNotAllowed();
    });
}

void LocationService::notifyPublishLocationNotAllowed()
{
    if (SettingsService* store = settings())
        store->setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, false);
    NotificationCenter::defaultCenter().post(AppNotifications::kSettingsReload);
}
