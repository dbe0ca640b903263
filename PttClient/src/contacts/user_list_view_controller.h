#ifndef PTT_USER_LIST_VIEW_CONTROLLER_H
#define PTT_USER_LIST_VIEW_CONTROLLER_H

#include <functional>
#include <memory>
#include <set>

#include "contacts_view_controller.h"
#include "user_list_action.h"
#include "user_list_view_model.h"

class UserListActionFooterView;

/* A given list of users, as an editable list (rows deletable: Delete key or the row's menu,
 * then the row's Delete button) or as a picker (every row shows a tick; clicking a row ticks
 * or unticks it; the footer's action hands the ticked users to its handler). Rows open
 * nothing and show no call or IM buttons. The screen neither clears the ticks nor closes
 * itself after the action: the handler decides what follows.
 *
 *     auto* picker = new UserListViewController(service->localUsers(), localized("PTTService_One2Many"),
 *                                               false,  // rows not deletable
 *                                               true);  // several rows picked
 *     picker->setAction(std::make_shared<UserListAction>(localized("ContactList_Call"),
 *         QIcon(":/images/button-call-large"), [](const VelkList<VelkUser>& users) { ... }));
 *     navigationController()->pushViewController(picker, true);
 *
 * The list handle shares its data with the one given, so deletions reach the caller's list;
 * listChangedHandler runs after each deletion and after the action. Main thread. */
class UserListViewController : public ContactsViewController {
    Q_OBJECT
public:
    static constexpr int kFooterHeight = 100;

    UserListViewController(const VelkList<VelkUser>& list, const QString& title, bool canDeleteContacts,
                           bool canSelectMultiple, QWidget* parent = nullptr);
    /* Over a model of a subclass's own (owned from now on). */
    explicit UserListViewController(UserListViewModel* viewModel, QWidget* parent = nullptr);
    ~UserListViewController() override;

    UserListViewModel* userListViewModel() const { return model_; }
    const std::shared_ptr<UserListAction>& action() const { return action_; }
    /* The footer shows while an action is set. */
    void setAction(std::shared_ptr<UserListAction> action);
    const std::function<void()>& listChangedHandler() const { return listChangedHandler_; }
    void setListChangedHandler(std::function<void()> handler) { listChangedHandler_ = std::move(handler); }
    const std::set<IndexPath>& selectedIndices() const { return selectedIndices_; }
    /* Whether every row shows its tick (several rows may be picked). */
    bool isEditing() const { return editing_; }
    UserListActionFooterView* footerView() const { return footer_; }
    /* 100 with an action, 0 without. */
    int heightForFooter() const { return action_ ? kFooterHeight : 0; }

    /* Hands the picked users, in row order, to the action's handler. */
    void actionButtonPressed();
    /* Ticks or unticks a row as a click does (and a deselect of the platform would). */
    void didDeselectRow(const IndexPath& indexPath);

    int numberOfRows(TableView* table, int section) override;
    TableViewCell* cellForRow(TableView* table, const IndexPath& indexPath) override;
    int heightForRow(TableView* table, const IndexPath& indexPath) override;
    int heightForHeader(TableView* table, int section) override { (void)table, (void)section; return 0; }
    bool shouldHighlightRow(TableView* table, const IndexPath& indexPath) override;
    void didSelectRow(TableView* table, const IndexPath& indexPath) override;
    bool canEditRow(TableView* table, const IndexPath& indexPath) override;
    void commitDelete(TableView* table, const IndexPath& indexPath) override;

protected:
    void viewDidLoad() override;

private:
    void buildFooter();
    void updateFooter();
    void updateMark(const IndexPath& indexPath);

    UserListViewModel* model_;
    std::shared_ptr<UserListAction> action_;
    std::function<void()> listChangedHandler_;
    std::set<IndexPath> selectedIndices_;
    UserListActionFooterView* footer_ = nullptr;
    bool editing_ = false;
};

#endif
