#include "image_preview_controller.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "string_table.h"

namespace {

const int kTapSlop = 4;         // pixels a press may move and still be a tap
const qreal kWheelZoomStep = 1.25; // Ctrl+wheel, the desktop's pinch
const QColor kBarColor(247, 247, 247);

} // namespace

ZoomableImageView::ZoomableImageView(const QImage& image, QWidget* parent) : QWidget(parent), image_(image) {}

void ZoomableImageView::place(qreal scale, const QPointF& anchor, const QSize& viewport)
{
    scale_ = scale;
    anchor_ = anchor;
    const QSizeF shown = QSizeF(image_.size()) * scale;
    resize(std::max(viewport.width(), int(std::ceil(anchor.x() + shown.width()))),
           std::max(viewport.height(), int(std::ceil(anchor.y() + shown.height()))));
    update();
}

void ZoomableImageView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (image_.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(anchor_);
    painter.scale(scale_, scale_);
    painter.drawImage(QPointF(0, 0), image_); // clipped to what is exposed
}

ImagePreviewController::ImagePreviewController(const QImage& image, QWidget* parent)
    : BaseViewController(parent), image_(image)
{
    scrollView_ = new QScrollArea(this);
    scrollView_->setObjectName("imagePreviewScroll");
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setWidgetResizable(false);
    scrollView_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The visible area is the whole frame at every zoom; panning is by drag and wheel.
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    imageView_ = new ZoomableImageView(image_, scrollView_);
    imageView_->resize(image_.size());
    scrollView_->setWidget(imageView_);
    scrollView_->viewport()->installEventFilter(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scrollView_);

    backButton_ = new QPushButton(this);
    backButton_->setObjectName("imagePreviewBack");
    backButton_->setFlat(true);
    backButton_->setIcon(QIcon(":/images/button-back"));
    backButton_->setText(localized("Menu_Messages"));
    QPalette palette = backButton_->palette();
    palette.setColor(QPalette::ButtonText, Qt::black);
    backButton_->setPalette(palette);
    backButton_->adjustSize();
    connect(backButton_, &QPushButton::clicked, this, [this] { didTapWithSender(); });
}

QSizeF ImagePreviewController::scrollFrameSize() const
{
    // The scroll area's own size, right also before it is first shown.
    return QSizeF(scrollView_->maximumViewportSize());
}

qreal ImagePreviewController::fitScale() const
{
    if (image_.isNull())
        return 1.0;
    const QSizeF frame = scrollFrameSize();
    const qreal fit = std::min(frame.width() / image_.width(), frame.height() / image_.height());
    // Blowing a small picture up to fit would pass the maximum and push it off screen.
    return std::min(fit, 1.0);
}

QPointF ImagePreviewController::imageTopLeftAnchor() const
{
    const QSizeF bounds = scrollFrameSize();
    const qreal x = bounds.width() > image_.width() ? (bounds.width() - image_.width()) * 0.5 : 0.0;
    const qreal y = bounds.height() > image_.height() ? (bounds.height() - image_.height()) * 0.5 : 0.0;
    return QPointF(x, y);
}

QRectF ImagePreviewController::imageZoomOutFrame() const
{
    const qreal scale = fitScale();
    const QPointF anchor = imageTopLeftAnchor();
    return QRectF(anchor.x(), anchor.y() + kZoomOutFrameOffset, image_.width() * scale, image_.height() * scale);
}

void ImagePreviewController::viewDidAppear(bool animated)
{
    BaseViewController::viewDidAppear(animated);
    const qreal fit = fitScale();
    minimumZoomScale_ = fit;
    maximumZoomScale_ = std::max(kMaximumZoomScale, fit);
    zoomScale_ = fit;
    centerScrollViewContents();
}

void ImagePreviewController::setZoomScale(qreal scale)
{
    zoomScale_ = std::clamp(scale, minimumZoomScale_, maximumZoomScale_);
    centerScrollViewContents();
}

void ImagePreviewController::centerScrollViewContents()
{
    imageView_->place(zoomScale_, imageTopLeftAnchor(), scrollFrameSize().toSize());
}

QPointF ImagePreviewController::scrollPosition() const
{
    return QPointF(scrollView_->horizontalScrollBar()->value(), scrollView_->verticalScrollBar()->value());
}

void ImagePreviewController::setScrollPosition(const QPointF& position)
{
    scrollView_->horizontalScrollBar()->setValue(int(std::lround(position.x())));
    scrollView_->verticalScrollBar()->setValue(int(std::lround(position.y())));
}

bool ImagePreviewController::isZooming() const
{
    return zoomAnimation_ && zoomAnimation_->state() == QAbstractAnimation::Running;
}

void ImagePreviewController::zoomToRect(const QRectF& rect, bool animated)
{
    if (rect.width() <= 0 || rect.height() <= 0)
        return;
    if (zoomAnimation_)
        zoomAnimation_->stop(); // a new zoom starts from where the last one got to
    const QSizeF visible = scrollFrameSize();
    const qreal fromScale = zoomScale_;
    const QPointF fromPosition = scrollPosition();
    const qreal toScale =
        std::clamp(std::min(visible.width() / rect.width(), visible.height() / rect.height()), minimumZoomScale_,
                   maximumZoomScale_);
    const QPointF toPosition = imageTopLeftAnchor() + rect.topLeft() * toScale;
    auto apply = [this, fromScale, toScale, fromPosition, toPosition](qreal t) {
        setZoomScale(fromScale + (toScale - fromScale) * t);
        setScrollPosition(fromPosition + (toPosition - fromPosition) * t);
    };
    if (!animated) {
        apply(1.0);
        return;
    }
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(kZoomAnimationMs);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation, &QVariantAnimation::valueChanged, this, [apply](const QVariant& t) { apply(t.toReal()); });
    // The last step lands exactly, whatever the frames were.
    connect(animation, &QVariantAnimation::finished, this, [apply] { apply(1.0); });
    zoomAnimation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ImagePreviewController::didTapToZoom(const QPointF& pointInImageView)
{
    const QPointF p = imageView_->toImage(pointInImageView);
    const qreal s = std::min(maximumZoomScale_, zoomScale_ * kTapZoomFactor);
    const QSizeF visible = scrollFrameSize();
    const qreal w = visible.width() / s;
    const qreal h = visible.height() / s;
    zoomToRect(QRectF(p.x() - w * 0.5, p.y() - h * 0.5, w, h), true);
}

