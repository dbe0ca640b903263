// Calling a contact: the value classes declare the operation, the session layer carries it
// through the hooks it registers with them.
#include "velk_call_setup.h"
#include "velk_contact_hooks.h"
#include "velk_session.h"

namespace {

void callUser(velk* core, const VelkUser& user)
{
    // A one-to-one call is an ad-hoc call to a list of this one user.
    velk_sessions_call_user_async(velk_get_sessions(core), user);
}

void callGroup(velk* core, const VelkGroup& group)
{
    velk_sessions_call_group_async(velk_get_sessions(core), group);
}

} // namespace

void velk_sessions_register_contact_calls()
{
    velk_contact_register_call_hooks(callUser, callGroup);
}
