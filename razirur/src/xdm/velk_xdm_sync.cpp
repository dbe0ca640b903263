#include "velk_xdm_sync.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include <QSet>

#include "velk_record.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_settings.h"
#include "velk_utils.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_global.h"
#include "velk_xdm_groups.h"
#include "velk_xdm_pttsettings.h"
#include "velk_xdm_request.h"
#include "velk_xdm_rules.h"
#include "velk_xdm_service.h"
#include "velk_xdm_step.h"
#include "velk_xdm_text.h"
#include "velk_xml_buddy_stream.h"
#include "velk_xml_xdm.h"

const char VELK_XDMC_AUID_POC_GROUPS[] = "org.openmobilealliance.poc-groups";
const char VELK_XDMC_AUID_XCAP_DIRECTORY[] = "org.openmobilealliance.xcap-directory";

const velk_xdmc_standard_doc VELK_XDMC_STANDARD[VELK_XDMC_STANDARD_DOCS] = {
    {"resource-lists", "index", "application/resource-lists+xml"},
    {"org.openmobilealliance.group-usage-list", "index", "application/vnd.oma.group-usage-list+xml"},
    {"org.openmobilealliance.poc-rules", "pocrules", "application/auth-policy+xml"},
    {"rls-services", "index", "application/rls-services+xml"},
};

namespace {

const int kTimeoutRetries = 5;

const char kBuddyListText[] =
    "<?xml version='1.0' standalone='yes'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists' "
    "xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><list name ='oma_pocbuddylist'><display-name>PTT "
    "Contacts</display-name></list></resource-lists>";
const char kGroupUsageText[] =
    "<?xml version='1.0' encoding='UTF-8'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists' "
    "xmlns:ou='urn:oma:xml:xdm:resource-list:oma-uriusage' xmlns:opu='urn:oma:xml:xdm:oma-pocusage'><list "
    "name='pocgroups'><display-name>PTT Groups</display-name></list></resource-lists>";

velk_xdmc_request_s* userRequest(velk* core, unsigned method, const char* auid, const char* document)
{
    return velk_xdmc_request_new(core, method, auid, document);
}

/* ---- step 2: the xcap-directory ---- */

void xcapDirReceive(VelkXdmcClosure* closure, velk_xdmc_response_s* response)
{
    int result = velk_xdmc_response_get_result(response);
    if (result != VELK_XDMC_OK) {
        closure->call(result);
        return;
    }
    velk* core = closure->core;
    QByteArray body = response->received.isNull() ? QByteArray("") : response->received;
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Got:[%ju]\n%s\n", static_cast<uintmax_t>(body.size()), body.constData());
    char** auids = nullptr;
    char** names = nullptr;
    char** etags = nullptr;
    int count = 0;
    bool parsed = velk_xml_parse_xcap_directory(body.constData(), &auids, &names, &etags, &count);
    if (parsed) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Xcap-directory documents: %d\n", count);
        for (velk_xdmc_control_entry& entry : velk_xdmc_control_entries(core))
            entry.listed = false;
        for (int i = 0; i < count; ++i)
            velk_xdmc_control_add(core, auids[i], names[i], etags[i], true, "");
    }
    velk_xml_free_xcap_directory(&auids, &names, &etags, count);
    closure->call(parsed ? VELK_XDMC_OK : VELK_XDMC_ERROR);
}

/* ---- step 4: one dirty document ---- */

velk_xdmc_control_entry* firstDirty(velk* core)
{
    for (velk_xdmc_control_entry& entry : velk_xdmc_control_entries(core))
        if (entry.dirty)
            return &entry;
    return nullptr;
}

