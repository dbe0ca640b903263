/*
 * Builds the map screen and joins a MapBehavior to its MapView, with a close button when there is
 * a user in focus. Construction does all the wiring; each appearance then hands the main thread
 * the work that fills the map: centring on the focused user, if any, and after it the pin update.
 */
#include "map_view_controller.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "main_queue.h"
#include "map_behavior.h"
#include "map_view.h"
#include "string_table.h"

MapViewController::MapViewController(QWidget* parent) : MapViewController(VelkUser(), parent) {}

// A null user is kept as a null one without going through copyOf; buildView and viewWillAppear
// test it to choose the form.
MapViewController::MapViewController(const VelkUser& focusUser, QWidget* parent)
    : BaseViewController(parent), focusUser_(focusUser.isNull() ? VelkUser() : VelkUser::copyOf(focusUser))
{
    setObjectName("MapViewController");
    buildView();
}

void MapViewController::buildView()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (!focusUser_.isNull()) {
        closeButton_ = new QPushButton(localized("Map_Close"), this);
        closeButton_->setObjectName("mapCloseButton");
        connect(closeButton_, &QPushButton::clicked, this, &MapViewController::dismiss);
        layout->addWidget(closeButton_, 0, Qt::AlignRight);
    }
    mapView_ = new MapView(this);
    layout->addWidget(mapView_, 1);
    // The behaviour is the screen's child and the map view's delegate, as the screen's
    // interface file would join them.
    mapBehavior_ = new MapBehavior(this);
    // The view is handed over first, so the behaviour already has it when awakeFromNib runs.
    mapBehavior_->setMapView(mapView_);
    mapBehavior_->awakeFromNib();
}

void MapViewController::viewDidLoad()
{
    setTitle(localized("Menu_Tab_Map"));
}

void MapViewController::viewWillAppear(bool)
{
    // The tasks may run after the screen is gone, so they check this pointer before touching its
    // members.
    QPointer<MapViewController> self(this);
    if (!focusUser_.isNull()) {
        const VelkUser user = focusUser_;
        runOnMain([self, user] {
            if (self && self->mapBehavior_)
                self->mapBehavior_->centerAtUser(user);
        });
    }
    runOnMain([self] {
        if (self && self->mapBehavior_)
            self->mapBehavior_->updateUserPins();
    });
}

void MapViewController::dismiss()
{
    dismissViewController(true);
}
