/*
 * Draws rings that spread from a button and fade while its animation is on. startAnimation creates
 * the rings, hands them to one overlay on the target view and leaves the animating to
 * startSonarAnimation through the main queue. Each animation step calls setFrame on its ring,
 * whose changed signal makes the overlay repaint. The behavior owns the rings, while the overlay
 * keeps plain pointers and must be told when one goes. stopAnimation ends a button's rings and
 * removes its entry.
 */
#include "sonar_button_behavior.h"

#include <QEvent>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include "main_queue.h"

/* Draws the rings of every button over the target view; takes no mouse events. */
class SonarRingsOverlay : public QWidget {
public:
    explicit SonarRingsOverlay(QWidget* target) : QWidget(target)
    {
        setObjectName("sonarRings");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(target->rect());
        // The overlay is not in a layout, so it watches the target to follow its size and
        // stacking.
        target->installEventFilter(this);
        raise();
        show();
    }

    void add(SonarRingLayer* ring)
    {
        rings_.append(ring);
        connect(ring, &SonarRingLayer::changed, this, qOverload<>(&QWidget::update));
        // Covers rings deleted without remove(), as the behavior's destructor does. The pointer is
        // only compared here, since the ring is already being destroyed.
        connect(ring, &QObject::destroyed, this, [this, ring] {
            rings_.removeAll(ring);
            update();
        });
        raise();
        update();
    }

    void remove(SonarRingLayer* ring)
    {
        rings_.removeAll(ring);
        // Cuts the destroyed connection too, so deleting the ring afterwards does not come back
        // into this overlay.
        disconnect(ring, nullptr, this, nullptr);
        update();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parent() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        // A new child is stacked on top of its siblings and would cover the rings.
        if (watched == parent() && event->type() == QEvent::ChildAdded)
            raise();
        // The events are only observed; the target still handles them.
        return false;
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        for (SonarRingLayer* ring : rings_) {
            // Skips rings that would leave no mark, such as one at the end of its loop, where the
            // opacity reaches 0.
            if (ring->opacity() <= 0 || ring->strokeColor().alpha() == 0)
                continue;
            painter.setOpacity(ring->opacity());
            painter.setPen(QPen(ring->strokeColor(), ring->lineWidth()));
            painter.drawEllipse(ring->path());
        }
    }

private:
    QList<SonarRingLayer*> rings_;
};

SonarRingLayer::SonarRingLayer(const QRectF& path, qreal lineWidth, QObject* parent)
    : QObject(parent), path_(path), lineWidth_(lineWidth)
{
}

QStringList SonarRingLayer::animationKeys() const
{
    return animations_.keys();
}

QVariantAnimation* SonarRingLayer::animation(const QString& key) const
{
    return animations_.value(key);
}

void SonarRingLayer::addAnimation(const QString& key, QVariantAnimation* animation)
{
    // One animation per key: the old one is deleted, or both would go on setting the frame of the
    // same ring.
    if (QVariantAnimation* old = animations_.value(key))
        delete old;
    animations_.insert(key, animation);
}

void SonarRingLayer::removeAllAnimations()
{
    // The entries are guarded pointers, so an animation that is already gone reads as null and
    // deleting it does nothing.
    for (const QPointer<QVariantAnimation>& animation : animations_)
        delete animation.data();
    animations_.clear();
}

void SonarRingLayer::setFrame(const QRectF& path, qreal opacity, const QColor& color)
{
    path_ = path;
    opacity_ = opacity;
    strokeColor_ = color;
    Q_EMIT changed();
}

namespace {

QColor mix(const QColor& from, const QColor& to, qreal t)
{
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t, from.greenF() + (to.greenF() - from.greenF()) * t,
                            from.blueF() + (to.blueF() - from.blueF()) * t,
                            from.alphaF() + (to.alphaF() - from.alphaF()) * t);
}

// Moves each edge value linearly: a width going from 40 to 360 is 120 at t 0.25.
QRectF mix(const QRectF& from, const QRectF& to, qreal t)
{
    return QRectF(from.x() + (to.x() - from.x()) * t, from.y() + (to.y() - from.y()) * t,
                  from.width() + (to.width() - from.width()) * t, from.height() + (to.height() - from.height()) * t);
}

} // namespace

SonarButtonBehavior::SonarButtonBehavior(QObject* owner) : ViewBehavior(owner) {}

SonarButtonBehavior::~SonarButtonBehavior()
{
    // The rings are ours; the overlay belongs to the target view and goes with it.
    for (const QList<SonarRingLayer*>& rings : rings_)
        qDeleteAll(rings);
}

QHash<QWidget*, QList<SonarRingLayer*>> SonarButtonBehavior::ringLayers() const
{
    return rings_;
}

