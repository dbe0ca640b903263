/*
 * Keeps a stack of screens under a shared title bar and tells them when they appear and disappear.
 * `entries_` holds the order and the ownership, while the stacked widget shows the page; each push
 * or pop changes both and then refreshes the bar. A change made while the controller is visible
 * wraps the switch in begin and end appearance calls for the two screens involved. While it is
 * hidden these calls are left out, and the top screen gets them when the controller itself
 * appears. Removed screens are deleted or handed back according to their ownership.
 */
#include "navigation_controller.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "string_table.h"

NavigationController::NavigationController(BaseViewController* root, QWidget* parent, Ownership rootOwnership)
    : BaseViewController(parent)
{
    bar_ = new QWidget(this);
    bar_->setObjectName("navigationBar");
    bar_->setFixedHeight(44);
    backButton_ = new QToolButton(bar_);
    backButton_->setObjectName("navigationBack");
    backButton_->setText(QString::fromUtf8("\u2039 ") + localized("Navigation_Back"));
    backButton_->setAutoRaise(true);
    backButton_->setStyleSheet("QToolButton { color: orange; border: none; background: transparent; }"); // the palette's text is dark on the dark bar
    titleLabel_ = new QLabel(bar_);
    titleLabel_->setObjectName("navigationTitle");
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setAlignment(Qt::AlignCenter);
    titleLabel_->setStyleSheet("color: white; font-weight: bold;");
    auto* barLayout = new QHBoxLayout(bar_);
    barLayout->setContentsMargins(6, 0, 6, 0);
    // The hidden Back keeps its room, matched by the spacing on the right, so the title stays centred.
    QSizePolicy keepRoom = backButton_->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    backButton_->setSizePolicy(keepRoom);
    barLayout->addWidget(backButton_, 0);
    barLayout->addWidget(titleLabel_, 1);
    barLayout->addSpacing(backButton_->sizeHint().width());

    stack_ = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar_);
    layout->addWidget(stack_, 1);

    connect(backButton_, &QToolButton::clicked, this, [this] { popViewController(true); });
    if (root) {
        // The entry is added before show(), which reads `entries_` to fill the bar.
        entries_.append(Entry{root, rootOwnership});
        root->setNavigationController(this);
        stack_->addWidget(root);
        // A tab's root is built when the tab is first shown, not with the window.
        show(root, LoadView::WhenShown);
    }
}

NavigationController::~NavigationController()
{
    // Kept screens belong to someone else: take them out before the stack deletes its children.
    for (const Entry& entry : entries_) {
        if (entry.screen && entry.ownership == Ownership::Keep) {
            entry.screen->setNavigationController(nullptr);
            entry.screen->setParent(nullptr);
        }
    }
}

bool NavigationController::isOnScreen() const
{
    return isVisible();
}

// Puts a screen on top. When visible, the order is: old screen begins to go, new one begins to
// come, the page switches, old one ends, new one ends.
void NavigationController::pushViewController(BaseViewController* screen, bool animated, Ownership ownership)
{
    if (!screen)
        return;
    BaseViewController* previous = topViewController();
    const bool visible = isOnScreen();
    if (previous && visible)
        previous->beginAppearance(false, animated);
    entries_.append(Entry{screen, ownership});
    screen->setNavigationController(this);
    stack_->addWidget(screen);
    if (visible)
        screen->beginAppearance(true, animated);
    show(screen);
    if (previous && visible)
        previous->endAppearance(false, animated);
    if (visible)
        screen->endAppearance(true, animated);
}

BaseViewController* NavigationController::popViewController(bool animated)
{
    // The root can't be popped.
    if (entries_.size() < 2)
        return nullptr;
    // The entry is removed before show(), so that the bar counts what remains: from two screens
    // one is left, and Back is hidden.
    const Entry top = entries_.takeLast();
    BaseViewController* below = topViewController();
    const bool visible = isOnScreen();
    if (visible && top.screen)
        top.screen->beginAppearance(false, animated);
    if (visible)
        below->beginAppearance(true, animated);
    show(below);
    if (visible && top.screen)
        top.screen->endAppearance(false, animated);
    if (visible)
        below->endAppearance(true, animated);
    // A screen taken over by the controller is already due for deletion when it is returned, so
    // the pointer holds just until control is back in the event loop. A kept screen is returned
    // without a parent.
    BaseViewController* popped = top.screen;
    release(top);
    return popped;
}

void NavigationController::popToRootViewController(bool animated)
{
    if (!entries_.isEmpty())
        popToViewController(entries_.first().screen, animated);
}