void dirtyDocReceive(VelkXdmcClosure* closure, velk_xdmc_response_s* response)
{
    int result = velk_xdmc_response_get_result(response);
    if (result != VELK_XDMC_OK) {
        velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Fail to get dirty document\n");
        closure->call(result);
        return;
    }
    velk* core = closure->core;
    // An edit written while the fetch was under way is newer than what the server may have
    // answered from before it: keeping the answer would put the old copy back, and the next
    // edit would be made against it.
    const velk_xdmc_control_entry* entry =
        velk_xdmc_control_find(core, response->auid.constData(), response->document.constData());
    if (entry && entry->changes != closure->fetched_changes) {
        velk_log(VELK_LOG_INFO, "[xdmc_control]: %s/%s changed here while it was fetched: the answer is not kept\n",
                 response->auid.constData(), response->document.constData());
        closure->call(velk_xdmc_control_has_dirty(core) ? VELK_XDMC_REPEAT : VELK_XDMC_OK);
        return;
    }
    QByteArray body = response->received.isNull() ? QByteArray("") : response->received;
    const char* etag = response->etag.isNull() ? nullptr : response->etag.constData();
    int stored = response->auid == VELK_XDMC_AUID_POC_GROUPS
        ? velk_xdmc_store_group_document(core, response->auid.constData(), response->document.constData(), etag,
                                         body.constData())
        : velk_xdmc_store_document(core, response->auid.constData(), response->document.constData(), etag,
                                   body.constData(), "");
    if (stored != 0) {
        closure->call(VELK_XDMC_ERROR);
        return;
    }
    closure->call(velk_xdmc_control_has_dirty(core) ? VELK_XDMC_REPEAT : VELK_XDMC_OK);
}

/* ---- step 5: one missing standard document ---- */

int firstMissingStandard(velk* core)
{
    for (int i = 0; i < VELK_XDMC_STANDARD_DOCS; ++i)
        if (!core->xdmc_standard_docs[i])
            return i;
    return -1;
}

/* Caches a standard document the server had although its directory did not list it. */
void existingDocReceive(VelkXdmcClosure* closure, velk_xdmc_response_s* response)
{
    velk* core = closure->core;
    int result = velk_xdmc_response_get_result(response);
    int index = velk_xdmc_standard_index(response->auid.constData());
    if (result != VELK_XDMC_OK || index < 0) {
        velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Fail to get dirty document\n");
        closure->call(result == VELK_XDMC_OK ? VELK_XDMC_ERROR : result);
        return;
    }
    QByteArray body = response->received.isNull() ? QByteArray("") : response->received;
    const char* etag = response->etag.isNull() ? nullptr : response->etag.constData();
    if (velk_xdmc_store_document(core, response->auid.constData(), response->document.constData(), etag,
                                 body.constData(), "") != 0) {
        closure->call(VELK_XDMC_ERROR);
        return;
    }
    core->xdmc_standard_docs[index] = true;
    closure->call(firstMissingStandard(core) >= 0 ? VELK_XDMC_REPEAT : VELK_XDMC_OK);
}

void missingDocReceive(VelkXdmcClosure* closure, velk_xdmc_response_s* response);

void uploadInitial(VelkXdmcClosure* closure, int index)
{
    velk* core = closure->core;
    const velk_xdmc_standard_doc& doc = VELK_XDMC_STANDARD[index];
    QByteArray text = velk_xdmc_standard_text(core, index);
    velk_xdmc_request_s* request =
        velk_xdmc_request_new_with_data(core, VELK_XDMC_PUT, doc.auid, doc.document, doc.mime, text.constData());
    if (request)
        velk_xdmc_request_set_create_only(request); // only where there still is none
    velk_xdmc_request_send(request, velk_get_http_client(core), velk_xdmc_step_completion(closure, missingDocReceive));
}

void missingDocProbe(VelkXdmcClosure* closure, velk_xdmc_response_s* response)
{
    int index = velk_xdmc_standard_index(response->auid.constData());
    if (response->http_status == 404 && index >= 0) {
        uploadInitial(closure, index);
        return;
    }
    if (velk_xdmc_response_get_result(response) == VELK_XDMC_OK)
        velk_log(VELK_LOG_INFO, "[xdmc]: %s/%s exists although not listed\n", response->auid.constData(),
                 response->document.constData());
    existingDocReceive(closure, response);
}

