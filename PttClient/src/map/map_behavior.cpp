/*
 * Feeds a map view with pins from two sources, the contact list and the device's own location, and
 * decides what the map shows first. Notifications lead to a new request for the contacts, and the
 * answer is compared with pins_ to add, replace and remove pins. What is known is kept here, so a
 * map view set later gets it all at once. Work that may begin on another thread goes through
 * onMainWithBehavior, so pins_ and the view are touched on the main thread only, and not after the
 * behaviour has gone.
 */
#include "map_behavior.h"

#include <set>

#include <QIcon>

#include "app_log.h"
#include "app_notifications.h"
#include "location_service.h"
#include "main_queue.h"
#include "map_view.h"
#include "notification_center.h"
#include "ptt_service.h"

namespace {

constexpr double kFocusSpanMetres = 1000;
constexpr int kOwnPinSize = 24;

} // namespace

// Not a SIP URI, so no contact's pin can take its place.
const char* const MapBehavior::kOwnLocationPinId = "#own-location";

MapBehavior::MapBehavior(QObject* owner) : Behavior(owner), alive_(std::make_shared<Liveness>(Liveness{this}))
{
    configure();
}

MapBehavior::~MapBehavior()
{
    // Tasks already queued on the main thread outlive the removal of the observer, so the pointer
    // they check is cleared as well.
    NotificationCenter::defaultCenter().removeObserver(this);
    alive_->behavior = nullptr;
}

void MapBehavior::setMapView(MapView* view)
{
    // The old view must no longer set viewChosen_, which from here on speaks of the new one.
    if (mapView_)
        disconnect(mapView_, nullptr, this, nullptr);
    mapView_ = view;
    if (!view)
        return;
    // A new view has shown nothing yet, so its first region is chosen afresh from the pins and
    // location already held.
    viewChosen_ = false;
    connect(view, &MapView::movedByUser, this, [this] { viewChosen_ = true; });
    for (const auto& entry : pins_)
        view->setPin(entry.first, entry.second.annotationView());
    if (ownLocation_)
        view->setPin(kOwnLocationPinId, *ownLocation_);
    // Only after the pins are in the view, which ignores the selection of a pin it does not have.
    selectFocusPin();
    chooseFirstView();
}

void MapBehavior::awakeFromNib()
{
    configure();
}

// Runs from the constructor, when there is no map view yet, and again from awakeFromNib; each step
// therefore has to bear being repeated.
void MapBehavior::configure()
{
    updateUserPins();
    registerNotificationListeners();
    // Fixes posted before this map existed: the last one is where the device was.
    LocationService* location = LocationService::existingInstance();
    if (!ownLocation_ && location && location->lastPosted().isValid()) {
        const QGeoCoordinate at = location->lastPosted().coordinate();
        showOwnLocation(at.latitude(), at.longitude());
    }
    chooseFirstView();
}

// Acts once per view. If the contacts come first, the map fits their pins, and a location fix
// arriving later adds its pin without moving the map. The world view does not set viewChosen_, so
// the first known place still replaces it.
void MapBehavior::chooseFirstView()
{
    if (viewChosen_ || !mapView_)
        return;
    if (ownLocation_) {
        mapView_->showRegion(ownLocation_->latitude, ownLocation_->longitude, kOwnSpanMetres);
        viewChosen_ = true;
    } else if (!pins_.empty()) {
        mapView_->fitAllPins();
        viewChosen_ = true;
    } else {
        mapView_->showWorld(); // until a place is known
    }
}

void MapBehavior::registerNotificationListeners()
{
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.removeObserver(this); // configure may run twice (in code, then as from a file)
    // The observers hold a weak pointer instead of `this`, as a notification may come on another
    // thread while the behaviour is being destroyed.
    const std::weak_ptr<Liveness> alive = alive_;
    const auto reload = [alive](const Notification&) {
        onMainWithBehavior(alive, [](MapBehavior& behavior) { behavior.presenceUpdated(); });
    };
    center.addObserver(AppNotifications::kDidUpdatePresenceStatus, this, reload);
    center.addObserver(AppNotifications::kDidUpdateLocationStatus, this, reload);
    // A contact removed from the list brings no presence news, yet its pin must go.
    center.addObserver(AppNotifications::kDidChangeContacts, this, reload);
    center.addObserver(AppNotifications::kDidReceiveNewLocation, this, [alive](const Notification& notification) {
        const double latitude = notification.userInfo.value("latitude").toDouble();
        const double longitude = notification.userInfo.value("longitude").toDouble();
        onMainWithBehavior(alive, [latitude, longitude](MapBehavior& behavior) {
            behavior.showOwnLocation(latitude, longitude);
        });
    });
}

