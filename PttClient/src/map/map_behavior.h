#ifndef PTT_MAP_BEHAVIOR_H
#define PTT_MAP_BEHAVIOR_H

#include <map>
#include <memory>
#include <optional>

#include <QPointer>

#include "behavior.h"
#include "user_map_pin.h"
#include "velk.h"

#include "map_view.h"

/* Keeps the pins of one map view in step with the contacts: one pin per contact with a valid
 * location, reloaded on every presence or location change and on every change of the contact
 * list, gone when the contact leaves the list or loses its location. The map first shows the
 * device's own last position, else the located contacts, else the whole world until one of
 * them is known; once that view is taken, or the user has moved the map, reloads leave the
 * view alone. Main thread, except that the notifications may come on any. */
class MapBehavior : public Behavior {
    Q_OBJECT
public:
    /* The map view's pin of the device's own location, from the location service's fixes. */
    static const char* const kOwnLocationPinId;

    /* Made in code: configure runs at once, before any map view is given. */
    explicit MapBehavior(QObject* owner = nullptr);
    ~MapBehavior() override;

    MapView* mapView() const { return mapView_; }
    /* The map view that shows the pins; it gets the pins at once. */
    void setMapView(MapView* view);
    const VelkUser& focusUser() const { return focusUser_; }

    /* As an interface file would, once the map view is set. */
    void awakeFromNib();
    /* Asks the contact list for the users and shows their pins when it answers; nothing without
     * an engine core. */
    void updateUserPins();
    /* The contact list's answer: every user with a valid location gets a new pin, the pins of
     * users no longer there or without a location go. */
    void showUserPins(const VelkList<VelkUser>& users);
    void addOrUpdateAnnotation(const UserMapPin& pin);
    /* Centres on the user's location, 1,000 metres across, and selects the user's pin once it
     * is there; a user without a valid location leaves the region as it is. */
    void centerAtUser(const VelkUser& user);
    void showOwnLocation(double latitude, double longitude);
    /* The region around the own position that the map first shows. */
    static constexpr double kOwnSpanMetres = 5000;

    /* The pins on the map, by URI. */
    const std::map<QString, UserMapPin>& pins() const { return pins_; }

private:
    struct Liveness {
        MapBehavior* behavior; // cleared on the main thread when the behaviour goes
    };

    void configure();
    void registerNotificationListeners();
    void presenceUpdated();
    void removePin(const QString& uri);
    void selectFocusPin();
    void chooseFirstView();
    /* Runs `task` on the main thread with the behaviour, if it still exists then. */
    static void onMainWithBehavior(const std::weak_ptr<Liveness>& alive, std::function<void(MapBehavior&)> task);

    QPointer<MapView> mapView_;
    VelkUser focusUser_;
    std::map<QString, UserMapPin> pins_;
    std::optional<MapPin> ownLocation_;
    bool viewChosen_ = false; // by what the map first shows, a focus user or the user
    std::shared_ptr<Liveness> alive_;
};

#endif
