#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <event2/thread.h>

#include "lambda_runnable.h"
#include "velk_event.h"
#include "velk_notifier.h"

namespace {

/* One call of the notification callback, as the application sees it. */
struct Delivered {
    int code;
    std::string uri;
    bool operator==(const Delivered& other) const { return code == other.code && uri == other.uri; }
};

std::ostream& operator<<(std::ostream& out, const Delivered& d)
{
    return out << "{" << d.code << ", " << d.uri << "}";
}

/* The notifier with its clock in the test's hand and its deferral recorded instead of
 * armed on a loop: the test fires it by calling notify again at the time it chooses. */
class SteppedNotifier : public VelkNotifier::PresenceImpl {
public:
    explicit SteppedNotifier(int64_t* now, std::vector<Delivered>* out)
        : PresenceImpl(nullptr, [now] { return *now; },
                       [out](int code, const VelkUser& user, const void*) {
                           out->push_back({code, user.uri()});
                       })
    {
    }

    int deferredMs = -1; // -1: nothing deferred
    std::string deferredUri;

protected:
    void defer(const VelkUser& user, int milliseconds) override
    {
        deferredMs = milliseconds;
        deferredUri = user.uri();
    }
    void cancelDeferral() override { deferredMs = -1; }
};

VelkUser userWith(const char* uri, int status, bool located)
{
    VelkUser user(uri, "");
    user.setPresence(VelkPresencePoc(status));
    if (located)
        user.setLocation(VelkPresenceLocation(48000000, 11000000, 10, 1000));
    return user;
}

const int kLocation = VELK_EVENT_USER_LOCATION;
const int kPresence = VELK_EVENT_USER_PRESENCE;

struct Step {
    int64_t at;              // wall-clock ms
    const char* user;        // a new notification for this user; null: the deferral fires
    int expectDeferredMs;    // -1: nothing deferred afterwards
    std::vector<Delivered> expectDelivered; // by this step
};

TEST(PresenceNotifier, WindowOverATableOfArrivals)
{
    // A delivery at 10,000; A, B and C arrive 1,000, 2,000 and 3,500 ms after it.
    const Step steps[] = {
        {10000, "sip:first@d", -1, {{kLocation, "sip:first@d"}, {kPresence, "sip:first@d"}}},
        {11000, "sip:a@d", 2000, {}},
        {12000, "sip:b@d", 1000, {}}, // replaces A's deferral
        // The timer fires in the very millisecond the window ends: not past it yet.
        {13000, nullptr, 0, {}},
        {13001, nullptr, -1, {{kLocation, "sip:b@d"}, {kPresence, "sip:b@d"}}},
        {14500, "sip:c@d", 1501, {}}, // less than 3,000 ms after B's delivery
        {16502, nullptr, -1, {{kLocation, "sip:c@d"}, {kPresence, "sip:c@d"}}},
        // Well after the window: at once again.
        {30000, "sip:d@d", -1, {{kLocation, "sip:d@d"}, {kPresence, "sip:d@d"}}},
    };
    int64_t now = 0;
    std::vector<Delivered> delivered;
    SteppedNotifier notifier(&now, &delivered);
    for (const Step& step : steps) {
        SCOPED_TRACE("at " + std::to_string(step.at));
        now = step.at;
        delivered.clear();
        if (step.user) {
            notifier.notify(userWith(step.user, VelkPresencePoc::ONLINE, true));
        } else {
            ASSERT_GE(notifier.deferredMs, 0) << "nothing was deferred";
            notifier.notify(userWith(notifier.deferredUri.c_str(), VelkPresencePoc::ONLINE, true));
        }
        EXPECT_EQ(notifier.deferredMs, step.expectDeferredMs);
        EXPECT_EQ(delivered, step.expectDelivered);
    }
}

TEST(PresenceNotifier, DeliversOnlyWhatTheUserKnows)
{
    struct Case {
        const char* name;
        int status;
        bool located;
        std::vector<int> codes;
    };
    const Case cases[] = {
        {"known presence and location: 17 then 18", VelkPresencePoc::DO_NOT_DISTURB, true, {kLocation, kPresence}},
        {"unknown presence, valid location: 17 only", VelkPresencePoc::UNKNOWN, true, {kLocation}},
        {"known presence, no location: 18 only", VelkPresencePoc::OFFLINE, false, {kPresence}},
        {"nothing known: no call", VelkPresencePoc::UNKNOWN, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t now = 100000;
        std::vector<Delivered> delivered;
        SteppedNotifier notifier(&now, &delivered);
        notifier.notify(userWith("sip:x@d", c.status, c.located));
        std::vector<int> codes;
        for (const Delivered& d : delivered)
            codes.push_back(d.code);
        EXPECT_EQ(codes, c.codes);
        // Even a silent delivery starts a new window.
        now += 1000;
        notifier.notify(userWith("sip:y@d", VelkPresencePoc::ONLINE, false));
        EXPECT_EQ(notifier.deferredMs, 2000);
    }
}

/* What the callback gets: the user handle and the value inside, valid during the call. */
TEST(PresenceNotifier, PassesTheUserAndItsValues)
{
    int64_t now = 50000;
    std::vector<std::string> seen;
    VelkNotifier::PresenceImpl notifier(nullptr, [&now] { return now; },
                                        [&seen](int code, const VelkUser& user, const void* value) {
                                            if (code == kLocation) {
                                                auto* l = static_cast<const VelkPresenceLocation*>(value);
                                                seen.push_back(std::string(user.uri()) + " lat " +
                                                               std::to_string(l->latitude));
                                            } else {
                                                auto* p = static_cast<const VelkPresencePoc*>(value);
                                                seen.push_back(std::string(user.uri()) + " status " +
                                                               std::to_string(p->toStatus()));
                                            }
                                        });
    notifier.notify(userWith("sip:z@d", VelkPresencePoc::ONLINE, true));
    EXPECT_EQ(seen, (std::vector<std::string>{"sip:z@d lat 48000000", "sip:z@d status 3"}));
}


/* The deferral on a real loop: the replaced notification is never announced, the newest one
 * is, once, after the window. */
TEST(PresenceNotifier, DeferredNotificationFiresOnTheLoop)
{
    (void)evthread_use_pthreads(); // as the library's init does
    auto loop = std::make_shared<VelkAsync::Loop>();
    ASSERT_TRUE(loop->init());
    ASSERT_EQ(loop->start(), 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivered> delivered;
    auto notifier = std::make_shared<VelkNotifier::PresenceImpl>(
        loop, VelkNotifier::PresenceImpl::Clock(), [&](int code, const VelkUser& user, const void*) {
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back({code, user.uri()});
            changed.notify_all();
        });
    auto onLoop = [&](std::function<void()> f) { loop->runOnThreadAndWait(new Lambda(std::move(f))); };
    onLoop([&] {
        notifier->notify(userWith("sip:first@d", VelkPresencePoc::ONLINE, false));
        notifier->notify(userWith("sip:replaced@d", VelkPresencePoc::ONLINE, false));
        notifier->notify(userWith("sip:newest@d", VelkPresencePoc::OFFLINE, false));
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return delivered.size() >= 2; });
        EXPECT_EQ(delivered, (std::vector<Delivered>{{kPresence, "sip:first@d"}, {kPresence, "sip:newest@d"}}));
    }
    bool pending = true;
    onLoop([&] { pending = notifier->hasPending(); });
    EXPECT_FALSE(pending);

    // A pending deferral released with the notifier is never delivered.
    onLoop([&] {
        notifier->notify(userWith("sip:dropped@d", VelkPresencePoc::ONLINE, false));
        notifier.reset();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3300)); // past the dropped one's window
    loop->stop();
    loop->destroy();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(delivered.size(), 2u);
}

} // namespace
