#ifndef PTT_EMPTY_PULL_COUNTER_H
#define PTT_EMPTY_PULL_COUNTER_H

#include <string>

/* Empty playback pulls in a row, of one call: a pull that brought samples, or a pull of
 * another call, starts the count again. Four in a row call for the engine's reset. Used on
 * the audio I/O thread only. */
class EmptyPullCounter {
public:
    static constexpr int kResetAfter = 4;

    /* An empty pull of `callId`; true when it is the fourth in a row (the count starts over). */
    bool emptyPull(const std::string& callId);
    /* A pull of `callId` that brought samples. */
    void filledPull(const std::string& callId);
    int count() const { return count_; }

private:
    std::string callId_;
    int count_ = 0;
};

#endif
