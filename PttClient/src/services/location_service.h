#ifndef PTT_LOCATION_SERVICE_H
#define PTT_LOCATION_SERVICE_H

#include <functional>
#include <memory>

#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QObject>
#include <QTimer>

/* Turns the position source's fixes into PttAppDidReceiveNewLocationNotification, from which
 * PttService publishes the user's location. Follows setting 13 (publishing on) and setting 14
 * (the distance in metres a fix must move from the last one posted before it is posted).
 * Where publishing is on but no location can be had (no source, a refusing one, or one that
 * gives no fix in time), publishing is turned off and the user is told.
 * Lives on the main thread; made there by the first sharedInstance(). */
class LocationService : public QObject {
    Q_OBJECT
public:
    /* The desktop's counterparts of the phone's authorization states. */
    enum Authorization {
        NotDetermined = 0,
        Restricted = 1,
        Denied = 2,
        AuthorizedAlways = 3,
        AuthorizedWhenInUse = 4,
    };
    using SourceFactory = std::function<QGeoPositionInfoSource*(QObject* parent)>;
    /* Shows the location-not-available alert; `done` runs once it is answered, either way. */
    using PermissionAlertPresenter = std::function<void(std::function<void()> done)>;
    /* How long a started source may go without a fix. */
    static constexpr int kDefaultFixTimeoutMs = 60000;

    /* Made at the first call, with the source of the factory given before it (the system's
     * default source otherwise). */
    static LocationService* sharedInstance();
    /* The instance if one exists, never making one. */
    static LocationService* existingInstance();
    /* For tests: drops the shared instance; the next sharedInstance() makes a new one. */
    static void disposeSharedInstance();
    static void setSourceFactory(SourceFactory factory);
    /* The window's alert; without one the alert's outcome comes at once. */
    static void setPermissionAlertPresenter(PermissionAlertPresenter presenter);
    /* For tests: applies to sources started after the call. */
    static void setFixTimeout(int ms);

    ~LocationService() override;

    void startNotifications();
    void stopNotifications();
    void refreshLocation();
    void thresholdChanged();
    void locationStatusChanged();

    /* No source: restricted; a source: authorized when in use, until it reports an access
     * error, which counts as denied. */
    Authorization authorizationStatus() const { return authorization_; }
    static bool isStatusAuthorized(int status);
    static QString authorizationStatusToString(int status);
    bool isUpdating() const { return updating_; }
    /* Started, and no fix yet. */
    bool isWaitingForFix() const { return fixTimer_.isActive(); }
    /* The last fix posted; invalid before the first. */
    QGeoPositionInfo lastPosted() const { return lastPosted_; }
    QGeoPositionInfoSource* source() const { return source_; }

    /* Fixes as the source delivers them: each is logged, and posted unless it is closer than
     * the distance filter to the last one posted. */
    void handleNewLocations(const QList<QGeoPositionInfo>& fixes);
    void handleAuthorizationChange(Authorization status);
    void presentLocationPermissionAlert();
    void notifyPublishLocationNotAllowed();

private:
    explicit LocationService(QGeoPositionInfoSource* source);
    void registerNotificationListeners();
    void sourceError(QGeoPositionInfoSource::Error error);
    bool passesDistanceFilter(const QGeoPositionInfo& fix) const;
    void postLocation(const QGeoPositionInfo& fix);
    /* The source gave nothing it can be waited for: publishing goes off, with a notice. */
    void noFix(const QString& why);

    QGeoPositionInfoSource* source_ = nullptr; // owned (child)
    Authorization authorization_ = NotDetermined;
    bool updating_ = false;
    double distanceFilter_ = 0;
    QGeoPositionInfo lastPosted_;
    bool postNextFix_ = false; // a refresh wants the next fix wherever it is
    bool alertShown_ = false;
    QTimer fixTimer_;
};

#endif
