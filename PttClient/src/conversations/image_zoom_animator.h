#ifndef PTT_IMAGE_ZOOM_ANIMATOR_H
#define PTT_IMAGE_ZOOM_ANIMATOR_H

#include <functional>

#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>

/* The screen a photo zooms out of and back into (the chat screen). */
class ImagePreviewFromViewControllerType {
public:
    virtual ~ImagePreviewFromViewControllerType() = default;
    /* The view the zoom starts from and returns to: the media view of the bubble tapped last. */
    virtual QWidget* selectedView() const = 0;
    virtual void setSelectedView(QWidget* view) = 0;
    /* The view holding the messages. */
    virtual QWidget* containerView() const = 0;
};

/* The screen showing the photo full size (the preview). */
class ImagePreviewToViewControllerType {
public:
    virtual ~ImagePreviewToViewControllerType() = default;
    virtual QImage image() const = 0;
    /* Where the picture sits when the preview first shows it, in the coordinates of the
     * screen that presents the preview (its navigation). */
    virtual QRectF imageZoomOutFrame() const = 0;
};

/* A screen with a stack whose top screen the animator looks at (the preview's navigation). */
class TopViewControllerHolder {
public:
    virtual ~TopViewControllerHolder() = default;
    virtual QWidget* topViewController() const = 0;
};

/* What one transition is made of. `containerView` is where it is drawn; `source` is the
 * animator's source screen; `destination` is the screen shown at its end (on presentation the
 * preview's navigation, on dismissal the screen that presented it). */
struct ZoomTransitionContext {
    QPointer<QWidget> containerView;
    QPointer<QWidget> destination;
    std::function<bool()> isCancelled;
    /* Called exactly once, with success unless cancelled. */
    std::function<void(bool finished)> completeTransition;
};

/* The photo grows out of its bubble into the preview (pushed) or shrinks back into it. The
 * animator deletes itself once the transition has ended; it always ends it, without the zoom
 * when the screens it expects are not there. Main thread only. */
class ImageZoomAnimator : public QObject {
    Q_OBJECT
public:
    ImageZoomAnimator(QWidget* sourceViewController, bool pushed);

    static constexpr int kTransitionDurationMs = 330;
    int transitionDuration() const { return kTransitionDurationMs; }
    bool isPushed() const { return pushed_; }

    void animateTransition(ZoomTransitionContext context);

private:
    void zoomIn();
    void zoomOut();
    /* White, transparent to begin with (its opacity effect fades it in), over the source. */
    QWidget* makeBackdrop(const QRect& frame);
    /* The zooming picture, on top of the container, aspect-fit. */
    QLabel* makeZoomView(const QImage& image, const QRect& frame);
    /* The frame of the view in the container; a point in the centre without a parent. */
    QRect frameInContainer(QWidget* view) const;
    /* A rectangle of the view's own coordinates in the container's (unchanged outside it). */
    QRect rectInContainer(QWidget* view, const QRect& rect) const;
    void finish();

    QPointer<QWidget> source_;
    bool pushed_;
    ZoomTransitionContext context_;
    bool finished_ = false;
};

#endif
