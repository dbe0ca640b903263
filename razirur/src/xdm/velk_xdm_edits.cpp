#include "velk_xdm_edits.h"

#include "velk_record.h"
#include "velk_callable.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_event_delivery.h"
#include "velk_log.h"
#include "velk_utils.h"
#include "velk_subscription.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_groups.h"
#include "velk_xdm_request.h"
#include "velk_xdm_rules.h"
#include "velk_xdm_sync.h"
#include "velk_xdm_text.h"
#include "velk_xml_xdm.h"

namespace {

const char kBuddyAuid[] = "resource-lists";
const char kBuddyDocument[] = "index";
const char kUsageAuid[] = "org.openmobilealliance.group-usage-list";
const char kUsageDocument[] = "index";
const char kElementMime[] = "application/xcap-el+xml";

/* The selector of one entry of a list, or null when the URI cannot be selected. */
QByteArray entrySelector(const char* list, const char* uri)
{
    QByteArray predicate = velk_xdmc_attribute_predicate("uri", uri);
    if (predicate.isNull())
        return QByteArray();
    return QByteArray("/~~/resource-lists/list[@name='") + list + "']/entry" + predicate;
}

/* One element edit of a list document; marks the cached document dirty when it succeeded. */
int editEntry(velk* core, unsigned method, const char* auid, const char* document, const char* list, const char* uri,
              const QByteArray& body)
{
    QByteArray selector = entrySelector(list, uri);
    if (selector.isNull())
        return VELK_XDMC_ERROR;
    velk_xdmc_request_s* request = method == VELK_XDMC_PUT
        ? velk_xdmc_request_new_with_data(core, method, auid, document, kElementMime, body.constData())
        : velk_xdmc_request_new(core, method, auid, document);
    if (request)
        velk_xdmc_request_set_path(request, selector.constData());
    int result = velk_xdmc_request_cond_send(request, core);
    if (result == VELK_XDMC_OK)
        velk_xdmc_control_set_dirty(core, auid, document, true);
    return result;
}

void report(velk* core, int kind, const VelkContact& contact, int outcome)
{
    std::shared_ptr<VelkEventHandler> handler = velk_get_event_handler(core);
    if (outcome == VELK_XDMC_EDIT_DONE)
        velk_event_post(VelkContactsChangedEvent(kind, contact), handler.get());
    else
        velk_event_post(VelkContactsErrorEvent(kind, contact, outcome), handler.get());
    velk_xdmc_sync(core);
}

bool sameUri(const VelkContact& a, const VelkContact& b)
{
    return qstrcmp(a.uri(), b.uri()) == 0;
}

bool isOwned(const VelkGroup& group)
{
    return group.flag(VELK_GROUP_FLAG_OWNED);
}

/* Writes the new entry before the old one goes, so that a refused write loses nothing. */
template <typename T>
int replaceEntry(int (*add)(velk*, const T&), int (*remove)(velk*, const T&), velk* core, const T& oldValue,
                 const T& newValue)
{
    int result = add(core, newValue);
    if (result == VELK_XDMC_OK && !sameUri(oldValue, newValue))
        result = remove(core, oldValue);
    return result;
}

/* Owned: the new document first, then the old one goes when the URI changed. A new value
 * without URI whose name gives the old URI is an edit of the old document. */
int replaceOwnedGroup(velk* core, const VelkGroup& oldGroup, VelkGroup newGroup)
{
    if (!*newGroup.uri()) {
        QByteArray uri, document;
        velk_xdmc_group_new_identity(core, QByteArray(newGroup.name()), false, &uri, &document);
        if (uri == oldGroup.uri())
            newGroup.setUri(uri.constData());
    }
    bool moved = !sameUri(oldGroup, newGroup);
    int result = moved ? velk_xdmc_group_create(core, newGroup) : velk_xdmc_group_edit(core, oldGroup, newGroup);
    if (result == VELK_XDMC_OK && moved)
        result = velk_xdmc_group_delete(core, oldGroup);
    return result;
}

} // namespace

/* ---- entry edits ---- */

int velk_xdmc_contact_add(velk* core, const VelkUser& user)
{
    VELK_ASSUME(core != NULL, VELK_XDMC_ERROR);
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Add contact %s <%s>\n", user.name(), user.uri());
    QByteArray body = "<entry uri='" + velk_xdmc_escape(user.uri()) + "'><display-name>" +
        velk_xdmc_escape(user.name()) + "</display-name></entry>";
    int result = editEntry(core, VELK_XDMC_PUT, kBuddyAuid, kBuddyDocument, "oma_pocbuddylist", user.uri(), body);
    velk_log(VELK_LOG_DEBUG, result == VELK_XDMC_OK ? "[xdmc]: Contact added\n" : "[xdmc]: Add contact failed\n");
    return result;
}

