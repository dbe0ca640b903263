#include "contacts_filter_behavior.h"

#include <QAbstractButton>
#include <QButtonGroup>

#include "app_log.h"
#include "binding.h"
#include "contacts_filter_cell.h"
#include "contacts_view_controller.h"
#include "contacts_view_model.h"
#include "navigation_controller.h"

namespace {

// Segment 0 shows users (filter type 1), segment 1 groups (filter type 2).
int filterTypeOfSegment(int segment)
{
    return segment + 1;
}

} // namespace

ContactsFilterBehavior::ContactsFilterBehavior(ContactsViewController* screen, ContactsViewModel* viewModel)
    : ObjcViewBehavior(screen), viewController_(screen), viewModel_(viewModel)
{
    setObjectName("ContactsFilterBehavior");
}

ContactsFilterBehavior::~ContactsFilterBehavior()
{
    if (TableView* table = tableView()) {
        if (table->dataSource() == this)
            table->setDataSource(nullptr);
        if (table->delegate() == this)
            table->setDelegate(nullptr);
    }
    if (filterCell_ && !filterCell_->parent())
        delete filterCell_;
}

TableView* ContactsFilterBehavior::tableView() const
{
    return qobject_cast<TableView*>(targetView());
}

void ContactsFilterBehavior::targetViewDidLoad(QWidget*)
{
    TableView* table = tableView();
    if (!table || !viewModel_)
        return;
    filterCell_ = static_cast<ContactsFilterCell*>(table->dequeueReusableCell(ContactsFilterCell::kReuseIdentifier));
    if (!filterCell_)
        filterCell_ = new ContactsFilterCell;
    const QStringList tabs = viewModel_->tabs();
    for (int i = 0; i < tabs.size(); ++i)
        if (QAbstractButton* segment = filterCell_->segment(i))
            segment->setText(tabs.at(i));
    // The row starts as the data source does, so that what it shows is what is listed.
    filterCell_->setSelectedSegmentIndex(viewModel_->filterType() == ContactsViewModel::UsersOnly ? 0 : 1);
    connect(filterCell_->segmentedControl(), &QButtonGroup::idClicked, this,
            &ContactsFilterBehavior::filterControlPickOne);
    table->setDataSource(this);
    table->setDelegate(this);
    registerReactiveBindings();
}

void ContactsFilterBehavior::registerReactiveBindings()
{
    // The search's scope changes the filter type too; they are the search's, not this table's.
    bind<int>(viewModel_, "filterType", this, [this](int) {
        if (!covered_)
            fetchAndReload();
    });
}

void ContactsFilterBehavior::setCoveredBySearch(bool covered)
{
    if (covered_ == covered)
        return;
    covered_ = covered;
    // What the search fetched is not this table's list: it fetches its own again, whatever
    // the filter type now is.
    if (!covered_)
        fetchAndReload();
}

void ContactsFilterBehavior::fetchAndReload()
{
    if (!viewModel_)
        return;
    QPointer<TableView> table = tableView();
    viewModel_->fetchData([table] {
        if (table)
            table->reloadData();
    });
}

int ContactsFilterBehavior::selectedFilterType() const
{
    const int segment = filterCell_ ? filterCell_->selectedSegmentIndex() : -1;
    return segment == 0 ? ContactsViewModel::UsersOnly : ContactsViewModel::GroupsOnly;
}

void ContactsFilterBehavior::filterControlPickOne(int segment)
{
    if (!viewModel_ || segment < 0 || segment >= ContactsFilterCell::kSegments)
        return;
    appLog(segment == 0 ? "Display Users only!" : "Display Groups only!");
    viewModel_->setFilterType(filterTypeOfSegment(segment));
}

int ContactsFilterBehavior::numberOfSections(TableView*)
{
    return 1;
}

int ContactsFilterBehavior::numberOfRows(TableView*, int)
{
    // Counted as the table reloads: the rows it shows until the next reload.
    if (viewModel_ && !covered_)
        shown_ = viewModel_->rows();
    return shown_.count() + 1;
}

TableViewCell* ContactsFilterBehavior::cellForRow(TableView* table, const IndexPath& indexPath)
{
    if (indexPath.row == 0 || !viewModel_) {
        // The one filter cell goes back to the table's reuse pool like any other cell: take it
        // from there, so that the table never holds it twice.
        if (auto* kept = static_cast<ContactsFilterCell*>(table->dequeueReusableCell(ContactsFilterCell::kReuseIdentifier)))
            filterCell_ = kept;
        return filterCell_;
    }
    return viewModel_->entityCell(table, shown_, indexPath.row - 1);
}

bool ContactsFilterBehavior::canEditRow(TableView*, const IndexPath& indexPath)
{
    return indexPath.row > 0 && viewModel_ && shown_.filterType() != ContactsViewModel::All;
}

void ContactsFilterBehavior::commitDelete(TableView*, const IndexPath& indexPath)
{
    if (indexPath.row > 0 && viewModel_)
        viewModel_->deleteContact(shown_, indexPath.row - 1);
}

int ContactsFilterBehavior::heightForRow(TableView*, const IndexPath& indexPath)
{
    return indexPath.row == 0 ? kFilterRowHeight : kEntityRowHeight;
}

bool ContactsFilterBehavior::shouldHighlightRow(TableView*, const IndexPath& indexPath)
{
    return indexPath.row > 0;
}

void ContactsFilterBehavior::didSelectRow(TableView*, const IndexPath& indexPath)
{
    if (indexPath.row > 0)
        showContactDetails(viewController_, viewModel_, shown_, indexPath.row - 1);
}

void showContactDetails(ContactsViewController* screen, ContactsViewModel* viewModel, const ContactRows& rows, int row)
{
    if (!screen || !viewModel)
        return;
    BaseViewController* details = viewModel->detailsViewController(rows, row);
    if (!details)
        return;
    details->setProperty("editable", true);
    if (NavigationController* navigation = screen->navigationController())
        navigation->pushViewController(details, true);
    else
        delete details;
}