void MapBehavior::showOwnLocation(double latitude, double longitude)
{
    MapPin pin;
    pin.latitude = latitude;
    pin.longitude = longitude;
    pin.image = QIcon(":/images/settings-location").pixmap(kOwnPinSize, kOwnPinSize).toImage();
    // Kept also without a map view, for setMapView to hand over.
    ownLocation_ = pin;
    if (mapView_)
        mapView_->setPin(kOwnLocationPinId, pin);
    chooseFirstView();
}

void MapBehavior::presenceUpdated()
{
    appLog("[MapViewController] Updating users presence/location");
    updateUserPins();
}

void MapBehavior::updateUserPins()
{
    PttService* service = PttService::existingInstance();
    if (!service || !service->core())
        return;
    const std::weak_ptr<Liveness> alive = alive_;
    // The list may be answered after the behaviour has gone, hence the weak pointer here too.
    service->loadContacts([alive](const VelkList<VelkUser>& users, const VelkList<VelkGroup>&) {
        onMainWithBehavior(alive, [users](MapBehavior& behavior) { behavior.showUserPins(users); });
    });
}

void MapBehavior::showUserPins(const VelkList<VelkUser>& users)
{
    // The URIs of this answer's pins. With pins for a and b, and an answer that locates b and c, b
    // is replaced, c is added and a goes.
    std::set<QString> located;
    for (int i = 0; i < users.size(); ++i) {
        const VelkUser user = users.at(i);
        double latitude, longitude;
        if (!UserMapPin::locationCoordinate(user, &latitude, &longitude))
            continue;
        const UserMapPin pin(user);
        located.insert(pin.uri());
        addOrUpdateAnnotation(pin);
    }
    // A contact that left the list or lost its location must not stay on the map where it
    // was last seen as if it were still there.
    std::vector<QString> gone;
    for (const auto& entry : pins_)
        if (!located.count(entry.first))
            gone.push_back(entry.first);
    for (const QString& uri : gone)
        removePin(uri);
    // Replacing a pin clears its selection in the map view, so the focus user's pin is selected
    // again after each answer.
    selectFocusPin();
    chooseFirstView();
}

void MapBehavior::addOrUpdateAnnotation(const UserMapPin& pin)
{
    const QString uri = pin.uri();
    // Erased first because emplace would leave an existing entry, with its old position,
    // unchanged.
    const bool found = pins_.erase(uri) > 0;
    if (found && mapView_)
        mapView_->removePin(uri);
    appLog(QString::asprintf("[MapBehavior] %s Pin for: %s (%f,%f)", found ? "Updating" : "Adding",
                             uri.toUtf8().constData(), pin.latitude(), pin.longitude()));
    pins_.emplace(uri, pin);
    if (mapView_)
        mapView_->setPin(uri, pin.annotationView());
}

void MapBehavior::removePin(const QString& uri)
{
    pins_.erase(uri);
    if (mapView_)
        mapView_->removePin(uri);
    appLog("[MapBehavior] Removing Pin for: " + uri);
}

void MapBehavior::centerAtUser(const VelkUser& user)
{
    // Kept for later, since the user's pin may come only with a following answer of the contact
    // list.
    focusUser_ = VelkUser::copyOf(user);
    double latitude = 0, longitude = 0;
    if (UserMapPin::locationCoordinate(focusUser_, &latitude, &longitude) && mapView_) {
        mapView_->showRegion(latitude, longitude, kFocusSpanMetres);
        // Set so that a later answer or location fix does not move the map away from this user.
        viewChosen_ = true;
    }
    appLog(QString::asprintf("[MapBehavior] Set Map Center for '%s' at: (%f,%f)", focusUser_.name(), latitude,
                             longitude));
    selectFocusPin();
}

void MapBehavior::selectFocusPin()
{
    if (focusUser_.isNull() || !mapView_)
        return;
    const QString uri = QString::fromUtf8(focusUser_.uri());
    if (pins_.count(uri))
        mapView_->setSelectedPin(uri);
}

void MapBehavior::onMainWithBehavior(const std::weak_ptr<Liveness>& alive, std::function<void(MapBehavior&)> task)
{
    // The check is made inside the queued task, on the thread that clears the pointer, so the
    // behaviour cannot go between the check and the call.
    runOnMain([alive, task] {
        const std::shared_ptr<Liveness> live = alive.lock();
        if (live && live->behavior)
            task(*live->behavior);
    });
}
