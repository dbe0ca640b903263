// The map with pins, on the test program's own X server with the offline theme.
#include <gtest/gtest.h>

#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <QTest>

#include "map_view.h"
#include "qstring_print.h"

namespace {

constexpr int kWaitMs = 30000;

QImage solid(const QColor& color, int size = 20)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

MapPin pinAt(double latitude, double longitude, const QColor& color, const QString& title = QString())
{
    return MapPin{latitude, longitude, solid(color), title};
}

// Pixels of `color` in the square of `size` just above `at` (where a pin's image is drawn).
int pixelsOf(const QImage& frame, const QPointF& at, const QColor& color, int size = 20)
{
    int count = 0;
    const QRect area(int(at.x()) - size / 2, int(at.y()) - size, size, size);
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (!frame.rect().contains(x, y))
                continue;
            const QColor pixel = frame.pixelColor(x, y);
            if (std::abs(pixel.red() - color.red()) < 16 && std::abs(pixel.green() - color.green()) < 16 &&
                std::abs(pixel.blue() - color.blue()) < 16)
                ++count;
        }
    }
    return count;
}

void saveScreenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    EXPECT_TRUE(widget->grab().save(QString(PTT_SCREENSHOT_DIR) + "/" + name + ".png"));
}

const QColor kMagenta(255, 0, 255);
const QColor kGreen(0, 200, 0);
const QColor kOrange(255, 140, 0);

class MapViewTest : public ::testing::Test {
protected:
    ~MapViewTest() override
    {
        // The map's loaders go with deleteLater: let them, before the program ends.
        owned.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void showMap()
    {
        view.resize(800, 600);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, kWaitMs));
        ASSERT_TRUE(view.isMapReady());
    }

    QImage frame() { return view.grab().toImage(); }

    // The map loads its land and places in the background; each painting says whether it
    // had them all.
    void waitUntilSettled()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !frame().isNull() && view.isMapComplete(); }, kWaitMs));
    }

    QPointF positionOf(const QString& id)
    {
        auto at = view.pinPosition(id);
        EXPECT_TRUE(at.has_value()) << id.toStdString();
        return at.value_or(QPointF(-100, -100));
    }

    static void expectNear(const QPointF& actual, double latitude, double longitude)
    {
        EXPECT_NEAR(actual.x(), latitude, 1e-3);
        EXPECT_NEAR(actual.y(), longitude, 1e-3);
    }

    std::unique_ptr<MapView> owned = std::make_unique<MapView>();
    MapView& view = *owned;
};

TEST_F(MapViewTest, PinsAreAddedMovedAndRemovedByTheirIds)
{
    showMap();
    view.setPin("alice", pinAt(52.52, 13.40, kMagenta, "Alice"));
    view.setPin("bob", pinAt(52.50, 13.45, kGreen, "Bob"));
    view.setPin("carol", pinAt(52.54, 13.35, kOrange, "Carol"));
    EXPECT_EQ(view.pinCount(), 3);
    view.fitAllPins();
    for (const char* id : {"alice", "bob", "carol"})
        EXPECT_TRUE(view.pinPosition(id).has_value()) << id;
    view.setSelectedPin("alice");
    waitUntilSettled();
    saveScreenshot(&view, "map-pins");

    // Moving is replacing under the same id.
    view.setPin("bob", pinAt(52.51, 13.38, kGreen, "Bob"));
    EXPECT_EQ(view.pinCount(), 3);
    ASSERT_TRUE(view.pin("bob"));
    EXPECT_DOUBLE_EQ(view.pin("bob")->latitude, 52.51);
    EXPECT_DOUBLE_EQ(view.pin("bob")->longitude, 13.38);

    EXPECT_TRUE(view.removePin("carol"));
    EXPECT_FALSE(view.removePin("carol"));
    EXPECT_FALSE(view.removePin("nobody"));
    EXPECT_EQ(view.pinCount(), 2);
    EXPECT_FALSE(view.pin("carol"));
    EXPECT_FALSE(view.pinPosition("carol"));

    // The selection goes with its pin.
    EXPECT_TRUE(view.removePin("alice"));
    EXPECT_TRUE(view.selectedPin().isEmpty());
    view.removeAllPins();
    EXPECT_EQ(view.pinCount(), 0);
}

