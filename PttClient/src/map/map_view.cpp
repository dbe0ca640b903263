/*
 * Wraps a Marble map widget that is made only when the view is first shown. Until then pins are
 * stored and the last request for a region, a fit or the world is remembered; makeMap carries it
 * out. Afterwards the show methods act on the map directly, and a custom layer paints the pins
 * from pins_ at each repaint, so a changed pin needs no more than an update. The flag
 * showingWorld_ lets a resize fit the world to the new width, until a region is shown or the user
 * moves the map. Where no map can be made, a label stands in its place.
 */
#include "map_view.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <marble/FileManager.h>
#include <marble/GeoDataLatLonAltBox.h>
#include <marble/GeoDataLatLonBox.h>
#include <marble/GeoPainter.h>
#include <marble/LayerInterface.h>
#include <marble/MarbleModel.h>
#include <marble/MarbleWidget.h>
#include <marble/RenderPlugin.h>
#include <marble/ViewportParams.h>

#include "app_log.h"
#include "string_table.h"

namespace {

const QString kTag = QStringLiteral("[Map] ");
constexpr double kMetresPerDegreeLatitude = 111320.0;
constexpr double kDegree = M_PI / 180.0;
// Room around the pins when all are shown, so that none sits on the edge.
constexpr double kFitMargin = 0.15;
// A region for a single pin when all are shown.
constexpr double kSinglePinSpanMetres = 1000;
// Mercator's latitudes end short of the poles.
constexpr double kMercatorLimit = 85.0;
constexpr int kZoomButtonSize = 34;
constexpr int kZoomButtonMargin = 10;

// The right and bottom edges are outside: in a width of 100, x = 99.5 is inside and x = 100 is
// not.
bool insideSize(const QPointF& point, const QSize& size)
{
    return point.x() >= 0 && point.y() >= 0 && point.x() < size.width() && point.y() < size.height();
}

} // namespace

/* Paints every pin in one pass, above the map and its places. */
class MapView::PinLayer : public Marble::LayerInterface {
public:
    explicit PinLayer(const MapView& view) : view_(view) {}

    QStringList renderPosition() const override { return {QStringLiteral("ORBIT")}; }

    bool render(Marble::GeoPainter* painter, Marble::ViewportParams* viewport, const QString&,
                Marble::GeoSceneLayer*) override
    {
        const MapPin* selected = nullptr;
        QPointF selectedAt;
        for (const auto& entry : view_.pins_) {
            qreal x = 0, y = 0;
            const MapPin& pin = entry.second;
            // Marble takes radians here while pins hold degrees. A pin without a place on the
            // screen is skipped, and so is its callout.
            if (!viewport->screenCoordinates(pin.longitude * kDegree, pin.latitude * kDegree, x, y))
                continue;
            if (!pin.image.isNull()) {
                // The middle of the image's bottom edge marks the location: a 24 by 24 image for
                // the point (100, 200) is drawn from (88, 176).
                const QPointF topLeft(x - pin.image.width() / 2.0, y - pin.image.height());
                painter->drawImage(topLeft, pin.image);
            }
            if (entry.first == view_.selected_) {
                // Only noted in the loop and drawn after it, so that no other pin covers the
                // callout.
                selected = &pin;
                selectedAt = QPointF(x, y - pin.image.height());
            }
        }
        if (selected)
            drawCallout(painter, *selected, selectedAt);
        return true;
    }

private:
    static void drawCallout(QPainter* painter, const MapPin& pin, const QPointF& above)
    {
        if (pin.title.isEmpty())
            return;
        const QFontMetrics metrics(painter->font());
        const QRectF text = metrics.boundingRect(pin.title);
        QRectF box(0, 0, text.width() + 12, text.height() + 8);
        // Leaves 4 pixels between box and image. A text of 60 by 16 gives a box of 72 by 24; above
        // a pin whose top is at y = 176, it reaches from 148 to 172.
        box.moveCenter(QPointF(above.x(), above.y() - box.height() / 2 - 4));
        // The map goes on using this painter after the layer, so its pen and brush are put back at
        // the end.
        painter->save();
        painter->setPen(QColor(80, 80, 80));
        painter->setBrush(QColor(255, 255, 255, 235));
        painter->drawRoundedRect(box, 4, 4);
        painter->setPen(Qt::black);
        // A peer's name as plain text: drawText never reads markup.
        painter->drawText(box, Qt::AlignCenter, pin.title);
        painter->restore();
    }

