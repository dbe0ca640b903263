#ifndef PTT_SETTINGS_VIEW_CONTROLLER_H
#define PTT_SETTINGS_VIEW_CONTROLLER_H

#include <memory>

#include <QPointer>

#include <QLineEdit>

#include "base_table_view_controller.h"
#include "navigation_controller.h"
#include "settings_item.h"

class AppSettings;

/* A settings screen: one table section per settings section and one row per item. The same
 * class is the settings tab's root (AppSettings' main tree), every nested list and the
 * login screen's advanced settings. It holds its sections without owning them, and writes
 * the settings file each time it goes off screen. */
class SettingsViewController : public BaseTableViewController {
    Q_OBJECT
public:
    /* A screen over `items`; the root screen passes none and shows `source`'s main tree.
     * `source` (AppSettings::sharedInstance() when null) is whose settings are synced. */
    explicit SettingsViewController(const SettingsList& items = nullptr, AppSettings* source = nullptr,
                                    QWidget* parent = nullptr);
    ~SettingsViewController() override;

    SettingsList items() const { return items_.lock(); }

    /* Where this screen pushes, presents and goes back. Unless one is set, the navigation
     * controller the screen sits in serves when `usesOwnNavigation` is set (the tab's root);
     * otherwise there is none and those steps do nothing. */
    NavigationController* settingsNavController() const;
    void setSettingsNavController(NavigationController* navigation) { settingsNavController_ = navigation; }
    void setUsesOwnNavigation(bool uses) { usesOwnNavigation_ = uses; }

    QLineEdit* activeTextField() const { return activeTextField_; }
    void setActiveTextField(QLineEdit* field) { activeTextField_ = field; }

    void receivedReloadSettings();

    int numberOfSections(TableView* table) override;
    int numberOfRows(TableView* table, int section) override;
    TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) override;
    int heightForRow(TableView* table, const IndexPath& indexPath) override;
    int heightForHeader(TableView* table, int section) override;
    QWidget* viewForHeader(TableView* table, int section) override;
    bool shouldHighlightRow(TableView* table, const IndexPath& indexPath) override;
    void didSelectRow(TableView* table, const IndexPath& indexPath) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

private:
    AppSettings* source() const;
    SettingsItem* itemAt(const IndexPath& indexPath) const;
    void registerNotificationListeners();

    std::weak_ptr<SettingsSections> items_;
    bool hasItems_ = false;
    AppSettings* source_ = nullptr;
    QPointer<NavigationController> settingsNavController_;
    bool usesOwnNavigation_ = false;
    QPointer<QLineEdit> activeTextField_;
};

#endif
