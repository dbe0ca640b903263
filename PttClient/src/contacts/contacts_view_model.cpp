/*
 * Keeps the users and groups of the last fetch, with the texts and the filter, in one
 * mutex-guarded state, and turns them into table rows, details screens and deletions. A fetch asks
 * the service for all contacts or for those matching the filter text, stores the answer in that
 * state, and then queues the caller's completion on the main thread. A row number has a meaning
 * only against one snapshot of lists and filter type: rows() takes it, and the methods with a
 * ContactRows argument let a table act on the snapshot it displays. Fetch callbacks hold the state
 * weakly, so lists that arrive after the model has gone are dropped.
 */
#include "contacts_view_model.h"

#include <mutex>

#include <QToolButton>

#include "app_log.h"
#include "app_notifications.h"
#include "app_manager.h"
#include "app_shell.h"
#include "color_palette.h"
#include "contact_cells.h"
#include "group_cell.h"
#include "main_queue.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "screen_registry.h"
#include "string_table.h"
#include "user_cell.h"

/* What a fetch on the command queue and the main thread's readers share. */
struct ContactsViewModel::State {
    // Guards the fields below. It is not recursive, so signals are emitted and other accessors
    // called only after it has been released.
    mutable std::mutex mutex;
    // Both kinds are kept whatever the filter type is; rows() applies the type, so switching kinds
    // needs no new fetch.
    VelkList<VelkUser> users;
    VelkList<VelkGroup> groups;
    // The URIs of the engine's local users at the last fetch, for the rows' presence images.
    std::shared_ptr<const QSet<QByteArray>> localUris = std::make_shared<QSet<QByteArray>>();
    QString title;
    QString searchPlaceholder;
    QStringList tabs;
    // Null and "" both fetch all contacts, but setFilterString() treats them as different values.
    QString filterString;
    int filterType = GroupsOnly;
};

namespace {

// Gives a default-made T outside the list: with 3 entries, 0 to 2 return the entry, while -1 and 3
// return T(). The caller holds the mutex that guards the list.
template <typename T>
T elementAt(const VelkList<T>& list, int index)
{
    // Tested first: the list's own access throws for an index outside it.
    if (index < 0 || index >= list.size())
        return T();
    return list.at(index);
}

void setCellBackground(TableViewCell* cell)
{
    QPalette palette = cell->palette();
    palette.setColor(QPalette::Window, ColorPalette::darkGrayColor());
    cell->setPalette(palette);
    // A plain child widget does not paint its Window colour without this, so the palette change
    // alone would not show.
    cell->setAutoFillBackground(true);
}

} // namespace

// The state has to exist before configure() runs: the setters lock its mutex and the listener
// takes a weak reference to it.
ContactsViewModel::ContactsViewModel(QObject* parent) : ContactsDataSourceProtocol(parent), state_(std::make_shared<State>())
{
    configure();
}

ContactsViewModel::~ContactsViewModel()
{
    // A block that the listener has already queued on the main thread is not withdrawn by this; it
    // tests the state itself.
    NotificationCenter::defaultCenter().removeObserver(this);
}

// Can run repeatedly: the title is announced only when it differs, the other texts are stored
// silently, and the registration is skipped after the first time.
void ContactsViewModel::configure()
{
    setTabs({localized("MainCall_Users"), localized("MainCall_Groups")});
    setTitle(localized("MainCall_Contacts"));
    setSearchPlaceholder(localized("ContactList_Search"));
    registerNotificationListeners();
}

void ContactsViewModel::registerNotificationListeners()
{
    // The listener below calls configure(), which comes back here, so without this test each
    // status would register once more.
    if (registrations_ > 0)
        return;
    ++registrations_;
    // Posted on an engine thread: the texts are set again on the main thread.
    NotificationCenter::defaultCenter().addObserver(AppNotifications::kDidReceiveXdmcStatus, this, [this](const Notification&) {
        // The state stands for the model here: the block uses `this` only after locking the weak
        // reference, since the model may have gone while the block waited.
        runOnMain([weak = std::weak_ptr<State>(state_), this] {
            if (weak.lock())
                configure();
        });
    });
}

QString ContactsViewModel::title() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->title;
}

void ContactsViewModel::setTitle(const QString& title)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->title == title)
            return;
        state_->title = title;
    }
    // Emitted with the mutex released, because a directly connected slot may call title(), which
    // locks it again. The two filter setters keep the same order.
    Q_EMIT titleChanged();
}

QString ContactsViewModel::searchPlaceholder() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->searchPlaceholder;
}

// No signal goes with this text or the tabs, so a view that has already read them has to read them
// again.
void ContactsViewModel::setSearchPlaceholder(const QString& text)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->searchPlaceholder = text;
}

QStringList ContactsViewModel::tabs() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tabs;
}

void ContactsViewModel::setTabs(const QStringList& tabs)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tabs = tabs;
}

QString ContactsViewModel::filterString() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->filterString;
}

