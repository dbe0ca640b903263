#ifndef PTT_CONTACTS_FILTER_BEHAVIOR_H
#define PTT_CONTACTS_FILTER_BEHAVIOR_H

#include <QPointer>

#include "behavior.h"
#include "contact_rows.h"
#include "contacts_filter_cell.h"
#include "table_view.h"

class ContactsViewController;
class ContactsViewModel;

/* The contacts tab's main table: a filter row (users or groups) above the data source's
 * entities. A change of the filter type, from the row or from elsewhere, fetches the rows
 * again and reloads the table; selecting an entity opens its details, and an entity row may be
 * deleted when the data source allows it. The table keeps the rows it last counted, so that a
 * row always opens and deletes the contact it shows. While a search covers the table it keeps
 * its rows and fetches nothing; when the search ends it fetches the whole list of its kind.
 * Main thread only. */
class ContactsFilterBehavior : public ObjcViewBehavior, public TableViewDataSource, public TableViewDelegate {
    Q_OBJECT
public:
    static constexpr int kFilterRowHeight = 40;
    static constexpr int kEntityRowHeight = 50;

    /* The behaviour of `screen`, whose table (the target view) it serves once it is in place. */
    ContactsFilterBehavior(ContactsViewController* screen, ContactsViewModel* viewModel);
    ~ContactsFilterBehavior() override;

    ContactsFilterCell* filterCell() const { return filterCell_; }
    /* The filter type that the filter row shows: 1 users or 2 groups. */
    int selectedFilterType() const;
    void filterControlPickOne(int segment);
    /* Fetches the rows with the current filter and reloads the table when they are in. */
    void fetchAndReload();
    /* A search shows its results in place of the table from `covered` true until false. */
    void setCoveredBySearch(bool covered);
    /* The entity rows the table shows. */
    const ContactRows& shownRows() const { return shown_; }

    int numberOfSections(TableView* table) override;
    int numberOfRows(TableView* table, int section) override;
    TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) override;
    bool canEditRow(TableView* table, const IndexPath& indexPath) override;
    void commitDelete(TableView* table, const IndexPath& indexPath) override;
    int heightForRow(TableView* table, const IndexPath& indexPath) override;
    bool shouldHighlightRow(TableView* table, const IndexPath& indexPath) override;
    void didSelectRow(TableView* table, const IndexPath& indexPath) override;

protected:
    void targetViewDidLoad(QWidget* view) override;

private:
    void registerReactiveBindings();
    TableView* tableView() const;

    QPointer<ContactsViewController> viewController_;
    QPointer<ContactsViewModel> viewModel_;
    QPointer<ContactsFilterCell> filterCell_;
    ContactRows shown_;
    bool covered_ = false;
};

/* Opens the details of entity `row` of `rows` on the screen's navigation stack, editable;
 * nothing when the row opens nothing. */
void showContactDetails(ContactsViewController* screen, ContactsViewModel* viewModel, const ContactRows& rows, int row);

#endif
