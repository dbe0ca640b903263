/*
 * Turns one user into the rows, texts and presence picture of a details screen, and carries an
 * edit to the service and back. It works on two records: the stored user, and an independent copy
 * that the cells write into. A save sends a snapshot of that copy, and the outcome decides whether
 * the stored user takes the values or the edit stays pending. Save results and presence
 * notifications reach the model through a weak reference, so late ones do nothing once it is gone.
 * save() does not check the edit itself: validate() is a separate step that comes before it.
 */
#include "user_details_view_model.h"

#include "app_log.h"
#include "app_notifications.h"
#include "app_shell.h"
#include "binding.h"
#include "main_queue.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"
#include "user_detail_cells.h"

namespace {

QString describe(const VelkUser& user)
{
    // Both values go in through one arg call, so a name that contains "%2" is not taken for the
    // place of the URI.
    return QString("%1 <%2>").arg(QString::fromUtf8(user.name()), QString::fromUtf8(user.uri()));
}

// Presence and location are left out, so a user going online does not count as an edit. The texts
// are compared byte by byte, so a change of case alone does.
bool sameValues(const VelkUser& a, const VelkUser& b)
{
    return qstrcmp(a.name(), b.name()) == 0 && qstrcmp(a.uri(), b.uri()) == 0 && a.accessRule() == b.accessRule();
}

// Writes into the existing record instead of assigning the handle. An assignment would make both
// handles share one record, and later edits would then reach the stored user too.
void takeValues(VelkUser& target, const VelkUser& source)
{
    target.setName(source.name());
    target.setUri(source.uri());
    target.setAccessRule(source.accessRule());
}

/* An independent copy to edit; for an empty user one with data (empty URI and name, rule 0),
 * since the cells write into it. */
VelkUser editableCopy(const VelkUser& user)
{
    if (!user.isNull())
        return VelkUser::copyOf(user);
    VelkUser blank("", "");
    blank.setAccessRule(0);
    return blank;
}

} // namespace

UserDetailsViewModel::UserDetailsViewModel(const VelkUser& user, QObject* parent)
    : ContactDetailsViewModel(parent), alive_(std::make_shared<UserDetailsViewModel*>(this))
{
    PttService* service = PttService::existingInstance();
    // A user that is not in the list is new, also when it comes with data (a caller, a sender).
    const bool listed = !user.isNull() && service && !service->findUser(user.uri()).isNull();
    // Has to come before setUser(), which reads this flag to choose the domain. Without a service
    // no user can be found, so even a user with data counts as new.
    setAddingNewContact(!listed);
    setUser(user);
    bind<bool>(this, "editMode", this, [this](bool) { setTitle(generateTitle()); });
    bind<bool>(this, "addingNewContact", this, [this](bool) { setTitle(generateTitle()); });
    observePresence();
}

// Work already queued for the main thread can outlast the removal of the observers. It then finds
// the cleared pointer or an expired reference and does nothing.
UserDetailsViewModel::~UserDetailsViewModel()
{
    // Removal waits for a notification being handled on another thread.
    NotificationCenter::defaultCenter().removeObserver(this);
    *alive_ = nullptr;
}

void UserDetailsViewModel::observePresence()
{
    // The pointer is checked inside the task on the main thread, where the model is also
    // destroyed, so it cannot vanish between the check and the call. One handler serves both
    // notifications because presenceUpdated() refreshes presence and location together.
    const std::weak_ptr<UserDetailsViewModel*> alive = alive_;
    auto onMain = [alive](const Notification&) {
        runOnMain([alive] {
            const std::shared_ptr<UserDetailsViewModel*> model = alive.lock();
            if (model && *model)
                (*model)->presenceUpdated();
        });
    };
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.addObserver(AppNotifications::kDidUpdatePresenceStatus, this, onMain);
    center.addObserver(AppNotifications::kDidUpdateLocationStatus, this, onMain);
}

// Adding wins over edit mode: a new contact keeps the "add" title in both modes, and the name
// appears only for a listed user that is not being edited.
QString UserDetailsViewModel::generateTitle() const
{
    if (isAddingNewContact())
        return localized("ContactList_AddContact");
    if (isEditMode())
        return localized("ContactDialog_Edit");
    return QString::fromUtf8(user_.name());
}

