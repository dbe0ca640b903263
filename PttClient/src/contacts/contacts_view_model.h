#ifndef PTT_CONTACTS_VIEW_MODEL_H
#define PTT_CONTACTS_VIEW_MODEL_H

#include <memory>

#include <QStringList>

#include "contact_rows.h"
#include "contacts_data_source.h"
#include "velk.h"

class Behavior;

/* The contacts tab's rows: the users and groups of the last fetch, shown by kind (filter type
 * 0 all: users then groups; 1 users; 2 groups) and, while a name text is set, only those whose
 * names contain it. The screen and its search and filter behaviours share one. Fetches store
 * their lists on the service's command queue; everything else is read on the main thread. */
class ContactsViewModel : public ContactsDataSourceProtocol {
    Q_OBJECT
    Q_PROPERTY(QString filterString READ filterString WRITE setFilterString NOTIFY filterStringChanged)
    Q_PROPERTY(int filterType READ filterType WRITE setFilterType NOTIFY filterTypeChanged)
public:
    enum FilterType { All = ContactRows::All, UsersOnly = ContactRows::UsersOnly, GroupsOnly = ContactRows::GroupsOnly };

    /* Filter type 2 (groups), the texts set and the directory status observed. */
    explicit ContactsViewModel(QObject* parent = nullptr);
    ~ContactsViewModel() override;

    /* Sets the texts again; observes the directory status at most once in a lifetime. */
    void configure();
    void registerNotificationListeners();

    QString title() const override;
    void setTitle(const QString& title) override;
    QString searchPlaceholder() const;
    void setSearchPlaceholder(const QString& text);
    /* The filter control's two segments: users, groups. */
    QStringList tabs() const;
    void setTabs(const QStringList& tabs);
    QString filterString() const;
    void setFilterString(const QString& text);
    int filterType() const;
    void setFilterType(int type);

    int countUsers() const;
    int countGroups() const;
    int count() const override;
    /* A copy of the entry at that index of the fetched list; an empty one outside it. */
    VelkUser userForRow(int row) const;
    VelkGroup groupForRow(int row) const;
    /* Whether entity row `row` is a user under the current filter type (else a group), and
     * the index of a group row in the group list. */
    bool isUserRow(int row) const;
    int groupIndex(int row) const;
    /* The rows as the fetched lists and the filter type give them now, for a table to keep. */
    ContactRows rows() const;

    // By row of the lists as they are now: a table that keeps its rows passes them instead.
    TableViewCell* entityCellForRow(TableView* table, int row) override;
    bool canDeleteContact() const override { return filterType() != All; }
    bool canSelectMultipleContacts() const override { return false; }
    bool shouldHideCellButtons() const override { return false; }
    void deleteContactAtRow(int row) override;
    BaseViewController* detailsViewControllerForCellAtRow(int row) override;

    TableViewCell* entityCell(TableView* table, const ContactRows& rows, int row);
    /* Nothing while the rows list both kinds (no row offers it). */
    void deleteContact(const ContactRows& rows, int row);
    BaseViewController* detailsViewController(const ContactRows& rows, int row);

    /* All contacts while no name text is set (none or ""), else those matching it. */
    void fetchData(Completion completion) override;
    void fetchAllContacts(Completion completion);
    void fetchFilteredContacts(Completion completion);
    /* A new contact of the kind the filter type lists; null while it lists both (then the
     * kinds below are offered). */
    BaseViewController* detailsViewControllerForNewContact() override;
    QStringList newContactKindTitles() const override;
    BaseViewController* detailsViewControllerForNewContactOfKind(int kind) override;

    /* Times the directory status has been observed (tests: one registration for life). */
    int directoryStatusRegistrations() const { return registrations_; }

Q_SIGNALS:
    void filterStringChanged();
    void filterTypeChanged();

private:
    struct State;
    static void store(const std::weak_ptr<State>& state, const VelkList<VelkUser>& users,
                      const VelkList<VelkGroup>& groups);

    std::shared_ptr<State> state_;
    int registrations_ = 0;
};

#endif
