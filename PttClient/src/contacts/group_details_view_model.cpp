/*
 * Drives the group details screen: it holds a stored group and a separate edit group, chooses the
 * table rows for both modes, and turns a finished edit into an add, update or replace sent through
 * PttService. The constructor decides between adding and editing, setGroup fills both groups, and
 * the cells then write into the edit group while setMembers and addMembers handle its members.
 * save sends a frozen copy, and its outcome comes back to handleSaveSuccess or handleSaveFailure.
 * A success moves the sent values into the stored group and starts a fresh edit group only if
 * nothing was edited in between.
 */
#include "group_details_view_model.h"

#include <memory>

#include <QPointer>

#include "app_log.h"
#include "app_manager.h"
#include "app_shell.h"
#include "binding.h"
#include "group_detail_cells.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"
#include "user_list_view_controller.h"

namespace {

QString describe(const VelkContact& contact)
{
    return QString("%1 <%2>").arg(QString::fromUtf8(contact.name()), QString::fromUtf8(contact.uri()));
}

// Compares byte for byte, so "sip:Ops" and "sip:ops" count as two contacts. pendingRequest relies
// on this to tell an update from a replace, and memberCandidates to leave out members.
bool sameUri(const VelkContact& a, const VelkContact& b)
{
    return qstrcmp(a.uri(), b.uri()) == 0;
}

// Compares by position and by URI only: the same users in another order count as different, while
// a changed member name does not. The size check first keeps right.at(i) within range.
bool sameMembers(const VelkGroup& a, const VelkGroup& b)
{
    const QList<VelkUser> left = a.members().elements(), right = b.members().elements();
    if (left.size() != right.size())
        return false;
    for (int i = 0; i < left.size(); ++i)
        if (!sameUri(left.at(i), right.at(i)))
            return false;
    return true;
}

// Decides whether the edit still equals what a save sent. It has to cover each value that
// takeValues copies: one left out here could change during a save and be dropped when
// handleSaveSuccess makes the edit group afresh.
bool sameValues(const VelkGroup& a, const VelkGroup& b)
{
    for (int flag = 0; flag < VELK_GROUP_FLAG_COUNT; ++flag)
        if (a.flag(flag) != b.flag(flag))
            return false;
    return qstrcmp(a.name(), b.name()) == 0 && sameUri(a, b) && a.type() == b.type() && sameMembers(a, b);
}

/* The saved values into a group that others hold, in the order name, URI, type, members, flags. */
void takeValues(VelkGroup target, const VelkGroup& source)
{
    // The target is passed by value but is a handle to shared data, so these setters reach the
    // other holders of the group as well.
    target.setName(source.name());
    target.setUri(source.uri());
    target.setType(source.type());
    target.setMembers(source.members());
    target.copyFlags(source);
}

/* An independent copy to edit; for an empty group one with data (empty URI and name, type 2,
 * no flags, no members), since the cells write into it. */
VelkGroup editableCopy(const VelkGroup& group)
{
    return group.isNull() ? VelkGroup("", "") : VelkGroup::copyOf(group);
}

AppManager* manager()
{
    return dynamic_cast<AppManager*>(appShell());
}

/* The members as this program shows them: the user as "Me", whatever name the group's document
 * gives (it names the user as the other members know it). A list of its own, shared with none. */
VelkList<VelkUser> withUserShownAsMe(const VelkList<VelkUser>& members)
{
    PttService* service = PttService::existingInstance();
    const VelkUser me = service && service->settings() ? service->settings()->user() : VelkUser();
    VelkList<VelkUser> shown;
    // Matching is by URI. Without a service or settings no member is replaced and the list is
    // copied as it is; order and count stay the same either way.
    for (const VelkUser& member : members.elements())
        shown.append(!me.isNull() && qstrcmp(member.uri(), me.uri()) == 0 ? me : member);
    return shown;
}

} // namespace

// The order matters: setGroup reads the adding flag, and loadCellItems reads the ownership flag of
// the edit group that setGroup makes. The title follows edit mode through the binding.
GroupDetailsViewModel::GroupDetailsViewModel(const VelkGroup& group, QObject* parent) : ContactDetailsViewModel(parent)
{
    PttService* service = PttService::existingInstance();
    // A group that is not in the list is added, also when it comes with data (an advertisement).
    const bool listed = !group.isNull() && service && !service->findGroup(group.uri()).isNull();
    setAddingNewContact(!listed);
    setGroup(VelkGroup(group));
    loadCellItems();
    bind<bool>(this, "editMode", this, [this](bool editMode) { setTitle(generateTitle(editMode)); });
}