    const MapView& view_;
};

MapView::MapView(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

MapView::~MapView()
{
    // The map is deleted here and not left to the QWidget base, which deletes its children only
    // after the members, and so the layer the map paints with, have gone.
    if (marble_) {
        marble_->removeEventFilter(this);
        marble_->removeLayer(layer_.get());
        delete marble_;
    }
}

void MapView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Later shows find either the map or the label and make nothing.
    if (!marble_ && !unavailable_)
        makeMap();
}

void MapView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeZoomButtons();
    // The world's radius follows from the width, so it is worked out anew; a region or a view the
    // user chose is left alone.
    if (marble_ && showingWorld_)
        applyWorld();
}

bool MapView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == marble_) {
        switch (event->type()) {
        case QEvent::Wheel:
        case QEvent::MouseButtonPress:
        case QEvent::KeyPress:
            // A press or a key counts as a move at once, before the map has changed. The event
            // itself is passed on, so the map still handles it.
            showingWorld_ = false;
            Q_EMIT movedByUser();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Prepares the map completely before carrying out the pending request, which needs the projection,
// the theme and the size. On the offscreen platform marble_ stays null, so later requests are only
// remembered and the getters return nothing.
void MapView::makeMap()
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // The map widget's web view needs an OpenGL context, and dies without one.
        appLog(AppLog::Warning, kTag + "No map on the offscreen platform: it needs a display");
        unavailable_ = new QLabel(localized(QStringLiteral("Map_Unavailable")), this);
        unavailable_->setTextFormat(Qt::PlainText);
        unavailable_->setAlignment(Qt::AlignCenter);
        layout()->addWidget(unavailable_);
        return;
    }
    // The map's pop-up web view runs Chromium, whose sandbox refuses to start as root; it
    // shows nothing of ours, and without this the whole program ends.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        appLog(AppLog::Warning, kTag + "Running as root: the map's web view runs without its sandbox");
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    marble_ = new Marble::MarbleWidget(this);
    marble_->model()->setWorkOffline(true);
    marble_->setProjection(Marble::Mercator);
    marble_->setMapThemeId(kThemeId);
    // Only the map and our pins: no compass, overview, grid or other decorations.
    for (Marble::RenderPlugin* plugin : marble_->renderPlugins()) {
        plugin->setVisible(false);
        plugin->setEnabled(false);
    }
    marble_->setShowCrosshairs(false);
    layer_ = std::make_unique<PinLayer>(*this);
    marble_->addLayer(layer_.get());
    // Watched so that the user's own moves can be told from those made by code, which do not pass
    // through the filter's cases.
    marble_->installEventFilter(this);
    layout()->addWidget(marble_);
    makeZoomButtons();
    appLog(AppLog::Info, kTag + "Map made with the theme " + marble_->mapThemeId());
    // The map takes its size from the layout; give it one now so that the region fits it.
    marble_->resize(size());
    // Only the last request counts: a region followed by a fit gives the fit. If nothing was asked
    // for, the world is shown.
    switch (pending_) {
    case Pending::Region:
        applyRegion(pendingRegion_);
        break;
    case Pending::Fit:
        applyFit();
        break;
    case Pending::World:
    case Pending::Nothing:
        applyWorld();
        break;
    }
    pending_ = Pending::Nothing;
}

