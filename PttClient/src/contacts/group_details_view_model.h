#ifndef PTT_GROUP_DETAILS_VIEW_MODEL_H
#define PTT_GROUP_DETAILS_VIEW_MODEL_H

#include <QString>

#include "contact_details_view_model.h"

class UserListViewController;

/* The details model of a group: one of the contact list, a new group, or one announced in a
 * group advertisement. It keeps the group as stored (the caller's, sharing its data: what
 * cancel returns to and the old group of a replace) and an independent edit group that the
 * cells change; it builds the rows of both modes, checks the edit and saves it by adding,
 * updating or replacing the group through PttService, with the progress overlay and a notice
 * of the result, and makes the members screens.
 *
 * An edit stays marked changed until its save has succeeded, so a failed save can be sent
 * again; what a save sends is fixed when it starts, and an edit made while it is under way
 * stays for the next save. Main thread only. */
class GroupDetailsViewModel : public ContactDetailsViewModel {
    Q_OBJECT
    Q_PROPERTY(QString uri READ uri NOTIFY uriChanged)
    Q_PROPERTY(QString uriPlaceholder READ uriPlaceholder NOTIFY uriPlaceholderChanged)
    Q_PROPERTY(int predefinedMembersCount READ predefinedMembersCount NOTIFY predefinedMembersCountChanged)
    Q_PROPERTY(bool callButtonHidden READ callButtonHidden NOTIFY callButtonHiddenChanged)
public:
    enum class Check { Valid, InvalidName, InvalidUri };
    enum class Request { None, Add, Update, Replace };
    static constexpr int kNameMaxLength = 40;

    /* Adding when `group` is empty or the contact list holds no group with its URI. */
    explicit GroupDetailsViewModel(const VelkGroup& group, QObject* parent = nullptr);
    ~GroupDetailsViewModel() override;

    /* The edit group's handle (sharing its data: a change made through it is the edit's). */
    VelkGroup group() const { return group_; }
    const VelkGroup& storedGroup() const { return storedGroup_; }
    /* Takes `group` as the stored group and a fresh copy of it as the edit group. */
    void setGroup(const VelkGroup& group);

    void reload() override;
    void loadCellItems();
    void updateGroupIcon();
    QString generateTitle(bool editMode) const;
    TableViewCell* entityCell(TableView* table, const IndexPath& indexPath) override;
    /* check(), telling the validator delegate what failed. */
    bool validate() override;
    Check check() const;
    void save() override;
    void cancelEditing() override;
    /* What a save would send now; None without a change while not adding. */
    Request pendingRequest() const;
    /* Saves sent and not yet settled, each settled by its own outcome. */
    int pendingSaves() const { return pendingSaves_; }

    /* The members screen (rows deletable, footer opening the member selection) and the
     * member selection (the local users that are not members, several picked at once).
     * New screens, owned by the caller until pushed. */
    UserListViewController* predefinedMembersVC();
    UserListViewController* selectPredefinedMembersVC();
    /* The members after a change on the members screen; marks the edit changed. */
    void setMembers(const VelkList<VelkUser>& members);
    /* The members followed by `added`, in that order. */
    void addMembers(const VelkList<VelkUser>& added);
    /* The local users that are not members (by URI, byte for byte), in user order. */
    VelkList<VelkUser> memberCandidates() const;

    QString uri() const { return uri_; }
    QString uriPlaceholder() const { return uriPlaceholder_; }
    int predefinedMembersCount() const { return predefinedMembersCount_; }
    bool callButtonHidden() const { return callButtonHidden_; }

Q_SIGNALS:
    void uriChanged();
    void uriPlaceholderChanged();
    void predefinedMembersCountChanged();
    void callButtonHiddenChanged();
    /* A save's outcome, after the model has taken it in. */
    void saveFinished(bool succeeded);

private:
    void handleSaveSuccess(const VelkGroup& sent);
    void handleSaveFailure(const VelkGroup& sent);
    void reloadTable();
    void setUri(const QString& uri);
    void setUriPlaceholder(const QString& placeholder);
    void setPredefinedMembersCount(int count);
    void setCallButtonHidden(bool hidden);

    VelkGroup group_;
    VelkGroup storedGroup_;
    QString uri_;
    QString uriPlaceholder_;
    int predefinedMembersCount_ = 0;
    bool callButtonHidden_ = false;
    int pendingSaves_ = 0;
};

#endif
