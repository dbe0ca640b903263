// The registrations through which user and group values reach the layers above them.
#include "velk_contact_hooks.h"

#include <atomic>

namespace {

// Every core registers the same operations; atomics let one core start while another's
// application thread edits a value.
std::atomic<velk_user_edit_hook_t> g_user_edit{nullptr};
std::atomic<velk_group_edit_hook_t> g_group_edit{nullptr};
std::atomic<velk_user_call_hook_t> g_user_call{nullptr};
std::atomic<velk_group_call_hook_t> g_group_call{nullptr};

} // namespace

void velk_contact_register_edit_hooks(velk_user_edit_hook_t user_edit, velk_group_edit_hook_t group_edit)
{
    g_user_edit = user_edit;
    g_group_edit = group_edit;
}

void velk_contact_post_user_edit(velk* core, int kind, const VelkUser& user, const VelkUser& replacement)
{
    if (velk_user_edit_hook_t hook = g_user_edit.load())
        hook(core, kind, user, replacement);
}

void velk_contact_post_group_edit(velk* core, int kind, const VelkGroup& group, const VelkGroup& replacement)
{
    if (velk_group_edit_hook_t hook = g_group_edit.load())
        hook(core, kind, group, replacement);
}

void velk_contact_register_call_hooks(velk_user_call_hook_t user_call, velk_group_call_hook_t group_call)
{
    g_user_call = user_call;
    g_group_call = group_call;
}

void velk_contact_call_user(velk* core, const VelkUser& user)
{
    if (velk_user_call_hook_t hook = g_user_call.load())
        hook(core, user);
}

void velk_contact_call_group(velk* core, const VelkGroup& group)
{
    if (velk_group_call_hook_t hook = g_group_call.load())
        hook(core, group);
}
