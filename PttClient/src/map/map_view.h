#ifndef PTT_MAP_VIEW_H
#define PTT_MAP_VIEW_H

#include <map>
#include <memory>
#include <optional>

#include <QImage>
#include <QPointF>
#include <QString>
#include <QWidget>

namespace Marble {
class MarbleWidget;
}
class QLabel;
class QToolButton;

/* One pin: where, what it looks like, and the text of its callout. */
struct MapPin {
    double latitude = 0;  // degrees
    double longitude = 0; // degrees
    QImage image;         // drawn with its bottom centre on the position
    QString title;        // shown while the pin is selected
};

/* The part of the world a map shows, in degrees. */
struct MapRegion {
    double north = 0, south = 0, east = 0, west = 0;
};

/* A map of the offline world with pins named by ids of ours, and buttons to zoom in and out;
 * the wheel zooms too. The map itself is made when the view is first shown, and only on a
 * platform with a real display: the map widget cannot run on the offscreen platform, where
 * the view says so instead of showing a map. Pins, centring and selection may be set before
 * that and take effect when the map appears. Until something is shown, the map shows the
 * whole world.
 * All pins are painted by one layer, so that a thousand of them stay cheap to add and move.
 * Main thread only. */
class MapView : public QWidget {
    Q_OBJECT
public:
    /* The offline theme: vector land, borders and places that ship with the map data. */
    static constexpr const char* kThemeId = "earth/plain/plain.dgml";

    explicit MapView(QWidget* parent = nullptr);
    ~MapView() override;

    /* Adds the pin, or replaces (moves, restyles) the one with the same id. */
    void setPin(const QString& id, const MapPin& pin);
    /* False when there was no such pin. */
    bool removePin(const QString& id);
    void removeAllPins();
    int pinCount() const { return static_cast<int>(pins_.size()); }
    std::optional<MapPin> pin(const QString& id) const;

    /* Shows the region of `spanMetres` north to south and east to west around the point. */
    void showRegion(double latitude, double longitude, double spanMetres);
    /* showRegion around the pin; false when there is no such pin. */
    bool centerOnPin(const QString& id, double spanMetres = 1000);
    /* Shows every pin; nothing when there is none. */
    void fitAllPins();
    /* Shows the whole world. */
    void showWorld();

    /* The pin whose callout is open; an empty id closes it. */
    void setSelectedPin(const QString& id);
    QString selectedPin() const { return selected_; }

    /* Whether the map is there (shown once, on a real display). */
    bool isMapReady() const { return marble_ != nullptr; }
    /* Whether the map's data (land, places) are loaded and the last painting had them all. */
    bool isMapComplete() const;
    /* The centre of the map in degrees (latitude, longitude); none before the map is made. */
    std::optional<QPointF> center() const;
    /* What the map shows now, and its zoom level; none before the map is made. */
    std::optional<MapRegion> visibleRegion() const;
    std::optional<int> zoom() const;
    /* Null until the map is made. */
    QToolButton* zoomInButton() const { return zoomIn_; }
    QToolButton* zoomOutButton() const { return zoomOut_; }
    /* Where the pin's position is drawn, in this view's coordinates; none when it is off the
     * map or not on screen. */
    std::optional<QPointF> pinPosition(const QString& id) const;

    /* The map widget, for what this view does not cover; null until the map is made. */
    Marble::MarbleWidget* marbleWidget() const { return marble_; }

Q_SIGNALS:
    /* The user zoomed or moved the map (wheel, mouse, keys or the zoom buttons). */
    void movedByUser();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class PinLayer;
    struct Region {
        double latitude, longitude, spanMetres;
    };
    enum class Pending { Nothing, Region, Fit, World };

    void makeMap();
    void makeZoomButtons();
    void placeZoomButtons();
    void applyRegion(const Region& region);
    void applyFit();
    void applyWorld();
    void repaintPins();

    std::map<QString, MapPin> pins_;
    QString selected_;
    Marble::MarbleWidget* marble_ = nullptr;
    QLabel* unavailable_ = nullptr;
    QToolButton* zoomIn_ = nullptr;
    QToolButton* zoomOut_ = nullptr;
    std::unique_ptr<PinLayer> layer_;
    // What was asked for before the map existed.
    Pending pending_ = Pending::World;
    Region pendingRegion_{0, 0, 0};
    bool showingWorld_ = false; // kept fitting the view's width until something else is shown
};

#endif
