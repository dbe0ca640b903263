#include "velk_countdown.h"

#include <algorithm>

#include "velk_callable.h"

VelkCountDownTimer::VelkCountDownTimer(VelkEventLoop* loop, int totalMs, int tickMs)
    : loop_(loop), total_(totalMs), tickInterval_(tickMs)
{
}

void VelkCountDownTimer::start()
{
    if (isCounting())
        return;
    ++generation_;
    remaining_ = total_;
    stopped_ = false;
    onTick(remaining_);
    scheduleTick();
}

void VelkCountDownTimer::stop()
{
    stopped_ = true;
}

void VelkCountDownTimer::scheduleTick()
{
    QRunnable* step = VelkRunnable::method(this, &VelkCountDownTimer::tick, generation_);
    if (!loop_->postDelayed(step, std::min(tickInterval_, remaining_)))
        delete step; // the loop has stopped: the countdown ends without onFinish
}

void VelkCountDownTimer::tick(unsigned generation)
{
    if (stopped_ || generation != generation_)
        return;
    if (tickInterval_ < remaining_) {
        remaining_ -= tickInterval_;
        onTick(remaining_);
        scheduleTick();
        return;
    }
    remaining_ = 0;
    onFinish();
}