GroupDetailsViewModel::~GroupDetailsViewModel()
{
    appLog("[GroupDetailsViewModel] DEALLOC");
}

// Rebuilds the edit side from the given group, in the constructor and again after a save with no
// later edits. The edit group is a new object each time, so a handle taken earlier from group() no
// longer reaches the edit.
void GroupDetailsViewModel::setGroup(const VelkGroup& group)
{
    storedGroup_ = group;
    group_ = editableCopy(group);
    PttService* service = PttService::existingInstance();
    if (isAddingNewContact() && group.isNull()) {
        // A new group starts as an owned chat group with the user as its one member.
        VelkList<VelkUser> members;
        if (service && service->settings())
            members.append(service->settings()->user());
        group_.enableFlag(VELK_GROUP_FLAG_OWNED);
        group_.setType(VELK_GROUP_TYPE_CHAT);
        group_.setMembers(members);
        // Only the text shown gets this prefix; the edit group's own URI is left empty here, and
        // handleSaveSuccess fills it from the sent copy.
        setUri("sip:");
    } else {
        group_.setMembers(withUserShownAsMe(group_.members()));
        setUri(QString::fromUtf8(group.uri()));
    }
    load(group_);
    updateGroupIcon();
    setName(QString::fromUtf8(group.name()));
    setUriPlaceholder(localized("Group_GroupURI"));
    setNamePlaceholder(localized("Group_GroupName"));
    setPredefinedMembersCount(group_.members().size());
    const bool inCall = service && !service->callForContact(group_).isNull();
    setCallButtonHidden(group_.flag(VELK_GROUP_FLAG_PERMANENT) && inCall);
}

void GroupDetailsViewModel::reload()
{
    ContactDetailsViewModel::reload();
    loadCellItems();
    updateGroupIcon();
    setTitle(generateTitle(isEditMode()));
}

// Row order and heights for both modes. In edit mode an owned group gets six rows with a total
// height of 440, its inputs row being 50 high; another group gets four rows totalling 360, with
// 130 for the inputs because the URI is shown too.
void GroupDetailsViewModel::loadCellItems()
{
    setNormalItems({{"GroupHeader", 100}, {"GroupInputs", 130}, {"GroupButtons", 140}});
    // Only an owned group has a type and members to change; its URI input is hidden here.
    if (group_.flag(VELK_GROUP_FLAG_OWNED))
        setEditItems({{"GroupOwnership", 50}, {"GroupInputs", 50}, {"GroupType", 80}, {"GroupMembers", 80},
                      {"GroupOptions", 100}, {"GroupDelete", 80}});
    else
        setEditItems({{"GroupOwnership", 50}, {"GroupInputs", 130}, {"GroupOptions", 100}, {"GroupDelete", 80}});
}

void GroupDetailsViewModel::updateGroupIcon()
{
    setContactIcon(QString());
    setContactIcon(group_.type() == VELK_GROUP_TYPE_PREARRANGED ? "group-large-prearranged" : "group-large-chat");
}

QString GroupDetailsViewModel::generateTitle(bool editMode) const
{
    if (isAddingNewContact())
        return localized(group_.flag(VELK_GROUP_FLAG_OWNED) ? "Groups_CreateGroup" : "Groups_AddGroup");
    if (editMode)
        return localized("GroupDialog_Edit");
    return QString::fromUtf8(group_.name());
}

TableViewCell* GroupDetailsViewModel::entityCell(TableView* table, const IndexPath& indexPath)
{
    const QString identifier = cellIdentifierForIndexPath(indexPath);
    TableViewCell* reused = table ? table->dequeueReusableCell(identifier) : nullptr;
    auto* cell = reused ? qobject_cast<GroupConfigurableCell*>(reused) : GroupConfigurableCell::make(identifier);
    if (cell)
        cell->setViewModel(this);
    return cell;
}

// Tests in a fixed order and reports the first failure: name, then URI. An owned group with a name
// and an empty URI is Valid, while the same values without the owned flag give InvalidUri.
GroupDetailsViewModel::Check GroupDetailsViewModel::check() const
{
    if (!*group_.name())
        return Check::InvalidName;
    if (group_.flag(VELK_GROUP_FLAG_OWNED))
        return Check::Valid; // the server names an owned group
    if (!*group_.uri())
        return Check::InvalidUri;
    const QByteArray uri = group_.uri();
    return VelkSipUri(uri.constData()).validate() == VelkSipUri::URI_OK ? Check::Valid : Check::InvalidUri;
}

