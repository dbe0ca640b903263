/*
 * Shows a contact list from any ContactsDataSourceProtocol, with a button bar to refresh it and
 * add contacts. Appearing, a refresh and three app notifications all lead to reloadViewModel,
 * which asks the data source to fetch; fetchCompleted then reloads the table and enables the
 * refresh button again. Selecting a row and adding a contact both end in pushDetails, which opens
 * the new screen or disposes of it. The screen owns its data source, and a shared token keeps late
 * completions from touching a destroyed screen.
 */
#include "contacts_view_controller.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_log.h"
#include "app_notifications.h"
#include "binding.h"
#include "contacts_view_model.h"
#include "navigation_controller.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "string_table.h"

ContactsViewController::ContactsViewController(ContactsDataSourceProtocol* viewModel, QWidget* parent)
    : BaseTableViewController(parent), viewModel_(viewModel ? viewModel : new ContactsViewModel)
{
    // The screen becomes the parent whether the data source was passed in or made here, so it is
    // deleted with the screen and a caller must not delete it.
    viewModel_->setParent(this);
    setObjectName("ContactsViewController");
    buildButtonBar();
}

ContactsViewController::~ContactsViewController()
{
    // Waits for a notification that is being delivered on an engine thread.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void ContactsViewController::buildButtonBar()
{
    buttonBar_ = new QWidget(this);
    buttonBar_->setObjectName("buttonBar");
    auto* row = new QHBoxLayout(buttonBar_);
    row->setContentsMargins(6, 2, 6, 2);
    // The stretch takes the spare width and pushes both buttons to the right edge.
    row->addStretch();
    refreshButton_ = new QToolButton(buttonBar_);
    refreshButton_->setObjectName("refreshButton");
    refreshButton_->setText(localized("ContactList_Refresh"));
    refreshButton_->setToolTip(localized("ContactList_Refresh") + " (F5)");
    addButton_ = new QToolButton(buttonBar_);
    addButton_->setObjectName("addButton");
    addButton_->setText("+");
    addButton_->setToolTip(localized("ContactList_Add"));
    row->addWidget(refreshButton_);
    row->addWidget(addButton_);
    // Index 0 puts the bar above the table. The cast relies on the base class having set a
    // QVBoxLayout.
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, buttonBar_);
}

void ContactsViewController::viewDidLoad()
{
    BaseTableViewController::viewDidLoad();
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_F5), this);
    // F5 works only while the focus is in this screen or one of its children, so other screens can
    // have their own.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &ContactsViewController::refresh);
    connect(refreshButton_, &QToolButton::clicked, this, &ContactsViewController::refresh);
    registerReactiveBindings();
    // A title may change off the main thread, so delivery there is asked for before setTitle runs.
    bind<QString>(viewModel_, "title", this, [this](const QString& title) { setTitle(title); }, Delivery::MainThread);
    connect(addButton_, &QToolButton::clicked, this, &ContactsViewController::addContactAction);
}

void ContactsViewController::registerReactiveBindings()
{
    // The screen itself is the observer key, which lets the destructor remove all three
    // registrations with one call. Handlers may run on an engine thread, where fetchData may be
    // called too.
    for (const char* name : {AppNotifications::kDidUpdateLocationStatus, AppNotifications::kDidUpdatePresenceStatus,
                             AppNotifications::kDidReceiveXdmcStatus})
        NotificationCenter::defaultCenter().addObserver(name, this, [this](const Notification&) { reloadViewModel(); });
}

void ContactsViewController::viewWillAppear(bool animated)
{
    BaseTableViewController::viewWillAppear(animated);
    reloadViewModel();
}

void ContactsViewController::refresh()
{
    refreshing_ = true;
    // Stays disabled until fetchCompleted enables it again.
    refreshButton_->setEnabled(false);
    // Queued before the fetch, so that the service reloads first.
    if (PttService* service = PttService::existingInstance())
        service->reloadContacts();
    reloadViewModel();
}

void ContactsViewController::reloadViewModel()
{
    appLog("[ContactsViewController] Reloading viewModel");
    ++fetchesStarted_;
    // The completion runs later and captures a bare `this`. Once the screen is gone alive_ has
    // gone with it, the lock gives null and `this` is not touched.
    viewModel_->fetchData([weak = std::weak_ptr<char>(alive_), this] {
        if (weak.lock())
            fetchCompleted();
    });
}

void ContactsViewController::fetchCompleted()
{
    ++fetchesCompleted_;
    // Asks whichever data source the table has now. After installContactsBehaviors that is the
    // filter behaviour, and the row methods at the end of this class are not asked.
    tableView()->reloadData();
    refreshing_ = false;
    refreshButton_->setEnabled(true);
}

void ContactsViewController::addContactAction()
{
    // A screen here means the list knows which kind a new contact is. Null leads on to the choice
    // of kinds, and with no kinds the button does nothing.
    if (BaseViewController* details = viewModel_->detailsViewControllerForNewContact()) {
        pushDetails(details);
        return;
    }
    const QStringList kinds = viewModel_->newContactKindTitles();
    if (kinds.isEmpty())
        return;
    // The list cannot tell which kind is meant: the user picks it under the button.
    auto* menu = new QMenu(addButton_);
    menu->setObjectName("newContactKinds");
    // Each click makes a new menu, so it has to delete itself on closing or they would pile up
    // under the button.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The index is captured by value, so each action keeps the number of its own kind after the
    // loop ends.
    for (int i = 0; i < kinds.size(); ++i)
        menu->addAction(kinds.at(i), this, [this, i] { pushDetails(viewModel_->detailsViewControllerForNewContactOfKind(i)); });
    // Under the button, its right edge on the button's: the button sits at the window's right.
    menu->popup(addButton_->mapToGlobal(QPoint(addButton_->width() - menu->sizeHint().width(), addButton_->height())));
}

void ContactsViewController::pushDetails(BaseViewController* details)
{
    // Null is an ordinary answer from the data source: the row or kind opens nothing.
    if (!details)
        return;
    details->setProperty("editable", true);
    // The caller owns a new details screen, so without a navigation stack to push it on it must be
    // deleted here.
    if (NavigationController* navigation = navigationController())
        navigation->pushViewController(details, true);
    else
        delete details;
}

int ContactsViewController::numberOfSections(TableView*)
{
    return 1;
}

int ContactsViewController::numberOfRows(TableView*, int)
{
    return viewModel_->count();
}

TableViewCell* ContactsViewController::cellForRow(TableView* table, const IndexPath& indexPath)
{
    return viewModel_->entityCellForRow(table, indexPath.row);
}

int ContactsViewController::heightForRow(TableView*, const IndexPath&)
{
    return kRowHeight;
}

void ContactsViewController::didSelectRow(TableView*, const IndexPath& indexPath)
{
    pushDetails(viewModel_->detailsViewControllerForCellAtRow(indexPath.row));
}

bool ContactsViewController::canEditRow(TableView*, const IndexPath&)
{
    // The answer is the data source's for the whole list, so either every row can be deleted or
    // none can.
    return viewModel_->canDeleteContact();
}

void ContactsViewController::commitDelete(TableView*, const IndexPath& indexPath)
{
    // Only passes the request on; the table is not reloaded here.
    viewModel_->deleteContactAtRow(indexPath.row);
}
