#ifndef VELK_XDM_RULES_H
#define VELK_XDM_RULES_H

#include <QByteArray>
#include <QList>
#include <QPair>

#include "velk_list.h"
#include "velk_user.h"

struct velk;
struct VelkXdmcClosure;

/* The user's access rules: the poc-rules document on the server and the core's accepted and
 * blocked lists built from its cached copy. */
extern const char VELK_XDMC_AUID_POC_RULES[];
extern const char VELK_XDMC_POC_RULES_DOCUMENT[];

void velk_xdmc_pocrules_clear(velk* core);
/* Reloads both lists from the cached document (empty without one); 0. */
int velk_xdmc_pocrules_load(velk* core);
void velk_xdmc_pocrules_load_async(VelkXdmcClosure* closure);
/* The cached document's two lists into the caller's; 0 when read and parsed, else 1. */
int velk_xdmc_get_contact_accesses(velk* core, VelkList<VelkUser>& accepted, VelkList<VelkUser>& blocked);
/* Takes the user off both lists, then onto the accepted (1) or blocked (2) list. */
int velk_xdmc_pocrules_set_rule(velk* core, const VelkUser& user, int rule);
QByteArray velk_xdmc_pocrules_document(velk* core);
QByteArray velk_xdmc_pocrules_empty_document();
/* Changes the user's rule locally and writes the whole document; the request's result. */
int velk_xdmc_set_contact_access(velk* core, const VelkUser& user, int rule);
/* Several users' rules in one write of the document. */
int velk_xdmc_set_contact_accesses(velk* core, const QList<QPair<VelkUser, int>>& changes);
void velk_xdmc_pocrules_print(velk* core);

#endif
