#include "pulse_sink_volume.h"

#include <algorithm>

PulseSinkVolume::PulseSinkVolume(PulseConnection& connection, std::function<void(double)> changed)
    : connection_(connection), changed_(std::move(changed))
{
    connection_.addListener(this);
}

PulseSinkVolume::~PulseSinkVolume()
{
    connection_.removeListener(this);
}

void PulseSinkVolume::setVolume(double volume)
{
    const double clamped = std::max(0.0, std::min(1.0, volume));
    connection_.locked([&](pa_context* context) {
        if (!context)
            return;
        pa_cvolume levels;
        pa_cvolume_set(&levels, channels_, pa_volume_t(clamped * PA_VOLUME_NORM + 0.5));
        if (pa_operation* op = pa_context_set_sink_volume_by_name(context, "@DEFAULT_SINK@", &levels, nullptr, nullptr))
            pa_operation_unref(op);
    });
}

void PulseSinkVolume::pulseReady(pa_context* context)
{
    refresh(context);
}

void PulseSinkVolume::pulseLost() {}

void PulseSinkVolume::pulseEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t)
{
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SERVER)
        refresh(context);
}

void PulseSinkVolume::refresh(pa_context* context)
{
    if (pa_operation* op = pa_context_get_sink_info_by_name(context, "@DEFAULT_SINK@", &PulseSinkVolume::sinkCallback, this))
        pa_operation_unref(op);
}

void PulseSinkVolume::sinkCallback(pa_context*, const pa_sink_info* info, int eol, void* self)
{
    auto* watcher = static_cast<PulseSinkVolume*>(self);
    if (eol || !info)
        return;
    watcher->channels_ = info->volume.channels ? info->volume.channels : 1;
    const double volume = double(pa_cvolume_avg(&info->volume)) / PA_VOLUME_NORM;
    if (volume == watcher->volume_.exchange(volume))
        return;
    if (watcher->changed_)
        watcher->changed_(volume);
}
