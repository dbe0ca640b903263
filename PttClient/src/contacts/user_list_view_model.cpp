#include "user_list_view_model.h"

#include <QPointer>
#include <QToolButton>

#include "app_log.h"
#include "color_palette.h"
#include "contact_cells.h"
#include "main_queue.h"
#include "user_cell.h"

UserListViewModel::UserListViewModel(const VelkList<VelkUser>& list, const QString& title, bool deletableContacts,
                                     bool selectableContacts, QObject* parent)
    : ContactsDataSourceProtocol(parent), list_(list), title_(title), deletableContacts_(deletableContacts),
      selectableContacts_(selectableContacts), localUris_(UserCell::localUserUris())
{
    configure();
}

UserListViewModel::~UserListViewModel()
{
    appLog("[UserListViewModel] DEALLOC");
}

void UserListViewModel::reloadWithList(const VelkList<VelkUser>& list)
{
    list_ = list;
}

void UserListViewModel::setTitle(const QString& title)
{
    if (title_ == title)
        return;
    title_ = title;
    Q_EMIT titleChanged();
}

VelkUser UserListViewModel::userForRow(int row) const
{
    // Tested first: the list's own access throws for an index outside it.
    if (row < 0 || row >= list_.size())
        return VelkUser();
    return list_.at(row);
}

TableViewCell* UserListViewModel::entityCellForRow(TableView* table, int row)
{
    UserCell* cell = ContactCells::dequeueUserCell(table);
    cell->loadContentFromUser(userForRow(row), &localUris_);
    QPalette palette = cell->palette();
    palette.setColor(QPalette::Window, ColorPalette::darkGrayColor());
    cell->setPalette(palette);
    cell->setAutoFillBackground(true);
    cell->callButton()->setHidden(shouldHideCellButtons());
    cell->imButton()->setHidden(shouldHideCellButtons());
    return cell;
}

void UserListViewModel::deleteContactAtRow(int row)
{
    QList<VelkUser> users = list_.elements();
    if (row < 0 || row >= users.size())
        return;
    users.removeAt(row);
    VelkList<VelkUser> rest;
    for (const VelkUser& user : users)
        rest.append(user);
    // In place: every handle of the shared list sees the removal (by index, not by equality:
    // a user listed twice loses only that row).
    list_.assign(rest);
}

void UserListViewModel::fetchData(Completion completion)
{
    appLog("[groupmembers] Fetch data");
    // Read on the main thread, where the rows read it; the model may be gone by then.
    runOnMain([self = QPointer<UserListViewModel>(this), completion = std::move(completion)] {
        if (self)
            self->localUris_ = UserCell::localUserUris();
        completion();
    });
}
