#ifndef PTT_BASE_VIEW_CONTROLLER_H
#define PTT_BASE_VIEW_CONTROLLER_H

#include <functional>

#include <QPointer>
#include <QWidget>

class NavigationController;

/* A screen of the window: a widget with the dark gradient background, a navigation title, and
 * the life-cycle hooks that the navigation and the modal presentation call:
 * viewDidLoad once before the first appearance, then viewWillAppear / viewDidAppear and
 * viewWillDisappear / viewDidDisappear around every time it comes and goes. */
class BaseViewController : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
public:
    explicit BaseViewController(QWidget* parent = nullptr);
    ~BaseViewController() override;

    QString title() const { return title_; }
    void setTitle(const QString& title);

    /* Whether the navigation controller shows its bar (title, back button) over this screen. */
    bool navigationBarHidden() const { return navigationBarHidden_; }
    void setNavigationBarHidden(bool hidden, bool animated = false);

    /* The navigation stack holding this screen, or null. */
    NavigationController* navigationController() const { return navigationController_; }

    /* Presents `screen` over the whole window, modally; it is deleted when dismissed unless
     * `keep` is true. Completion runs once it is shown. */
    void presentViewController(BaseViewController* screen, bool animated, std::function<void()> completion = {},
                               bool keep = false);
    /* Dismisses the screen this one presents, or this one when it is itself presented. */
    void dismissViewController(bool animated, std::function<void()> completion = {});
    BaseViewController* presentedViewController() const { return presented_; }
    BaseViewController* presentingViewController() const { return presenting_; }

    /* Runs viewDidLoad when it has not run yet. */
    void loadViewIfNeeded();
    bool isViewLoaded() const { return loaded_; }

    // Called by NavigationController and the presentation.
    void beginAppearance(bool appearing, bool animated);
    void endAppearance(bool appearing, bool animated);
    void setNavigationController(NavigationController* navigation) { navigationController_ = navigation; }

Q_SIGNALS:
    void titleChanged();
    void navigationBarHiddenChanged(bool hidden);

protected:
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool /*animated*/) {}
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    /* Ends the dismissal of `screen`, which another presentation may have replaced meanwhile. */
    void finishDismissal(const QPointer<BaseViewController>& screen, bool kept, std::function<void()> completion);

    QString title_;
    bool navigationBarHidden_ = false;
    bool loaded_ = false;
    NavigationController* navigationController_ = nullptr;
    QPointer<BaseViewController> presented_;
    QPointer<BaseViewController> presenting_;
    bool presentedKept_ = false;
};

#endif
