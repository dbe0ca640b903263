#include "velk_notifier.h"

#include "velk_core.h"
#include "velk_record.h"
#include "velk_callable.h"
#include "velk_event.h"
#include "velk_utils.h"

#include <ctime>

namespace VelkNotifier {

namespace {

/* The throttle measures intervals: a wall clock stepped back would hold deliveries that long. */
int64_t steadyClockMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* Codes 17 and 18 go to the notification callback alone, never through the handler. */
void callNotificationCallback(int code, const VelkUser& user, const void* value)
{
    velk_event_notify(code, reinterpret_cast<intptr_t>(&user), reinterpret_cast<intptr_t>(value), nullptr);
}

} // namespace

std::shared_ptr<Presence> Presence::create(const std::shared_ptr<VelkAsync::Loop>& loop)
{
    return std::make_shared<PresenceImpl>(loop);
}

PresenceImpl::PresenceImpl(const std::shared_ptr<VelkAsync::Loop>& loop, Clock clock, Delivery delivery)
    : loop_(loop), clock_(clock ? clock : Clock(steadyClockMs)),
      delivery_(delivery ? delivery : Delivery(callNotificationCallback))
{
}

PresenceImpl::~PresenceImpl() = default;

void PresenceImpl::notify(VelkUser user)
{
    decide(user);
}

void PresenceImpl::decide(const VelkUser& user)
{
    const int64_t now = clock_();
    cancelDeferral();
    if (now > lastDelivery_ + WINDOW_MS) {
        deliver(user);
        lastDelivery_ = now;
        return;
    }
    defer(user, static_cast<int>(lastDelivery_ + WINDOW_MS - now));
}

void PresenceImpl::deliver(const VelkUser& user)
{
    // Copies of the values: the addresses handed out stay valid for the whole call even if
    // the events thread's next NOTIFY could change the user's data.
    const VelkPresenceLocation location = user.location();
    const VelkPresencePoc presence = user.presence();
    if (location.isValid())
        delivery_(VELK_EVENT_USER_LOCATION, user, &location);
    if (presence.isKnown())
        delivery_(VELK_EVENT_USER_PRESENCE, user, &presence);
}

void PresenceImpl::defer(const VelkUser& user, int milliseconds)
{
    // The bound copy is handed to the timer's call by reference: copying handles back and
    // forth between the same places would only add lock-order edges.
    typedef void (PresenceImpl::*Method)(const VelkUser&);
    auto* call = new VelkCallable::Call0MethodPtr1<PresenceImpl, Method, VelkUser>(
        this, &PresenceImpl::onDeferredTimer, user);
    auto timer = std::make_shared<VelkAsync::Timer>(new VelkCallable::Call0Ignore2<int, short>(call));
    timer->setInterval(milliseconds);
    if (loop_)
        (void)loop_->add(*timer);
    pending_ = timer;
}

void PresenceImpl::cancelDeferral()
{
    pending_.reset();
}

/* The firing timer is still running its callback: it is kept aside until the next one
 * fires or the notifier goes, never released from inside its own call. */
void PresenceImpl::onDeferredTimer(const VelkUser& user)
{
    retired_ = pending_; // keeps `user`, bound in that timer's callable, alive for the call
    decide(user);
}

} // namespace VelkNotifier
