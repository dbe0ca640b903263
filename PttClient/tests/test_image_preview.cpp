// The photo preview driven like a user on the offscreen platform: its zoom limits, tap to
// zoom, the back button, and the zoom transitions in and out of the tapped bubble.
#include <gtest/gtest.h>

#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "chat_screen_double.h"
#include "image_preview_controller.h"
#include "image_zoom_animator.h"
#include "qstring_print.h"
#include "string_table.h"

namespace {

qreal alphaOf(QWidget* view)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

/* A picture with a pattern, so that the screenshots show where it sits. */
QImage picture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, ((x / 50 + y / 50) % 2) ? qRgb(240, 160, 40) : qRgb(40, 90, 200));
    return image;
}

void screenshot(QWidget* widget, const QString& name)
{
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    EXPECT_TRUE(widget->grab().save(QString(PTT_SCREENSHOT_DIR) + "/" + name + ".png"));
}

class ImagePreview : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        ASSERT_TRUE(chatWindow.show());
        screen->setSelectedView(screen->media);
    }

    /* Presents the preview from the chat screen and waits for the zoom in to end. */
    ImagePreviewNavigation* present(const QImage& image)
    {
        auto* navigation = new ImagePreviewNavigation(new ImagePreviewController(image));
        navigation->present(screen);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !navigation->isTransitioning(); }, 5000));
        return navigation;
    }

    /* A tap, and the wait for its animated zoom to end. */
    void tapAt(ImagePreviewController* preview, const QPoint& inViewport)
    {
        QTest::mouseClick(preview->scrollView()->viewport(), Qt::LeftButton, Qt::NoModifier, inViewport);
        EXPECT_TRUE(preview->isZooming());
        EXPECT_TRUE(QTest::qWaitFor([preview] { return !preview->isZooming(); }, 5000));
    }

    /* The picture's own pixel under a point of the visible area. */
    static QPointF imagePointAt(ImagePreviewController* preview, const QPoint& inViewport)
    {
        QScrollArea* scroll = preview->scrollView();
        const QPointF inView(inViewport.x() + scroll->horizontalScrollBar()->value(),
                             inViewport.y() + scroll->verticalScrollBar()->value());
        return preview->imageView()->toImage(inView);
    }

    ChatWindow chatWindow;
    QWidget& window = chatWindow.window;
    ChatScreenDouble* screen = chatWindow.screen;
};

TEST_F(ImagePreview, OpensFittedBetweenFitAndThreeTimes)
{
    ImagePreviewNavigation* navigation = present(picture(1600, 1200));
    ImagePreviewController* preview = navigation->preview();
    EXPECT_TRUE(navigation->isVisible());
    EXPECT_EQ(navigation->geometry(), window.rect());
    EXPECT_EQ(preview->scrollView()->viewport()->size(), QSize(800, 600));
    EXPECT_DOUBLE_EQ(preview->minimumZoomScale(), 0.5);
    EXPECT_DOUBLE_EQ(preview->maximumZoomScale(), 3.0);
    EXPECT_DOUBLE_EQ(preview->zoomScale(), 0.5);
    EXPECT_EQ(preview->imageZoomOutFrame(), QRectF(0, 65, 800, 600));
    screenshot(&window, "image-preview-fitted");

    // Ctrl+wheel, the desktop's pinch, stops at the limits.
    for (int i = 0; i < 3; ++i) {
        QWheelEvent out(QPointF(400, 300), QPointF(400, 300), QPoint(), QPoint(0, -120), Qt::NoButton,
                        Qt::ControlModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(preview->scrollView()->viewport(), &out);
    }
    EXPECT_DOUBLE_EQ(preview->zoomScale(), 0.5);
}

TEST_F(ImagePreview, PictureGrowsFromTheBubbleToWhereThePreviewShowsIt)
{
    auto* navigation = new ImagePreviewNavigation(new ImagePreviewController(picture(1200, 1200)));
    navigation->present(screen);
    QPropertyAnimation* grow = nullptr;
    for (auto* animation : window.findChildren<QPropertyAnimation*>())
        if (animation->propertyName() == "geometry")
            grow = animation;
    ASSERT_NE(grow, nullptr);
    auto* zoom = window.findChild<QWidget*>("imageZoomView");
    ASSERT_NE(zoom, nullptr);
    EXPECT_EQ(zoom->geometry(), QRect(screen->media->mapTo(&window, QPoint(0, 0)), screen->media->size()));
    // 1200x1200 fitted into 800x600 at 0.5: at the anchor of its own size (0, 0), under the bar.
    EXPECT_EQ(grow->endValue().toRect(), QRect(0, 65, 600, 600));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !navigation->isTransitioning(); }, 5000));
    EXPECT_EQ(navigation->preview()->imageZoomOutFrame(), QRectF(0, 65, 600, 600));
    EXPECT_EQ(navigation->preview()->imageView()->anchor(), QPointF(0, 0));
}

