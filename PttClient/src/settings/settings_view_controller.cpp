/*
 * Shows a list of settings sections as a table and turns taps into navigation steps or item
 * actions. The list is held weakly, so each table callback that needs it locks it anew and checks
 * the indexes; once the list is gone the table is simply empty. Values are read when cells are
 * configured, which is why the table reloads on appearing, on the reload notification and after a
 * picker closes. Leaving the screen syncs the settings of its source.
 */
#include "settings_view_controller.h"

#include "app_log.h"
#include "app_notifications.h"
#include "app_settings.h"
#include "main_queue.h"
#include "navigation_controller.h"
#include "notification_center.h"
#include "settings_cells.h"
#include "settings_service.h"
#include "string_table.h"

namespace {

const int kHeaderHeight = 30;
const int kDefaultRowHeight = 45;

// A null item fails every cast and gets the default height.
int rowHeightFor(const SettingsItem* item)
{
    if (dynamic_cast<const SettingsIconItem*>(item) || dynamic_cast<const SettingsSwitchedItem*>(item))
        return 45;
    if (dynamic_cast<const SettingsSlidedItem*>(item))
        return 90;
    if (dynamic_cast<const SettingsEditableItem*>(item))
        return 55;
    if (dynamic_cast<const SettingsVolumeItem*>(item))
        return 70;
    return kDefaultRowHeight; // pickers and any other kind
}

} // namespace

// hasItems_ records that a list was passed, not that it still lives. A screen whose list has
// expired therefore stays empty and does not fall back to the main tree.
SettingsViewController::SettingsViewController(const SettingsList& items, AppSettings* source, QWidget* parent)
    : BaseTableViewController(parent), items_(items), hasItems_(items != nullptr), source_(source)
{
}

SettingsViewController::~SettingsViewController()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

AppSettings* SettingsViewController::source() const
{
    return source_ ? source_ : AppSettings::sharedInstance();
}

NavigationController* SettingsViewController::settingsNavController() const
{
    // An explicitly set controller wins. Nested screens depend on it, since didSelectRow() sets
    // one on them and leaves usesOwnNavigation_ off.
    if (settingsNavController_)
        return settingsNavController_;
    return usesOwnNavigation_ ? navigationController() : nullptr;
}

void SettingsViewController::viewDidLoad()
{
    BaseTableViewController::viewDidLoad();
    registerNotificationListeners();
    if (!hasItems_) {
        items_ = source()->appSettings();
        hasItems_ = true;
        tableView()->reloadData();
    }
    setTitle(localized("Menu_Settings"));
    setNavigationBarHidden(false, true);
}

void SettingsViewController::registerNotificationListeners()
{
    // Posted on the main thread; queued all the same, so a poster never runs a reload inside.
    QPointer<SettingsViewController> self(this);
    // The inner check runs when the queued call does, because the screen may be deleted between
    // the post and the reload.
    NotificationCenter::defaultCenter().addObserver(AppNotifications::kSettingsReload, this, [self](const Notification&) {
        runOnMain([self] {
            if (self)
                self->receivedReloadSettings();
        });
    });
}

void SettingsViewController::receivedReloadSettings()
{
    tableView()->reloadData();
}

void SettingsViewController::viewWillAppear(bool)
{
    // Brings back values that a nested screen changed while this one was covered.
    tableView()->reloadData();
}

void SettingsViewController::viewWillDisappear(bool)
{
    source()->syncSettings();
}

// Gives null for an index outside the list, so with three rows only 0 to 2 are accepted. The
// pointer stays valid only while the list's owner keeps the list, as the lock taken here ends on
// return.
SettingsItem* SettingsViewController::itemAt(const IndexPath& indexPath) const
{
    SettingsList list = items_.lock();
    if (!list || indexPath.section < 0 || indexPath.section >= int(list->size()))
        return nullptr;
    const SettingsHeader* header = (*list)[size_t(indexPath.section)].get();
    if (!header || indexPath.row < 0 || indexPath.row >= int(header->items.size()))
        return nullptr;
    return header->items[size_t(indexPath.row)].get();
}

int SettingsViewController::numberOfSections(TableView*)
{
    SettingsList list = items_.lock();
    return list ? int(list->size()) : 0;
}

int SettingsViewController::numberOfRows(TableView*, int section)
{
    SettingsList list = items_.lock();
    if (!list || section < 0 || section >= int(list->size()) || !(*list)[size_t(section)])
        return 0;
    return int((*list)[size_t(section)]->items.size());
}

TableViewCell* SettingsViewController::cellForRow(TableView* table, const IndexPath& indexPath)
{
    SettingsItem* item = itemAt(indexPath);
    if (!item)
        return nullptr;
    // The class name is the reuse identifier, so a dequeued cell already fits the item's kind. The
    // cast relies on this table queueing nothing but settings cells.
    auto* cell = static_cast<SettingsCell*>(table->dequeueReusableCell(item->className()));
    if (!cell)
        cell = makeSettingsCell(item);
    if (!cell)
        return nullptr;
    // The content is loaded before the parent screen is set, so loadWithContent() cannot count on
    // parentScreen() for a new cell.
    cell->loadWithContent(item);
    cell->setParentScreen(this);
    return cell;
}

int SettingsViewController::heightForRow(TableView*, const IndexPath& indexPath)
{
    return rowHeightFor(itemAt(indexPath));
}

int SettingsViewController::heightForHeader(TableView*, int)
{
    return kHeaderHeight;
}

QWidget* SettingsViewController::viewForHeader(TableView*, int section)
{
    SettingsList list = items_.lock();
    if (!list || section < 0 || section >= int(list->size()))
        return nullptr;
    auto* header = new SettingsHeaderView;
    header->loadWithContent((*list)[size_t(section)].get());
    return header;
}

bool SettingsViewController::shouldHighlightRow(TableView*, const IndexPath& indexPath)
{
    const SettingsItem* item = itemAt(indexPath);
    return item && (item->clickable || item->subItems || item->viewController());
}

void SettingsViewController::didSelectRow(TableView*, const IndexPath& indexPath)
{
    SettingsItem* item = itemAt(indexPath);
    if (!item)
        return;
    appLog(QString("Selected row at index: %1").arg(indexPath.row));
    NavigationController* navigation = settingsNavController();
    // Pickers are tested first because they too hold a view controller; the last branch would push
    // their sheet as an ordinary screen.
    if (dynamic_cast<SettingsPickerItem*>(item)) {
        if (!navigation || !item->viewController())
            return;
        // The presentation deletes the sheet when it closes; the reload gives the item a new one.
        QPointer<SettingsViewController> self(this);
        // Taking the sheet clears the item's pointer, so a later setViewController() cannot delete
        // the sheet while it is presented.
        navigation->presentViewController(item->takeViewController(), true, [self] {
            if (self)
                self->tableView()->reloadData();
        });
    } else if (item->subItems) {
        if (!navigation)
            return;
        // The nested list belongs to the item, not to the new screen.
        auto* nested = new SettingsViewController(item->subItems, source_);
        nested->setSettingsNavController(navigation);
        navigation->pushViewController(nested, true);
    } else if (item->clickable) {
        item->clickAction();
        if (navigation)
            navigation->popViewController(true);
    } else if (item->viewController()) {
        // Keep leaves the screen with its item, which deletes it itself; a stack that also deleted
        // it on a pop would leave the item without its screen for the next tap.
        if (navigation)
            navigation->pushViewController(item->viewController(), true, NavigationController::Ownership::Keep);
    }
}
