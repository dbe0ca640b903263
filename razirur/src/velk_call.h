#ifndef VELK_CALL_H
#define VELK_CALL_H

#include "velk_object.h"

/* The engine's call object: a counted plain structure whose first member is a velk_object. */
struct VelkCallData;

/* A handle on one call object; the call lives as long as any handle refers to it. */
class VelkCall {
public:
    VelkCall() = default;
    /* Takes a reference of its own; a null object gives a null handle. */
    explicit VelkCall(VelkCallData* call);
    VelkCall(const VelkCall& other);
    VelkCall& operator=(const VelkCall& other);
    ~VelkCall();

    bool isNull() const { return call_ == nullptr; }
    VelkCallData* data() const { return call_; }

private:
    static VelkCallData* reference(VelkCallData* call);
    static void release(VelkCallData* call);

    VelkCallData* call_ = nullptr;
};

/* Logs one info line with the peer and the RTP statistics of the call; nothing for a null
 * handle. Provided by the call module. */
void velk_call_log_stats(const VelkCall& call);

#endif