// Removes everything above `screen` in one step. With A, B, C, D and a pop to B, C and D are
// released, but D alone is told that it disappears, since C wasn't showing.
void NavigationController::popToViewController(BaseViewController* screen, bool animated)
{
    const int index = [&] {
        for (int i = 0; i < entries_.size(); ++i) {
            if (entries_[i].screen == screen)
                return i;
        }
        return -1;
    }();
    // A screen that isn't in the stack, or is already on top, changes nothing.
    if (index < 0 || index == entries_.size() - 1)
        return;
    const bool visible = isOnScreen();
    BaseViewController* top = topViewController();
    if (visible && top)
        top->beginAppearance(false, animated);
    if (visible)
        screen->beginAppearance(true, animated);
    QList<Entry> removed = entries_.mid(index + 1);
    entries_ = entries_.mid(0, index + 1);
    show(screen);
    if (visible && top)
        top->endAppearance(false, animated);
    if (visible)
        screen->endAppearance(true, animated);
    // The target is already the current page, so taking these out of the stack doesn't switch
    // pages again.
    for (const Entry& entry : removed)
        release(entry);
}

QList<BaseViewController*> NavigationController::viewControllers() const
{
    QList<BaseViewController*> screens;
    for (const Entry& entry : entries_) {
        // Entries whose screen is null are left out, so the list can be shorter than `entries_`.
        if (entry.screen)
            screens << entry.screen;
    }
    return screens;
}

BaseViewController* NavigationController::topViewController() const
{
    return entries_.isEmpty() ? nullptr : entries_.last().screen.data();
}

BaseViewController* NavigationController::rootViewController() const
{
    return entries_.isEmpty() ? nullptr : entries_.first().screen.data();
}

bool NavigationController::isNavigationBarShown() const
{
    // isHidden() tells of the bar's own setting; isVisible() would also be false whenever the
    // window isn't shown.
    return !bar_->isHidden();
}

void NavigationController::viewDidLoad()
{
    // Loads the root that the constructor added without loading it.
    if (BaseViewController* top = topViewController())
        top->loadViewIfNeeded();
}

// Makes `screen` the current page and the bar's source. `entries_` must already end with it,
// because updateBar() reads the top entry and not this argument.
void NavigationController::show(BaseViewController* screen, LoadView load)
{
    if (load == LoadView::Now)
        screen->loadViewIfNeeded();
    stack_->setCurrentWidget(screen);
    // The bar follows one screen at a time, so the signals of the one shown before are cut off. On
    // the first call there is nothing to disconnect.
    disconnect(titleConnection_);
    disconnect(barConnection_);
    titleConnection_ = connect(screen, &BaseViewController::titleChanged, this, [this] { updateBar(); });
    barConnection_ = connect(screen, &BaseViewController::navigationBarHiddenChanged, this, [this] { updateBar(); });
    updateBar();
}

void NavigationController::release(const Entry& entry)
{
    if (!entry.screen)
        return;
    // removeWidget() takes the page out of the layout but leaves the stack as its parent. A kept
    // screen therefore has to be freed from that parent below, or it would be deleted with the
    // stack.
    stack_->removeWidget(entry.screen);
    entry.screen->setNavigationController(nullptr);
    if (entry.ownership == Ownership::Take) {
        // Deletion waits for the event loop, so a pop started from the screen's own code can
        // return first.
        entry.screen->deleteLater();
    } else {
        entry.screen->hide();
        entry.screen->setParent(nullptr);
    }
}

void NavigationController::updateBar()
{
    BaseViewController* top = topViewController();
    bar_->setHidden(!top || top->navigationBarHidden());
    titleLabel_->setText(top ? top->title() : QString());
    // Back needs a screen to return to, so it is hidden while the root is alone.
    backButton_->setVisible(entries_.size() > 1);
}

// This and the three methods below pass the controller's own appearance on to the top screen:
// "will" becomes begin and "did" becomes end, with true for appearing and false for disappearing.
void NavigationController::viewWillAppear(bool animated)
{
    if (BaseViewController* top = topViewController())
        top->beginAppearance(true, animated);
}

void NavigationController::viewDidAppear(bool animated)
{
    if (BaseViewController* top = topViewController())
        top->endAppearance(true, animated);
}

void NavigationController::viewWillDisappear(bool animated)
{
    if (BaseViewController* top = topViewController())
        top->beginAppearance(false, animated);
}

void NavigationController::viewDidDisappear(bool animated)
{
    if (BaseViewController* top = topViewController())
        top->endAppearance(false, animated);
}
