#ifndef VELK_XDM_EDITS_H
#define VELK_XDM_EDITS_H

#include "velk_contact_hooks.h"
#include "velk_group.h"
#include "velk_user.h"

struct velk;

/* Contact and group edits: tasks on the events thread whose XCAP requests block it. Each
 * reports one contacts event to the installed handler and starts a synchronisation run. */

enum velk_xdmc_outcome_t {
    VELK_XDMC_EDIT_FAILED = 0,
    VELK_XDMC_EDIT_DONE = 1,
    VELK_XDMC_EDIT_EXISTS = 2,
};

int velk_xdmc_user_add_task(velk* core, const VelkUser& user);
int velk_xdmc_user_update_task(velk* core, const VelkUser& user);
int velk_xdmc_user_replace_task(velk* core, const VelkUser& oldUser, const VelkUser& newUser);
int velk_xdmc_user_remove_task(velk* core, const VelkUser& user);
int velk_xdmc_group_add_task(velk* core, const VelkGroup& group);
int velk_xdmc_group_update_task(velk* core, const VelkGroup& group);
int velk_xdmc_group_replace_task(velk* core, const VelkGroup& oldGroup, const VelkGroup& newGroup);
int velk_xdmc_group_remove_task(velk* core, const VelkGroup& group);

/* The XCAP edits of one entry. */
int velk_xdmc_contact_add(velk* core, const VelkUser& user);
int velk_xdmc_contact_delete(velk* core, const VelkUser& user);
int velk_xdmc_group_usage_add(velk* core, const VelkGroup& group);
int velk_xdmc_group_usage_delete(velk* core, const VelkGroup& group);
QByteArray velk_xdmc_group_usage_entry(const VelkGroup& group);

/* Posts the task to the core's events thread (the value classes' edits). */
void velk_xdmc_post_user_task(velk* core, int kind, const VelkUser& user, const VelkUser& replacement);
void velk_xdmc_post_group_task(velk* core, int kind, const VelkGroup& group, const VelkGroup& replacement);
/* Registers the two above as the values' edit operations (part of velk_new). */
void velk_xdmc_register_edit_hooks();

#endif