int velk_xdmc_contact_delete(velk* core, const VelkUser& user)
{
    VELK_ASSUME(core != NULL, VELK_XDMC_ERROR);
    int result = editEntry(core, VELK_XDMC_DELETE, kBuddyAuid, kBuddyDocument, "oma_pocbuddylist", user.uri(),
                           QByteArray());
    velk_log(VELK_LOG_DEBUG, result == VELK_XDMC_OK ? "[xdmc]: Contact deleted\n" : "[xdmc]: Delete contact failed\n");
    return result;
}

QByteArray velk_xdmc_group_usage_entry(const VelkGroup& group)
{
    return "<entry uri='" + velk_xdmc_escape(group.uri()) + "'><display-name>" + velk_xdmc_escape(group.name()) +
        "</display-name><ou:uriusages xmlns:ou='urn:oma:xml:xdm:resource-list:oma-uriusage' "
        "xmlns:opu='urn:oma:xml:xdm:oma-pocusage' xmlns:qvx='" +
        VELK_XML_NS_EXTENSIONS + "'><opu:pocusage>" + (group.type() == VELK_GROUP_TYPE_CHAT ? "chat" : "prearranged") +
        "</opu:pocusage><qvx:auto_connect>" + velk_xdmc_bool_text(group.flag(VELK_GROUP_FLAG_AUTO_CONNECT)) +
        "</qvx:auto_connect><qvx:default>" + velk_xdmc_bool_text(group.flag(VELK_GROUP_FLAG_DEFAULT)) +
        "</qvx:default><qvx:permanent>" + velk_xdmc_bool_text(group.flag(VELK_GROUP_FLAG_PERMANENT)) +
        "</qvx:permanent></ou:uriusages></entry>";
}

int velk_xdmc_group_usage_add(velk* core, const VelkGroup& group)
{
    VELK_ASSUME(core != NULL, VELK_XDMC_ERROR);
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Add invited group %s <%s>\n", group.name(), group.uri());
    int result = editEntry(core, VELK_XDMC_PUT, kUsageAuid, kUsageDocument, "pocgroups", group.uri(),
                           velk_xdmc_group_usage_entry(group));
    velk_log(VELK_LOG_DEBUG,
             result == VELK_XDMC_OK ? "[xdmc]: Group added\n" : "[xdmc]: Updating group usage list failed\n");
    return result;
}

int velk_xdmc_group_usage_delete(velk* core, const VelkGroup& group)
{
    VELK_ASSUME(core != NULL, VELK_XDMC_ERROR);
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Deleting invited group\n");
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Deleting invited group uri:%s\n", group.uri());
    int result = editEntry(core, VELK_XDMC_DELETE, kUsageAuid, kUsageDocument, "pocgroups", group.uri(), QByteArray());
    velk_log(VELK_LOG_DEBUG,
             result == VELK_XDMC_OK ? "[xdmc]: Group deleted\n" : "[xdmc]: Deleting in group_usage_list failed\n");
    return result;
}

/* ---- user tasks ---- */

int velk_xdmc_user_add_task(velk* core, const VelkUser& user)
{
    VELK_ASSUME(core != NULL, 0);
    int outcome = VELK_XDMC_EDIT_DONE;
    if (velk_user_exists(core, user.uri())) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Contact %s could not be added (Already exists)\n", user.uri());
        outcome = VELK_XDMC_EDIT_EXISTS;
    } else if (velk_xdmc_contact_add(core, user) != VELK_XDMC_OK) {
        velk_log(VELK_LOG_ERROR, "[xdmc]: Could not add contact %s\n", user.uri());
        outcome = VELK_XDMC_EDIT_FAILED;
    } else {
        if (user.accessRule() != VELK_ACCESS_RULE_NEITHER &&
            velk_xdmc_set_contact_access(core, user, user.accessRule()) != VELK_XDMC_OK)
            outcome = VELK_XDMC_EDIT_FAILED;
        // The factory's user, which the runs' lists hand out again with its rule kept.
        VelkUser interned = velk_get_user(core, user.uri(), user.name());
        interned.setAccessRule(user.accessRule());
        velk_add_local_user(core, interned);
    }
    report(core, VELK_XDMC_CHANGE_ADDED, user, outcome);
    return outcome;
}

