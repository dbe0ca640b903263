#ifndef VELK_NOTIFIER_H
#define VELK_NOTIFIER_H

#include <cstdint>
#include <functional>
#include <memory>

#include "velk_async.h"
#include "velk_user.h"

namespace VelkNotifier {

/* Tells the application that a user's location (code 17) or presence (code 18) changed,
 * at most once per window; a newer notification replaces a deferred one. */
class Presence {
public:
    virtual ~Presence() = default;
    virtual void notify(VelkUser user) = 0;

    static std::shared_ptr<Presence> create(const std::shared_ptr<VelkAsync::Loop>& loop);
};

class PresenceImpl : public Presence {
public:
    enum { WINDOW_MS = 3000 };

    /* Wall-clock milliseconds. */
    typedef std::function<int64_t()> Clock;
    /* Receives (code, user, address of the value); the default is the notification callback. */
    typedef std::function<void(int, const VelkUser&, const void*)> Delivery;

    PresenceImpl(const std::shared_ptr<VelkAsync::Loop>& loop, Clock clock = Clock(), Delivery delivery = Delivery());
    ~PresenceImpl() override;
    PresenceImpl(const PresenceImpl&) = delete;
    PresenceImpl& operator=(const PresenceImpl&) = delete;

    /* Events thread only. */
    void notify(VelkUser user) override;

    bool hasPending() const { return pending_ != nullptr; }

protected:
    /* Arms the deferral: `notify(user)` again in `milliseconds`. */
    virtual void defer(const VelkUser& user, int milliseconds);
    virtual void cancelDeferral();

private:
    void decide(const VelkUser& user);
    void deliver(const VelkUser& user);
    void onDeferredTimer(const VelkUser& user);

    std::shared_ptr<VelkAsync::Loop> loop_;
    Clock clock_;
    Delivery delivery_;
    int64_t lastDelivery_ = 0;
    std::shared_ptr<VelkAsync::Timer> pending_;
    std::shared_ptr<VelkAsync::Timer> retired_; // the timer whose callback is running
};

} // namespace VelkNotifier

#endif
