/*
 * Checks how a core hands events to the installed handler and to the library's notification
 * callback, on which thread, in which order, and when it deletes a handler. Both routes append to
 * one locked list, so their relative order can be read from it. The library is set up once for the
 * whole run, while each fixture test gets a fresh core. Installing a handler is queued to the
 * core's events thread, whereas an emit delivers on the calling thread, so tests wait for the
 * events thread before relying on a new handler.
 */
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "event_recorder.h"
#include "log_capture.h"
#include "velk.h"
#include "velk_callable.h"
#include "velk_core.h"
#include "velk_event_delivery.h"

namespace {

/* One line of what reached the application: through the handler or the callback. */
struct Delivery {
    bool viaCallback;
    int code;
    // From the callback, a and b are the emitted integers. From a handler, a is the call's
    // address, or 0 without a call, and b is the number the recorder took from the event.
    intptr_t a;
    intptr_t b;
    void* data;
    std::thread::id thread;
    // Null for callback entries. Used to compare addresses and not to reach the handler, which may
    // have been deleted by the time the list is read.
    const void* handler;
};

// Global because the notification callback is a plain function with no way to reach the fixture.
// Deliveries come from several threads, so each access goes through the mutex.
std::mutex g_mutex;
std::vector<Delivery> g_deliveries;

void record(const Delivery& delivery)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_deliveries.push_back(delivery);
}

std::vector<Delivery> deliveries()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_deliveries;
}

void notificationCallback(int code, intptr_t a, intptr_t b, void* data)
{
    record({true, code, a, b, data, std::this_thread::get_id(), nullptr});
}

int audioCallback(int, int, int16_t*)
{
    return 0;
}

/* Records what it is handed; its destructor tells the test that the core deleted it. */
class RecordingHandler : public VelkEventHandler {
public:
    // The flag is written from the destructor, so it must outlive the handler; tests that do not
    // watch the deletion leave it null.
    explicit RecordingHandler(std::atomic<bool>* deleted = nullptr) : deleted_(deleted) {}
    ~RecordingHandler() override
    {
        if (deleted_)
            *deleted_ = true;
    }
    void handle(const VelkEvent& event) override
    {
        KindRecorder kind;
        event.accept(kind);
        // The recorder's handle on the call ends with this function, so the list keeps a bare
        // address and adds nothing to the reference count.
        record({false, kind.code, reinterpret_cast<intptr_t>(kind.call.data()), kind.value, nullptr,
                std::this_thread::get_id(), this});
    }

private:
    std::atomic<bool>* deleted_;
};

class CallObject {
public:
    CallObject() { velk_object_init(&header_, [](velk_object*) {}); }
    ~CallObject() { velk_object_deinit(&header_); }
    intptr_t raw() { return reinterpret_cast<intptr_t>(&header_); }
    // Takes the object's own mutex, since events raised on other threads count references on the
    // same object.
    int references()
    {
        pthread_mutex_lock(&header_.mutex);
        int count = header_.refcount;
        pthread_mutex_unlock(&header_.mutex);
        return count;
    }

private:
    velk_object header_;
};

// googletest takes ownership of the registered environment and runs SetUp before the first test
// and TearDown after the last.
class Library : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        // Set before velk_init so that the library uses a settings file in the temporary
        // directory. As a member, the directory still exists when TearDown shuts the library down.
        velk_set_settings_path(dir_.filePath("settings.ini").toUtf8().constData());
        ASSERT_EQ(velk_init(notificationCallback, audioCallback), 1);
    }
    void TearDown() override { velk_deinit(); }

private:
    QTemporaryDir dir_;
};

::testing::Environment* const g_library = ::testing::AddGlobalTestEnvironment(new Library);

void releasePromise(std::promise<void>* promise)
{
    promise->set_value();
}

void waitOnFuture(std::shared_future<void>* gate)
{
    gate->wait();
}

class EventDelivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // The inner scope gives the mutex back before the core is created: a delivery during
            // creation would lock it again in record and hang.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_deliveries.clear();
        }
        core = static_cast<VelkCore*>(velk_new());
        ASSERT_NE(core, nullptr);
    }
    void TearDown() override { velk_free(core); }

    /* Returns once everything posted to the events thread before has run. */
    void syncWithEventsThread()
    {
        std::promise<void> done;
        // Relies on the events thread running its tasks in the order they were posted: once this
        // one has run, a handler install queued earlier is finished too.
        velk_run_on_events_thread(core, VelkRunnable::func(releasePromise, &done), nullptr);
        done.get_future().wait();
    }

    /* Keeps the events thread busy until the returned promise is set. */
    std::promise<void> blockEventsThread()
    {
        std::promise<void> gate;
        // Kept in the fixture because the queued task gets its address and reads it after this
        // function has returned. There is room for one gate at a time.
        gateFuture = gate.get_future().share();
        velk_run_on_events_thread(core, VelkRunnable::func(waitOnFuture, &gateFuture), nullptr);
        return gate;
    }

    // The core takes ownership of the handler. Waiting here means that the next emit meets the new
    // handler and that an idle previous one is already deleted.
    void install(VelkEventHandler* handler)
    {
        velk_set_event_handler(core, handler);
        syncWithEventsThread();
    }

    VelkCore* core = nullptr;
    std::shared_future<void> gateFuture;
};

TEST_F(EventDelivery, EmittedKindGoesToTheHandlerThenTheCallbackOnTheEmittingThread)
{
    RecordingHandler* handler = new RecordingHandler;
    install(handler);
    CallObject call;
    // Expected are exactly two entries, handler first and callback second, both carrying this
    // thread's id: the emit does not pass through the events thread.
    velk_event_emit(core, VELK_EVENT_TALKBURST_GRANTED, call.raw(), 0, nullptr);
    std::vector<Delivery> seen = deliveries();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].viaCallback);
    EXPECT_EQ(seen[0].code, VELK_EVENT_TALKBURST_GRANTED);
    EXPECT_EQ(seen[0].a, call.raw());
    EXPECT_EQ(seen[0].handler, handler);
    EXPECT_TRUE(seen[1].viaCallback);
    EXPECT_EQ(seen[1].code, VELK_EVENT_TALKBURST_GRANTED);
    EXPECT_EQ(seen[1].a, call.raw());
    EXPECT_EQ(seen[1].b, 0);
    EXPECT_EQ(seen[1].data, nullptr);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[1].thread, std::this_thread::get_id());
    EXPECT_EQ(call.references(), 1); // the event's handle let go of the call
}

TEST_F(EventDelivery, CodesWithoutAnEmittedKindReachOnlyTheCallback)
{
    install(new RecordingHandler);
    int data = 0;
    // Some of these codes do have event classes, but not ones that an emit builds. The handler is
    // skipped, and the callback gets 3, 4 and the data pointer unchanged, seven entries for seven
    // codes.
    const int codes[] = {VELK_EVENT_CONFERENCE_SUBSCRIBED, VELK_EVENT_XDM_STATE, VELK_EVENT_MESSAGE_RECEIVED,
                         VELK_EVENT_CONTACTS_CHANGED, VELK_EVENT_POC_CONNECTED, 9, 38};
    for (int code : codes)
        velk_event_emit(core, code, 3, 4, &data);
    std::vector<Delivery> seen = deliveries();
    ASSERT_EQ(seen.size(), 7u);
    for (const Delivery& delivery : seen) {
        EXPECT_TRUE(delivery.viaCallback) << delivery.code;
        EXPECT_EQ(delivery.a, 3);
        EXPECT_EQ(delivery.b, 4);
        EXPECT_EQ(delivery.data, &data);
    }
}

TEST_F(EventDelivery, EmitWithoutACoreDeliversNothing)
{
    LogCapture log;
    velk_event_emit(nullptr, VELK_EVENT_SIP_REGISTERED, 0, 0, nullptr);
    EXPECT_TRUE(log.contains("Assumption 'velk != NULL' failed"));
    EXPECT_TRUE(deliveries().empty());
}

