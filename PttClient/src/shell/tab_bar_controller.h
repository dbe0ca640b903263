#ifndef PTT_TAB_BAR_CONTROLLER_H
#define PTT_TAB_BAR_CONTROLLER_H

#include <QList>

#include "base_view_controller.h"

class NavigationController;
class QLabel;
class QStackedWidget;
class QTabBar;

/* The main screens: one navigation stack per tab over a tab bar at the bottom, with a badge
 * (a count in a red circle) that a tab may carry. Main thread. */
class TabBarController : public BaseViewController {
    Q_OBJECT
public:
    explicit TabBarController(QWidget* parent = nullptr);

    /* Appends a tab whose stack this controller owns from now on. */
    void addTab(NavigationController* navigation, const QString& title);
    int count() const;
    NavigationController* navigationControllerAt(int index) const;
    QString titleAt(int index) const;

    int selectedIndex() const;
    void setSelectedIndex(int index);
    NavigationController* selectedNavigationController() const;

    /* The badge of a tab; an empty text removes it. */
    void setBadgeValue(int index, const QString& text);
    QString badgeValue(int index) const;
    bool isBadgeShown(int index) const;

    QTabBar* tabBar() const { return tabBar_; }

Q_SIGNALS:
    /* The user or the program selected another tab. */
    void didSelect(int index);

protected:
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void switchTo(int index);
    void placeBadges();

    QStackedWidget* pages_;
    QTabBar* tabBar_;
    QList<NavigationController*> navigations_;
    QList<QLabel*> badges_;
    int shownIndex_ = -1;
    bool onScreen_ = false;
};

#endif
