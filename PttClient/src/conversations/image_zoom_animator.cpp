/*
 * Plays one photo zoom between two screens by drawing temporary widgets over a shared container.
 * animateTransition stores the context and takes the way in or the way out; both work out the
 * start and end rectangles in container coordinates, move a copy of the photo between them and end
 * in finish, which reports the result and schedules the animator's deletion. The way in leaves the
 * bubble's own picture transparent and the way out makes it opaque again, so the two belong
 * together. Widgets may vanish while an animation runs, hence the QPointers in the callbacks.
 */
#include "image_zoom_animator.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

#include "app_log.h"

namespace {

/* A picture drawn whole inside its frame, keeping its proportions. */
class AspectFitLabel : public QLabel {
public:
    AspectFitLabel(const QImage& image, QWidget* parent) : QLabel(parent), image_(image) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (image_.isNull())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Worked out at each paint, so the picture follows the animated geometry. A 400x200 image
        // in a 100x100 label becomes 100x50 and is then moved down by 25 to the middle.
        QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), fitted);
        target.moveCenter(rect().center());
        painter.drawImage(target, image_);
    }

private:
    QImage image_;
};

/* Opacity of a whole view; fully opaque removes the effect so the view draws as usual. */
void setAlpha(QWidget* view, qreal alpha)
{
    if (!view)
        return;
    if (alpha >= 1.0) {
        // Qt deletes the installed effect here, so a pointer to it must not be kept across this
        // call.
        view->setGraphicsEffect(nullptr);
        return;
    }
    // An opacity effect already there is reused; an effect of another kind gives null and is
    // replaced.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(view);
        view->setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
}

// The screen interfaces do not derive from QWidget, so this is a cross-cast on the run-time type;
// null means the screen does not implement T.
template <typename T>
T* adopted(QWidget* screen)
{
    return screen ? dynamic_cast<T*>(screen) : nullptr;
}

/* The top screen of a navigation-like holder, when it adopts T. */
template <typename T>
T* adoptedOnTop(QWidget* screen)
{
    auto* holder = adopted<TopViewControllerHolder>(screen);
    return holder ? adopted<T>(holder->topViewController()) : nullptr;
}

} // namespace

ImageZoomAnimator::ImageZoomAnimator(QWidget* sourceViewController, bool pushed)
    : source_(sourceViewController), pushed_(pushed)
{
}

void ImageZoomAnimator::animateTransition(ZoomTransitionContext context)
{
    context_ = std::move(context);
    if (context_.containerView)
        setParent(context_.containerView); // goes with the container if that goes first
    if (pushed_)
        zoomIn();
    else
        zoomOut();
}

void ImageZoomAnimator::zoomIn()
{
    QWidget* to = context_.destination;
    auto* target = adoptedOnTop<ImagePreviewToViewControllerType>(to);
    auto* source = adopted<ImagePreviewFromViewControllerType>(source_);
    QWidget* container = context_.containerView;
    if (!to || !target || !source || !container) {
        appLog(AppLog::Warning, "[ImageZoomAnimator] Zoom in without its screens: shown without the zoom");
        if (to) {
            to->show();
            setAlpha(to, 1.0);
        }
        // The completion is called here before animateTransition returns, so callers must be ready
        // for that.
        finish();
        return;
    }
    // Shown, but transparent until the end: its picture's frame needs its real layout.
    to->show();
    setAlpha(to, 0.0);
    // This may be null: setAlpha then does nothing and the zoom grows from a point in the
    // container's centre.
    QWidget* selected = source->selectedView();
    QWidget* backdrop = makeBackdrop(frameInContainer(source_));
    auto* backdropFade = qobject_cast<QGraphicsOpacityEffect*>(backdrop->graphicsEffect());
    // The backdrop raised itself when made, so the destination is raised after it, and the zoom
    // view, made later, goes on top.
    to->raise();
    setAlpha(selected, 0.0);

    QLabel* zoom = makeZoomView(target->image(), frameInContainer(selected));
    const QRect end = rectInContainer(to, target->imageZoomOutFrame().toRect());

    auto* group = new QParallelAnimationGroup(this);
    // No start value is set: the animation begins at the geometry makeZoomView gave the label.
    auto* grow = new QPropertyAnimation(zoom, "geometry", group);
    grow->setDuration(transitionDuration());
    grow->setEndValue(end);
    auto* fade = new QPropertyAnimation(backdropFade, "opacity", group);
    fade->setDuration(transitionDuration());
    fade->setEndValue(1.0);
    QPointer<QWidget> selectedView(selected);
    QPointer<QWidget> destination(to);
    QPointer<QWidget> zoomView(zoom);
    QPointer<QWidget> backdropView(backdrop);
    connect(group, &QAbstractAnimation::finished, this, [this, selectedView, destination, zoomView, backdropView] {
        setAlpha(selectedView, 0.0); // hidden while the preview is shown
        // The preview turns opaque before the zoom view and backdrop are deleted, so the old
        // screen does not show through between the steps.
        setAlpha(destination, 1.0);
        delete zoomView.data();
        delete backdropView.data(); // the preview covers it from now on
        finish();
    });
    group->start();
}

