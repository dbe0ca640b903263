#ifndef PTT_NAVIGATION_CONTROLLER_H
#define PTT_NAVIGATION_CONTROLLER_H

#include <QList>
#include <QPointer>

#include "base_view_controller.h"

class QLabel;
class QStackedWidget;
class QToolButton;

/* A stack of screens with a navigation bar (back button, title) over the top one. Screens
 * pushed with Ownership::Take are deleted when popped; with Keep (a screen that an item or
 * another owner keeps) they are only taken off the stack. A navigation controller is itself a
 * screen, so it can be a tab's root or be presented modally. */
class NavigationController : public BaseViewController {
    Q_OBJECT
public:
    enum class Ownership { Take, Keep };

    explicit NavigationController(BaseViewController* root, QWidget* parent = nullptr,
                                  Ownership rootOwnership = Ownership::Take);
    ~NavigationController() override;

    void pushViewController(BaseViewController* screen, bool animated, Ownership ownership = Ownership::Take);
    /* The top screen off the stack; nothing (null) when only the root is left. */
    BaseViewController* popViewController(bool animated);
    void popToRootViewController(bool animated);
    /* Pops down to `screen`; nothing when it is not on the stack. */
    void popToViewController(BaseViewController* screen, bool animated);

    QList<BaseViewController*> viewControllers() const;
    BaseViewController* topViewController() const;
    BaseViewController* rootViewController() const;

    QToolButton* backButton() const { return backButton_; }
    QLabel* titleLabel() const { return titleLabel_; }
    bool isNavigationBarShown() const;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    struct Entry {
        QPointer<BaseViewController> screen;
        Ownership ownership;
    };

    enum class LoadView { Now, WhenShown };
    void show(BaseViewController* screen, LoadView load = LoadView::Now);
    void release(const Entry& entry);
    void updateBar();
    bool isOnScreen() const;

    QWidget* bar_ = nullptr;
    QToolButton* backButton_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QList<Entry> entries_;
    QMetaObject::Connection titleConnection_;
    QMetaObject::Connection barConnection_;
};

#endif
