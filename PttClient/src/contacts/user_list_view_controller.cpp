/*
 * Shows a given list of users, keeps track of the picked rows and hands the picked users to an
 * optional action in the footer. The picks live in one set of index paths: row clicks change it,
 * cells take their ticks from it, and the action button turns it into users. Because picks are
 * positions and not users, a deletion has to shift them along with the rows. The list-changed
 * handler runs after a deletion and after a press of the action button.
 */
#include "user_list_view_controller.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_log.h"
#include "user_cell.h"
#include "user_list_action_footer_view.h"

UserListViewController::UserListViewController(const VelkList<VelkUser>& list, const QString& title,
                                               bool canDeleteContacts, bool canSelectMultiple, QWidget* parent)
    : UserListViewController(new UserListViewModel(list, title, canDeleteContacts, canSelectMultiple), parent)
{
}

UserListViewController::UserListViewController(UserListViewModel* viewModel, QWidget* parent)
    : ContactsViewController(viewModel, parent), model_(viewModel)
{
    setObjectName("UserListViewController");
    buildFooter();
}

UserListViewController::~UserListViewController()
{
    appLog("[UserListViewController] DEALLOC");
}

void UserListViewController::buildFooter()
{
    footer_ = new UserListActionFooterView(this);
    footer_->setFixedHeight(kFooterHeight);
    footer_->hide();
    // The cast relies on the base constructor having installed a vertical layout. While hidden,
    // the footer takes no room in it.
    static_cast<QVBoxLayout*>(layout())->addWidget(footer_);
    connect(footer_->actionButton(), &QToolButton::clicked, this, &UserListViewController::actionButtonPressed);
}

void UserListViewController::viewDidLoad()
{
    ContactsViewController::viewDidLoad();
    addButton()->hide(); // no add button on a given list
    // Read once here, so a later change in the model does not switch the way clicks work.
    editing_ = model_->canSelectMultipleContacts();
    updateFooter();
}

// May be called before or after the view has loaded, since the footer exists from construction. A
// null action hides it.
void UserListViewController::setAction(std::shared_ptr<UserListAction> action)
{
    action_ = std::move(action);
    updateFooter();
}

void UserListViewController::updateFooter()
{
    footer_->setVisible(action_ != nullptr);
    if (!action_)
        return;
    footer_->actionButton()->setIcon(action_->actionIcon);
    footer_->actionButton()->setToolTip(action_->actionName);
    footer_->actionLabel()->setText(action_->actionName);
}

void UserListViewController::actionButtonPressed()
{
    VelkList<VelkUser> selected;
    // Users are collected in the order of the set, not in the order they were clicked.
    for (const IndexPath& indexPath : selectedIndices_) {
        const VelkUser user = model_->userForRow(indexPath.row);
        appLog(QString("[UserListViewController] Adding user to list: %1").arg(QString::fromUtf8(user.uri())));
        selected.append(user);
    }
    appLog(QString("[UserListViewController] Selected users: %1").arg(selected.size()));
    // Runs with an empty list too when nothing is picked. The picks are not cleared afterwards, so
    // a second press hands over the same rows.
    if (action_ && action_->actionHandler)
        action_->actionHandler(selected);
    if (listChangedHandler_)
        listChangedHandler_();
}

int UserListViewController::numberOfRows(TableView*, int)
{
    return model_->count();
}

TableViewCell* UserListViewController::cellForRow(TableView* table, const IndexPath& indexPath)
{
    TableViewCell* cell = model_->entityCellForRow(table, indexPath.row);
    // Both marks are set each time, because a reused cell may still carry the tick of another row.
    if (auto* userCell = qobject_cast<UserCell*>(cell)) {
        userCell->setSelectionMarkShown(editing_);
        userCell->setSelectionMarkTicked(selectedIndices_.count(indexPath) > 0);
    }
    return cell;
}

int UserListViewController::heightForRow(TableView*, const IndexPath&)
{
    return kRowHeight;
}

bool UserListViewController::shouldHighlightRow(TableView*, const IndexPath&)
{
    return true;
}

void UserListViewController::didSelectRow(TableView* table, const IndexPath& indexPath)
{
    if (editing_) {
        // A click on a ticked row unticks it, as a tap does on a phone's editing list.
        if (selectedIndices_.count(indexPath))
            didDeselectRow(indexPath);
        else
            selectedIndices_.insert(indexPath);
        // The set holds the pick, so the table's own selection is dropped and only the tick shows
        // it.
        table->deselectRow(indexPath);
    } else {
        // One row at a time without multiple selection: the previous one is deselected.
        selectedIndices_.clear();
        selectedIndices_.insert(indexPath);
    }
    updateMark(indexPath);
}

void UserListViewController::didDeselectRow(const IndexPath& indexPath)
{
    selectedIndices_.erase(indexPath);
    updateMark(indexPath);
}

void UserListViewController::updateMark(const IndexPath& indexPath)
{
    // A row that has no cell at the moment is skipped; cellForRow() gives it the right tick when
    // it is next built.
    if (auto* cell = qobject_cast<UserCell*>(tableView()->cellForRow(indexPath)))
        cell->setSelectionMarkTicked(selectedIndices_.count(indexPath) > 0);
}

bool UserListViewController::canEditRow(TableView*, const IndexPath&)
{
    // Picking is the rows' click; only deletion is an edit of the table here.
    return model_->canDeleteContact();
}

void UserListViewController::commitDelete(TableView* table, const IndexPath& indexPath)
{
    model_->deleteContactAtRow(indexPath.row);
    // The rows below moved up: the ticks go with the rows they were made on, by index.
    std::set<IndexPath> kept;
    // With rows 1, 3 and 5 picked and row 3 deleted, 1 stays, 3 drops out and 5 becomes 4. Only
    // row numbers are compared, which treats the list as one section.
    for (const IndexPath& selected : selectedIndices_) {
        if (selected.row < indexPath.row)
            kept.insert(selected);
        else if (selected.row > indexPath.row)
            kept.insert(IndexPath{selected.section, selected.row - 1});
    }
    // Has to be in place before the table reloads, since the rebuilt cells read their ticks from
    // it.
    selectedIndices_ = kept;
    if (listChangedHandler_)
        listChangedHandler_();
    table->reloadData();
}
