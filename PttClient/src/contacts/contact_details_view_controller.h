#ifndef PTT_CONTACT_DETAILS_VIEW_CONTROLLER_H
#define PTT_CONTACT_DETAILS_VIEW_CONTROLLER_H

#include <QPointer>

#include "base_table_view_controller.h"

class ContactDetailsViewModel;
class QPushButton;

/* The details of one user or group: a one-section table whose rows the model supplies, with
 * an edit button (done while editing) and, while editing, a cancel button. Done saves a valid
 * edit and leaves edit mode at once; the save's result comes later, from the model. A new
 * contact opens in edit mode, and its cancel leaves the screen.
 *
 * The opener sets the model (owned by the screen from then on) and the editable flag before
 * the screen is first shown. The two buttons sit on a bar of the screen's own, under the
 * navigation bar. Main thread only. */
class ContactDetailsViewController : public BaseTableViewController {
    Q_OBJECT
public:
    explicit ContactDetailsViewController(QWidget* parent = nullptr);
    ~ContactDetailsViewController() override;

    ContactDetailsViewModel* viewModel() const { return viewModel_; }
    /* Takes ownership; the previous model goes. */
    void setViewModel(ContactDetailsViewModel* model);
    bool isEditable() const { return editable_; }
    void setEditable(bool editable);
    bool isEditing() const { return editing_; }

    /* The right button (edit or done) and the left one (cancel), shown only while they apply. */
    QPushButton* editButton() const { return editButton_; }
    QPushButton* cancelButtonItem() const { return cancelButton_; }

    void editButtonPressed();
    void cancelButtonPressed();
    void deleteContactAction();

    int numberOfSections(TableView* table) override;
    int numberOfRows(TableView* table, int section) override;
    TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) override;
    int heightForRow(TableView* table, const IndexPath& indexPath) override;
    bool shouldHighlightRow(TableView* table, const IndexPath& indexPath) override;

protected:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

private:
    void registerReactiveBindings();
    void configureUI();
    void setEditing(bool editing);
    void setLeftButtonShown(bool shown);
    void updateButtons();

    QPointer<ContactDetailsViewModel> viewModel_;
    bool editable_ = false;
    bool editing_ = false;
    QWidget* buttonBar_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    QPushButton* editButton_ = nullptr;
};

#endif