int SonarButtonBehavior::ringCount(QWidget* button) const
{
    return rings_.value(button).size();
}

QWidget* SonarButtonBehavior::overlay() const
{
    return overlay_;
}

QRectF SonarButtonBehavior::buttonFrame(QWidget* button, QWidget* contentView)
{
    if (!button)
        return QRectF();
    QWidget* superview = button->parentWidget();
    // The geometry is already in the content view's coordinates when that is the direct parent.
    // Deeper buttons are mapped through global coordinates.
    if (!superview || superview == contentView || !contentView)
        return button->geometry();
    return QRectF(contentView->mapFromGlobal(superview->mapToGlobal(button->pos())), button->size());
}

QRectF SonarButtonBehavior::baseCircle(QWidget* button, QWidget* contentView)
{
    const QRectF frame = buttonFrame(button, contentView);
    const qreal h = frame.height();
    // The circle takes the button's height and is centered across it: a button at (10, 20), 100
    // wide and 40 high, gives a circle at (40, 20) with diameter 40.
    return QRectF(frame.center().x() - h / 2, frame.top(), h, h);
}

SonarRingsOverlay* SonarButtonBehavior::ensureOverlay(QWidget* target)
{
    // The overlay is shared by all buttons of one target and made anew when the target is a
    // different view.
    if (!overlay_ || overlay_->parentWidget() != target)
        overlay_ = new SonarRingsOverlay(target);
    return overlay_;
}

void SonarButtonBehavior::startAnimation(QWidget* button)
{
    QWidget* target = targetView();
    if (!target || !button)
        return;
    SonarRingsOverlay* overlay = ensureOverlay(target);
    const QRectF base = baseCircle(button, target);
    for (int i = 0; i < ringsAtOnce; ++i) {
        // Made without a parent: stopAnimation or the destructor has to delete it.
        auto* ring = new SonarRingLayer(base, ringWidth);
        overlay->add(ring);
        rings_[button].append(ring);
    }
    QPointer<SonarButtonBehavior> self(this);
    QPointer<QWidget> heldButton(button);
    QPointer<QWidget> content(target);
    runOnMain([self, heldButton, content, button] {
        // A button gone meanwhile still has its entry: stopping it was the owner's job.
        if (self && heldButton && content)
            self->startSonarAnimation(button, content);
    });
}

void SonarButtonBehavior::startSonarAnimation(QWidget* button, QWidget* contentView)
{
    const QList<SonarRingLayer*> rings = rings_.value(button);
    // No rings are left if stopAnimation ran before this queued step; the animation then stays
    // off.
    if (rings.isEmpty() || !contentView)
        return;
    float offset = 0;
    const float step = float(duration) / float(ringsAtOnce);
    for (SonarRingLayer* ring : rings) {
        const qreal width = contentView->width();
        const QRectF from = baseCircle(button, contentView);
        // Grows by half the view's width on each side around the same center: with a width of 320,
        // a circle of 40 ends at 360.
        const QRectF to = from.adjusted(-width / 2, -width / 2, width / 2, width / 2);
        const QColor start = ringColorStart;
        const QColor end = ringColorEnd;
        auto* animation = new QVariantAnimation(ring);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        animation->setDuration(int(duration * 1000));
        // Repeats without end, until stopAnimation deletes it.
        animation->setLoopCount(-1);
        connect(animation, &QVariantAnimation::valueChanged, ring, [ring, from, to, start, end](const QVariant& value) {
            // The ring fades as it grows: opacity is 0.7 at the start, 0.35 halfway and 0 at full
            // size.
            const qreal t = value.toReal();
            ring->setFrame(mix(from, to, t), 0.7 * (1 - t), mix(start, end, t));
        });
        const QString key = QStringLiteral("ring-") + QString::number(double(offset), 'f', 4);
        ring->addAnimation(key, animation);
        QPointer<QVariantAnimation> held(animation);
        // The starts are spread evenly over one duration, so the rings follow one another: 3 rings
        // over 3 seconds would start at 0, 1000 and 2000 ms. With the animation as context, a
        // start still pending is dropped when stopAnimation deletes it.
        QTimer::singleShot(int(offset * 1000), animation, [held] {
            if (held)
                held->start();
        });
        offset += step;
    }
}

void SonarButtonBehavior::stopAnimation(QWidget* button)
{
    auto entry = rings_.find(button);
    if (entry == rings_.end())
        return;
    for (SonarRingLayer* ring : *entry) {
        ring->removeAllAnimations();
        // Taken off the overlay before the delete, so no repaint can reach a deleted ring.
        if (overlay_)
            overlay_->remove(ring);
        delete ring;
    }
    // Erased only after the loop, which walks the list stored in this entry.
    rings_.erase(entry);
}
