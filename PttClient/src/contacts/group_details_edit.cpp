/*
 * Keeps two versions of one group while its details are shown or edited: the stored one and a
 * working copy that takes the edits. Setters signal when a value really changes, so views can
 * follow. A save picks add, update or replace from the state, sends a snapshot through PttService
 * and returns at once; the service's callbacks finish it later. On success the snapshot becomes
 * the stored group, and the working copy is rebuilt from it unless it was edited meanwhile. A
 * change counter, raised by each setChanged(true), tells the two cases apart.
 */
#include "group_details_edit.h"

#include <QPointer>

#include "app_log.h"
#include "app_shell.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"

namespace {

QString nameAndUri(const VelkContact& contact)
{
    // The two-argument arg() fills both places in one pass, so a name that itself contains "%2" is
    // logged as it stands.
    return QString("%1 <%2>").arg(QString::fromUtf8(contact.name()), QString::fromUtf8(contact.uri()));
}

bool sameUri(const VelkContact& a, const VelkContact& b)
{
    // Exact byte comparison: URIs that differ only in letter case count as different.
    return qstrcmp(a.uri(), b.uri()) == 0;
}

/* The saved values into a group that others hold, in the order name, URI, type, members, flags. */
void takeValues(VelkGroup target, const VelkGroup& source)
{
    target.setName(source.name());
    target.setUri(source.uri());
    target.setType(source.type());
    target.setMembers(source.members());
    target.copyFlags(source);
}

AppShell* shell()
{
    return appShell();
}

} // namespace

GroupDetailsEdit::GroupDetailsEdit(const VelkGroup& group, QObject* parent) : QObject(parent)
{
    PttService* service = PttService::existingInstance();
    // Set directly, without a signal, and before setGroup, which reads it. A group the service
    // doesn't find by URI counts as new even if it already carries values.
    adding_ = group.isNull() || !service || service->findGroup(group.uri()).isNull();
    setGroup(VelkGroup(group));
}

GroupDetailsEdit::~GroupDetailsEdit() = default;

void GroupDetailsEdit::setGroup(const VelkGroup& group)
{
    storedGroup_ = group;
    // The engine copies an empty group as an empty handle; the edit needs data to change.
    group_ = group.isNull() ? VelkGroup("", "") : VelkGroup::copyOf(group);
    PttService* service = PttService::existingInstance();
    if (adding_ && group.isNull()) {
        // A new group starts as an owned chat group with the user as its one member.
        VelkList<VelkUser> members;
        // Without a service or its settings the new group starts with no members, and the count
        // below is 0.
        if (service && service->settings())
            members.append(service->settings()->user());
        group_.enableFlag(VELK_GROUP_FLAG_OWNED);
        group_.setType(VELK_GROUP_TYPE_CHAT);
        group_.setMembers(members);
        // Fills only the uri_ property as a start for typing; the URI inside group_ is left alone.
        setUri("sip:");
    } else {
        setUri(QString::fromUtf8(group.uri()));
    }
    setPredefinedMembersCount(group_.members().size());
    const bool inCall = service && !service->callForContact(group_).isNull();
    // Hidden only when both hold: the group is permanent and a call for it exists.
    setCallButtonHidden(group_.flag(VELK_GROUP_FLAG_PERMANENT) && inCall);
    Q_EMIT groupReplaced();
}

void GroupDetailsEdit::setChanged(bool changed)
{
    // Counted before the early return, so a further edit to an already changed group still shows
    // up in takeSaved, although no signal is sent.
    if (changed)
        ++changeCount_;
    if (changed_ == changed)
        return;
    changed_ = changed;
    Q_EMIT changedChanged();
}

QList<GroupDetailsRow> GroupDetailsEdit::normalItems() const
{
    // The identifiers must be ones that GroupConfigurableCell::make knows, since it returns null
    // for others.
    return {{"GroupHeader", 100}, {"GroupInputs", 130}, {"GroupButtons", 140}};
}

