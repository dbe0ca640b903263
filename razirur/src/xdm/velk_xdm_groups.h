#ifndef VELK_XDM_GROUPS_H
#define VELK_XDM_GROUPS_H

#include <QByteArray>

#include "velk_group.h"
#include "velk_list.h"

struct velk;

/* Owned groups: one poc-groups list-service document each, found by the group's URI, which
 * its control entry keeps as path. */
extern const char VELK_XDMC_POC_GROUPS_MIME[];

/* The ASCII form of a group name used in its URI and document name, before escaping. */
QByteArray velk_xdmc_group_ascii_name(const QByteArray& name);

/* Puts the group's document and caches it; a group without URI gets one (on its shared data,
 * so every handle of it sees it), never that of a group that exists already. */
int velk_xdmc_group_create(velk* core, VelkGroup& group);
/* Writes `after` over the group's document; when the server's copy is not the one `before` was
 * read from, the changes from `before` to `after` are made on the server's copy instead. */
int velk_xdmc_group_edit(velk* core, const VelkGroup& before, const VelkGroup& after);
/* `current` with the name, type, flags and members that `before` and `after` differ in taken
 * from `after`. */
VelkGroup velk_xdmc_group_rebase(const VelkGroup& current, const VelkGroup& before, const VelkGroup& after);
QByteArray velk_xdmc_group_document(velk* core, const VelkGroup& group);
int velk_xdmc_group_delete(velk* core, const VelkGroup& group);
int velk_xdmc_store_group_document(velk* core, const char* auid, const char* document, const char* etag,
                                   const char* text);
VelkList<VelkGroup> velk_xdmc_load_owned_groups(velk* core);
/* The URI and document name a new group of that name would get: "sip:<name>_<user>@<domain>",
 * "<name>.xml", the name encoded; with `unique`, a suffix keeps them apart from the groups and
 * documents that exist. */
void velk_xdmc_group_new_identity(velk* core, const QByteArray& name, bool unique, QByteArray* uri,
                                  QByteArray* document);

#endif