TEST_F(MapViewTest, APinIsPaintedAtItsPlaceAndGoneFromThePaintingWhenMovedOrRemoved)
{
    showMap();
    view.setPin("alice", pinAt(48.85, 2.35, kMagenta));
    ASSERT_TRUE(view.centerOnPin("alice", 20000));
    const QPointF first = positionOf("alice");
    // The pin's foot is where the map puts its position, in the middle of the view.
    EXPECT_NEAR(first.x(), view.width() / 2.0, 2);
    EXPECT_NEAR(first.y(), view.height() / 2.0, 2);
    EXPECT_GT(pixelsOf(frame(), first, kMagenta), 300);

    // Moved: painted at the new place, and nothing left at the old.
    view.setPin("alice", pinAt(48.95, 2.60, kMagenta));
    const QPointF moved = positionOf("alice");
    EXPECT_GT(QLineF(first, moved).length(), 40);
    QImage after = frame();
    EXPECT_GT(pixelsOf(after, moved, kMagenta), 300);
    EXPECT_EQ(pixelsOf(after, first, kMagenta), 0);

    view.removePin("alice");
    EXPECT_EQ(pixelsOf(frame(), moved, kMagenta), 0);
}

TEST_F(MapViewTest, CentresOnOnePinOrFitsThemAll)
{
    showMap();
    const struct {
        const char* id;
        double latitude, longitude;
    } pins[] = {
        {"north", 60.17, 24.94},
        {"south", 41.90, 12.50},
        {"west", 40.42, -3.70},
        {"east", 52.23, 21.01},
    };
    for (const auto& p : pins)
        view.setPin(p.id, pinAt(p.latitude, p.longitude, kGreen));

    for (const auto& p : pins) {
        SCOPED_TRACE(p.id);
        ASSERT_TRUE(view.centerOnPin(p.id));
        ASSERT_TRUE(view.center());
        expectNear(*view.center(), p.latitude, p.longitude);
    }
    // A 1 km region around one pin leaves the others off the view.
    EXPECT_FALSE(view.pinPosition("west"));

    const QPointF before = *view.center();
    EXPECT_FALSE(view.centerOnPin("nobody"));
    expectNear(*view.center(), before.x(), before.y());

    view.fitAllPins();
    for (const auto& p : pins)
        EXPECT_TRUE(view.pinPosition(p.id).has_value()) << p.id;
}

TEST_F(MapViewTest, PinsAndCentringSetBeforeTheFirstShowTakeEffectWithTheMap)
{
    view.setPin("alice", pinAt(35.68, 139.69, kMagenta, "Alice"));
    view.setPin("bob", pinAt(35.69, 139.70, kGreen, "Bob"));
    EXPECT_TRUE(view.centerOnPin("bob"));
    EXPECT_FALSE(view.isMapReady());
    EXPECT_FALSE(view.center());
    showMap();
    EXPECT_EQ(view.pinCount(), 2);
    expectNear(*view.center(), 35.69, 139.70);
    EXPECT_TRUE(view.pinPosition("bob").has_value());
}

TEST_F(MapViewTest, TheSelectedPinShowsItsTitle)
{
    showMap();
    view.setPin("alice", pinAt(48.85, 2.35, kMagenta, "Alice"));
    view.centerOnPin("alice", 20000);
    waitUntilSettled();
    const QPointF at = positionOf("alice");
    // The callout sits above the pin's image.
    const QRect callout(int(at.x()) - 30, int(at.y()) - 50, 60, 26);
    const QImage plain = frame().copy(callout);
    view.setSelectedPin("alice");
    EXPECT_EQ(view.selectedPin(), "alice");
    EXPECT_NE(frame().copy(callout), plain);
    saveScreenshot(&view, "map-pin-selected");
    view.setSelectedPin("nobody");
    EXPECT_TRUE(view.selectedPin().isEmpty());
    EXPECT_EQ(frame().copy(callout), plain);
}

} // namespace
