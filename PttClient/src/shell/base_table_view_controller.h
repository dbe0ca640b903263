#ifndef PTT_BASE_TABLE_VIEW_CONTROLLER_H
#define PTT_BASE_TABLE_VIEW_CONTROLLER_H

#include "base_view_controller.h"
#include "table_view.h"

/* A screen that is one table on the dark background colour. It is the table's data source
 * and delegate, with no sections until a subclass says otherwise. */
class BaseTableViewController : public BaseViewController, public TableViewDataSource, public TableViewDelegate {
    Q_OBJECT
public:
    explicit BaseTableViewController(QWidget* parent = nullptr);
    ~BaseTableViewController() override;

    TableView* tableView() const { return tableView_; }

    int numberOfSections(TableView* table) override;
    int numberOfRows(TableView* table, int section) override;
    TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) override;

protected:
    void viewDidLoad() override;

private:
    TableView* tableView_ = nullptr;
};

#endif