bool GroupDetailsViewModel::validate()
{
    const Check result = check();
    InputValidatorDelegate* delegate = validatorDelegate();
    if (result == Check::InvalidName && delegate)
        delegate->handleInvalidName();
    if (result == Check::InvalidUri && delegate)
        delegate->handleInvalidUri();
    return result == Check::Valid;
}

// Adding comes first, so a new group can be sent without any change. Otherwise the URI decides:
// stored "sip:a" edited to "sip:b" gives Replace, which also names the old group, while a changed
// name alone gives Update.
GroupDetailsViewModel::Request GroupDetailsViewModel::pendingRequest() const
{
    if (isAddingNewContact())
        return Request::Add;
    if (!hasChanged())
        return Request::None;
    return sameUri(storedGroup_, group_) ? Request::Update : Request::Replace;
}

void GroupDetailsViewModel::save()
{
    const Request request = pendingRequest();
    PttService* service = PttService::existingInstance();
    if (request == Request::None)
        return;
    appLog(QString("Saving contact: %1").arg(describe(group_)));
    if (AppShell* shell = appShell())
        shell->showHUD(localized("Messages_SavingContact"));
    // What is sent is fixed now: later edits stay out of it, and a new owned group gets its
    // URI from the server in this copy's data.
    const VelkGroup sent = VelkGroup::copyOf(group_);
    // Counted before the request goes out, because without a service onFailure runs at once and
    // handleSaveFailure counts down again.
    ++pendingSaves_;
    QPointer<GroupDetailsViewModel> self(this);
    // The callbacks can run after the model is gone, hence the guarded pointer. Both hold a handle
    // to the sent copy, so a URI written into it by the request is visible in them.
    auto onSuccess = [self, sent] {
        if (self)
            self->handleSaveSuccess(sent);
    };
    auto onFailure = [self, sent](int) {
        if (self) {
            self->handleSaveFailure(sent);
            return;
        }
        // With the model gone, the progress overlay still has to be taken down and the failure
        // told, so the shell is used directly.
        if (AppShell* shell = appShell()) {
            shell->hideHUD();
            shell->showInAppNotification(localized("Messages_ErrorSavingContact"));
        }
    };
    if (!service) {
        onFailure(0);
    } else if (request == Request::Add) {
        service->addGroup(sent, onSuccess, onFailure);
    } else if (request == Request::Update) {
        service->updateGroup(sent, onSuccess, onFailure);
    } else {
        service->replaceGroup(VelkGroup::copyOf(storedGroup_), sent, onSuccess, onFailure);
    }
}

void GroupDetailsViewModel::handleSaveSuccess(const VelkGroup& sent)
{
    --pendingSaves_;
    if (AppShell* shell = appShell()) {
        shell->hideHUD();
        shell->showInAppNotification(localized("Messages_ContactSaved"));
    }
    appLog(QString("[GroupDetailsViewModel] Contact saved: %1").arg(describe(sent)));
    const bool adding = isAddingNewContact();
    // The server named a new owned group: the edit goes on under that name.
    if (adding && !*group_.uri())
        group_.setUri(sent.uri());
    // Compared after the URI was taken over: a new group with an empty URI against a server-named
    // one would otherwise always look edited, and the screen would stay in edit mode.
    const bool editedSince = !sameValues(group_, sent);
    if (adding) {
        setAddingNewContact(false);
        storedGroup_ = sent;
        if (!editedSince) {
            setEditMode(false);
            setTitle(QString::fromUtf8(sent.name()));
        }
    } else {
        // Shared with whoever handed the group in: they see the saved values too.
        takeValues(storedGroup_, sent);
    }
    // With a later edit, the edit group and its mark stay, while the stored group already has the
    // saved values. If "sip:a" was saved as "sip:b" and the edit has moved on to "sip:c", the next
    // save replaces "sip:b".
    if (!editedSince) {
        setChanged(false);
        setGroup(VelkGroup(storedGroup_));
    }
    reloadTable();
    Q_EMIT saveFinished(true);
}

void GroupDetailsViewModel::handleSaveFailure(const VelkGroup& sent)
{
    --pendingSaves_;
    if (AppShell* shell = appShell()) {
        shell->hideHUD();
        shell->showInAppNotification(localized("Messages_ErrorSavingContact"));
    }
    // Nothing was stored: the edit keeps its mark, for the next save.
    appLog(QString("Contact could not be saved: %1").arg(describe(sent)));
    Q_EMIT saveFinished(false);
}

