// The navigation stack, the modal presentation and the screen registry, with real widgets.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QToolButton>

#include <QTabBar>

#include "navigation_controller.h"
#include "screen_registry.h"
#include "tab_bar_controller.h"

namespace {

/* A screen that writes down its life-cycle calls as "<name>:<hook>". */
class JournalScreen : public BaseViewController {
public:
    // The title is set at construction, so the navigation bar can show it without waiting for
    // viewDidLoad().
    JournalScreen(const QString& name, QStringList* journal) : name_(name), journal_(journal) { setTitle(name); }

protected:
    void viewDidLoad() override { note("load"); }
    void viewWillAppear(bool) override { note("willAppear"); }
    void viewDidAppear(bool) override { note("didAppear"); }
    void viewWillDisappear(bool) override { note("willDisappear"); }
    void viewDidDisappear(bool) override { note("didDisappear"); }

private:
    void note(const char* hook) { journal_->append(name_ + ":" + hook); }
    QString name_;
    // Not owned. The journal must outlive the screen, because a hook called while the screen is
    // being taken down still writes to it.
    QStringList* journal_;
};

struct Stack {
    // Declared before the window, and so destroyed after it: the window deletes the navigation and
    // its screens while the journal still exists.
    QStringList journal;
    QWidget window;
    NavigationController* navigation = nullptr;
    JournalScreen* root = nullptr;

    Stack()
    {
        root = new JournalScreen("root", &journal);
        navigation = new NavigationController(root, &window);
        window.resize(320, 480);
        navigation->resize(320, 480);
        window.show();
        // The navigation has no container to tell it that it appears, so the pair of calls is made
        // by hand. Without it the screens would not count as shown, and a push would have no
        // disappearing hooks to call on the root.
        navigation->beginAppearance(true, false);
        navigation->endAppearance(true, false);
        // Drops the root's own load and appear entries, so each test compares only what its own
        // steps cause.
        journal.clear();
    }
};

} // namespace

TEST(Navigation, PushAndPopCallTheHooksOfBothScreensInOrder)
{
    Stack stack;
    auto* second = new JournalScreen("second", &stack.journal);
    // Unanimated, so the whole hook sequence has run by the time the call returns and the journal
    // can be compared at once.
    stack.navigation->pushViewController(second, false);
    // The second screen is loaded by the push, not by its constructor, and only after the root was
    // told that it will disappear. The two "did" hooks follow both "will" hooks, the leaving
    // screen first.
    EXPECT_EQ(stack.journal, (QStringList{"root:willDisappear", "second:load", "second:willAppear",
                                          "root:didDisappear", "second:didAppear"}));
    EXPECT_EQ(stack.navigation->topViewController(), second);
    EXPECT_EQ(stack.navigation->titleLabel()->text(), QString("second"));
    EXPECT_TRUE(stack.navigation->backButton()->isVisible());

    stack.journal.clear();
    QTest::mouseClick(stack.navigation->backButton(), Qt::LeftButton);
    EXPECT_EQ(stack.journal, (QStringList{"second:willDisappear", "root:willAppear", "second:didDisappear",
                                          "root:didAppear"}));
    EXPECT_EQ(stack.navigation->topViewController(), stack.root);
    EXPECT_FALSE(stack.navigation->backButton()->isVisible());
    // With one screen left the pop returns null and changes nothing, so callers have to expect
    // null.
    EXPECT_EQ(stack.navigation->popViewController(false), nullptr) << "the root is never popped";
}

TEST(Navigation, PoppedScreensAreDeletedUnlessSomeoneElseKeepsThem)
{
    Stack stack;
    // The QPointer turns null when the screen is deleted, which lets the test observe the deletion
    // without touching freed memory.
    QPointer<JournalScreen> taken = new JournalScreen("taken", &stack.journal);
    // Declared after the stack, so it is destroyed first and its journal is still there. The
    // unique_ptr stays the owner throughout, which is why both pushes say Keep.
    std::unique_ptr<JournalScreen> kept(new JournalScreen("kept", &stack.journal));
    stack.navigation->pushViewController(taken, false);
    stack.navigation->pushViewController(kept.get(), false, NavigationController::Ownership::Keep);
    stack.navigation->popToRootViewController(false);
    QTRY_VERIFY(taken.isNull());
    // A popped screen that is kept must have no parent. A parent left in place would delete it a
    // second time, behind the unique_ptr's back.
    EXPECT_EQ(kept->parent(), nullptr);
    EXPECT_EQ(stack.navigation->viewControllers(), QList<BaseViewController*>{stack.root});

    // A kept screen can be pushed again, and the stack going away leaves it alone.
    stack.navigation->pushViewController(kept.get(), false, NavigationController::Ownership::Keep);
    // Deleting the navigation directly also takes it out of the window's children, so the window
    // does not delete it again when the stack ends.
    delete stack.navigation;
    EXPECT_EQ(kept->parent(), nullptr);
}

