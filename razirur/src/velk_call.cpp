/*
 * Counts references on a call object through its leading velk_object header, so that each handle
 * owns exactly one reference or holds nothing.
 */
#include "velk_call.h"

static velk_object* velk_call_header(VelkCallData* call)
{
    return reinterpret_cast<velk_object*>(call);
}

VelkCallData* VelkCall::reference(VelkCallData* call)
{
    if (call && !velk_object_ref(velk_call_header(call)))
        return nullptr; // the reference was refused: hold nothing rather than an unowned call
    return call;
}

void VelkCall::release(VelkCallData* call)
{
    if (call)
        velk_object_unref(velk_call_header(call));
}

VelkCall::VelkCall(VelkCallData* call) : call_(reference(call)) {}

VelkCall::VelkCall(const VelkCall& other) : call_(reference(other.call_)) {}

VelkCall& VelkCall::operator=(const VelkCall& other)
{
    // The new reference is taken before the old one is dropped; assigning the same call leaves its
    // count alone.
    if (call_ != other.call_) {
        VelkCallData* previous = call_;
        call_ = reference(other.call_);
        release(previous);
    }
    return *this;
}

VelkCall::~VelkCall()
{
    release(call_);
}
