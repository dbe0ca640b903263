#include "pulse_connection.h"

#include <algorithm>

#include "app_log.h"
#include "pulse_server_watch.h"

namespace {

// How soon a lost or absent server is tried again: soon after a loss or after its socket has
// appeared (a restart brings it back in a moment), then less and less often; each attempt
// costs a new context with its memory pool. Where the server's socket is watched, a server
// that starts is seen there: for one absent from the start the attempts are a rare safety net.
constexpr pa_usec_t kFirstRetryUsec = 200 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kLastRetryUsec = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kWatchedRetryUsec = 30 * PA_USEC_PER_SEC;
// How long start() waits for the first attempt at most.
constexpr pa_usec_t kFirstAttemptUsec = 2 * PA_USEC_PER_SEC;

// The connections whose loop lock this thread holds. The loop's mutex is recursive, but a
// wait releases one level only: a nested lock taken around a wait would hang the loop.
thread_local std::vector<const PulseConnection*> t_held;

bool heldHere(const PulseConnection* connection)
{
    return std::find(t_held.begin(), t_held.end(), connection) != t_held.end();
}

} // namespace

PulseConnection::PulseConnection(std::string clientName) : clientName_(std::move(clientName)) {}

PulseConnection::~PulseConnection()
{
    stop();
}

bool PulseConnection::start()
{
    if (mainloop_)
        return true;
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_)
        return false;
    pa_threaded_mainloop_set_name(mainloop_, "ptt.audio");
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
        return false;
    }
    pa_threaded_mainloop_lock(mainloop_);
    watch_.reset(new PulseServerWatch(pa_threaded_mainloop_get_api(mainloop_), PulseServerWatch::socketPaths(),
                                      [this] { serverAppeared(); }));
    // Absent from the start: where its socket is watched, the safety net's pace at once.
    retryDelay_ = watch_->isWatching() ? longestRetryDelay() : kFirstRetryUsec;
    connectNow();
    // The program's start-up sets up its streams at once: let the first attempt settle (a
    // server that is there answers in a moment; one that is not refuses at once), bounded by
    // a timer for a server that neither answers nor refuses.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), kFirstAttemptUsec);
    pa_time_event* bound = api->time_new(api, &when, &PulseConnection::settleCallback, this);
    while (!settled_)
        pa_threaded_mainloop_wait(mainloop_);
    api->time_free(bound);
    pa_threaded_mainloop_unlock(mainloop_);
    return true;
}

void PulseConnection::settleCallback(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    connection->settled_ = true;
    pa_threaded_mainloop_signal(connection->mainloop_, 0);
}

void PulseConnection::stop()
{
    if (!mainloop_)
        return;
    pa_threaded_mainloop_lock(mainloop_);
    stopping_ = true;
    if (retry_) {
        pa_threaded_mainloop_get_api(mainloop_)->time_free(retry_);
        retry_ = nullptr;
    }
    watch_.reset();
    dropContext();
    ready_ = false;
    pa_threaded_mainloop_signal(mainloop_, 0);
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
}

bool PulseConnection::isReady() const
{
    if (!mainloop_)
        return false;
    bool ready = false;
    const_cast<PulseConnection*>(this)->locked([&](pa_context* context) { ready = context != nullptr; });
    return ready;
}

void PulseConnection::addListener(Listener* listener)
{
    locked([&](pa_context* context) {
        listeners_.push_back(listener);
        if (context)
            listener->pulseReady(context);
    });
}

void PulseConnection::removeListener(Listener* listener)
{
    if (!mainloop_)
        return;
    locked([&](pa_context*) { listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end()); });
}

void PulseConnection::locked(const std::function<void(pa_context*)>& work)
{
    if (!mainloop_) {
        work(nullptr);
        return;
    }
    const bool lockHere = !inLoopThread() && !heldHere(this);
    if (lockHere) {
        pa_threaded_mainloop_lock(mainloop_);
        t_held.push_back(this);
    }
    work(ready_ ? context_ : nullptr);
    if (lockHere) {
        t_held.pop_back();
        pa_threaded_mainloop_unlock(mainloop_);
    }
}

bool PulseConnection::inLoopThread() const
{
    return mainloop_ && pa_threaded_mainloop_in_thread(mainloop_);
}

