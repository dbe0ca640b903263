#ifndef PTT_PULSE_ROUTE_WATCHER_H
#define PTT_PULSE_ROUTE_WATCHER_H

#include <functional>
#include <map>
#include <string>

#include "pulse_connection.h"

/* Sink and port events of the server as route changes: a sink that appears or a port that
 * becomes headphones is a new device; a sink that goes or a port that stops being headphones
 * is an old device gone; a new default sink is another change. Told on the audio I/O thread. */
class PulseRouteWatcher : public PulseConnection::Listener {
public:
    enum class Change { NewDevice = 1, OldDeviceGone = 2, Other = 3 };
    static const char* changeName(Change change);

    PulseRouteWatcher(PulseConnection& connection, std::function<void(Change)> changed);
    ~PulseRouteWatcher() override;

    void pulseReady(pa_context* context) override;
    void pulseLost() override;
    void pulseEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index) override;

private:
    static void sinkCallback(pa_context* context, const pa_sink_info* info, int eol, void* self);
    void sinkSeen(const pa_sink_info& info);

    PulseConnection& connection_;
    std::function<void(Change)> changed_;
    std::map<uint32_t, bool> headsetPorts_; // loop-locked: sink index -> its port is headphones
    bool primed_ = false;                   // loop-locked: the first listing is in
};

#endif