void missingDocReceive(VelkXdmcClosure* closure, velk_xdmc_response_s* response)
{
    velk* core = closure->core;
    int result = velk_xdmc_response_get_result(response);
    int index = velk_xdmc_standard_index(response->auid.constData());
    if (response->http_status == 412 && index >= 0) {
        // The server has the document after all: keep its copy rather than the empty one.
        velk_log(VELK_LOG_INFO, "[xdmc]: %s/%s exists although not listed, fetching it\n", response->auid.constData(),
                 response->document.constData());
        velk_xdmc_request_s* request = userRequest(core, VELK_XDMC_GET, response->auid.constData(),
                                                   response->document.constData());
        velk_xdmc_request_send(request, velk_get_http_client(core), velk_xdmc_step_completion(closure, existingDocReceive));
        return;
    }
    if (result != VELK_XDMC_OK || index < 0) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Loading initial %s/%s failed\n", response->auid.constData(),
                 response->document.constData());
        closure->call(result);
        return;
    }
    const char* etag = response->etag.isNull() ? nullptr : response->etag.constData();
    if (velk_xdmc_store_document(core, response->auid.constData(), response->document.constData(), etag,
                                 response->request_body.constData(), "") != 0) {
        closure->call(VELK_XDMC_ERROR);
        return;
    }
    core->xdmc_standard_docs[index] = true;
    velk_log(VELK_LOG_DEBUG, "[xdmc]: Initial %s/%s loaded\n", response->auid.constData(),
             response->document.constData());
    closure->call(firstMissingStandard(core) >= 0 ? VELK_XDMC_REPEAT : VELK_XDMC_OK);
}

} // namespace

/* ---- standard documents ---- */

int velk_xdmc_standard_index(const char* auid)
{
    if (!auid)
        return -1;
    for (int i = 0; i < VELK_XDMC_STANDARD_DOCS; ++i)
        if (qstrcmp(VELK_XDMC_STANDARD[i].auid, auid) == 0)
            return i;
    return -1;
}

QByteArray velk_xdmc_rls_services_document(velk* core)
{
    VELK_ASSUME(core != NULL, QByteArray());
    QByteArray user(velk_settings_get_string(core->settings.data(), VELK_SETTINGS_POC_USER));
    QByteArray root(velk_settings_get_string(core->settings.data(), VELK_SETTINGS_XCAP_ROOT_URI));
    QByteArray service = "sip:poccontacts_" + user + ";pres-list=oma_pocbuddylist";
    QByteArray list = root + "/resource-lists/users/" + velk_get_user_address(core) +
        "/~~/resource-lists/list[@name='oma_pocbuddylist']";
    return "<?xml version='1.0' encoding='UTF-8'?><rls-services xmlns='urn:ietf:params:xml:ns:rls-services' "
           "xmlns:rl='urn:ietf:params:xml:ns:resource-lists'><service uri='" +
        velk_xdmc_escape(service.constData()) + "'><resource-list>" + velk_xdmc_escape(list.constData()) +
        "</resource-list><packages><package>presence</package></packages></service></rls-services>";
}

QByteArray velk_xdmc_standard_text(velk* core, int index)
{
    switch (index) {
    case VELK_XDMC_DOC_BUDDY_LIST:
        return kBuddyListText;
    case VELK_XDMC_DOC_GROUP_USAGE:
        return kGroupUsageText;
    case VELK_XDMC_DOC_POC_RULES:
        return velk_xdmc_pocrules_empty_document();
    case VELK_XDMC_DOC_RLS_SERVICES:
        return velk_xdmc_rls_services_document(core);
    default:
        return QByteArray();
    }
}

/* ---- the run ---- */

namespace {

void startOnEventsThread(velk* core)
{
    velk_xdmc_sync_start(core, kTimeoutRetries);
}

} // namespace

void velk_xdmc_sync(velk* core)
{
    VELK_ASSUME_VOID(core != NULL);
    velk_run_on_events_thread(core, new VelkRunnable::RunFunc1<void (*)(velk*), velk*>(startOnEventsThread, core),
                              nullptr);
}

