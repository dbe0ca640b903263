#ifndef PTT_GROUP_DETAILS_EDIT_H
#define PTT_GROUP_DETAILS_EDIT_H

#include <functional>

#include <QList>
#include <QObject>
#include <QString>

#include "velk.h"

/* One row of the group details table: the reuse identifier of its cell and its height. */
struct GroupDetailsRow {
    QString id;
    int height = 0;
    bool operator==(const GroupDetailsRow& other) const { return id == other.id && height == other.height; }
};

/* What the group details screen edits: the stored group (the caller's, sharing its data,
 * which cancel returns to and a replace names as the old group) and an independent edit group
 * that the cells change. It chooses the rows, the icon and the title, checks the edit, sends
 * it to the directory through PttService and takes the saved values back. The edit is marked
 * changed until a save of it succeeds; an edit made while a save is under way stays marked.
 * Main thread. */
class GroupDetailsEdit : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString uri READ uri NOTIFY uriChanged)
    Q_PROPERTY(int predefinedMembersCount READ predefinedMembersCount NOTIFY predefinedMembersCountChanged)
    Q_PROPERTY(bool callButtonHidden READ callButtonHidden NOTIFY callButtonHiddenChanged)
    Q_PROPERTY(bool changed READ hasChanged WRITE setChanged NOTIFY changedChanged)
    Q_PROPERTY(bool addingNewContact READ isAddingNewContact NOTIFY addingNewContactChanged)
public:
    enum class Check { Valid, InvalidName, InvalidUri };
    enum class Request { None, Add, Update, Replace };

    /* Adding when `group` is empty or the contact list holds no group with its URI. */
    explicit GroupDetailsEdit(const VelkGroup& group, QObject* parent = nullptr);
    ~GroupDetailsEdit() override;

    /* The edit group's handle (sharing its data: a change made through it is the edit's). */
    VelkGroup group() const { return group_; }
    VelkGroup storedGroup() const { return storedGroup_; }
    /* Takes `group` as the stored group and a fresh copy of it as the edit group. */
    void setGroup(const VelkGroup& group);

    QString uri() const { return uri_; }
    int predefinedMembersCount() const { return predefinedMembersCount_; }
    bool callButtonHidden() const { return callButtonHidden_; }
    bool hasChanged() const { return changed_; }
    void setChanged(bool changed);
    bool isAddingNewContact() const { return adding_; }
    /* True from sending a save until its result. */
    bool isSaving() const { return savesUnderWay_ > 0; }

    QList<GroupDetailsRow> normalItems() const;
    /* By the edit group's ownership now. */
    QList<GroupDetailsRow> editItems() const;
    QString groupIconName() const;
    QString generateTitle(bool editMode) const;

    Check validate() const;
    /* What a save would send now; None without a change while not adding. */
    Request pendingRequest() const;
    using Result = std::function<void(bool saved)>;
    /* Sends the edit as pendingRequest() says; false when there is nothing to send. `done`
     * runs on the main thread with the outcome, after the saved values were taken back (the
     * stored group holds what was sent, and the edit group is made afresh from it unless it
     * was changed since). A failed save leaves the edit and its mark as they are. */
    bool save(Result done);
    /* The edit group takes back the stored group's name, URI, flags, type and members. */
    void cancelEditing();

    /* The members after a change on the members screen. */
    void setMembers(const VelkList<VelkUser>& members);
    /* The members followed by `added`, in that order. */
    void addMembers(const VelkList<VelkUser>& added);
    /* The local users that are not members (by URI, byte for byte), in user order. */
    VelkList<VelkUser> memberCandidates() const;

    static constexpr int kNameMaxLength = 40;

Q_SIGNALS:
    void uriChanged();
    void predefinedMembersCountChanged();
    void callButtonHiddenChanged();
    void changedChanged();
    void addingNewContactChanged();
    /* The stored group took saved values, or the edit group was made afresh. */
    void groupReplaced();

private:
    void setUri(const QString& uri);
    void setPredefinedMembersCount(int count);
    void setCallButtonHidden(bool hidden);
    void setAdding(bool adding);
    void takeSaved(const VelkGroup& sent, quint64 changeCount);

    VelkGroup group_;
    VelkGroup storedGroup_;
    QString uri_;
    int predefinedMembersCount_ = 0;
    bool callButtonHidden_ = false;
    bool changed_ = false;
    bool adding_ = false;
    quint64 changeCount_ = 0; // each change of the edit; a save clears the mark of its own only
    int savesUnderWay_ = 0;
};

#endif