void PulseConnection::signal()
{
    if (mainloop_)
        pa_threaded_mainloop_signal(mainloop_, 0);
}

bool PulseConnection::wait(pa_operation* operation)
{
    if (!operation)
        return false;
    // The connection going away cancels the operation, so this always ends.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && ready_)
        pa_threaded_mainloop_wait(mainloop_);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

bool PulseConnection::waitUntil(const std::function<bool()>& done)
{
    while (!done()) {
        if (!ready_)
            return false;
        pa_threaded_mainloop_wait(mainloop_);
    }
    return true;
}

/* ---- on the loop's thread ---- */

void PulseConnection::dropContext()
{
    if (!context_)
        return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    // Disconnecting cancels every operation still pending and ends the context's streams.
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void PulseConnection::connectNow()
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, clientName_.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "ptt-client");
    context_ = pa_context_new_with_proplist(api, clientName_.c_str(), props);
    pa_proplist_free(props);
    if (!context_) {
        scheduleRetry();
        return;
    }
    pa_context_set_state_callback(context_, &PulseConnection::stateCallback, this);
    pa_context_set_subscribe_callback(context_, &PulseConnection::subscribeCallback, this);
    // NOFAIL waits for a server that is not there yet where it can watch for one; where it
    // can't (no session bus), the attempt fails and our retry takes over.
    const auto flags = pa_context_flags_t(PA_CONTEXT_NOFAIL | PA_CONTEXT_NOAUTOSPAWN);
    if (pa_context_connect(context_, nullptr, flags, nullptr) < 0)
        wentAway();
}

void PulseConnection::scheduleRetry()
{
    if (stopping_ || retry_)
        return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), retryDelay_);
    retry_ = api->time_new(api, &when, &PulseConnection::retryCallback, this);
    retryDelay_ = std::min(retryDelay_ * 2, longestRetryDelay());
}

pa_usec_t PulseConnection::longestRetryDelay() const
{
    return watch_ && watch_->isWatching() ? kWatchedRetryUsec : kLastRetryUsec;
}

void PulseConnection::serverAppeared()
{
    if (stopping_ || ready_)
        return;
    // A new server: tried now, and soon again should it not listen yet.
    retryDelay_ = kFirstRetryUsec;
    if (retry_) {
        pa_threaded_mainloop_get_api(mainloop_)->time_free(retry_);
        retry_ = nullptr;
    }
    dropContext();
    connectNow();
}

void PulseConnection::retryCallback(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    api->time_free(event);
    connection->retry_ = nullptr;
    if (!connection->stopping_ && !connection->context_)
        connection->connectNow();
}

void PulseConnection::stateCallback(pa_context* context, void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        connection->becameReady();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        connection->wentAway();
        break;
    default:
        break;
    }
    pa_threaded_mainloop_signal(connection->mainloop_, 0);
}

void PulseConnection::becameReady()
{
    ready_ = true;
    settled_ = true;
    const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                             PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr))
        pa_operation_unref(op);
    appLog("[audio] Connected to the sound server");
    for (Listener* listener : std::vector<Listener*>(listeners_))
        listener->pulseReady(context_);
}

void PulseConnection::wentAway()
{
    const bool wasReady = ready_;
    ready_ = false;
    settled_ = true;
    dropContext();
    if (wasReady) {
        retryDelay_ = kFirstRetryUsec;
        appLog(AppLog::Warning, "[audio] Lost the sound server");
        for (Listener* listener : std::vector<Listener*>(listeners_))
            listener->pulseLost();
    }
    scheduleRetry();
}

void PulseConnection::subscribeCallback(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                                        void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    for (Listener* listener : std::vector<Listener*>(connection->listeners_))
        listener->pulseEvent(context, type, index);
}

namespace {

void discardWhenSettled(pa_stream* stream, void*)
{
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        break;
    default:
        break;
    }
}

} // namespace

void discardPulseStream(pa_stream* stream)
{
    if (!stream)
        return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_event_callback(stream, nullptr, nullptr);
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        pa_stream_set_state_callback(stream, &discardWhenSettled, nullptr);
        return;
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_READY)
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}
