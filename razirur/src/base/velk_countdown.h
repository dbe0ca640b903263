#ifndef VELK_COUNTDOWN_H
#define VELK_COUNTDOWN_H

#include "velk_interfaces.h"

/* Counts a fixed time down on the events thread: onTick with the time left at the start
 * and after each step, onFinish once at zero. Each start opens a new generation, so a
 * tick left over from a stopped countdown can never act on a later one. */
class VelkCountDownTimer {
public:
    virtual void onFinish() = 0;
    virtual void onTick(int millisecondsLeft) = 0;

    VelkCountDownTimer(VelkEventLoop* loop, int totalMs, int tickMs);
    VelkCountDownTimer(const VelkCountDownTimer&) = delete;
    VelkCountDownTimer& operator=(const VelkCountDownTimer&) = delete;

    void start();
    void stop();
    bool isCounting() const { return !stopped_ && remaining_ > 0; }
    int remaining() const { return remaining_; }

    /* The scheduled step; `generation` names the countdown that scheduled it. */
    void tick(unsigned generation);

protected:
    ~VelkCountDownTimer() = default;

private:
    void scheduleTick();

    VelkEventLoop* loop_;
    int total_;
    int tickInterval_;
    int remaining_ = 0;
    bool stopped_ = false;
    unsigned generation_ = 0;
};

#endif