void MapView::makeZoomButtons()
{
    const auto make = [this](const char* name, const QString& text, const char* tip) {
        auto* button = new QToolButton(this);
        button->setObjectName(name);
        button->setText(text);
        button->setToolTip(localized(tip));
        button->setFixedSize(kZoomButtonSize, kZoomButtonSize);
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet("QToolButton { background: rgba(255, 255, 255, 225); color: #303030; border: 1px solid #909090;"
                              " border-radius: 4px; font-size: 18px; font-weight: bold; }"
                              "QToolButton:pressed { background: #d0d0d0; }");
        // The buttons lie over the map and outside the layout, so they are raised above it and
        // placed by hand. A child added to a visible parent also has to be shown explicitly.
        button->raise();
        button->show();
        return button;
    };
    zoomIn_ = make("mapZoomIn", QStringLiteral("+"), "Map_ZoomIn");
    zoomOut_ = make("mapZoomOut", QString(QChar(0x2212)), "Map_ZoomOut");
    connect(zoomIn_, &QToolButton::clicked, this, [this] {
        // Cleared before the zoom; otherwise the next resize would go back to the world view.
        showingWorld_ = false;
        Q_EMIT movedByUser();
        marble_->zoomIn();
    });
    connect(zoomOut_, &QToolButton::clicked, this, [this] {
        showingWorld_ = false;
        Q_EMIT movedByUser();
        marble_->zoomOut();
    });
    placeZoomButtons();
}

void MapView::placeZoomButtons()
{
    // A resize can come before the map and its buttons exist.
    if (!zoomIn_)
        return;
    // In a view 400 wide both buttons stand at x = 356, the upper one at y = 10 and the lower one
    // at y = 48.
    const int x = width() - kZoomButtonMargin - kZoomButtonSize;
    zoomIn_->move(x, kZoomButtonMargin);
    zoomOut_->move(x, kZoomButtonMargin + kZoomButtonSize + 4);
}

void MapView::setPin(const QString& id, const MapPin& pin)
{
    // Replaces a pin of the same id and keeps its selection, unlike removePin followed by setPin.
    pins_[id] = pin;
    repaintPins();
}

bool MapView::removePin(const QString& id)
{
    if (pins_.erase(id) == 0)
        return false;
    if (selected_ == id)
        selected_.clear();
    repaintPins();
    return true;
}

void MapView::removeAllPins()
{
    pins_.clear();
    selected_.clear();
    repaintPins();
}

std::optional<MapPin> MapView::pin(const QString& id) const
{
    auto it = pins_.find(id);
    if (it == pins_.end())
        return std::nullopt;
    return it->second;
}

// The span is the height and width of the region in metres, around the given centre in degrees.
void MapView::showRegion(double latitude, double longitude, double spanMetres)
{
    const Region region{latitude, longitude, spanMetres};
    if (!marble_) {
        pendingRegion_ = region;
        pending_ = Pending::Region;
        return;
    }
    applyRegion(region);
}

bool MapView::centerOnPin(const QString& id, double spanMetres)
{
    auto it = pins_.find(id);
    if (it == pins_.end())
        return false;
    showRegion(it->second.latitude, it->second.longitude, spanMetres);
    return true;
}

void MapView::fitAllPins()
{
    if (pins_.empty())
        return;
    if (!marble_) {
        // The pins are not measured yet: those added before the map is made are included in the
        // fit.
        pending_ = Pending::Fit;
        return;
    }
    applyFit();
}

void MapView::showWorld()
{
    if (!marble_) {
        pending_ = Pending::World;
        return;
    }
    applyWorld();
}

void MapView::applyWorld()
{
    // The world once across the view (the map fills it): the map draws the equator 4 radii long.
    showingWorld_ = true;
    // A view 800 wide gets a radius of 200, which draws the equator 800 pixels long. The lower
    // limit keeps the radius positive in a view narrower than 4 pixels.
    marble_->setRadius(std::max(1, width() / 4));
    marble_->centerOn(0, 0);
}

void MapView::applyRegion(const Region& region)
{
    showingWorld_ = false;
    const double halfLatitude = region.spanMetres / 2 / kMetresPerDegreeLatitude;
    // Degrees of longitude shrink towards the poles. At latitude 60 the cosine is 0.5, so 5,000
    // metres take about 0.022 degrees of latitude to each side but 0.045 of longitude. The floor
    // of 0.01 prevents a division by zero at a pole.
    const double cosine = std::max(std::cos(region.latitude * kDegree), 0.01);
    const double halfLongitude = std::min(halfLatitude / cosine, 180.0);
    const double north = std::min(region.latitude + halfLatitude, kMercatorLimit);
    const double south = std::max(region.latitude - halfLatitude, -kMercatorLimit);
    marble_->centerOn(Marble::GeoDataLatLonBox(north, south, region.longitude + halfLongitude,
                                               region.longitude - halfLongitude,
                                               Marble::GeoDataCoordinates::Degree));
    // The theme's zoom limits may keep the box from filling the view; the centre is the pin's.
    marble_->centerOn(region.longitude, region.latitude);
}

