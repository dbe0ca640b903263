/*
 * Ties small helper objects to an owner by QObject parenthood and runs their hooks when a target
 * view first gets its geometry. awakeFromNib() starts a watch on the target view; the first Move
 * or Resize event then leads to targetViewDidLoad(). In BlurredViewBehavior that step puts a
 * backdrop widget under the target screen, which paints a blurred, darkened picture of the
 * siblings below that screen. The target view must be set before awakeFromNib(), and the target
 * screen before the first geometry event, or the step does nothing.
 */
#include "behavior.h"

#include <QEvent>
#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QWidget>

#include "app_log.h"
#include "base_view_controller.h"
#include "main_queue.h"

namespace {

/* Watches a view's Move and Resize events and runs the hook at the first one, once. */
class GeometryWatch : public QObject {
public:
    // The watch is a child of `parent`, so it goes with it and the hook can't run after that.
    GeometryWatch(QObject* parent, QWidget* view, std::function<void()> hook)
        : QObject(parent), view_(view), hook_(std::move(hook))
    {
        view->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == view_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
            // The filter and the hook are given up before the hook runs, so a hook that resizes
            // the view again doesn't come back here. deleteLater() is used because this object's
            // own method is still running.
            view_->removeEventFilter(this);
            std::function<void()> hook = std::move(hook_);
            deleteLater();
            if (hook)
                hook();
        }
        // The event is observed, not consumed: the view still handles its own move or resize.
        return false;
    }

private:
    QPointer<QWidget> view_;
    std::function<void()> hook_;
};

const qreal kBlurRadius = 24.0;
// 140 of 255 is about 55% black, so a white pixel in the picture shows as a gray of about 115.
const QColor kDarkTint(0, 0, 0, 140);

// A graphics effect works on a scene item, so the image passes through a temporary scene. The
// scene owns the item and the item owns the effect; both go when the function returns.
QImage blurred(const QImage& source)
{
    QGraphicsScene scene;
    auto* item = new QGraphicsPixmapItem(QPixmap::fromImage(source));
    auto* effect = new QGraphicsBlurEffect;
    effect->setBlurRadius(kBlurRadius);
    effect->setBlurHints(QGraphicsBlurEffect::QualityHint);
    item->setGraphicsEffect(effect);
    scene.addItem(item);
    QImage result(source.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::black);
    QPainter painter(&result);
    scene.render(&painter, QRectF(), QRectF(QPointF(0, 0), QSizeF(source.size())));
    return result;
}

/* The dark blur under a screen's contents: a blurred picture of the widgets stacked behind
 * the screen in its parent, darkened, refreshed when the screen changes size. */
class BlurBackdrop : public QWidget {
public:
    // The backdrop is a child of the screen it serves. lower() puts it beneath the screen's other
    // children, and mouse events pass through it.
    explicit BlurBackdrop(QWidget* screen) : QWidget(screen), screen_(screen)
    {
        setObjectName("blurredBackground");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        screen->installEventFilter(this);
        setGeometry(screen->rect());
        lower();
        refresh();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == screen_ && event->type() == QEvent::Resize) {
            setGeometry(screen_->rect());
            refresh();
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.drawImage(0, 0, picture_);
        painter.fillRect(rect(), kDarkTint);
    }

private:
    // Paints the lower siblings into an image of the screen's size, then blurs it. The screen
    // itself is never grabbed, so the backdrop doesn't end up in its own picture. With an empty
    // size the last picture stays.
    void refresh()
    {
        if (!screen_ || screen_->size().isEmpty())
            return;
        QImage behind(screen_->size(), QImage::Format_ARGB32_Premultiplied);
        behind.fill(Qt::black);
        if (QWidget* parent = screen_->parentWidget()) {
            QPainter painter(&behind);
            for (QObject* child : parent->children()) {
                if (child == screen_)
                    break; // children are in stacking order: the rest lie above
                auto* sibling = qobject_cast<QWidget*>(child);
                // Positions are shifted into the screen's coordinates: with the screen at (0, 44),
                // a sibling at (0, 0) is drawn at (0, -44).
                if (sibling && sibling->isVisible())
                    painter.drawPixmap(sibling->geometry().topLeft() - screen_->geometry().topLeft(), sibling->grab());
            }
        }
        picture_ = blurred(behind);
        update();
    }