void UserDetailsViewModel::setUser(const VelkUser& user)
{
    // Kept as a shared handle, so that a later save can write through to it. The edited copy must
    // be replaced before the rows and the presence are rebuilt, since both are read from it.
    storedUser_ = user;
    user_ = editableCopy(user);
    load(user_);
    loadCellItems();
    updatePresence();
    setName(QString::fromUtf8(user.name()));
    const VelkSipUri uri(user.uri());
    setUsername(QString::fromUtf8(uri.user()));
    // A new contact starts in the user's own domain, unless it comes with an address of its own.
    const QString host = QString::fromUtf8(uri.host());
    PttService* service = PttService::existingInstance();
    SettingsService* settings = service ? service->settings() : nullptr;
    // Only the shown text is filled in here; the edited user's URI stays as it was. Without a
    // service or settings the domain of a new contact starts empty.
    if (isAddingNewContact() && host.isEmpty())
        setDomain(settings ? settings->string(VELK_SETTINGS_POC_DOMAIN) : QString());
    else
        setDomain(host);
    setNamePlaceholder(localized("Contact_Nickname"));
    usernamePlaceholder_ = localized("Contact_Username");
    Q_EMIT usernamePlaceholderChanged();
    domainPlaceholder_ = localized("Contact_Domain");
    Q_EMIT domainPlaceholderChanged();
}

void UserDetailsViewModel::reload()
{
    ContactDetailsViewModel::reload();
    loadCellItems();
    updatePresence();
}

// The rows follow the rule of the edited user, so this has to run again whenever that rule may
// have changed. Rule 1 gives four normal rows, rule 3 gives three, without the preview. Each
// identifier must be one that UserConfigurableCell::make() knows, or entityCell() returns null for
// its row.
void UserDetailsViewModel::loadCellItems()
{
    setEditItems({{"UserInputs", 150}, {"UserAcl", 110}, {"UserDelete", 80}});
    if (user_.accessRule() == kNeither)
        setNormalItems({{"UserHeader", 100}, {"UserInputs", 150}, {"UserButtons", 140}});
    else
        setNormalItems({{"UserHeader", 100}, {"UserInputs", 150}, {"UserAclPreview", 50}, {"UserButtons", 140}});
}

void UserDetailsViewModel::updatePresence()
{
    setContactIcon(QString());
    const VelkPresencePoc presence = user_.presence();
    QString image;
    // Online is tested first and wins if both states are reported; whatever is neither online nor
    // do-not-disturb is shown as offline.
    if (presence.isOnline()) {
        appLog("[UserDetailsViewModel] Update User presence status (Online)");
        image = QStringLiteral("contact-large-online");
    } else if (presence.isDoNotDisturb()) {
        appLog("[UserDetailsViewModel] Update User presence status (DnD)");
        image = QStringLiteral("contact-large-dnd");
    } else {
        appLog("[UserDetailsViewModel] Update User presence status (Offline)");
        image = QStringLiteral("contact-large-offline");
    }
    setContactIcon(image);
    // Depends on the location alone, so an offline user with a valid location still has a map.
    setMapHidden(!user_.location().isValid());
}

TableViewCell* UserDetailsViewModel::entityCell(TableView* table, const IndexPath& indexPath)
{
    const QString identifier = cellIdentifierForIndexPath(indexPath);
    if (identifier.isEmpty() || !table)
        return nullptr;
    // The cast relies on each cell queued under these identifiers having come from make().
    auto* cell = static_cast<UserConfigurableCell*>(table->dequeueReusableCell(identifier));
    if (!cell)
        cell = UserConfigurableCell::make(identifier);
    // Reused cells need this as much as new ones, since they may still be bound to what they
    // showed before.
    if (cell)
        cell->setViewModel(this);
    return cell;
}

// Stops at the first failure: with both the name and the URI wrong, only the name is reported.
// Without a delegate the result is the same, just with no feedback.
bool UserDetailsViewModel::validate()
{
    InputValidatorDelegate* delegate = validatorDelegate();
    if (qstrlen(user_.name()) == 0) {
        if (delegate)
            delegate->handleInvalidName();
        return false;
    }
    // A user's address needs a user part and a host, which a bare SIP URI check lets pass.
    const VelkSipUri uri(user_.uri());
    if (qstrlen(user_.uri()) == 0 || uri.validate() != VelkSipUri::URI_OK || qstrlen(uri.user()) == 0 ||
        qstrlen(uri.host()) == 0) {
        if (delegate)
            delegate->handleInvalidUri();
        return false;
    }
    return true;
}

