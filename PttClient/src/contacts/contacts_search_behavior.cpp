/*
 * Runs a contact search over the main list and wires the whole contacts table together. The search
 * display's calls set the text and scope on the shared view model, which then fetches, and the
 * results table reloads when the rows are in. Main list and search share that one view model and
 * its filter type, so the filter behaviour is told it is covered before the search changes the
 * type, and uncovered once the type is restored. The searching_ flag decides whether the results
 * table fetches or has rows.
 */
#include "contacts_search_behavior.h"

#include <QBoxLayout>
#include <QLineEdit>

#include "app_log.h"
#include "binding.h"
#include "color_palette.h"
#include "contacts_filter_behavior.h"
#include "contacts_view_controller.h"
#include "contacts_view_model.h"
#include "main_queue.h"
#include "string_table.h"

ContactsSearchBehavior::ContactsSearchBehavior(ContactsViewController* screen, ContactsViewModel* viewModel,
                                               SearchDisplayController* searchDisplay, ContactsFilterBehavior* filter)
    : ObjcViewBehavior(screen), viewController_(screen), viewModel_(viewModel), searchDisplay_(searchDisplay),
      filter_(filter)
{
    setObjectName("ContactsSearchBehavior");
    searchDisplay->setDelegate(this);
}

ContactsSearchBehavior::~ContactsSearchBehavior()
{
    // The display may already be gone. If it is not, it and its results table must drop their
    // pointers to this object before it goes.
    if (searchDisplay_) {
        searchDisplay_->setDelegate(nullptr);
        if (TableView* results = searchDisplay_->searchResultsTableView()) {
            results->setDataSource(nullptr);
            results->setDelegate(nullptr);
        }
    }
}

void ContactsSearchBehavior::targetViewDidLoad(QWidget*)
{
    if (!searchDisplay_ || !viewModel_)
        return;
    SearchBar* bar = searchDisplay_->searchBar();
    bar->setPlaceholder(viewModel_->searchPlaceholder());
    // The order matters: a scope's index is passed unchanged as the filter type, so it must follow
    // ContactRows::Kind, with 0 all, 1 users and 2 groups.
    bar->setScopeButtonTitles({localized("MainCall_All"), localized("MainCall_Users"), localized("MainCall_Groups")});
    TableView* results = searchDisplay_->searchResultsTableView();
    QPalette palette = results->viewport()->palette();
    palette.setColor(QPalette::Window, ColorPalette::darkGrayColor());
    palette.setColor(QPalette::Base, ColorPalette::darkGrayColor());
    results->viewport()->setPalette(palette);
    results->viewport()->setAutoFillBackground(true);
    results->setDataSource(this);
    results->setDelegate(this);
    registerReactiveBindings();
}

void ContactsSearchBehavior::registerReactiveBindings()
{
    // The scope bar shows while a search is on, as the phone's search display shows it.
    searchDisplay_->searchBar()->setShowsScopeBar(false);
    // The text and scope reach the data source first (the delegate calls), then this fetch.
    bind<QString>(viewModel_, "filterString", this, [this](const QString&) { fetchAndReload(); });
}

void ContactsSearchBehavior::fetchAndReload()
{
    // Outside a search the results table is hidden and empty: nothing to fetch for it.
    if (!viewModel_ || !searchDisplay_ || !searching_)
        return;
    // Held weakly, because the fetch completes later and the table may have been destroyed by
    // then.
    QPointer<TableView> results = searchDisplay_->searchResultsTableView();
    viewModel_->fetchData([results] {
        if (results)
            results->reloadData();
    });
}

void ContactsSearchBehavior::searchDisplayControllerWillBeginSearch()
{
    if (!viewModel_ || !searchDisplay_)
        return;
    // Comes before setFilterType below: uncovered, the main table would answer that change by
    // fetching the search's scope for itself.
    if (filter_)
        filter_->setCoveredBySearch(true);
    // Set before the reload and the fetch below, since numberOfRows gives no rows and
    // fetchAndReload returns at once while it is false.
    searching_ = true;
    searchDisplay_->searchBar()->setShowsScopeBar(true);
    viewModel_->setFilterType(searchDisplay_->searchBar()->selectedScopeIndex());
    // Never the rows of the last search: the lists as they are, in this scope, then fetched.
    searchDisplay_->searchResultsTableView()->reloadData();
    fetchAndReload();
}