    QPointer<QWidget> screen_;
    QImage picture_;
};

/* The owner holds the behaviour as its child: one holder at a time, released only by it. */
void bindLifetime(QObject* behavior, QObject* object)
{
    if (object)
        behavior->setParent(object);
}

void releaseLifetime(QObject* behavior, QObject* object)
{
    // A behaviour that meanwhile has another parent is left with it.
    if (object && behavior->parent() == object)
        behavior->setParent(nullptr);
}

/* The load watch of a behaviour with a target view: its hook, once, at the view's first
 * geometry after the call. */
void startLoadWatch(QObject* behavior, QWidget* view, bool* watching, std::function<void()> hook)
{
    // Without a view the flag stays false, so a later call can still start the watch; once
    // started, it isn't started again.
    if (*watching || !view)
        return;
    *watching = true;
    watchFirstGeometry(behavior, view, std::move(hook));
}

} // namespace

void watchFirstGeometry(QObject* watcher, QWidget* view, std::function<void()> hook)
{
    if (view)
        new GeometryWatch(watcher, view, std::move(hook));
}

Behavior::Behavior(QObject* owner)
{
    if (owner)
        setOwner(owner);
}

void Behavior::setOwner(QObject* owner)
{
    // This also covers null for a behaviour that has no owner: it isn't deleted then, just when an
    // owner is taken away.
    if (owner == owner_)
        return;
    if (owner_)
        releaseLifetimeFromObject(owner_);
    owner_ = owner;
    if (owner)
        bindLifetimeToObject(owner);
    else
        deleteLater();
}

void Behavior::bindLifetimeToObject(QObject* object)
{
    bindLifetime(this, object);
}

void Behavior::releaseLifetimeFromObject(QObject* object)
{
    releaseLifetime(this, object);
}

void ObjcViewBehavior::awakeFromNib()
{
    QPointer<ObjcViewBehavior> self(this);
    // The view is read when the hook runs, so the method gets the target view set at that moment.
    startLoadWatch(this, targetView_, &watching_, [self] { self->targetViewDidLoad(self->targetView()); });
}

SwiftBehavior::SwiftBehavior(QObject* owner)
{
    if (owner)
        setOwner(owner);
}

void SwiftBehavior::setOwner(QObject* owner)
{
    // Unlike Behavior, null neither releases nor deletes anything.
    if (!owner) {
        appLog(AppLog::Warning, "[Behavior] An owner is required; the owner stays as it was");
        return;
    }
    // Setting the same owner again releases the behaviour and binds it back, with the same result.
    if (owner_)
        releaseLifetimeFromObject(owner_);
    bindLifetimeToObject(owner);
    owner_ = owner;
}

void SwiftBehavior::bindLifetimeToObject(QObject* object)
{
    bindLifetime(this, object);
}

void SwiftBehavior::releaseLifetimeFromObject(QObject* object)
{
    releaseLifetime(this, object);
}

void ViewBehavior::setTargetView(QWidget* view)
{
    targetView_ = view;
    targetViewDidSet(view);
}

void ViewBehavior::awakeFromNib()
{
    QPointer<ViewBehavior> self(this);
    startLoadWatch(this, targetView_, &watching_, [self] { self->targetViewDidLoad(self->targetView()); });
}

BaseViewController* BlurredViewBehavior::targetVC() const
{
    // The header merely forward-declares BaseViewController, so the field holds a QWidget pointer
    // and the cast is done here, where the type is complete.
    return qobject_cast<BaseViewController*>(targetVC_.data());
}

void BlurredViewBehavior::setTargetVC(BaseViewController* screen)
{
    targetVC_ = screen;
}

void BlurredViewBehavior::targetViewDidLoad(QWidget*)
{
    if (!targetVC_)
        return;
    QPointer<BlurredViewBehavior> self(this);
    runOnMain([self] {
        // The behaviour and the screen are checked again here because either may be gone if the
        // block runs later. An existing backdrop is kept, so there aren't two.
        if (!self || !self->targetVC_ || self->blurView_)
            return;
        self->blurView_ = new BlurBackdrop(self->targetVC_);
        // A child added to a parent that is already visible stays hidden until it is shown.
        self->blurView_->show();
    });
}