QList<GroupDetailsRow> GroupDetailsEdit::editItems() const
{
    // Only an owned group has a type and members to change; its URI input is hidden here.
    if (group_.flag(VELK_GROUP_FLAG_OWNED))
        return {{"GroupOwnership", 50}, {"GroupInputs", 50},  {"GroupType", 80},
                {"GroupMembers", 80},   {"GroupOptions", 100}, {"GroupDelete", 80}};
    return {{"GroupOwnership", 50}, {"GroupInputs", 130}, {"GroupOptions", 100}, {"GroupDelete", 80}};
}

QString GroupDetailsEdit::groupIconName() const
{
    return group_.type() == VELK_GROUP_TYPE_PREARRANGED ? "group-large-prearranged" : "group-large-chat";
}

QString GroupDetailsEdit::generateTitle(bool editMode) const
{
    if (adding_)
        return localized(group_.flag(VELK_GROUP_FLAG_OWNED) ? "Groups_CreateGroup" : "Groups_AddGroup");
    if (editMode)
        return localized("GroupDialog_Edit");
    return QString::fromUtf8(group_.name());
}

GroupDetailsEdit::Check GroupDetailsEdit::validate() const
{
    // The name is checked first, so a group lacking both name and URI reports InvalidName. With a
    // name and an empty URI, an owned group is Valid and any other is InvalidUri.
    if (!*group_.name())
        return Check::InvalidName;
    if (group_.flag(VELK_GROUP_FLAG_OWNED))
        return Check::Valid; // the server names an owned group
    if (!*group_.uri())
        return Check::InvalidUri;
    const QByteArray uri = group_.uri();
    return VelkSipUri(uri.constData()).validate() == VelkSipUri::URI_OK ? Check::Valid : Check::InvalidUri;
}

GroupDetailsEdit::Request GroupDetailsEdit::pendingRequest() const
{
    // Adding comes before the change check: a new group can be saved without an edit. For a stored
    // group the URI decides: changing only the name gives Update, while going from "sip:a" to
    // "sip:b" gives Replace.
    if (adding_)
        return Request::Add;
    if (!changed_)
        return Request::None;
    return sameUri(storedGroup_, group_) ? Request::Update : Request::Replace;
}

// Returns true once a request is handed to the service, not when it succeeds. On false nothing was
// sent and done is not called.
bool GroupDetailsEdit::save(Result done)
{
    const Request request = pendingRequest();
    PttService* service = PttService::existingInstance();
    if (request == Request::None || !service)
        return false;
    appLog(QString("Saving contact: %1").arg(nameAndUri(group_)));
    if (AppShell* app = shell())
        app->showHUD(localized("Messages_SavingContact"));
    // What is sent is a copy: later edits stay out of it, and a new owned group gets its
    // URI from the server in the copy's data.
    const VelkGroup sent = VelkGroup::copyOf(group_);
    const VelkGroup old = storedGroup_;
    // Compared when the answer comes: if the count is 3 here and one more edit makes it 4, the
    // working copy is newer than what was sent.
    const quint64 changeCount = changeCount_;
    ++savesUnderWay_;
    // The object may be destroyed before the service answers. The callbacks then still hide the
    // HUD and notify the user, which needs only the shell, but touch no members and don't call
    // done.
    QPointer<GroupDetailsEdit> self(this);
    auto onSuccess = [self, sent, changeCount, done] {
        if (AppShell* app = shell()) {
            app->hideHUD();
            app->showInAppNotification(localized("Messages_ContactSaved"));
        }
        if (!self)
            return;
        appLog(QString("[GroupDetailsViewModel] Contact saved: %1").arg(nameAndUri(sent)));
        --self->savesUnderWay_;
        // Runs before done, so the caller's callback already sees the saved state.
        self->takeSaved(sent, changeCount);
        if (done)
            done(true);
    };
    auto onFailure = [self, sent, done](int) {
        if (AppShell* app = shell()) {
            app->hideHUD();
            app->showInAppNotification(localized("Messages_ErrorSavingContact"));
        }
        appLog(QString("Contact could not be saved: %1").arg(nameAndUri(sent)));
        if (!self)
            return;
        --self->savesUnderWay_;
        if (done)
            done(false);
    };
    switch (request) {
    case Request::Add:
        service->addGroup(sent, onSuccess, onFailure);
        break;
    case Request::Update:
        service->updateGroup(sent, onSuccess, onFailure);
        break;
    // Only Replace gets here, as None returned above. It needs the old group too, because the URI
    // differs.
    default:
        service->replaceGroup(old, sent, onSuccess, onFailure);
        break;
    }
    return true;
}

