/*
 * Shows a contact's rows in a table and switches between viewing and editing them. The model
 * supplies the rows, while the screen keeps its own editing flag for the buttons and passes each
 * change on to the model's edit mode. Loading binds the title, sets the first mode and only then
 * hands the table to the model. After a change of mode the table is reloaded last, because the two
 * modes have separate row lists.
 */
#include "contact_details_view_controller.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_log.h"
#include "binding.h"
#include "contact_details_view_model.h"
#include "navigation_controller.h"
#include "string_table.h"

ContactDetailsViewController::ContactDetailsViewController(QWidget* parent) : BaseTableViewController(parent)
{
    setObjectName("contactDetails");
    buttonBar_ = new QWidget(this);
    buttonBar_->setObjectName("contactDetailsButtons");
    cancelButton_ = new QPushButton(localized("Contact_Cancel"), buttonBar_);
    cancelButton_->setObjectName("contactDetailsCancel");
    editButton_ = new QPushButton(localized("ContactDetails_EditButton"), buttonBar_);
    editButton_->setObjectName("contactDetailsEdit");
    auto* bar = new QHBoxLayout(buttonBar_);
    bar->setContentsMargins(6, 4, 6, 4);
    bar->addWidget(cancelButton_);
    bar->addStretch(1);
    bar->addWidget(editButton_);
    // Index 0 puts the bar above whatever the base class has laid out.
    if (auto* column = qobject_cast<QVBoxLayout*>(layout()))
        column->insertWidget(0, buttonBar_);
    cancelButton_->hide();
    editButton_->hide();
    connect(cancelButton_, &QPushButton::clicked, this, &ContactDetailsViewController::cancelButtonPressed);
    connect(editButton_, &QPushButton::clicked, this, &ContactDetailsViewController::editButtonPressed);
}

ContactDetailsViewController::~ContactDetailsViewController()
{
    appLog("[ContactDetailsViewController] DEALLOC");
    // Cells hold the model weakly; with it gone the table, deleted next, has no rows.
    delete viewModel_;
}

void ContactDetailsViewController::setViewModel(ContactDetailsViewModel* model)
{
    // Without this check, setting the same model again would delete the one about to be kept.
    if (viewModel_ == model)
        return;
    delete viewModel_;
    viewModel_ = model;
    // As a child, the model is also deleted with the screen. Its title binding and table are set
    // up in viewDidLoad, so the model has to be set before that.
    if (model)
        model->setParent(this);
}

void ContactDetailsViewController::setEditable(bool editable)
{
    editable_ = editable;
    updateButtons();
}

void ContactDetailsViewController::viewDidLoad()
{
    BaseTableViewController::viewDidLoad();
    // Comes before configureUI, whose setEditMode reloads the model, so a title changed by that
    // reload reaches the screen.
    registerReactiveBindings();
    configureUI();
    if (!viewModel_) {
        appLog(AppLog::Warning, "[ContactDetailsViewController] No contact to show");
        return;
    }
    viewModel_->setTableView(tableView());
    viewModel_->setParentVC(this);
    viewModel_->reload();
    // The table asks the model for row counts and heights, so it reloads after the model.
    tableView()->reloadData();
}

void ContactDetailsViewController::viewWillAppear(bool animated)
{
    BaseTableViewController::viewWillAppear(animated);
    if (!viewModel_)
        return;
    // The call status, the rows and the icons are fresh whenever the screen shows.
    viewModel_->reload();
    tableView()->reloadData();
}

void ContactDetailsViewController::registerReactiveBindings()
{
    if (viewModel_)
        bind<QString>(viewModel_, "title", this, [this](const QString& title) { setTitle(title); });
}

void ContactDetailsViewController::configureUI()
{
    // A new contact starts in edit mode without a press of the edit button. The editable flag is
    // forced on, as otherwise an opener that passed false would leave the user with no done
    // button.
    if (viewModel_ && viewModel_->isAddingNewContact()) {
        viewModel_->setEditMode(true);
        editing_ = true;
        editable_ = true;
        setLeftButtonShown(true);
    } else if (viewModel_) {
        viewModel_->setEditMode(false);
    }
    updateButtons();
}

// One button serves as edit and done. A press while editing validates, saves and leaves edit mode;
// a press while viewing only shows cancel and enters it.
void ContactDetailsViewController::editButtonPressed()
{
    if (!viewModel_)
        return;
    if (editing_) {
        // An invalid edit stays on screen; the inputs cell has shown what failed.
        if (!viewModel_->validate())
            return;
        setLeftButtonShown(false);
        // Runs before setEditMode(false), which reloads the model, so the save sees the edit as it
        // was before that reload.
        viewModel_->save();
    } else {
        setLeftButtonShown(true);
    }
    setEditing(!editing_);
    // Reads the flag just flipped: on done, editing_ goes from true to false, and the model gets
    // false.
    viewModel_->setEditMode(editing_);
    tableView()->reloadData();
}

void ContactDetailsViewController::cancelButtonPressed()
{
    if (!viewModel_)
        return;
    // A new contact has no earlier values to return to, so the screen is left and the model stays
    // as it is. Without a navigation controller nothing happens.
    if (viewModel_->isAddingNewContact()) {
        if (NavigationController* navigation = navigationController())
            navigation->popViewController(true);
        return;
    }
    viewModel_->setEditMode(false);
    setEditing(false);
    setLeftButtonShown(false);
    // Follows the reload inside setEditMode(false), so the old values are put back last, just
    // before the table is redrawn.
    viewModel_->cancelEditing();
    tableView()->reloadData();
}

void ContactDetailsViewController::deleteContactAction()
{
    appLog("Delete managed contact action");
}

void ContactDetailsViewController::setEditing(bool editing)
{
    // Changes only the screen's flag and the edit button; callers must set the model's edit mode
    // and the cancel button themselves.
    editing_ = editing;
    updateButtons();
}

void ContactDetailsViewController::setLeftButtonShown(bool shown)
{
    cancelButton_->setVisible(shown);
}

void ContactDetailsViewController::updateButtons()
{
    editButton_->setVisible(editable_);
    editButton_->setText(localized(editing_ ? "ContactDetails_DoneButton" : "ContactDetails_EditButton"));
}

int ContactDetailsViewController::numberOfSections(TableView*)
{
    return 1;
}

int ContactDetailsViewController::numberOfRows(TableView*, int)
{
    // Without a model the table has no rows, so the screen stays empty.
    return viewModel_ ? viewModel_->cellsCount() : 0;
}

TableViewCell* ContactDetailsViewController::cellForRow(TableView* table, const IndexPath& indexPath)
{
    // The base model's entityCell returns null, so a subclass that leaves a row unhandled ends up
    // below.
    if (TableViewCell* cell = viewModel_ ? viewModel_->entityCell(table, indexPath) : nullptr)
        return cell;
    // A row the model cannot fill still needs a widget of its own.
    const QString empty = QStringLiteral("ContactDetailsEmpty");
    TableViewCell* cell = table->dequeueReusableCell(empty);
    return cell ? cell : new TableViewCell(empty);
}

int ContactDetailsViewController::heightForRow(TableView*, const IndexPath& indexPath)
{
    return viewModel_ ? viewModel_->cellHeightForIndexPath(indexPath) : 0;
}

bool ContactDetailsViewController::shouldHighlightRow(TableView*, const IndexPath&)
{
    return false;
}