void ContactsSearchBehavior::searchDisplayControllerDidChangeSearchString(const QString& text)
{
    // No fetch here: the binding on filterString starts it when the text changes.
    if (viewModel_)
        viewModel_->setFilterString(text);
}

void ContactsSearchBehavior::searchDisplayControllerDidChangeSearchScope(int scope)
{
    if (!viewModel_)
        return;
    appLog(QString::asprintf("Change filter type: %d", scope));
    viewModel_->setFilterType(scope);
    // Fetched explicitly, because this class binds only to the filter text and not to the filter
    // type.
    fetchAndReload();
}

void ContactsSearchBehavior::searchDisplayControllerWillEndSearch()
{
    if (!viewModel_)
        return;
    // Cleared before the text is emptied, so that the filterString binding does not fetch for a
    // search that is over.
    searching_ = false;
    viewModel_->setFilterString("");
    // The main list serves users or groups only: "all" belongs to the search. It returns to
    // what its filter row shows, whatever scope the search ended with.
    viewModel_->setFilterType(filter_ ? filter_->selectedFilterType() : int(ContactsViewModel::GroupsOnly));
    // Uncovered only after the text and type are restored, because this starts the main table's
    // fetch, which must use them.
    if (filter_)
        filter_->setCoveredBySearch(false);
    // With searching_ false this counts an empty ContactRows, which replaces shown_ and releases
    // the lists it shared.
    searchDisplay_->searchResultsTableView()->reloadData();
    QPointer<SearchDisplayController> display = searchDisplay_;
    runOnMain([display] {
        if (!display || !display->searchBar())
            return;
        display->searchBar()->setShowsScopeBar(false);
        display->searchBar()->adjustSize();
    });
}

int ContactsSearchBehavior::numberOfSections(TableView*)
{
    return 1;
}

int ContactsSearchBehavior::numberOfRows(TableView*, int)
{
    // Counted as the table reloads: the rows it shows until the next reload.
    shown_ = viewModel_ && searching_ ? viewModel_->rows() : ContactRows();
    return shown_.count();
}

TableViewCell* ContactsSearchBehavior::cellForRow(TableView* table, const IndexPath& indexPath)
{
    // The row is used as it is, without the main table's "- 1", as no filter row stands above the
    // results.
    return viewModel_ ? viewModel_->entityCell(table, shown_, indexPath.row) : nullptr;
}

int ContactsSearchBehavior::heightForRow(TableView*, const IndexPath&)
{
    return kRowHeight;
}

void ContactsSearchBehavior::didSelectRow(TableView*, const IndexPath& indexPath)
{
    showContactDetails(viewController_, viewModel_, shown_, indexPath.row);
}

void installContactsBehaviors(ContactsViewController* screen)
{
    auto* viewModel = qobject_cast<ContactsViewModel*>(screen->viewModel());
    auto* layout = qobject_cast<QBoxLayout*>(screen->layout());
    if (!viewModel || !layout)
        return;
    auto* bar = new SearchBar(screen);
    // Inserting at the table's own index puts the bar there and moves the table one place down,
    // below it.
    layout->insertWidget(layout->indexOf(screen->tableView()), bar);
    auto* display = new SearchDisplayController(bar, screen->tableView(), screen, screen);
    auto* filter = new ContactsFilterBehavior(screen, viewModel);
    filter->setTargetView(screen->tableView());
    // Made after the filter behaviour, which it needs to cover and uncover the main table. Both
    // have their target views before either is awakened.
    auto* search = new ContactsSearchBehavior(screen, viewModel, display, filter);
    search->setTargetView(bar);
    filter->awakeFromNib();
    search->awakeFromNib();
}