void UserDetailsViewModel::save()
{
    // A new contact is sent even when nothing was typed, for example a caller who arrived with a
    // name and an address.
    if (!hasChanged() && !isAddingNewContact())
        return;
    PttService* service = PttService::existingInstance();
    appLog(QString("Saving contact: %1").arg(describe(user_)));
    if (AppShell* shell = appShell())
        shell->showHUD(localized(isAddingNewContact() ? "Messages_AddingContact" : "Messages_SavingContact"));
    // What is sent is fixed now: typing on while it is under way changes only the next save.
    const VelkUser saved = VelkUser::copyOf(user_);
    const std::weak_ptr<UserDetailsViewModel*> alive = alive_;
    auto withModel = [alive](const std::function<void(UserDetailsViewModel&)>& task) {
        const std::shared_ptr<UserDetailsViewModel*> model = alive.lock();
        if (model && *model)
            task(**model);
    };
    // The snapshot travels with each outcome, so with two saves under way each result is judged by
    // what that save sent.
    auto onSuccess = [withModel, saved] { withModel([&](UserDetailsViewModel& model) { model.handleSaveSuccess(saved); }); };
    auto onFailure = [withModel, saved](int) {
        withModel([&](UserDetailsViewModel& model) { model.handleSaveFailure(saved); });
    };
    // Counted before the service is checked, because the failure path counts down again. Without a
    // service that happens at once, and saveFinished(false) is emitted before save() returns.
    ++pendingSaves_;
    if (!service) {
        onFailure(0);
        return;
    }
    // The URI decides the route: a changed name alone is an update, while a changed URI replaces
    // the old entry. The old user goes out as a copy, since the stored record may be overwritten
    // by another save's result meanwhile.
    if (isAddingNewContact())
        service->addUser(saved, onSuccess, onFailure);
    else if (qstrcmp(storedUser_.uri(), saved.uri()) == 0)
        service->updateUser(saved, onSuccess, onFailure);
    else
        service->replaceUser(VelkUser::copyOf(storedUser_), saved, onSuccess, onFailure);
}

void UserDetailsViewModel::handleSaveSuccess(const VelkUser& saved)
{
    --pendingSaves_;
    if (AppShell* shell = appShell()) {
        shell->hideHUD();
        shell->showInAppNotification(localized("Messages_ContactSaved"));
    }
    appLog(QString("[UserDetailsViewModel] Contact saved: %1").arg(describe(saved)));
    // If "Ann" was sent and the name has since become "Anna", this is true and the changed mark is
    // left standing.
    const bool editedSince = !sameValues(user_, saved);
    if (isAddingNewContact()) {
        setAddingNewContact(false);
        // A fresh record, so the user originally handed in keeps its own values.
        storedUser_ = VelkUser::copyOf(saved);
        setTitle(QString::fromUtf8(saved.name()));
    } else {
        // Shared with whoever handed the user in: they see the saved values too.
        takeValues(storedUser_, saved);
    }
    if (editedSince) {
        // A later edit is not lost: it stays in the edited user, to be saved in turn.
        load(storedUser_);
        loadCellItems();
        Q_EMIT saveFinished(true);
        return;
    }
    setChanged(false);
    // A separate handle is passed because setUser() assigns to storedUser_ while still reading its
    // argument.
    setUser(VelkUser(storedUser_));
    load(storedUser_);
    Q_EMIT saveFinished(true);
}

void UserDetailsViewModel::handleSaveFailure(const VelkUser& saved)
{
    --pendingSaves_;
    if (AppShell* shell = appShell()) {
        shell->hideHUD();
        shell->showInAppNotification(localized("Messages_ErrorSavingContact"));
    }
    appLog(QString("Contact could not be saved: %1").arg(describe(saved)));
    // The edit is still not stored (unless a later save has stored it): the next done sends
    // it again, and the inputs show it.
    if (!isAddingNewContact() && !sameValues(user_, storedUser_))
        setChanged(true);
    showEditedValues();
    Q_EMIT saveFinished(false);
}

void UserDetailsViewModel::showEditedValues()
{
    setName(QString::fromUtf8(user_.name()));
    const VelkSipUri uri(user_.uri());
    setUsername(QString::fromUtf8(uri.user()));
    const QString host = QString::fromUtf8(uri.host());
    // An address without a host leaves the domain text alone, so the prefilled domain of a new
    // contact is not wiped.
    if (!host.isEmpty())
        setDomain(host);
    loadCellItems();
}

void UserDetailsViewModel::cancelEditing()
{
    // The values go back into the same record, so handles obtained from user() stay connected to
    // the model.
    takeValues(user_, storedUser_);
    // Nothing edited is left to save.
    setChanged(false);
    loadCellItems();
}

void UserDetailsViewModel::presenceUpdated()
{
    appLog("[UserDetailsViewModel] Update Contact Detail after presence updated");
    PttService* service = PttService::existingInstance();
    // Looked up by the edited URI. While that matches no listed user, the last known presence and
    // location are kept.
    const VelkUser listed = service ? service->findUser(user_.uri()) : VelkUser();
    if (!listed.isNull()) {
        user_.setPresence(listed.presence());
        user_.setLocation(listed.location());
    }
    updatePresence();
}

// Signals only a real change, and only after the field is set, so a slot that reads it back gets
// the new value. The two setters below work the same way.
void UserDetailsViewModel::setMapHidden(bool hidden)
{
    if (mapHidden_ == hidden)
        return;
    mapHidden_ = hidden;
    Q_EMIT mapHiddenChanged();
}

void UserDetailsViewModel::setUsername(const QString& text)
{
    if (username_ == text)
        return;
    username_ = text;
    Q_EMIT usernameChanged();
}

void UserDetailsViewModel::setDomain(const QString& text)
{
    if (domain_ == text)
        return;
    domain_ = text;
    Q_EMIT domainChanged();
}
