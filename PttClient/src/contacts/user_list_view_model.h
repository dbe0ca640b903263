#ifndef PTT_USER_LIST_VIEW_MODEL_H
#define PTT_USER_LIST_VIEW_MODEL_H

#include <memory>

#include <QByteArray>
#include <QSet>

#include "contacts_data_source.h"
#include "velk.h"

/* The rows of a given list of users, in the order given (a user listed twice shows twice).
 * The list handle shares its data with the one it was made from, so a row deleted here is
 * gone from every handle of that list; nothing is sent to the server. Rows show no call or IM
 * buttons and open nothing. Subclasses (the call information) reload it with lists of their
 * own and may override configure().
 *
 *     UserListViewModel model(group.members(), localized("Group_GroupMembers"),
 *                             true,    // rows deletable
 *                             false);  // no multiple selection
 *
 * Main thread, except fetchData (any thread; it queues the completion on the main thread). */
class UserListViewModel : public ContactsDataSourceProtocol {
    Q_OBJECT
public:
    UserListViewModel(const VelkList<VelkUser>& list, const QString& title, bool deletableContacts,
                      bool selectableContacts, QObject* parent = nullptr);
    ~UserListViewModel() override;

    /* The rows become `list` (shared); the caller reloads the table. */
    void reloadWithList(const VelkList<VelkUser>& list);
    /* A hook for subclasses, run at creation; does nothing here. */
    virtual void configure() {}

    const VelkList<VelkUser>& list() const { return list_; }
    bool deletableContacts() const { return deletableContacts_; }
    bool selectableContacts() const { return selectableContacts_; }
    /* A copy of the user at that index; an empty user outside the list. */
    VelkUser userForRow(int row) const;

    QString title() const override { return title_; }
    void setTitle(const QString& title) override;
    int count() const override { return list_.size(); }
    TableViewCell* entityCellForRow(TableView* table, int row) override;
    bool canDeleteContact() const override { return deletableContacts_; }
    bool canSelectMultipleContacts() const override { return selectableContacts_; }
    bool shouldHideCellButtons() const override { return true; }
    /* Removes the row's user from the shared list; an index outside it changes nothing. */
    void deleteContactAtRow(int row) override;
    /* Loads nothing: the list is the one given; the engine's contacts are read again for the
     * rows' presence images. */
    void fetchData(Completion completion) override;

private:
    VelkList<VelkUser> list_;
    QString title_;
    bool deletableContacts_;
    bool selectableContacts_;
    // The URIs of the engine's local users at the last fetch, for the rows' presence images.
    QSet<QByteArray> localUris_;
};

#endif