void ContactsViewModel::setFilterString(const QString& text)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // QString holds null and "" to be equal, so nullness is compared too: going from null to
        // "" stores and emits, while setting "" twice does nothing.
        if (state_->filterString == text && state_->filterString.isNull() == text.isNull())
            return;
        state_->filterString = text;
    }
    Q_EMIT filterStringChanged();
}

int ContactsViewModel::filterType() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->filterType;
}

// The fetched lists stay as they are; the new type takes effect in the next snapshot from rows().
void ContactsViewModel::setFilterType(int type)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->filterType == type)
            return;
        state_->filterType = type;
    }
    Q_EMIT filterTypeChanged();
}

// Counts the fetched users whatever the filter type. With 5 users and 3 groups under GroupsOnly
// this gives 5, while count() gives the 3 rows shown.
int ContactsViewModel::countUsers() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->users.size();
}

int ContactsViewModel::countGroups() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->groups.size();
}

int ContactsViewModel::count() const
{
    return rows().count();
}

// `row` is an index into the user list itself and ignores the filter type, unlike the row of
// isUserRow() or entityCellForRow().
VelkUser ContactsViewModel::userForRow(int row) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return elementAt(state_->users, row);
}

VelkGroup ContactsViewModel::groupForRow(int row) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return elementAt(state_->groups, row);
}

bool ContactsViewModel::isUserRow(int row) const
{
    return rows().isUserRow(row);
}

int ContactsViewModel::groupIndex(int row) const
{
    return rows().groupIndex(row);
}

// Lists and type are read under one lock, so they belong together. Code that asks several
// questions about a row should keep one result: a fetch between two calls can change what the row
// means.
ContactRows ContactsViewModel::rows() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return ContactRows(state_->users, state_->groups, state_->filterType);
}

TableViewCell* ContactsViewModel::entityCellForRow(TableView* table, int row)
{
    return entityCell(table, rows(), row);
}

TableViewCell* ContactsViewModel::entityCell(TableView* table, const ContactRows& rows, int row)
{
    TableViewCell* cell = nullptr;
    if (rows.isUserRow(row)) {
        UserCell* userCell = ContactCells::dequeueUserCell(table);
        // A dequeued cell may still carry the hidden state of its former row, so both buttons are
        // set on each use.
        userCell->callButton()->setHidden(shouldHideCellButtons());
        userCell->imButton()->setHidden(shouldHideCellButtons());
        // Only the pointer is copied under the lock. The set is const and gets replaced as a
        // whole, and this copy keeps it alive while the cell reads it, even if a fetch stores
        // another meanwhile.
        std::shared_ptr<const QSet<QByteArray>> localUris;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            localUris = state_->localUris;
        }
        userCell->loadContentFromUser(rows.userAt(row), localUris.get());
        cell = userCell;
    } else {
        GroupCell* groupCell = ContactCells::dequeueGroupCell(table);
        // Must come before the content is loaded: loadContentFromGroup() hides the call button of
        // a permanent group that has a call, and setting it afterwards would bring it back.
        groupCell->callButton()->setHidden(shouldHideCellButtons());
        groupCell->imButton()->setHidden(shouldHideCellButtons());
        groupCell->loadContentFromGroup(rows.groupAt(row));
        cell = groupCell;
    }
    setCellBackground(cell);
    return cell;
}

void ContactsViewModel::store(const std::weak_ptr<State>& weak, const VelkList<VelkUser>& users,
                              const VelkList<VelkGroup>& groups)
{
    if (std::shared_ptr<State> state = weak.lock()) {
        // Gathered before the mutex is taken, so that readers on the main thread do not wait for
        // it.
        auto localUris = std::make_shared<const QSet<QByteArray>>(UserCell::localUserUris());
        std::lock_guard<std::mutex> lock(state->mutex);
        // Replaced, never changed in place: the service hands new lists at each fetch, and the
        // rows a table keeps share them.
        state->users = users;
        state->groups = groups;
        state->localUris = std::move(localUris);
    }
}

void ContactsViewModel::fetchData(Completion completion)
{
    const QString text = filterString();
    if (text.isEmpty())
        fetchAllContacts(std::move(completion));
    else
        fetchFilteredContacts(std::move(completion));
}

void ContactsViewModel::fetchAllContacts(Completion completion)
{
    appLog("[contacts] Fetch data to contact list");
    PttService* service = PttService::existingInstance();
    // Without a service the completion is not called either, so a caller must not count on it.
    if (!service)
        return;
    std::weak_ptr<State> weak = state_;
    service->loadContacts([weak, completion](const VelkList<VelkUser>& users, const VelkList<VelkGroup>& groups) {
        store(weak, users, groups);
        appLog(QString("[contacts] Loaded data to contact list (users: %1, groups: %2)").arg(users.size()).arg(groups.size()));
        // Queued after store() has returned, so the completion finds these lists or later ones. It
        // is queued even when the model has gone and has to guard its own objects.
        runOnMain(completion);
    });
}