void velk_xdmc_sync_start(velk* core, int retries)
{
    VELK_ASSUME_VOID(core != NULL);
    core->xdmc_timeout_retries = retries;
    auto* closure = new VelkXdmcClosure{velk_xdmc_sync_step, core, 0};
    closure->call(VELK_XDMC_OK);
}

void velk_xdmc_sync_step(VelkXdmcClosure* closure, int result)
{
    VELK_ASSUME_VOID(closure != NULL);
    if (result == VELK_XDMC_OK)
        closure->number += 1;
    else if (result != VELK_XDMC_REPEAT)
        closure->number = 9;
    switch (closure->number) {
    case 1:
        velk_xdmc_global_sync(closure);
        break;
    case 2:
        velk_xdmc_xcap_dir_sync(closure);
        break;
    case 3:
        velk_xdmc_control_detect_missing_docs(closure);
        break;
    case 4:
        velk_xdmc_control_get_dirty_doc(closure);
        break;
    case 5:
        velk_xdmc_control_put_missing_doc(closure);
        break;
    case 6:
        velk_xdmc_control_save_async(closure);
        break;
    case 7:
        velk_xdmc_pocrules_load_async(closure);
        break;
    case 8:
        velk_xdmc_pttsettings_load_async(closure);
        break;
    case 9:
        velk_xdmc_sync_finish(closure, result);
        delete closure;
        break;
    default:
        velk_log(VELK_LOG_ERROR, "[xdmc]: Reached invalid state: step=%d\n", closure->number);
        delete closure;
        break;
    }
}

void velk_xdmc_xcap_dir_sync(VelkXdmcClosure* closure)
{
    velk_xdmc_request_s* request =
        userRequest(closure->core, VELK_XDMC_GET, VELK_XDMC_AUID_XCAP_DIRECTORY, "directory.xml");
    if (!request) {
        closure->call(VELK_XDMC_ERROR);
        return;
    }
    velk_xdmc_request_send(request, velk_get_http_client(closure->core), velk_xdmc_step_completion(closure, xcapDirReceive));
}

void velk_xdmc_control_detect_missing_docs(VelkXdmcClosure* closure)
{
    velk* core = closure->core;
    velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Syncing local documents\n");
    for (bool& present : core->xdmc_standard_docs)
        present = false;
    std::vector<velk_xdmc_control_entry>& entries = velk_xdmc_control_entries(core);
    bool deleted = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        velk_xdmc_control_entry entry = entries[i];
        if (!entry.listed) {
            velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Deleting document from XDMS: %s/%s\n", entry.auid.constData(),
                     entry.document.constData());
            velk_xdmc_delete_document(core, entry.auid.constData(), entry.document.constData());
            deleted = true;
            continue;
        }
        int index = velk_xdmc_standard_index(entry.auid.constData());
        if (index >= 0 && entry.document == VELK_XDMC_STANDARD[index].document)
            core->xdmc_standard_docs[index] = true;
    }
    if (deleted) {
        // Forget the deleted entries but keep the others listed, so that the control file
        // saved at the end of the run still holds every document cached before it.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const velk_xdmc_control_entry& e) { return !e.listed; }),
                      entries.end());
        velk_xdmc_control_save(core);
    }
    velk_xdmc_control_print(core);
    closure->call(VELK_XDMC_OK);
}

void velk_xdmc_control_get_dirty_doc(VelkXdmcClosure* closure)
{
    velk* core = closure->core;
    velk_xdmc_control_entry* entry = firstDirty(core);
    velk_xdmc_request_s* request = nullptr;
    if (entry) {
        velk_log(VELK_LOG_DEBUG, "[xdmc]: Fetching %s/%s beacuse is dirty\n", entry->auid.constData(),
                 entry->document.constData());
        request = userRequest(core, VELK_XDMC_GET, entry->auid.constData(), entry->document.constData());
        closure->fetched_changes = entry->changes;
    }
    if (!request) {
        velk_log(VELK_LOG_INFO, "[xdmc_control]: No dirty documents left to fetch\n");
        closure->call(VELK_XDMC_OK);
        return;
    }
    velk_xdmc_request_send(request, velk_get_http_client(core), velk_xdmc_step_completion(closure, dirtyDocReceive));
}