int velk_xdmc_user_update_task(velk* core, const VelkUser& user)
{
    return velk_xdmc_user_replace_task(core, user, user);
}

int velk_xdmc_user_replace_task(velk* core, const VelkUser& oldUser, const VelkUser& newUser)
{
    VELK_ASSUME(core != NULL, 0);
    bool replaced = !sameUri(oldUser, newUser);
    int outcome = VELK_XDMC_EDIT_DONE;
    // The new entry first, so that a refused write loses nothing; the old one goes only after
    // its rule went, so that a contact no longer listed is never still accepted.
    if (velk_xdmc_contact_add(core, newUser) != VELK_XDMC_OK) {
        velk_log(VELK_LOG_ERROR, "[xdmc]: Could not replace/update contact %s\n", oldUser.uri());
        outcome = VELK_XDMC_EDIT_FAILED;
    } else {
        QList<QPair<VelkUser, int>> rules;
        if (replaced)
            rules.append({oldUser, VELK_ACCESS_RULE_NEITHER});
        rules.append({newUser, newUser.accessRule()});
        bool rulesSet = velk_xdmc_set_contact_accesses(core, rules) == VELK_XDMC_OK;
        if (!rulesSet)
            outcome = VELK_XDMC_EDIT_FAILED;
        bool oldGone = !replaced;
        if (replaced && rulesSet) {
            oldGone = velk_xdmc_contact_delete(core, oldUser) == VELK_XDMC_OK;
            if (!oldGone) {
                velk_log(VELK_LOG_ERROR, "[xdmc]: Could not replace/update contact %s\n", oldUser.uri());
                outcome = VELK_XDMC_EDIT_FAILED;
            }
        }
        if (oldGone) {
            VelkUser interned = velk_get_user(core, newUser.uri(), newUser.name());
            interned.setName(newUser.name());
            interned.setAccessRule(newUser.accessRule());
            if (replaced)
                velk_replace_local_user(core, oldUser, interned);
        }
    }
    report(core, replaced ? VELK_XDMC_CHANGE_REPLACED : VELK_XDMC_CHANGE_UPDATED, oldUser, outcome);
    return outcome;
}

int velk_xdmc_user_remove_task(velk* core, const VelkUser& user)
{
    VELK_ASSUME(core != NULL, 0);
    int outcome = VELK_XDMC_EDIT_DONE;
    if (!velk_user_exists(core, user.uri())) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Contact %s could not be deleted (Does not exist)\n", user.uri());
        outcome = VELK_XDMC_EDIT_FAILED;
    } else if (velk_xdmc_set_contact_access(core, user, VELK_ACCESS_RULE_NEITHER) != VELK_XDMC_OK) {
        // The rule goes first: a contact removed while still accepted would be answered.
        velk_log(VELK_LOG_ERROR, "[xdmc]: Could not remove contact %s\n", user.uri());
        outcome = VELK_XDMC_EDIT_FAILED;
    } else {
        VelkUser gone(user);
        gone.setAccessRule(VELK_ACCESS_RULE_NEITHER);
        if (velk_xdmc_contact_delete(core, user) != VELK_XDMC_OK) {
            velk_log(VELK_LOG_ERROR, "[xdmc]: Could not remove contact %s\n", user.uri());
            outcome = VELK_XDMC_EDIT_FAILED;
        } else {
            velk_remove_local_user(core, user);
        }
    }
    report(core, VELK_XDMC_CHANGE_REMOVED, user, outcome);
    return outcome;
}

/* ---- group tasks ---- */

int velk_xdmc_group_add_task(velk* core, const VelkGroup& group)
{
    VELK_ASSUME(core != NULL, 0);
    int outcome = VELK_XDMC_EDIT_DONE;
    if (velk_group_exists(core, group.uri())) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Group %s could not be added (Already exists)\n", group.uri());
        outcome = VELK_XDMC_EDIT_EXISTS;
    } else if (isOwned(group) && *group.uri()) {
        velk_log(VELK_LOG_ERROR, "[xdmc]: New owned group must have no URI\n");
        outcome = VELK_XDMC_EDIT_FAILED;
    } else {
        VelkGroup added(group); // shares the data: the caller's handle sees a new URI
        int result = isOwned(group) ? velk_xdmc_group_create(core, added) : velk_xdmc_group_usage_add(core, group);
        if (result != VELK_XDMC_OK) {
            velk_log(VELK_LOG_ERROR, "[xdmc]: Could not add group %s to XDMS\n", group.uri());
            outcome = VELK_XDMC_EDIT_FAILED;
        }
    }
    report(core, VELK_XDMC_CHANGE_ADDED, group, outcome);
    return outcome;
}

