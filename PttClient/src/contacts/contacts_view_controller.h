#ifndef PTT_CONTACTS_VIEW_CONTROLLER_H
#define PTT_CONTACTS_VIEW_CONTROLLER_H

#include <atomic>
#include <memory>

#include "base_table_view_controller.h"
#include "contacts_data_source.h"

class QToolButton;
class QWidget;

/* The contacts tab, and the base of the other contact list screens (the user list, the call
 * information). It fetches its data source whenever the contacts may have changed: when it
 * is about to be shown, on every presence, location and directory status notification, and on
 * Refresh (F5, the desktop's pull-to-refresh), which first asks the server for the contacts
 * again. Add opens the details of a new user or group. Until the search and filter behaviours
 * take the table over (tableView()->setDataSource / setDelegate), the screen serves the data
 * source's entity rows itself. Main thread, except the fetches that the notifications start on
 * the posting thread (they only queue work). */
class ContactsViewController : public BaseTableViewController {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 50;

    /* `viewModel`: the data source, owned from now on; the contacts tab's ContactsViewModel
     * when none is given. */
    explicit ContactsViewController(ContactsDataSourceProtocol* viewModel = nullptr, QWidget* parent = nullptr);
    ~ContactsViewController() override;

    ContactsDataSourceProtocol* viewModel() const { return viewModel_; }
    /* The desktop's pull-to-refresh and the navigation item's add button. */
    QToolButton* refreshButton() const { return refreshButton_; }
    QToolButton* addButton() const { return addButton_; }
    QWidget* buttonBar() const { return buttonBar_; }
    /* From a refresh until the fetch it started has reloaded the table. */
    bool isRefreshing() const { return refreshing_; }
    /* Fetches started and completed (tests and diagnostics). */
    int fetchesStarted() const { return fetchesStarted_.load(); }
    int fetchesCompleted() const { return fetchesCompleted_; }

    /* What pulling the list down does: reload from the server, then fetch. */
    void refresh();
    /* The details of a new contact of the data source's kind; while it lists several kinds, a
     * menu under the add button asks which. */
    void addContactAction();
    /* One fetch of the data source, ending with a reload of the table; from any thread. */
    void reloadViewModel();

    // The entity rows, until the behaviours serve the table.
    int numberOfSections(TableView* table) override;
    int numberOfRows(TableView* table, int section) override;
    TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) override;
    int heightForRow(TableView* table, const IndexPath& indexPath) override;
    void didSelectRow(TableView* table, const IndexPath& indexPath) override;
    bool canEditRow(TableView* table, const IndexPath& indexPath) override;
    void commitDelete(TableView* table, const IndexPath& indexPath) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    /* The refresh triggers; a subclass may replace them. */
    virtual void registerReactiveBindings();
    void pushDetails(BaseViewController* details);

private:
    void buildButtonBar();
    void fetchCompleted();

    ContactsDataSourceProtocol* viewModel_;
    QWidget* buttonBar_ = nullptr;
    QToolButton* refreshButton_ = nullptr;
    QToolButton* addButton_ = nullptr;
    bool refreshing_ = false;
    std::atomic<int> fetchesStarted_{0};
    int fetchesCompleted_ = 0;
    // Lets a fetch's completion, on the main thread, tell whether the screen still exists.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

#endif
