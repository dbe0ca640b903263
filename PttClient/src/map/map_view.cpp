#include "map_view.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <marble/FileManager.h>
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
            if (!viewport->screenCoordinates(pin.longitude * kDegree, pin.latitude * kDegree, x, y))
                continue;
            if (!pin.image.isNull()) {
                const QPointF topLeft(x - pin.image.width() / 2.0, y - pin.image.height());
                painter->drawImage(topLeft, pin.image);
            }
            if (entry.first == view_.selected_) {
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
        box.moveCenter(QPointF(above.x(), above.y() - box.height() / 2 - 4));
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
    if (marble_) {
        marble_->removeLayer(layer_.get());
        delete marble_;
    }
}

void MapView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!marble_ && !unavailable_)
        makeMap();
}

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
    layout()->addWidget(marble_);
    appLog(AppLog::Info, kTag + "Map made with the theme " + marble_->mapThemeId());
    // The map takes its size from the layout; give it one now so that the region fits it.
    marble_->resize(size());
    if (pendingRegion_)
        applyRegion(*pendingRegion_);
    else if (pendingFit_)
        applyFit();
    pendingRegion_.reset();
    pendingFit_ = false;
}

void MapView::setPin(const QString& id, const MapPin& pin)
{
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

void MapView::showRegion(double latitude, double longitude, double spanMetres)
{
    const Region region{latitude, longitude, spanMetres};
    if (!marble_) {
        pendingRegion_ = region;
        pendingFit_ = false;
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
        pendingFit_ = true;
        pendingRegion_.reset();
        return;
    }
    applyFit();
}

void MapView::applyRegion(const Region& region)
{
    const double halfLatitude = region.spanMetres / 2 / kMetresPerDegreeLatitude;
    const double cosine = std::max(std::cos(region.latitude * kDegree), 0.01);
    const double halfLongitude = std::min(halfLatitude / cosine, 180.0);
    const double north = std::min(region.latitude + halfLatitude, 85.0);
    const double south = std::max(region.latitude - halfLatitude, -85.0);
    marble_->centerOn(Marble::GeoDataLatLonBox(north, south, region.longitude + halfLongitude,
                                               region.longitude - halfLongitude,
                                               Marble::GeoDataCoordinates::Degree));
    // The theme's zoom limits may keep the box from filling the view; the centre is the pin's.
    marble_->centerOn(region.longitude, region.latitude);
}

void MapView::applyFit()
{
    if (pins_.size() == 1) {
        const MapPin& only = pins_.begin()->second;
        applyRegion({only.latitude, only.longitude, kSinglePinSpanMetres});
        return;
    }
    double north = -90, south = 90, east = -180, west = 180;
    for (const auto& entry : pins_) {
        north = std::max(north, entry.second.latitude);
        south = std::min(south, entry.second.latitude);
        east = std::max(east, entry.second.longitude);
        west = std::min(west, entry.second.longitude);
    }
    const double marginLatitude = std::max((north - south) * kFitMargin, 0.005);
    const double marginLongitude = std::max((east - west) * kFitMargin, 0.005);
    north = std::min(north + marginLatitude, 85.0);
    south = std::max(south - marginLatitude, -85.0);
    east = std::min(east + marginLongitude, 180.0);
    west = std::max(west - marginLongitude, -180.0);
    marble_->centerOn(Marble::GeoDataLatLonBox(north, south, east, west, Marble::GeoDataCoordinates::Degree));
}

void MapView::setSelectedPin(const QString& id)
{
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
    return QPointF(marble_->centerLatitude(), marble_->centerLongitude());
}

std::optional<QPointF> MapView::pinPosition(const QString& id) const
{
    auto it = pins_.find(id);
    if (!marble_ || it == pins_.end())
        return std::nullopt;
    qreal x = 0, y = 0;
    if (!marble_->viewport()->screenCoordinates(it->second.longitude * kDegree, it->second.latitude * kDegree, x, y))
        return std::nullopt;
    const QPointF inView = marble_->mapTo(this, QPoint(0, 0)) + QPointF(x, y);
    if (!insideSize(QPointF(x, y), marble_->size()))
        return std::nullopt;
    return inView;
}

void MapView::repaintPins()
{
    if (marble_)
        marble_->update();
}