int velk_xdmc_group_update_task(velk* core, const VelkGroup& group)
{
    return velk_xdmc_group_replace_task(core, group, group);
}

int velk_xdmc_group_replace_task(velk* core, const VelkGroup& oldGroup, const VelkGroup& newGroup)
{
    VELK_ASSUME(core != NULL, 0);
    bool replaced = !sameUri(oldGroup, newGroup);
    int outcome = VELK_XDMC_EDIT_FAILED;
    if (!velk_group_exists(core, oldGroup.uri())) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Group %s could not be replaced (Does not exist)\n", oldGroup.uri());
    } else {
        int result = isOwned(oldGroup) ? replaceOwnedGroup(core, oldGroup, newGroup)
                                       : replaceEntry(velk_xdmc_group_usage_add, velk_xdmc_group_usage_delete, core, oldGroup, newGroup);
        if (result == VELK_XDMC_OK)
            outcome = VELK_XDMC_EDIT_DONE;
    }
    report(core, replaced ? VELK_XDMC_CHANGE_REPLACED : VELK_XDMC_CHANGE_UPDATED, oldGroup, outcome);
    return outcome;
}

int velk_xdmc_group_remove_task(velk* core, const VelkGroup& group)
{
    VELK_ASSUME(core != NULL, 0);
    int outcome = VELK_XDMC_EDIT_DONE;
    if (!velk_group_exists(core, group.uri())) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Group %s could not be deleted (Does not exist)\n", group.uri());
        outcome = VELK_XDMC_EDIT_FAILED;
    } else {
        int result = isOwned(group) ? velk_xdmc_group_delete(core, group) : velk_xdmc_group_usage_delete(core, group);
        if (result != VELK_XDMC_OK) {
            velk_log(VELK_LOG_ERROR, "[xdmc]: Could not remove group %s\n", group.uri());
            outcome = VELK_XDMC_EDIT_FAILED;
        }
    }
    report(core, VELK_XDMC_CHANGE_REMOVED, group, outcome);
    return outcome;
}

/* ---- posting ---- */

namespace {

void runUserTask(velk* core, int kind, VelkUser user, VelkUser replacement)
{
    switch (kind) {
    case VELK_XDMC_CHANGE_ADDED:
        velk_xdmc_user_add_task(core, user);
        break;
    case VELK_XDMC_CHANGE_UPDATED:
        velk_xdmc_user_update_task(core, user);
        break;
    case VELK_XDMC_CHANGE_REMOVED:
        velk_xdmc_user_remove_task(core, user);
        break;
    default:
        velk_xdmc_user_replace_task(core, user, replacement);
        break;
    }
}

void runGroupTask(velk* core, int kind, VelkGroup group, VelkGroup replacement)
{
    switch (kind) {
    case VELK_XDMC_CHANGE_ADDED:
        velk_xdmc_group_add_task(core, group);
        break;
    case VELK_XDMC_CHANGE_UPDATED:
        velk_xdmc_group_update_task(core, group);
        break;
    case VELK_XDMC_CHANGE_REMOVED:
        velk_xdmc_group_remove_task(core, group);
        break;
    default:
        velk_xdmc_group_replace_task(core, group, replacement);
        break;
    }
}

template <typename T>
class EditTask : public QRunnable {
public:
    typedef void (*Run)(velk*, int, T, T);
    EditTask(Run run, velk* core, int kind, const T& value, const T& replacement)
        : run_(run), core_(core), kind_(kind), value_(value), replacement_(replacement)
    {
    }
    void run() override { run_(core_, kind_, value_, replacement_); }

private:
    Run run_;
    velk* core_;
    int kind_;
    T value_;
    T replacement_;
};

} // namespace

void velk_xdmc_post_user_task(velk* core, int kind, const VelkUser& user, const VelkUser& replacement)
{
    if (!core)
        return; // a value edited without a core: nothing to change
    velk_run_on_events_thread(core, new EditTask<VelkUser>(runUserTask, core, kind, user, replacement), nullptr);
}

void velk_xdmc_post_group_task(velk* core, int kind, const VelkGroup& group, const VelkGroup& replacement)
{
    if (!core)
        return;
    velk_run_on_events_thread(core, new EditTask<VelkGroup>(runGroupTask, core, kind, group, replacement), nullptr);
}

void velk_xdmc_register_edit_hooks()
{
    velk_contact_register_edit_hooks(velk_xdmc_post_user_task, velk_xdmc_post_group_task);
}
