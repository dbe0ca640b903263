#ifndef VELK_CONTACT_HOOKS_H
#define VELK_CONTACT_HOOKS_H

#include "velk_group.h"
#include "velk_user.h"

struct velk;

/* What the user and group values ask of the layers above them: the directory client posts
 * their edits, the session layer starts their calls. Those layers register their operations
 * at velk_new; until then an edit or a call does nothing. Any thread. */

enum velk_xdmc_change_kind_t {
    VELK_XDMC_CHANGE_ADDED = 1,
    VELK_XDMC_CHANGE_UPDATED = 2,
    VELK_XDMC_CHANGE_REMOVED = 3,
    VELK_XDMC_CHANGE_REPLACED = 4,
};

typedef void (*velk_user_edit_hook_t)(velk* core, int kind, const VelkUser& user, const VelkUser& replacement);
typedef void (*velk_group_edit_hook_t)(velk* core, int kind, const VelkGroup& group, const VelkGroup& replacement);

void velk_contact_register_edit_hooks(velk_user_edit_hook_t user_edit, velk_group_edit_hook_t group_edit);
void velk_contact_post_user_edit(velk* core, int kind, const VelkUser& user, const VelkUser& replacement);
void velk_contact_post_group_edit(velk* core, int kind, const VelkGroup& group, const VelkGroup& replacement);

typedef void (*velk_user_call_hook_t)(velk* core, const VelkUser& user);
typedef void (*velk_group_call_hook_t)(velk* core, const VelkGroup& group);

void velk_contact_register_call_hooks(velk_user_call_hook_t user_call, velk_group_call_hook_t group_call);
void velk_contact_call_user(velk* core, const VelkUser& user);
void velk_contact_call_group(velk* core, const VelkGroup& group);

#endif