TEST_F(EventDelivery, PostGoesToTheHandlerOnly)
{
    RecordingHandler* handler = new RecordingHandler;
    install(handler);
    core->post(VelkReconnectTimerDoneEvent()); // the core's emitter posts to the installed handler
    // A null event is dropped before it reaches the handler, which leaves the one entry from the
    // post above.
    velk_event_post(VelkEvent(), handler);
    std::vector<Delivery> seen = deliveries();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].viaCallback);
    EXPECT_EQ(seen[0].code, VELK_EVENT_RECONNECT_TIMER_DONE);

    LogCapture log;
    velk_event_post(VelkPocConnectedEvent(), nullptr);
    EXPECT_TRUE(log.contains("Assumption 'handler != NULL' failed"));
}

TEST_F(EventDelivery, InstallFromAnotherThreadHappensLaterOnTheEventsThread)
{
    std::atomic<bool> firstDeleted{false};
    RecordingHandler* first = new RecordingHandler(&firstDeleted);
    install(first);
    std::promise<void> gate = blockEventsThread();
    RecordingHandler* second = new RecordingHandler;
    velk_set_event_handler(core, second); // returns while the events thread is busy
    // The install is still waiting behind the gate, so this goes to the first handler, on this
    // thread. Each emit adds a handler and a callback entry: the first pair is at 0 and 1, the
    // second at 2 and 3.
    velk_event_emit(core, VELK_EVENT_SIP_REGISTERING, 1, 0, nullptr);
    gate.set_value();
    // The gate must be open before this call, or it would wait forever behind the blocked task.
    syncWithEventsThread();
    velk_event_emit(core, VELK_EVENT_SIP_REGISTERING, 2, 0, nullptr);
    std::vector<Delivery> seen = deliveries();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].handler, first);
    EXPECT_EQ(seen[2].handler, second);
    EXPECT_TRUE(firstDeleted);
}

TEST_F(EventDelivery, NullHandlerInstallsANoopAndDeletesThePrevious)
{
    std::atomic<bool> deleted{false};
    install(new RecordingHandler(&deleted));
    install(nullptr);
    EXPECT_TRUE(deleted);
    // Passing null does not leave the core without a handler: a do-nothing one takes its place, so
    // just the callback adds an entry below.
    ASSERT_NE(velk_get_event_handler(core), nullptr);
    velk_event_emit(core, VELK_EVENT_LOCATION_PUBLISHED, 0, 0, nullptr);
    std::vector<Delivery> seen = deliveries();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].viaCallback);
}

TEST_F(EventDelivery, ReinstallingTheInstalledHandlerKeepsIt)
{
    std::atomic<bool> deleted{false};
    RecordingHandler* handler = new RecordingHandler(&deleted);
    install(handler);
    // Deleting the previous handler without comparing it to the new one would destroy the very
    // handler being installed.
    install(handler);
    EXPECT_FALSE(deleted);
    velk_event_emit(core, VELK_EVENT_LOCATION_PUBLISHED, 0, 0, nullptr);
    ASSERT_EQ(deliveries().size(), 2u);
    EXPECT_EQ(deliveries()[0].handler, handler);
    install(nullptr); // let it go while `deleted` still exists
    EXPECT_TRUE(deleted);
}

// Does not use the fixture, whose TearDown would free the core a second time.
TEST(EventDeliveryCore, FreeingTheCoreDeletesTheInstalledHandler)
{
    std::atomic<bool> deleted{false};
    VelkCore* core = static_cast<VelkCore*>(velk_new());
    ASSERT_NE(core, nullptr);
    velk_set_event_handler(core, new RecordingHandler(&deleted));
    velk_free(core); // the queued install either ran or was dropped with the loop: no leak either way
    EXPECT_TRUE(deleted);
}

/* Holds the first delivery of code 33 inside handle until released. */
class BlockingHandler : public VelkEventHandler {
public:
    explicit BlockingHandler(std::atomic<bool>* deleted) : deleted_(deleted) {}
    ~BlockingHandler() override { *deleted_ = true; }
    // Reports that it is inside, then waits. The wait gives up the mutex, which lets release()
    // take it and set the flag. Other codes return at once.
    void handle(const VelkEvent& event) override
    {
        if (event.type() != VELK_EVENT_RECONNECT_TIMER_TICK)
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        inside_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        handled_ = true; // touches the handler after the replacement: must still be alive
    }
    void waitUntilInside()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return inside_; });
    }
    void release()
    {
        // Notifying while the mutex is held means handle cannot wake and return, and the handler
        // be deleted, before notify_all is done.
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::atomic<bool>* deleted_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool released_ = false;
    bool handled_ = false;
};

