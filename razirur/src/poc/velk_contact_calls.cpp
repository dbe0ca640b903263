// Calling a contact: the value classes declare the operation, the session layer carries it.
#include "velk_call_setup.h"
#include "velk_group.h"
#include "velk_session.h"
#include "velk_user.h"

void VelkUserData::call(velk* core)
{
    // A one-to-one call is an ad-hoc call to a list of this one user.
    velk_sessions_call_user_async(velk_get_sessions(core), VelkUser(this));
}

void VelkGroupData::call(velk* core)
{
    velk_sessions_call_group_async(velk_get_sessions(core), VelkGroup(this));
}