TEST_F(ImagePreview, EachTapZoomsByHalfAgainAroundThePointUpToThree)
{
    ImagePreviewController* preview = present(picture(1600, 1200))->preview();
    const QPoint centre(400, 300);
    const QPointF tapped = imagePointAt(preview, centre);
    EXPECT_EQ(tapped, QPointF(800, 600));
    const double expected[] = {0.75, 1.125, 1.6875, 2.53125, 3.0, 3.0};
    for (double scale : expected) {
        SCOPED_TRACE(scale);
        tapAt(preview, centre);
        EXPECT_DOUBLE_EQ(preview->zoomScale(), scale);
        // The tapped point stays under the finger.
        const QPointF now = imagePointAt(preview, centre);
        EXPECT_NEAR(now.x(), tapped.x(), 1.0);
        EXPECT_NEAR(now.y(), tapped.y(), 1.0);
        if (scale == 1.125)
            screenshot(&window, "image-preview-zoomed");
    }
    // Away from the centre, a tap zooms around where it landed (as far as the picture reaches).
    preview->setZoomScale(preview->minimumZoomScale());
    const QPointF corner = imagePointAt(preview, QPoint(480, 360));
    tapAt(preview, QPoint(480, 360));
    const QPointF centred = imagePointAt(preview, centre);
    EXPECT_NEAR(centred.x(), corner.x(), 1.0);
    EXPECT_NEAR(centred.y(), corner.y(), 1.0);
}

TEST_F(ImagePreview, PlacesPicturesByTheirOwnSize)
{
    const struct {
        QSize image;
        double scale;
        QPointF anchor;
        QRectF zoomOut;
    } cases[] = {
        // Smaller than the area: half the free room in, at its own size.
        {QSize(200, 100), 1.0, QPointF(300, 250), QRectF(300, 315, 200, 100)},
        // Larger: at (0, 0), fitted.
        {QSize(1600, 1200), 0.5, QPointF(0, 0), QRectF(0, 65, 800, 600)},
        {QSize(4000, 1000), 0.2, QPointF(0, 0), QRectF(0, 65, 800, 200)},
        // Larger one way only: centred the other way by its own size.
        {QSize(700, 1200), 0.5, QPointF(50, 0), QRectF(50, 65, 350, 600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image.width());
        ImagePreviewNavigation* navigation = present(picture(c.image.width(), c.image.height()));
        ImagePreviewController* preview = navigation->preview();
        EXPECT_DOUBLE_EQ(preview->zoomScale(), c.scale);
        EXPECT_DOUBLE_EQ(preview->minimumZoomScale(), c.scale);
        EXPECT_DOUBLE_EQ(preview->maximumZoomScale(), 3.0);
        EXPECT_EQ(preview->imageTopLeftAnchor(), c.anchor);
        EXPECT_EQ(preview->imageZoomOutFrame(), c.zoomOut);
        EXPECT_EQ(preview->imageView()->anchor(), c.anchor);
        if (c.image == QSize(200, 100))
            screenshot(&window, "image-preview-small");
        delete navigation;
        screen->media->setGraphicsEffect(nullptr);
    }
}

TEST_F(ImagePreview, BackButtonShowsMessagesAndZoomsBackIntoTheBubble)
{
    QPointer<ImagePreviewNavigation> navigation = present(picture(1600, 1200));
    QPushButton* back = navigation->preview()->backButton();
    EXPECT_EQ(back->text(), "Messages");
    EXPECT_FALSE(back->icon().isNull());
    EXPECT_FALSE(back->icon().pixmap(16, 16).isNull());
    EXPECT_EQ(back->parentWidget(), navigation->navigationBar());
    EXPECT_EQ(back->x(), ImagePreviewNavigation::kPlainLeftItemMargin - 10);
    EXPECT_EQ(back->palette().color(QPalette::ButtonText), QColor(Qt::black));
    EXPECT_EQ(alphaOf(screen->media), 0.0); // the bubble's picture is hidden while previewed

    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_TRUE(navigation->isTransitioning());
    EXPECT_FALSE(navigation->isVisible()); // the preview goes at once; the picture shrinks
    EXPECT_TRUE(QTest::qWaitFor([&] { return navigation.isNull(); }, 5000));
    EXPECT_EQ(alphaOf(screen->media), 1.0);
    EXPECT_EQ(alphaOf(screen->list), 1.0);
    EXPECT_EQ(window.findChild<QWidget*>("imageZoomView"), nullptr);
    screenshot(&window, "image-preview-closed");
}

/* A transition run directly, to see how it ends. */
struct Ending {
    int calls = 0;
    bool finished = false;
    ZoomTransitionContext context(QWidget* container, QWidget* destination, bool cancelled = false)
    {
        return {container, destination, [cancelled] { return cancelled; }, [this](bool done) {
                    ++calls;
                    finished = done;
                }};
    }
};

TEST_F(ImagePreview, AnimatorEndsBothWaysAfterItsDuration)
{
    auto* navigation = new ImagePreviewNavigation(new ImagePreviewController(picture(1600, 1200)));
    navigation->setParent(&window);
    navigation->setGeometry(window.rect());

    Ending in;
    auto* zoomIn = new ImageZoomAnimator(screen, true);
    EXPECT_EQ(zoomIn->transitionDuration(), 330);
    QElapsedTimer clock;
    clock.start();
    zoomIn->animateTransition(in.context(&window, navigation));
    EXPECT_NE(window.findChild<QWidget*>("imageZoomView"), nullptr);
    EXPECT_NE(window.findChild<QWidget*>("imageZoomBackdrop"), nullptr);
    EXPECT_EQ(alphaOf(navigation), 0.0);
    EXPECT_EQ(alphaOf(screen->media), 0.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.calls > 0; }, 5000));
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_EQ(in.calls, 1);
    EXPECT_TRUE(in.finished);
    EXPECT_TRUE(navigation->isVisible());
    EXPECT_EQ(alphaOf(navigation), 1.0);
    EXPECT_EQ(alphaOf(screen->media), 0.0);
    EXPECT_EQ(window.findChild<QWidget*>("imageZoomView"), nullptr);
    EXPECT_EQ(window.findChild<QWidget*>("imageZoomBackdrop"), nullptr);

    Ending out;
    auto* zoomOut = new ImageZoomAnimator(navigation, false);
    EXPECT_EQ(zoomOut->transitionDuration(), 330);
    zoomOut->animateTransition(out.context(&window, screen));
    EXPECT_FALSE(navigation->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return out.calls > 0; }, 5000));
    EXPECT_TRUE(out.finished);
    EXPECT_EQ(alphaOf(screen->media), 1.0);
    EXPECT_EQ(window.findChild<QWidget*>("imageZoomView"), nullptr);
    delete navigation;
}