TEST_F(EventDelivery, HandlerReplacedDuringADeliveryIsDeletedAfterItReturns)
{
    std::atomic<bool> deleted{false};
    BlockingHandler* blocking = new BlockingHandler(&deleted);
    install(blocking);
    // Needs its own thread because a delivery runs on the emitting one and would block the test
    // here.
    std::thread raiser([this] { velk_event_emit(core, VELK_EVENT_RECONNECT_TIMER_TICK, 5, 0, nullptr); });
    blocking->waitUntilInside();
    RecordingHandler* next = new RecordingHandler;
    // Coming back from this shows that a replacement does not wait for the delivery still in
    // progress; the old handler is merely kept until that ends.
    install(next);
    velk_event_emit(core, VELK_EVENT_RECONNECT_TIMER_DONE, 0, 0, nullptr); // reaches the new handler meanwhile
    EXPECT_FALSE(deleted);
    blocking->release();
    // The old handler is deleted by the time the blocked emit returns, so the flag can be checked
    // after the join and not sooner.
    raiser.join();
    EXPECT_TRUE(deleted);
    std::vector<Delivery> seen = deliveries();
    // The blocking handler records nothing, so the new handler's entry comes first, followed by
    // its callback. The callback for the blocked tick arrives after the release.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].handler, next);
    EXPECT_EQ(seen[0].code, VELK_EVENT_RECONNECT_TIMER_DONE);
}

TEST_F(EventDelivery, EventsRaisedFromSeveralThreadsKeepEachThreadsOrder)
{
    install(new RecordingHandler);
    const int kThreads = 4, kEvents = 300;
    // Two codes have a kind and one does not, so three events give five entries: 300 events make
    // 500 for each thread.
    const int codes[] = {VELK_EVENT_TALKBURST_TAKEN, VELK_EVENT_RECONNECT_TIMER_TICK, VELK_EVENT_CONFERENCE_SUBSCRIBED};
    CallObject call;
    std::vector<std::thread> raisers;
    // Sized in advance so that each thread writes a slot of its own without a lock; the slots are
    // read after the joins.
    std::vector<std::thread::id> ids(kThreads);
    for (int t = 0; t < kThreads; ++t)
        raisers.emplace_back([&, t] {
            ids[t] = std::this_thread::get_id();
            for (int i = 0; i < kEvents; ++i) {
                int code = codes[i % 3];
                velk_event_emit(core, code, code == VELK_EVENT_TALKBURST_TAKEN ? call.raw() : i, i, nullptr);
            }
        });
    for (auto& raiser : raisers)
        raiser.join();

    std::vector<Delivery> seen = deliveries();
    for (int t = 0; t < kThreads; ++t) {
        std::vector<Delivery> mine;
        // Entries of different threads may interleave in the list, but picking out one thread's
        // keeps them in the order it raised them.
        for (const Delivery& delivery : seen)
            if (delivery.thread == ids[t])
                mine.push_back(delivery);
        // Each event with a kind: the handler, then the callback; without one: the callback.
        size_t at = 0;
        for (int i = 0; i < kEvents; ++i) {
            int code = codes[i % 3];
            if (code != VELK_EVENT_CONFERENCE_SUBSCRIBED) {
                ASSERT_LT(at, mine.size());
                EXPECT_FALSE(mine[at].viaCallback);
                EXPECT_EQ(mine[at].code, code);
                ++at;
            }
            ASSERT_LT(at, mine.size());
            EXPECT_TRUE(mine[at].viaCallback);
            EXPECT_EQ(mine[at].code, code);
            // The callback's b is the event's index, so a lost, repeated or swapped event fails
            // here.
            EXPECT_EQ(mine[at].b, i);
            ++at;
        }
        // Nothing may be left over once all 300 events are accounted for.
        EXPECT_EQ(at, mine.size());
    }
    EXPECT_EQ(call.references(), 1);
}

} // namespace
