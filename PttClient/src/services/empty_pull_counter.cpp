/*
 * Keeps one running count for the latest call id, so going back to an earlier call starts from
 * zero.
 */
#include "empty_pull_counter.h"

bool EmptyPullCounter::emptyPull(const std::string& callId)
{
    if (callId != callId_) {
        callId_ = callId;
        count_ = 0;
    }
    if (++count_ < kResetAfter)
        return false;
    count_ = 0;
    return true;
}

void EmptyPullCounter::filledPull(const std::string& callId)
{
    callId_ = callId;
    count_ = 0;
}