void GroupDetailsEdit::takeSaved(const VelkGroup& sent, quint64 changeCount)
{
    const bool editedSince = changeCount != changeCount_;
    if (adding_) {
        setAdding(false);
        // The working copy's present URI, not the snapshot's. If it is still empty it takes the
        // server's name below, so that pendingRequest finds equal URIs and chooses Update rather
        // than Replace.
        const QByteArray sentUri = group_.uri();
        storedGroup_ = sent;
        // The server named a new owned group: a later edit goes to that name.
        if (editedSince && sentUri.isEmpty())
            group_.setUri(sent.uri());
    } else {
        takeValues(storedGroup_, sent);
    }
    if (editedSince) {
        Q_EMIT groupReplaced();
        return; // the newer edit stays, marked, for the next save
    }
    setChanged(false);
    // Makes a fresh working copy, so later edits stay out of the stored group. The temporary
    // handle keeps the argument separate from storedGroup_, which setGroup assigns.
    setGroup(VelkGroup(storedGroup_));
}

void GroupDetailsEdit::cancelEditing()
{
    // Puts the values back into the existing working copy instead of calling setGroup, so
    // groupReplaced is not emitted.
    group_.setName(storedGroup_.name());
    group_.setUri(storedGroup_.uri());
    group_.copyFlags(storedGroup_);
    group_.setType(storedGroup_.type());
    group_.setMembers(storedGroup_.members());
    setPredefinedMembersCount(group_.members().size());
}

void GroupDetailsEdit::setMembers(const VelkList<VelkUser>& members)
{
    group_.setMembers(members);
    setPredefinedMembersCount(group_.members().size());
}

void GroupDetailsEdit::addMembers(const VelkList<VelkUser>& added)
{
    // Appends without looking for duplicates; memberCandidates is what leaves out users already in
    // the group.
    VelkList<VelkUser> members = group_.members();
    for (const VelkUser& user : added.elements())
        members.append(user);
    setMembers(members);
}

VelkList<VelkUser> GroupDetailsEdit::memberCandidates() const
{
    VelkList<VelkUser> candidates;
    PttService* service = PttService::existingInstance();
    if (!service)
        return candidates;
    const QList<VelkUser> members = group_.members().elements();
    for (const VelkUser& user : service->localUsers().elements()) {
        bool member = false;
        // Users match by URI, not by name: with local users A, B and C and B a member, the result
        // is A and C in the service's order.
        for (const VelkUser& existing : members)
            member = member || sameUri(user, existing);
        if (!member)
            candidates.append(user);
    }
    return candidates;
}

void GroupDetailsEdit::setUri(const QString& uri)
{
    if (uri_ == uri)
        return;
    // Stored before the signal, so a slot that reads the property gets the new value; the equality
    // check above stops a slot that sets the same value from looping. The setters below work
    // alike.
    uri_ = uri;
    Q_EMIT uriChanged();
}

void GroupDetailsEdit::setPredefinedMembersCount(int count)
{
    if (predefinedMembersCount_ == count)
        return;
    predefinedMembersCount_ = count;
    Q_EMIT predefinedMembersCountChanged();
}

void GroupDetailsEdit::setCallButtonHidden(bool hidden)
{
    if (callButtonHidden_ == hidden)
        return;
    callButtonHidden_ = hidden;
    Q_EMIT callButtonHiddenChanged();
}

void GroupDetailsEdit::setAdding(bool adding)
{
    if (adding_ == adding)
        return;
    adding_ = adding;
    Q_EMIT addingNewContactChanged();
}
