#ifndef PTT_IMAGE_PREVIEW_CONTROLLER_H
#define PTT_IMAGE_PREVIEW_CONTROLLER_H

#include <QImage>
#include <QPointer>
#include <QWidget>

#include "base_view_controller.h"
#include "image_zoom_animator.h"

class QPushButton;
class QVariantAnimation;
class QScrollArea;

/* The picture inside the preview's scroll area, drawn at a scale with its top-left corner
 * at an anchor. Never holds a scaled copy: an 8192-pixel picture at 3.0 would not fit. */
class ZoomableImageView : public QWidget {
    Q_OBJECT
public:
    ZoomableImageView(const QImage& image, QWidget* parent);
    void place(qreal scale, const QPointF& anchor, const QSize& viewport);
    qreal scale() const { return scale_; }
    QPointF anchor() const { return anchor_; }
    /* A point of this widget in the picture's own pixels. */
    QPointF toImage(const QPointF& point) const { return (point - anchor_) / scale_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    qreal scale_ = 1.0;
    QPointF anchor_;
};

/* One picture full screen, zoomable from the scale that fits it on screen up to 3.0; a tap
 * zooms in by half again around the tapped point. A picture smaller than the screen opens at
 * its own size. Shown inside an ImagePreviewNavigation, which gives it its back button. */
class ImagePreviewController : public BaseViewController, public ImagePreviewToViewControllerType {
    Q_OBJECT
public:
    static constexpr qreal kMaximumZoomScale = 3.0;
    static constexpr qreal kTapZoomFactor = 1.5;
    /* The preview's picture sits this far below the top of its navigation. */
    static constexpr qreal kZoomOutFrameOffset = 65.0;

    explicit ImagePreviewController(const QImage& image, QWidget* parent = nullptr);

    QImage image() const override { return image_; }
    QRectF imageZoomOutFrame() const override;
    QPointF imageTopLeftAnchor() const;

    ZoomableImageView* imageView() const { return imageView_; }
    QScrollArea* scrollView() const { return scrollView_; }
    QPushButton* backButton() const { return backButton_; }

    qreal minimumZoomScale() const { return minimumZoomScale_; }
    qreal maximumZoomScale() const { return maximumZoomScale_; }
    qreal zoomScale() const { return zoomScale_; }
    /* Shows the rectangle (in the picture's own pixels) over the visible area: the scale that
     * fits it, within the limits, and its top-left corner scrolled to the top-left; animated,
     * the scale and the scroll position moving together. */
    void zoomToRect(const QRectF& rectInImage, bool animated = false);
    bool isZooming() const;
    static constexpr int kZoomAnimationMs = 250;
    /* Within the limits. */
    void setZoomScale(qreal scale);

    /* Back button: dismisses the preview's navigation, animated. */
    void didTapWithSender();
    /* A tap at a point of the picture view. */
    void didTapToZoom(const QPointF& pointInImageView);
    void centerScrollViewContents();

    /* The transitions of its presentation: a new animator each time. */
    ImageZoomAnimator* animationControllerForPresented(QWidget* presenting);
    ImageZoomAnimator* animationControllerForDismissed(QWidget* dismissed);

protected:
    void viewDidAppear(bool animated) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSizeF scrollFrameSize() const;
    QPointF scrollPosition() const;
    void setScrollPosition(const QPointF& position);
    qreal fitScale() const;

    QImage image_;
    QScrollArea* scrollView_ = nullptr;
    ZoomableImageView* imageView_ = nullptr;
    QPushButton* backButton_ = nullptr;
    qreal minimumZoomScale_ = 1.0;
    qreal maximumZoomScale_ = kMaximumZoomScale;
    qreal zoomScale_ = 1.0;
    QPointer<QVariantAnimation> zoomAnimation_;
    QPoint pressedAt_;
    QPoint draggedFrom_;
};

/* The preview's navigation: a bar with the preview's back button over the preview. It is
 * presented over the window of the screen that shows the message, with the zoom transitions
 * of its transitioning delegate, the preview. While shown it has the keyboard: Escape closes
 * it as the back button does, and the focus goes back where it was. */
class ImagePreviewNavigation : public BaseViewController, public TopViewControllerHolder {
    Q_OBJECT
public:
    /* Where a plain left bar item sits, and how much further left the back button goes. */
    static constexpr int kPlainLeftItemMargin = 16;
    static constexpr int kLeftItemFixedSpace = -10;

    /* Takes the preview. */
    explicit ImagePreviewNavigation(ImagePreviewController* root);

    QWidget* topViewController() const override { return preview_; }
    ImagePreviewController* preview() const { return preview_; }
    QWidget* navigationBar() const { return bar_; }
    QWidget* presentingScreen() const { return presenting_; }
    bool isTransitioning() const { return transitioning_; }

    /* Over the window of `presenting`, with the delegate's zoom in. */
    void present(QWidget* presenting);
    /* With the delegate's zoom out back to the presenting screen, then deleted. */
    void dismiss();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ImagePreviewController* preview_;
    QWidget* bar_ = nullptr;
    QPointer<QWidget> presenting_;
    QPointer<QWidget> host_;
    QPointer<QWidget> previousFocus_;
    bool transitioning_ = false;
};

#endif