TEST_F(ImagePreview, AnimatorEndsAtOnceWithoutItsScreens)
{
    auto* navigation = new ImagePreviewNavigation(new ImagePreviewController(picture(100, 100)));
    navigation->setParent(&window);
    navigation->hide();
    QWidget plainScreen(&window); // adopts neither side

    const struct {
        const char* name;
        QWidget* source;
        bool pushed;
        QWidget* destination;
        bool cancelled;
        bool finished;
    } cases[] = {
        {"zoom in from a screen that is no chat screen", &plainScreen, true, navigation, false, true},
        {"zoom in to a screen that is no preview", screen, true, &plainScreen, false, true},
        {"zoom out of a screen that is no preview", &plainScreen, false, screen, false, true},
        {"zoom out to a screen that is no chat screen", navigation, false, &plainScreen, false, true},
        {"cancelled", &plainScreen, true, navigation, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen->media->setGraphicsEffect(nullptr);
        Ending ending;
        (new ImageZoomAnimator(c.source, c.pushed))->animateTransition(ending.context(&window, c.destination, c.cancelled));
        EXPECT_EQ(ending.calls, 1); // at once, without a zoom
        EXPECT_EQ(ending.finished, c.finished);
        EXPECT_EQ(window.findChild<QWidget*>("imageZoomView"), nullptr);
        EXPECT_EQ(alphaOf(screen->media), 1.0);
    }
    EXPECT_TRUE(navigation->isVisible()); // a zoom in without the zoom still shows the preview
    delete navigation;
}

TEST_F(ImagePreview, ZoomFromAViewOutsideTheWindowStillEnds)
{
    auto* navigation = new ImagePreviewNavigation(new ImagePreviewController(picture(300, 200)));
    navigation->setParent(&window);
    navigation->setGeometry(window.rect());
    QLabel detached; // a selected view in no hierarchy of the window
    screen->setSelectedView(&detached);
    Ending in;
    (new ImageZoomAnimator(screen, true))->animateTransition(in.context(&window, navigation));
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.calls > 0; }, 5000));
    EXPECT_TRUE(in.finished);
    screen->setSelectedView(nullptr);
    Ending out;
    (new ImageZoomAnimator(navigation, false))->animateTransition(out.context(&window, screen));
    ASSERT_TRUE(QTest::qWaitFor([&] { return out.calls > 0; }, 5000));
    EXPECT_TRUE(out.finished);
    delete navigation;
}

} // namespace
