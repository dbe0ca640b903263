#ifndef PTT_CONTACTS_SEARCH_BEHAVIOR_H
#define PTT_CONTACTS_SEARCH_BEHAVIOR_H

#include <QPointer>

#include "behavior.h"
#include "contact_rows.h"
#include "search_display_controller.h"
#include "table_view.h"

class ContactsFilterBehavior;
class ContactsViewController;
class ContactsViewModel;

/* The contacts tab's search: the search text and the scope buttons (all, users, groups) set
 * the data source's filter text and type, each change fetches the rows again, and the results
 * table lists them; a search begins with the results of its scope, fetched afresh. The results
 * table keeps the rows it last counted, so that a row always opens the contact it shows. When
 * the search ends the text is cleared, the filter type returns to the one the filter row shows,
 * the main table fetches its list again and the hidden results table lets its rows go. Main
 * thread only. */
class ContactsSearchBehavior : public ObjcViewBehavior,
                               public TableViewDataSource,
                               public TableViewDelegate,
                               public SearchDisplayDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 50;

    /* The search of `screen`, run through `searchDisplay` (its target view is the search
     * bar); `filter` tells which filter type the main list shows when a search ends. */
    ContactsSearchBehavior(ContactsViewController* screen, ContactsViewModel* viewModel,
                           SearchDisplayController* searchDisplay, ContactsFilterBehavior* filter);
    ~ContactsSearchBehavior() override;

    SearchDisplayController* searchDisplayController() const { return searchDisplay_; }
    /* Fetches with the current text and type, and reloads the results table when they are in. */
    void fetchAndReload();
    /* The entity rows the results table shows. */
    const ContactRows& shownRows() const { return shown_; }

    void searchDisplayControllerWillBeginSearch() override;
    void searchDisplayControllerDidChangeSearchString(const QString& text) override;
    void searchDisplayControllerDidChangeSearchScope(int scope) override;
    void searchDisplayControllerWillEndSearch() override;

    int numberOfSections(TableView* table) override;
    int numberOfRows(TableView* table, int section) override;
    TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) override;
    int heightForRow(TableView* table, const IndexPath& indexPath) override;
    void didSelectRow(TableView* table, const IndexPath& indexPath) override;

protected:
    void targetViewDidLoad(QWidget* view) override;

private:
    void registerReactiveBindings();

    QPointer<ContactsViewController> viewController_;
    QPointer<ContactsViewModel> viewModel_;
    QPointer<SearchDisplayController> searchDisplay_;
    QPointer<ContactsFilterBehavior> filter_;
    ContactRows shown_;
    bool searching_ = false;
};

/* The contacts tab's table as its interface file wires it: the search bar above the table,
 * the search display with its results table, and the filter and search behaviours over the
 * screen's ContactsViewModel. Nothing for a screen with another data source. */
void installContactsBehaviors(ContactsViewController* screen);

#endif