void ImagePreviewController::didTapWithSender()
{
    if (auto* navigation = qobject_cast<ImagePreviewNavigation*>(parentWidget()))
        navigation->dismiss();
}

ImageZoomAnimator* ImagePreviewController::animationControllerForPresented(QWidget* presenting)
{
    return new ImageZoomAnimator(presenting, true);
}

ImageZoomAnimator* ImagePreviewController::animationControllerForDismissed(QWidget* dismissed)
{
    return new ImageZoomAnimator(dismissed, false);
}

void ImagePreviewController::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}

bool ImagePreviewController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != scrollView_->viewport())
        return BaseViewController::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonPress) {
        pressedAt_ = static_cast<QMouseEvent*>(event)->pos();
        draggedFrom_ = pressedAt_;
    } else if (event->type() == QEvent::MouseMove) {
        const QPoint at = static_cast<QMouseEvent*>(event)->pos();
        const QPoint moved = at - draggedFrom_;
        draggedFrom_ = at;
        scrollView_->horizontalScrollBar()->setValue(scrollView_->horizontalScrollBar()->value() - moved.x());
        scrollView_->verticalScrollBar()->setValue(scrollView_->verticalScrollBar()->value() - moved.y());
        return true;
    } else if (event->type() == QEvent::MouseButtonRelease) {
        const QPoint at = static_cast<QMouseEvent*>(event)->pos();
        if ((at - pressedAt_).manhattanLength() <= kTapSlop)
            didTapToZoom(imageView_->mapFrom(scrollView_->viewport(), at));
        return true;
    } else if (event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            setZoomScale(wheel->angleDelta().y() > 0 ? zoomScale_ * kWheelZoomStep : zoomScale_ / kWheelZoomStep);
            return true;
        }
    }
    return BaseViewController::eventFilter(watched, event);
}

ImagePreviewNavigation::ImagePreviewNavigation(ImagePreviewController* root) : preview_(root)
{
    setObjectName("imagePreviewNavigation");
    bar_ = new QWidget(this);
    bar_->setObjectName("imagePreviewBar");
    bar_->setFixedHeight(int(ImagePreviewController::kZoomOutFrameOffset));
    bar_->setAutoFillBackground(true);
    QPalette palette = bar_->palette();
    palette.setColor(QPalette::Window, kBarColor);
    bar_->setPalette(palette);
    auto* barLayout = new QHBoxLayout(bar_);
    barLayout->setContentsMargins(kPlainLeftItemMargin + kLeftItemFixedSpace, 0, kPlainLeftItemMargin, 0);
    QPushButton* back = preview_->backButton();
    back->setParent(bar_);
    barLayout->addWidget(back, 0, Qt::AlignLeft | Qt::AlignVCenter);
    barLayout->addStretch(1);

    setFocusPolicy(Qt::StrongFocus);
    preview_->setParent(this);
    preview_->setNavigationBarHidden(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar_);
    layout->addWidget(preview_, 1);
}

void ImagePreviewNavigation::present(QWidget* presenting)
{
    if (!presenting || transitioning_)
        return;
    presenting_ = presenting;
    host_ = presenting->window();
    setParent(host_);
    setGeometry(host_->rect());
    host_->installEventFilter(this);
    preview_->beginAppearance(true, true);
    transitioning_ = true;
    ImageZoomAnimator* animator = preview_->animationControllerForPresented(presenting);
    QPointer<ImagePreviewNavigation> self(this);
    animator->animateTransition({host_, this, {}, [self](bool) {
                                     if (!self)
                                         return;
                                     self->transitioning_ = false;
                                     self->show();
                                     self->raise();
                                     self->previousFocus_ = QApplication::focusWidget();
                                     self->setFocus(Qt::OtherFocusReason);
                                     self->preview_->endAppearance(true, true);
                                 }});
}

void ImagePreviewNavigation::dismiss()
{
    if (transitioning_)
        return;
    transitioning_ = true;
    preview_->beginAppearance(false, true);
    ImageZoomAnimator* animator = preview_->animationControllerForDismissed(this);
    QPointer<ImagePreviewNavigation> self(this);
    animator->animateTransition({host_, presenting_, {}, [self](bool) {
                                     if (!self)
                                         return;
                                     self->hide();
                                     self->preview_->endAppearance(false, true);
                                     if (self->previousFocus_)
                                         self->previousFocus_->setFocus(Qt::OtherFocusReason);
                                     self->deleteLater();
                                 }});
}

void ImagePreviewNavigation::keyPressEvent(QKeyEvent* event)
{
    if (event->key() != Qt::Key_Escape) {
        BaseViewController::keyPressEvent(event);
        return;
    }
    event->accept();
    dismiss();
}

bool ImagePreviewNavigation::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == host_ && event->type() == QEvent::Resize)
        setGeometry(host_->rect());
    return BaseViewController::eventFilter(watched, event);
}
