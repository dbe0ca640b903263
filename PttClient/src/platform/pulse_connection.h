#ifndef PTT_PULSE_CONNECTION_H
#define PTT_PULSE_CONNECTION_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

class PulseServerWatch;

/* One connection to the sound server on a threaded main loop of its own. The loop's thread
 * is the audio I/O thread: stream callbacks and the listeners below run there, with the loop
 * locked. A server that goes away is reported as lost and connected to again until it is
 * back, when ready is reported once more (so streams made on ready come back with it). While
 * there is none, the places where its socket appears are watched (a socket that appears is
 * tried at once) and the attempts are spaced out more and more, or, where it is watched, kept
 * for a rare safety net. */
class PulseConnection {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void pulseReady(pa_context* context) = 0;
        virtual void pulseLost() = 0;
        /* A subscription event: facility and type of pa_subscription_event_type_t, index. */
        virtual void pulseEvent(pa_context*, pa_subscription_event_type_t, uint32_t) {}
    };

    explicit PulseConnection(std::string clientName);
    ~PulseConnection(); // stop()
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    /* Starts the loop and the first connection attempt; false when the loop can't start. */
    bool start();
    void stop();
    bool isReady() const;

    /* Added and removed under the loop's lock, so no call of a removed listener is running. */
    void addListener(Listener* listener);
    void removeListener(Listener* listener);

    /* Runs `work` with the loop locked; the context is null while not ready. On the loop's own
     * thread the lock is already held and `work` runs at once. */
    void locked(const std::function<void(pa_context* context)>& work);
    /* Waits, loop locked, until `operation` is done or the connection is gone; unrefs it. Not
     * on the loop's thread. Callbacks of the operation must call signal(). */
    bool wait(pa_operation* operation);
    /* Waits, loop locked, until `done` holds or the connection is gone. Not on the loop's thread. */
    bool waitUntil(const std::function<bool()>& done);
    void signal();
    bool inLoopThread() const;
    pa_threaded_mainloop* mainloop() const { return mainloop_; }

private:
    static void stateCallback(pa_context* context, void* self);
    static void subscribeCallback(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void settleCallback(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);
    static void retryCallback(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);
    void connectNow();
    void dropContext();
    void scheduleRetry();
    void becameReady();
    void wentAway();
    void serverAppeared();
    pa_usec_t longestRetryDelay() const;

    std::string clientName_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr; // loop-locked
    pa_time_event* retry_ = nullptr;
    pa_usec_t retryDelay_ = 0; // loop-locked: the wait before the next attempt
    std::unique_ptr<PulseServerWatch> watch_; // loop-locked
    bool ready_ = false;     // loop-locked
    bool stopping_ = false;  // loop-locked
    bool settled_ = false;   // loop-locked: the first attempt has an outcome
    std::vector<Listener*> listeners_; // loop-locked
};

/* Lets go of a stream of ours: callbacks cleared, disconnected, unreferenced. A stream the
 * server is still creating can't be disconnected yet: it is disconnected once it is ready,
 * so that no orphan of it stays on the server. Loop locked. */
void discardPulseStream(pa_stream* stream);

#endif
