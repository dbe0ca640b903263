/*
 * Runs a screen's life cycle and its modal presentation. Presenting moves the screen into the
 * top-level window, then wraps a fade between beginAppearance and endAppearance; dismissing
 * mirrors this and finishes in finishDismissal. The links between presenter and presented are
 * QPointers, because either widget may be deleted while a fade runs.
 */
#include "base_view_controller.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>

#include "color_palette.h"

namespace {

const int kFadeMs = 150;

/* Fades a widget in or out, then runs `done`; without animation at once. */
void fade(QWidget* widget, bool in, bool animated, std::function<void()> done)
{
    // Here done runs before fade returns, so callers must have their state ready beforehand.
    if (!animated) {
        if (done)
            done();
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(widget);
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(kFadeMs);
    animation->setStartValue(in ? 0.0 : 1.0);
    animation->setEndValue(in ? 1.0 : 0.0);
    // The widget is the connection's context: if it is destroyed during the fade, done does not
    // run.
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget, done] {
        widget->setGraphicsEffect(nullptr);
        if (done)
            done();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace

BaseViewController::BaseViewController(QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(false);
}

BaseViewController::~BaseViewController() = default;

void BaseViewController::setTitle(const QString& title)
{
    if (title == title_)
        return;
    title_ = title;
    Q_EMIT titleChanged();
}

void BaseViewController::setNavigationBarHidden(bool hidden, bool)
{
    if (hidden == navigationBarHidden_)
        return;
    navigationBarHidden_ = hidden;
    Q_EMIT navigationBarHiddenChanged(hidden);
}

void BaseViewController::loadViewIfNeeded()
{
    if (loaded_)
        return;
    // Set before the hook, so a nested call from viewDidLoad returns at once instead of loading
    // twice.
    loaded_ = true;
    viewDidLoad();
}

void BaseViewController::beginAppearance(bool appearing, bool animated)
{
    if (appearing) {
        loadViewIfNeeded();
        viewWillAppear(animated);
    } else {
        viewWillDisappear(animated);
    }
}

void BaseViewController::endAppearance(bool appearing, bool animated)
{
    if (appearing)
        viewDidAppear(animated);
    else
        viewDidDisappear(animated);
}

void BaseViewController::presentViewController(BaseViewController* screen, bool animated,
                                               std::function<void()> completion, bool keep)
{
    if (!screen)
        return;
    QWidget* host = window();
    screen->presenting_ = this;
    presented_ = screen;
    presentedKept_ = keep;
    // Reparenting hides a widget, hence the show below; the geometry is then relative to the host.
    screen->setParent(host);
    screen->setGeometry(host->rect());
    screen->beginAppearance(true, animated);
    screen->show();
    screen->raise();
    screen->setFocus();
    QPointer<BaseViewController> shown(screen);
    fade(screen, true, animated, [shown, animated, completion] {
        if (shown)
            shown->endAppearance(true, animated);
        if (completion)
            completion();
    });
}

void BaseViewController::dismissViewController(bool animated, std::function<void()> completion)
{
    // A screen that presents nothing asks its presenter instead. If A presents B and B presents C,
    // calling this on B or C dismisses C.
    if (!presented_ && presenting_) {
        presenting_->dismissViewController(animated, std::move(completion));
        return;
    }
    if (!presented_) {
        if (completion)
            completion();
        return;
    }
    BaseViewController* screen = presented_;
    screen->beginAppearance(false, animated);
    QPointer<BaseViewController> self(this);
    // The screen of this dismissal: another may be presented before the fade ends.
    QPointer<BaseViewController> dismissed(screen);
    // Copied now, since a new presentation during the fade overwrites presentedKept_.
    const bool kept = presentedKept_;
    fade(screen, false, animated, [self, dismissed, kept, completion] {
        if (self)
            self->finishDismissal(dismissed, kept, completion);
        else if (completion)
            completion();
    });
}

void BaseViewController::finishDismissal(const QPointer<BaseViewController>& screen, bool kept,
                                         std::function<void()> completion)
{
    // Cleared only if it still refers to this screen; a newer presentation stays in place.
    if (presented_ == screen)
        presented_ = nullptr;
    if (screen) {
        screen->hide();
        screen->endAppearance(false, false);
        if (screen->presenting_ == this)
            screen->presenting_ = nullptr;
        // A kept screen leaves without a parent, so its holder must delete it. Otherwise deletion
        // waits for the event loop, as the screen's own code may still be on the call stack.
        if (kept)
            screen->setParent(nullptr);
        else
            screen->deleteLater();
    }
    if (completion)
        completion();
}

void BaseViewController::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), ColorPalette::darkGrayGradient(height()));
}

void BaseViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The presented screen belongs to the window and is in no layout here, so its size is updated
    // by hand.
    if (presented_)
        presented_->setGeometry(window()->rect());
}