void ContactsViewModel::fetchFilteredContacts(Completion completion)
{
    appLog("[contacts] Fetch data to contact list");
    PttService* service = PttService::existingInstance();
    if (!service)
        return;
    std::weak_ptr<State> weak = state_;
    service->loadContactsHavingName(filterString(), [weak, completion](const VelkList<VelkUser>& users,
                                                                       const VelkList<VelkGroup>& groups) {
        store(weak, users, groups);
        if (std::shared_ptr<State> state = weak.lock()) {
            QString text;
            int type = 0;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                // The filter as it is on arrival, for the log; it may differ from the text the
                // search was started with.
                text = state->filterString;
                type = state->filterType;
            }
            appLog(QString("[contacts] Loaded contacts matching: %1(Users: %2, Groups: %3, FT: %4)")
                       .arg(text)
                       .arg(users.size())
                       .arg(groups.size())
                       .arg(type));
        }
        runOnMain(completion);
    });
}

BaseViewController* ContactsViewModel::detailsViewControllerForCellAtRow(int row)
{
    return detailsViewController(rows(), row);
}

BaseViewController* ContactsViewModel::detailsViewController(const ContactRows& rows, int row)
{
    // Every list that opens details lets them be edited.
    QVariantMap arguments{{"editable", true}};
    if (rows.isUserRow(row)) {
        const VelkUser user = rows.userAt(row);
        // A null entry is left out, and the screen is then made from `editable` alone. A real one
        // is passed as a copy, not as the entry that the rows share.
        if (!user.isNull())
            arguments.insert("user", QVariant::fromValue(VelkUser::copyOf(user)));
    } else {
        const VelkGroup group = rows.groupAt(row);
        if (!group.isNull())
            arguments.insert("group", QVariant::fromValue(VelkGroup::copyOf(group)));
    }
    return ScreenRegistry::shared().make("ContactDetailsViewController", arguments);
}

namespace {

/* The details of a new contact of that kind; null for "all", which names no kind. */
BaseViewController* newContactScreen(int kind)
{
    QVariantMap arguments{{"editable", true}};
    // The argument's key carries the kind; its value is an empty contact for the screen to fill.
    if (kind == ContactsViewModel::UsersOnly)
        arguments.insert("user", QVariant::fromValue(VelkUser()));
    else if (kind == ContactsViewModel::GroupsOnly)
        arguments.insert("group", QVariant::fromValue(VelkGroup()));
    else
        return nullptr;
    return ScreenRegistry::shared().make("ContactDetailsViewController", arguments);
}

} // namespace

BaseViewController* ContactsViewModel::detailsViewControllerForNewContact()
{
    return newContactScreen(filterType());
}

QStringList ContactsViewModel::newContactKindTitles() const
{
    // A search over all contacts shows both kinds: the user says which one to add.
    if (filterType() != All)
        return {};
    // The order is fixed: detailsViewControllerForNewContactOfKind() takes index 0 for a user and
    // 1 for a group.
    return {localized("ContactList_AddContact"), localized("Groups_CreateGroup")};
}

BaseViewController* ContactsViewModel::detailsViewControllerForNewContactOfKind(int index)
{
    // `index` is a position in newContactKindTitles(), not a FilterType: 0 means UsersOnly, 1
    // means GroupsOnly, and anything else gives null.
    return index == 0 || index == 1 ? newContactScreen(index == 0 ? UsersOnly : GroupsOnly) : nullptr;
}

namespace {

/* The overlay goes and the notice of the outcome shows, on the main thread. */
void endDeletion(const char* noticeKey)
{
    // Looked up when the result arrives, as the shell may have gone by then.
    if (AppShell* shell = appShell()) {
        shell->hideHUD();
        shell->showInAppNotification(localized(noticeKey));
    }
}

} // namespace

void ContactsViewModel::deleteContactAtRow(int row)
{
    deleteContact(rows(), row);
}

void ContactsViewModel::deleteContact(const ContactRows& rows, int row)
{
    PttService* service = PttService::existingInstance();
    AppShell* shell = appShell();
    // The type tested is the snapshot's, the one `row` was counted under, and not the model's
    // current type.
    if (!service || !shell || rows.filterType() == All)
        return;
    if (!rows.isUserRow(row)) {
        const VelkGroup group = rows.groupAt(row);
        appLog(QString("[ContactsViewModel] Remove Group: %1 <%2>").arg(QString::fromUtf8(group.name()), QString::fromUtf8(group.uri())));
        shell->showHUD(localized("Groups_DeletingGroup"));
        // The callbacks capture nothing, so the outcome is shown even if the model has gone. The
        // lists are not touched here: the row stays until a later fetch stores lists without it.
        service->removeGroup(
            VelkGroup::copyOf(group), [] { endDeletion("Groups_GroupDeleted"); }, [](int) { endDeletion("Groups_DeleteFailed"); });
    } else {
        const VelkUser user = rows.userAt(row);
        appLog(QString("[ContactsViewModel] Remove User: %1 <%2>").arg(QString::fromUtf8(user.name()), QString::fromUtf8(user.uri())));
        shell->showHUD(localized("ContactList_DeletingContact"));
        service->removeUser(
            VelkUser::copyOf(user), [] { endDeletion("ContactList_ContactDeleted"); },
            [](int) { endDeletion("ContactList_ErrorDeleting"); });
    }
}
