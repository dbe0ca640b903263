#ifndef VELK_XDM_SYNC_H
#define VELK_XDM_SYNC_H

#include <QByteArray>

#include "velk_group.h"
#include "velk_list.h"
#include "velk_user.h"

struct velk;

/* One synchronisation run: nine steps on the events thread, each finishing at once or with
 * the response of one asynchronous XCAP request, and handing its result to the machine. */
struct VelkXdmcClosure {
    void (*step)(VelkXdmcClosure* closure, int result);
    velk* core;
    unsigned number; // 0 before the first step
    unsigned fetched_changes = 0; // the document's local changes when its fetch was sent

    void call(int result) { step(this, result); }
};

/* The four documents every account has, in upload order; the index is the core's flag. */
enum velk_xdmc_standard_doc_t {
    VELK_XDMC_DOC_BUDDY_LIST = 0,
    VELK_XDMC_DOC_GROUP_USAGE = 1,
    VELK_XDMC_DOC_POC_RULES = 2,
    VELK_XDMC_DOC_RLS_SERVICES = 3,
    VELK_XDMC_STANDARD_DOCS = 4,
};

struct velk_xdmc_standard_doc {
    const char* auid;
    const char* document;
    const char* mime;
};
extern const velk_xdmc_standard_doc VELK_XDMC_STANDARD[VELK_XDMC_STANDARD_DOCS];
extern const char VELK_XDMC_AUID_POC_GROUPS[];
extern const char VELK_XDMC_AUID_XCAP_DIRECTORY[];

/* The flag index of a standard document's AUID, -1 for any other. */
int velk_xdmc_standard_index(const char* auid);
/* The initial text of a standard document. */
QByteArray velk_xdmc_standard_text(velk* core, int index);
QByteArray velk_xdmc_rls_services_document(velk* core);

/* Starts a run with 5 timeout retries on the events thread (at once when already there). */
void velk_xdmc_sync(velk* core);
void velk_xdmc_sync_start(velk* core, int retries);
void velk_xdmc_sync_step(VelkXdmcClosure* closure, int result);
void velk_xdmc_sync_finish(VelkXdmcClosure* closure, int result);

void velk_xdmc_xcap_dir_sync(VelkXdmcClosure* closure);
void velk_xdmc_control_detect_missing_docs(VelkXdmcClosure* closure);
void velk_xdmc_control_get_dirty_doc(VelkXdmcClosure* closure);
void velk_xdmc_control_put_missing_doc(VelkXdmcClosure* closure);
void velk_xdmc_control_save_async(VelkXdmcClosure* closure);

/* The lists the last step rebuilds from the cache. */
VelkList<VelkUser> velk_xdmc_load_buddy_list(velk* core);
VelkList<VelkGroup> velk_xdmc_load_group_usage(velk* core);
VelkList<VelkGroup> velk_xdmc_load_groups(velk* core);

#endif