TEST(Navigation, ABarHiddenByTheTopScreenComesBackWithTheNextOne)
{
    Stack stack;
    stack.root->setNavigationBarHidden(true);
    EXPECT_FALSE(stack.navigation->isNavigationBarShown());
    // The hidden flag belongs to the screen and not to the bar. The second screen never set it, so
    // the bar returns with the push, and popping back to the root hides it again.
    stack.navigation->pushViewController(new JournalScreen("second", &stack.journal), false);
    EXPECT_TRUE(stack.navigation->isNavigationBarShown());
    stack.navigation->popViewController(false);
    EXPECT_FALSE(stack.navigation->isNavigationBarShown());
}

/* A tab's screen that names itself only once built, as the tab screens do. */
class TitledOnLoadScreen : public JournalScreen {
public:
    TitledOnLoadScreen(const QString& name, QStringList* journal) : JournalScreen(name, journal), name_(name)
    {
        // Undoes the title that the base constructor has just set, so a title seen in the bar can
        // only come from viewDidLoad().
        setTitle(QString());
    }

protected:
    void viewDidLoad() override
    {
        JournalScreen::viewDidLoad();
        setTitle(name_ + " title");
    }

private:
    QString name_;
};

TEST(Navigation, ATabIsBuiltWhenFirstShownWithItsTitleInTheBar)
{
    QStringList journal;
    QWidget window;
    auto* tabs = new TabBarController(&window);
    auto* first = new NavigationController(new TitledOnLoadScreen("first", &journal));
    auto* second = new NavigationController(new TitledOnLoadScreen("second", &journal));
    tabs->addTab(first, "First");
    tabs->addTab(second, "Second");
    // Adding the first tab selects it and builds its screen at once, before the window is shown.
    // The second tab stays unbuilt until it is selected.
    EXPECT_EQ(journal, QStringList{"first:load"}) << "only the selected tab is built with the window";
    EXPECT_FALSE(second->rootViewController()->isViewLoaded());

    window.resize(320, 480);
    tabs->resize(320, 480);
    window.show();
    tabs->beginAppearance(true, false);
    tabs->endAppearance(true, false);
    EXPECT_EQ(first->titleLabel()->text(), QString("first title"));
    journal.clear();

    // The click goes to the middle of the second tab's rectangle (index 1), so the path from the
    // tab bar's own signal to the switch is tested, not just setSelectedIndex().
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(1).center());
    EXPECT_EQ(journal, (QStringList{"first:willDisappear", "second:load", "second:willAppear", "first:didDisappear",
                                    "second:didAppear"}));
    EXPECT_EQ(second->titleLabel()->text(), QString("second title"));
    EXPECT_TRUE(second->isNavigationBarShown());

    // Built once: coming back shows it as it was.
    tabs->setSelectedIndex(0);
    // Cleared between the two switches, so the journal holds only the second one. "second:load"
    // could otherwise be an entry left over from the first visit.
    journal.clear();
    tabs->setSelectedIndex(1);
    EXPECT_FALSE(journal.contains("second:load"));
}

TEST(Presentation, APresentedScreenCoversTheWindowUntilDismissed)
{
    Stack stack;
    QPointer<JournalScreen> modal = new JournalScreen("modal", &stack.journal);
    bool presented = false;
    // Animated, so the completion callback comes later from the event loop and has to be waited
    // for before the geometry is checked.
    stack.root->presentViewController(modal, true, [&] { presented = true; });
    QTRY_VERIFY(presented);
    // The presented screen becomes a child of the top window and not of the presenting screen, so
    // it covers the navigation bar too.
    EXPECT_EQ(modal->parentWidget(), &stack.window);
    EXPECT_EQ(modal->geometry(), stack.window.rect());
    EXPECT_EQ(stack.root->presentedViewController(), modal.data());
    EXPECT_EQ(modal->presentingViewController(), stack.root);

    bool dismissed = false;
    modal->dismissViewController(true, [&] { dismissed = true; }); // from the presented side
    QTRY_VERIFY(dismissed);
    // Waited for separately, since the deletion may follow the completion callback. The screen
    // goes because it was presented without being kept.
    QTRY_VERIFY(modal.isNull());
    EXPECT_EQ(stack.root->presentedViewController(), nullptr);
    EXPECT_TRUE(stack.journal.contains("modal:didDisappear"));
}

TEST(Presentation, AKeptScreenOutlivesItsDismissal)
{
    Stack stack;
    std::unique_ptr<JournalScreen> modal(new JournalScreen("modal", &stack.journal));
    // The last argument keeps the screen: dismissal then only hides it and clears its parent, and
    // the unique_ptr remains its one owner.
    stack.root->presentViewController(modal.get(), false, {}, true);
    stack.root->dismissViewController(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(modal->parent(), nullptr);
    EXPECT_TRUE(modal->isHidden());
}

TEST(ScreenRegistry, MakesRegisteredScreensAndNothingForUnknownNames)
{
    ScreenRegistry registry;
    QStringList journal;
    registry.registerFactory("Known", [&journal](const QVariantMap& arguments) {
        return new JournalScreen(arguments.value("name").toString(), &journal);
    });
    // make() hands over a plain pointer that the caller owns, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<BaseViewController> made(registry.make("Known", {{"name", "made"}}));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->title(), QString("made"));
    EXPECT_TRUE(registry.has("Known"));
    EXPECT_EQ(registry.make("Unknown"), nullptr);
}
