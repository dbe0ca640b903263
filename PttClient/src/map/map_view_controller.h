#ifndef PTT_MAP_VIEW_CONTROLLER_H
#define PTT_MAP_VIEW_CONTROLLER_H

#include <QPointer>

#include "base_view_controller.h"
#include "velk.h"

#include "map_behavior.h"
class MapView;
class QPushButton;

/* The map of the contacts' pins: the map tab (no user in focus), or the one-user map presented
 * over the window, centred on its user, with a close button. */
class MapViewController : public BaseViewController {
    Q_OBJECT
public:
    explicit MapViewController(QWidget* parent = nullptr);
    /* The one-user map. */
    explicit MapViewController(const VelkUser& focusUser, QWidget* parent = nullptr);

    const VelkUser& focusUser() const { return focusUser_; }
    MapBehavior* mapBehavior() const { return mapBehavior_; }
    MapView* mapView() const { return mapView_; }
    /* Null on the map tab. */
    QPushButton* closeButton() const { return closeButton_; }

    void dismiss();

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void buildView();

    VelkUser focusUser_;
    MapView* mapView_ = nullptr;
    QPointer<MapBehavior> mapBehavior_;
    QPushButton* closeButton_ = nullptr;
};

#endif
