/*
 * Fills a screen with one table and answers that table's queries with empty defaults. The
 * constructor builds the table; viewDidLoad colours it and makes this object its data source and
 * delegate, so a subclass override must call the base version.
 */
#include "base_table_view_controller.h"

#include <QVBoxLayout>

#include "color_palette.h"

BaseTableViewController::BaseTableViewController(QWidget* parent) : BaseViewController(parent)
{
    tableView_ = new TableView(this);
    tableView_->setObjectName("tableView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tableView_);
}

// Left to QWidget's child cleanup, the table would outlive this class's part of the object.
// Subclass overrides are already out of reach here.
BaseTableViewController::~BaseTableViewController()
{
    // The table calls back into this object while it lets its cells go.
    delete tableView_;
}

void BaseTableViewController::viewDidLoad()
{
    // Both roles are set, so the colour holds whichever one the viewport paints with.
    QPalette palette = tableView_->viewport()->palette();
    palette.setColor(QPalette::Window, ColorPalette::darkGrayColor());
    palette.setColor(QPalette::Base, ColorPalette::darkGrayColor());
    tableView_->viewport()->setPalette(palette);
    tableView_->viewport()->setAutoFillBackground(true);
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
}

int BaseTableViewController::numberOfSections(TableView*)
{
    return 0;
}

int BaseTableViewController::numberOfRows(TableView*, int)
{
    return 0;
}

TableViewCell* BaseTableViewController::cellForRow(TableView*, const IndexPath&)
{
    return nullptr;
}