void velk_xdmc_control_put_missing_doc(VelkXdmcClosure* closure)
{
    velk* core = closure->core;
    int index = firstMissingStandard(core);
    velk_xdmc_request_s* request = nullptr;
    if (index >= 0)
        request = userRequest(core, VELK_XDMC_GET, VELK_XDMC_STANDARD[index].auid, VELK_XDMC_STANDARD[index].document);
    if (!request) {
        velk_log(VELK_LOG_INFO, "[xdmc_control]: No missing documents left to upload\n");
        closure->call(VELK_XDMC_OK);
        return;
    }
    // A directory may leave out a document the server has, and not every server refuses a
    // PUT with "If-None-Match: *" over one that exists: ask first, upload only on a 404.
    velk_xdmc_request_send(request, velk_get_http_client(core), velk_xdmc_step_completion(closure, missingDocProbe));
}

void velk_xdmc_control_save_async(VelkXdmcClosure* closure)
{
    closure->call(velk_xdmc_control_save(closure->core) == 0 ? VELK_XDMC_OK : VELK_XDMC_ERROR);
}

/* ---- the last step ---- */

VelkList<VelkUser> velk_xdmc_load_buddy_list(velk* core)
{
    VelkList<VelkUser> users;
    const velk_xdmc_standard_doc& doc = VELK_XDMC_STANDARD[VELK_XDMC_DOC_BUDDY_LIST];
    // Read from the file as a stream: a list of thousands would otherwise stand in memory as
    // text and as a tree while its users are made, and leave that much freed but resident.
    const QByteArray path = velk_xdmc_find_file(
        velk_settings_get_string(core->settings.data(), VELK_SETTINGS_XCAP_DATA_DIR), doc.auid, doc.document);
    velk_log(VELK_LOG_DEBUG, "[xdmc_control]: Loading local document: %s\n", path.constData());
    if (!path.isNull())
        velk_xml_read_buddy_list_file(users, path.constData(), velk_get_user_factory(core));
    return users;
}

VelkList<VelkGroup> velk_xdmc_load_group_usage(velk* core)
{
    VelkList<VelkGroup> groups;
    QByteArray text;
    const velk_xdmc_standard_doc& doc = VELK_XDMC_STANDARD[VELK_XDMC_DOC_GROUP_USAGE];
    if (velk_xdmc_load_document(core, doc.auid, doc.document, &text) == 0)
        velk_xml_parse_pocgroups(groups, text.constData());
    return groups;
}

VelkList<VelkGroup> velk_xdmc_load_groups(velk* core)
{
    VelkList<VelkGroup> groups = velk_xdmc_load_owned_groups(core);
    QSet<QByteArray> owned;
    for (const VelkGroup& group : groups.elements())
        owned.insert(QByteArray(group.uri()));
    for (const VelkGroup& invited : velk_xdmc_load_group_usage(core).elements())
        if (!owned.contains(QByteArray(invited.uri()))) {
            owned.insert(QByteArray(invited.uri()));
            groups.append(invited);
        }
    return groups;
}

void velk_xdmc_sync_finish(VelkXdmcClosure* closure, int result)
{
    velk* core = closure->core;
    // The application's threads read these lists while a run ends: their contents change
    // under the lists' own locks, the handles stay.
    core->local_users.assign(velk_xdmc_load_buddy_list(core));
    core->local_groups.assign(velk_xdmc_load_groups(core));
    if (core->xdm_service)
        core->xdm_service->synchronizationFinished(result);
    if (result == VELK_XDMC_TIMEOUT) {
        core->xdmc_timeout_retries -= 1;
        if (core->xdmc_timeout_retries > 0)
            velk_xdmc_sync_start(core, core->xdmc_timeout_retries);
    }
}