void ImageZoomAnimator::zoomOut()
{
    QWidget* to = context_.destination;
    auto* source = adopted<ImagePreviewFromViewControllerType>(to);
    auto* target = adoptedOnTop<ImagePreviewToViewControllerType>(source_);
    QWidget* container = context_.containerView;
    // Hidden before the checks, so the preview also goes when the zoom cannot run. Hiding keeps
    // its geometry, which the start rectangle below still needs.
    if (source_)
        source_->hide(); // the preview goes at once
    if (!source || !target || !container) {
        appLog(AppLog::Warning, "[ImageZoomAnimator] Zoom out without its screens: closed without the zoom");
        if (source) {
            setAlpha(source->containerView(), 1.0);
            // The zoom in left this view transparent; without this the bubble would stay without
            // its picture.
            setAlpha(source->selectedView(), 1.0);
        }
        finish();
        return;
    }
    QWidget* selected = source->selectedView();
    QWidget* list = source->containerView();
    setAlpha(list, 1.0);
    QLabel* zoom = makeZoomView(target->image(), rectInContainer(source_, target->imageZoomOutFrame().toRect()));

    auto* shrink = new QPropertyAnimation(zoom, "geometry", this);
    shrink->setDuration(transitionDuration());
    shrink->setEndValue(frameInContainer(selected));
    QPointer<QWidget> selectedView(selected);
    QPointer<QWidget> listView(list);
    QPointer<QWidget> zoomView(zoom);
    connect(shrink, &QAbstractAnimation::finished, this, [this, selectedView, listView, zoomView] {
        if (source_)
            source_->hide();
        setAlpha(listView, 1.0);
        setAlpha(selectedView, 1.0); // the bubble's picture shows again
        delete zoomView.data();
        finish();
    });
    shrink->start();
}

QWidget* ImageZoomAnimator::makeBackdrop(const QRect& frame)
{
    auto* backdrop = new QWidget(context_.containerView);
    backdrop->setObjectName("imageZoomBackdrop");
    backdrop->setAutoFillBackground(true);
    QPalette palette = backdrop->palette();
    palette.setColor(QPalette::Window, Qt::white);
    backdrop->setPalette(palette);
    backdrop->setGeometry(frame);
    auto* fade = new QGraphicsOpacityEffect(backdrop);
    fade->setOpacity(0.0);
    backdrop->setGraphicsEffect(fade);
    // A child added to a parent that is already visible stays hidden until it is shown.
    backdrop->show();
    backdrop->raise();
    return backdrop;
}

QLabel* ImageZoomAnimator::makeZoomView(const QImage& image, const QRect& frame)
{
    auto* zoom = new AspectFitLabel(image, context_.containerView);
    zoom->setObjectName("imageZoomView");
    zoom->setAttribute(Qt::WA_TransparentForMouseEvents);
    zoom->setGeometry(frame);
    zoom->show();
    zoom->raise();
    return zoom;
}

QRect ImageZoomAnimator::frameInContainer(QWidget* view) const
{
    QWidget* container = context_.containerView;
    if (!container)
        return QRect();
    // mapTo needs the container to be an ancestor. Otherwise the answer is an empty rectangle in
    // the middle, at (199, 299) for a 400x600 container.
    if (!view || (view != container && !container->isAncestorOf(view)))
        return QRect(container->rect().center(), QSize(0, 0));
    return rectInContainer(view, view->rect());
}

QRect ImageZoomAnimator::rectInContainer(QWidget* view, const QRect& rect) const
{
    QWidget* container = context_.containerView;
    if (!container || !view || (view != container && !container->isAncestorOf(view)))
        return rect;
    // Only the corner is mapped: (0, 50) in a view placed at (0, 20) becomes (0, 70), and the size
    // stays.
    return QRect(view->mapTo(container, rect.topLeft()), rect.size());
}

void ImageZoomAnimator::finish()
{
    if (finished_)
        return;
    // Set before the callback, so a call to finish from inside it does not complete the transition
    // twice.
    finished_ = true;
    const bool cancelled = context_.isCancelled && context_.isCancelled();
    if (context_.completeTransition)
        context_.completeTransition(!cancelled);
    // Not a plain delete: this can run inside the finished signal of an animation the animator
    // owns.
    deleteLater();
}