// Writes the old values into the existing edit group instead of making a new one, so handles given
// out by group() see the edit undone.
void GroupDetailsViewModel::cancelEditing()
{
    group_.setName(storedGroup_.name());
    group_.setUri(storedGroup_.uri());
    group_.copyFlags(storedGroup_);
    group_.setType(storedGroup_.type());
    group_.setMembers(withUserShownAsMe(storedGroup_.members()));
    setName(QString::fromUtf8(storedGroup_.name()));
    setPredefinedMembersCount(group_.members().size());
}

void GroupDetailsViewModel::setMembers(const VelkList<VelkUser>& members)
{
    group_.setMembers(members);
    setPredefinedMembersCount(group_.members().size());
    setChanged(true);
}

void GroupDetailsViewModel::addMembers(const VelkList<VelkUser>& added)
{
    VelkList<VelkUser> members = group_.members();
    for (const VelkUser& user : added.elements())
        members.append(user);
    setMembers(members);
}

VelkList<VelkUser> GroupDetailsViewModel::memberCandidates() const
{
    VelkList<VelkUser> candidates;
    PttService* service = PttService::existingInstance();
    if (!service)
        return candidates;
    const QList<VelkUser> members = group_.members().elements();
    for (const VelkUser& user : service->localUsers().elements()) {
        bool member = false;
        for (const VelkUser& existing : members)
            member = member || sameUri(user, existing);
        if (!member)
            candidates.append(user);
    }
    return candidates;
}

UserListViewController* GroupDetailsViewModel::predefinedMembersVC()
{
    auto* screen = new UserListViewController(group_.members(), localized("Group_GroupMembers"), true, false);
    QPointer<GroupDetailsViewModel> self(this);
    QPointer<UserListViewController> list(screen);
    // A row deleted there leaves the edit group.
    screen->setListChangedHandler([self, list] {
        if (!self || !list)
            return;
        // Takes the whole remaining list from the screen, not a single deletion. Both pointers are
        // guarded because the screen and the model can go separately.
        self->setMembers(list->userListViewModel()->list());
        self->reloadTable();
    });
    screen->setAction(std::make_shared<UserListAction>(localized("Group_AddMembers"),
                                                       QIcon(":/images/button-users-add"),
                                                       [self](const VelkList<VelkUser>&) {
        if (!self)
            return;
        if (AppManager* shell = manager())
            shell->showViewControllerInCurrentVC(self->selectPredefinedMembersVC());
    }));
    return screen;
}

UserListViewController* GroupDetailsViewModel::selectPredefinedMembersVC()
{
    auto* screen = new UserListViewController(memberCandidates(), localized("Group_GroupMembers"), false, true);
    QPointer<GroupDetailsViewModel> self(this);
    screen->setListChangedHandler([self] {
        if (!self)
            return;
        self->setPredefinedMembersCount(self->group_.members().size());
        self->setChanged(true);
        self->reloadTable();
    });
    screen->setAction(std::make_shared<UserListAction>(localized("Group_AddSelected"),
                                                       QIcon(":/images/button-users-add"),
                                                       [self](const VelkList<VelkUser>& selected) {
        if (!self)
            return;
        appLog(QString("Saving members: %1").arg(selected.size()));
        self->addMembers(selected);
        if (AppManager* shell = manager(); shell && self->parentVC())
            shell->popToViewControllerInCurrentNC(self->parentVC());
        self->reloadTable();
    }));
    return screen;
}

void GroupDetailsViewModel::reloadTable()
{
    if (TableView* table = tableView())
        table->reloadData();
}

// Keeps the text for display, apart from the edit group's own URI. The signal goes out only on a
// real change, as in the setters below, so bound views aren't refreshed for nothing.
void GroupDetailsViewModel::setUri(const QString& uri)
{
    if (uri_ == uri)
        return;
    uri_ = uri;
    Q_EMIT uriChanged();
}

void GroupDetailsViewModel::setUriPlaceholder(const QString& placeholder)
{
    if (uriPlaceholder_ == placeholder)
        return;
    uriPlaceholder_ = placeholder;
    Q_EMIT uriPlaceholderChanged();
}

void GroupDetailsViewModel::setPredefinedMembersCount(int count)
{
    if (predefinedMembersCount_ == count)
        return;
    predefinedMembersCount_ = count;
    Q_EMIT predefinedMembersCountChanged();
}

void GroupDetailsViewModel::setCallButtonHidden(bool hidden)
{
    if (callButtonHidden_ == hidden)
        return;
    callButtonHidden_ = hidden;
    Q_EMIT callButtonHiddenChanged();
}
