/*
 * Turns the server's raw sink events into route changes by remembering, for each sink index,
 * whether its active port was a headset port. A new connection starts with a silent listing that
 * fills this memory; after that, events ask for the sink's description and the answer is compared
 * with what is remembered. Everything runs on the loop's thread, so nothing here may wait for an
 * answer.
 */
#include "pulse_route_watcher.h"

#include "pulse_devices.h"

const char* PulseRouteWatcher::changeName(Change change)
{
    switch (change) {
    case Change::NewDevice:
        return "NewDeviceAvailable";
    case Change::OldDeviceGone:
        return "OldDeviceUnavailable";
    default:
        return "RouteConfigurationChange";
    }
}

PulseRouteWatcher::PulseRouteWatcher(PulseConnection& connection, std::function<void(Change)> changed)
    : connection_(connection), changed_(std::move(changed))
{
    connection_.addListener(this);
}

PulseRouteWatcher::~PulseRouteWatcher()
{
    connection_.removeListener(this);
}

void PulseRouteWatcher::pulseReady(pa_context* context)
{
    // Sink indexes mean nothing across server runs, so the memory starts empty, and primed_ is
    // cleared so that sinks already present aren't announced as new.
    headsetPorts_.clear();
    primed_ = false;
    if (pa_operation* op = pa_context_get_sink_info_list(context, &PulseRouteWatcher::sinkCallback, this))
        pa_operation_unref(op);
}

void PulseRouteWatcher::pulseLost()
{
    headsetPorts_.clear();
    primed_ = false;
}

void PulseRouteWatcher::pulseEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index)
{
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
        changed_(Change::Other);
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK)
        return;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        headsetPorts_.erase(index);
        changed_(Change::OldDeviceGone);
        return;
    }
    // New sinks are told once their description is in, port changes when they differ.
    if (pa_operation* op = pa_context_get_sink_info_by_index(context, index, &PulseRouteWatcher::sinkCallback, this))
        pa_operation_unref(op);
}

void PulseRouteWatcher::sinkCallback(pa_context*, const pa_sink_info* info, int eol, void* self)
{
    auto* watcher = static_cast<PulseRouteWatcher*>(self);
    // The listing ends with an eol call, which primes the watcher even when the sink list was
    // empty.
    if (info && !eol)
        watcher->sinkSeen(*info);
    else if (eol && !watcher->primed_)
        watcher->primed_ = true;
}

void PulseRouteWatcher::sinkSeen(const pa_sink_info& info)
{
    const bool headset = PulseDevice::fromSink(info).isHeadset();
    auto known = headsetPorts_.find(info.index);
    if (known == headsetPorts_.end()) {
        headsetPorts_[info.index] = headset;
        if (primed_)
            changed_(Change::NewDevice);
        return;
    }
    // Sinks also send change events for things like volume; those end here. With sink 3 remembered
    // as false, plugging in headphones gives true and NewDevice, and unplugging them gives false
    // and OldDeviceGone.
    if (known->second == headset)
        return;
    known->second = headset;
    changed_(headset ? Change::NewDevice : Change::OldDeviceGone);
}
