// Behaviours: the owner keeps them alive, they hold the owner weakly, and the load hook runs
// once when the target view first gets its geometry.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>

#include "base_view_controller.h"
#include "behavior.h"

namespace {

// Keeps the number of load hook runs and the view handed over last, so a test can tell a second
// run from the first and check which view the hook received.
class CountingBehavior : public ObjcViewBehavior {
public:
    int loads = 0;
    QWidget* loadedView = nullptr;

protected:
    void targetViewDidLoad(QWidget* view) override
    {
        ++loads;
        loadedView = view;
    }
};

class CountingViewBehavior : public ViewBehavior {
public:
    int sets = 0;
    int loads = 0;

protected:
    void targetViewDidSet(QWidget*) override { ++sets; }
    void targetViewDidLoad(QWidget*) override { ++loads; }
};

} // namespace

TEST(Behavior, TheOwnerKeepsItAliveAndMovingItReleasesTheOldOwner)
{
    auto* first = new QObject;
    auto* second = new QObject;
    // The QPointer turns null when the behavior is destroyed, so the test can look at it after
    // either owner is deleted without touching freed memory.
    QPointer<Behavior> behavior = new Behavior(first);
    EXPECT_EQ(behavior->owner(), first);
    EXPECT_EQ(behavior->parent(), first);
    behavior->setOwner(first); // the same owner again changes nothing
    EXPECT_EQ(behavior->parent(), first);

    // The move must come before the first owner is deleted. A QObject deletes its children, so a
    // behavior still parented to it would go too.
    behavior->setOwner(second);
    delete first;
    ASSERT_FALSE(behavior.isNull()) << "the old owner no longer holds it";
    EXPECT_EQ(behavior->owner(), second);
    delete second;
    EXPECT_TRUE(behavior.isNull()) << "it ends with its owner";
}

TEST(Behavior, ASwiftBehaviorRefusesToLoseItsOwner)
{
    QObject owner;
    QPointer<SwiftBehavior> behavior = new SwiftBehavior(&owner);
    behavior->setOwner(nullptr);
    EXPECT_EQ(behavior->owner(), &owner);
    EXPECT_EQ(behavior->parent(), &owner);
}

TEST(Behavior, TheLoadHookRunsOnceAtTheFirstGeometryOfTheTargetView)
{
    QWidget owner;
    auto* view = new QWidget(&owner);
    auto* behavior = new CountingBehavior;
    behavior->setOwner(&owner);
    behavior->setTargetView(view);
    behavior->awakeFromNib();
    EXPECT_EQ(behavior->loads, 0);
    // The first real size of the view. It is still hidden, and Qt can hold a resize event back
    // until the widget is shown, so the count is read only after show, resize and move have all
    // passed.
    view->setGeometry(0, 0, 100, 50);
    owner.show();
    view->resize(120, 60);
    view->move(5, 5);
    EXPECT_EQ(behavior->loads, 1);
    EXPECT_EQ(behavior->loadedView, view);

    // This view already has its geometry when it is set. The set hook has run by the time
    // setTargetView returns, while the two resizes after awakeFromNib must add up to a single
    // load.
    auto* viewBehavior = new CountingViewBehavior;
    viewBehavior->setOwner(&owner);
    viewBehavior->setTargetView(view);
    EXPECT_EQ(viewBehavior->sets, 1);
    viewBehavior->awakeFromNib();
    view->resize(200, 80);
    view->resize(210, 80);
    EXPECT_EQ(viewBehavior->loads, 1);
}

TEST(Behavior, TheBlurGoesUnderTheTargetScreenOnlyWhenOneIsSet)
{
    QWidget window;
    window.resize(300, 300);
    auto* behind = new QWidget(&window);
    behind->setGeometry(window.rect());
    behind->setStyleSheet("background: rgb(250, 250, 250);");
    auto* screen = new BaseViewController(&window);
    auto* content = new QWidget(screen);
    window.show();

    auto* without = new BlurredViewBehavior(screen);
    without->setTargetView(screen);
    without->awakeFromNib();
    screen->setGeometry(window.rect());
    QCoreApplication::processEvents();
    EXPECT_EQ(without->blurView(), nullptr);

    auto* behavior = new BlurredViewBehavior(screen);
    behavior->setTargetVC(screen);
    behavior->setTargetView(content);
    behavior->awakeFromNib();
    content->setGeometry(10, 10, 50, 50);
    QTRY_VERIFY(behavior->blurView() != nullptr);
    QWidget* blur = behavior->blurView();
    EXPECT_EQ(blur->geometry(), screen->rect());
    // Qt keeps child widgets in stacking order, lowest first. The content was a child before the
    // blur existed, so the blur is first only if it was put underneath.
    EXPECT_EQ(screen->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).first(), blur)
        << "lowest of the screen's views";
    // A darkened picture of the light widget behind, not the screen's own gradient.
    const QColor seen = screen->grab().toImage().pixelColor(150, 150);
    // The pixel at 150,150 lies outside the content, which covers 10 to 59. The widget behind has
    // 250 in each channel: below 200 shows that it was darkened, above 80 that its light still
    // comes through.
    EXPECT_GT(seen.red(), 80);
    EXPECT_LT(seen.red(), 200);
}