void MapView::applyFit()
{
    // Pins can have been removed between a remembered fit and the making of the map.
    if (pins_.empty()) {
        applyWorld();
        return;
    }
    showingWorld_ = false;
    if (pins_.size() == 1) {
        const MapPin& only = pins_.begin()->second;
        applyRegion({only.latitude, only.longitude, kSinglePinSpanMetres});
        return;
    }
    // Starts with the opposite extremes, so that the first pin replaces all four.
    double north = -90, south = 90, east = -180, west = 180;
    for (const auto& entry : pins_) {
        north = std::max(north, entry.second.latitude);
        south = std::min(south, entry.second.latitude);
        east = std::max(east, entry.second.longitude);
        west = std::min(west, entry.second.longitude);
    }
    // Pins at latitudes 50 and 52 get a margin of 0.3, so the box reaches from 49.7 to 52.3. The
    // minimum of 0.005 degrees keeps the box from collapsing when the pins share a latitude or
    // longitude.
    const double marginLatitude = std::max((north - south) * kFitMargin, 0.005);
    const double marginLongitude = std::max((east - west) * kFitMargin, 0.005);
    north = std::min(north + marginLatitude, kMercatorLimit);
    south = std::max(south - marginLatitude, -kMercatorLimit);
    east = std::min(east + marginLongitude, 180.0);
    west = std::max(west - marginLongitude, -180.0);
    marble_->centerOn(Marble::GeoDataLatLonBox(north, south, east, west, Marble::GeoDataCoordinates::Degree));
}

void MapView::setSelectedPin(const QString& id)
{
    // An id without a pin clears the selection and is not remembered, so the pin has to be set
    // first.
    selected_ = pins_.count(id) ? id : QString();
    repaintPins();
}

bool MapView::isMapComplete() const
{
    // The theme's land and places load in the background, which the render status misses.
    return marble_ && marble_->model()->fileManager()->pendingFiles() == 0 &&
        marble_->renderStatus() == Marble::Complete;
}

std::optional<QPointF> MapView::center() const
{
    if (!marble_)
        return std::nullopt;
    // The point's x is the latitude and its y the longitude, both in degrees.
    return QPointF(marble_->centerLatitude(), marble_->centerLongitude());
}

std::optional<MapRegion> MapView::visibleRegion() const
{
    if (!marble_)
        return std::nullopt;
    const Marble::GeoDataLatLonAltBox& box = marble_->viewport()->viewLatLonAltBox();
    const auto degree = Marble::GeoDataCoordinates::Degree;
    return MapRegion{box.north(degree), box.south(degree), box.east(degree), box.west(degree)};
}

std::optional<int> MapView::zoom() const
{
    if (!marble_)
        return std::nullopt;
    return marble_->zoom();
}

// Gives the place of the pin's location, not of its image's corner, in this widget's coordinates;
// nothing if the pin is unknown or off the map's visible part.
std::optional<QPointF> MapView::pinPosition(const QString& id) const
{
    auto it = pins_.find(id);
    if (!marble_ || it == pins_.end())
        return std::nullopt;
    qreal x = 0, y = 0;
    if (!marble_->viewport()->screenCoordinates(it->second.longitude * kDegree, it->second.latitude * kDegree, x, y))
        return std::nullopt;
    // The map's own coordinates are moved by its offset in this widget, while the test below
    // compares them unmoved with the map's size.
    const QPointF inView = marble_->mapTo(this, QPoint(0, 0)) + QPointF(x, y);
    if (!insideSize(QPointF(x, y), marble_->size()))
        return std::nullopt;
    return inView;
}

void MapView::repaintPins()
{
    // Before the map exists there is nothing to repaint; its first painting reads pins_ as it is
    // then.
    if (marble_)
        marble_->update();
}
