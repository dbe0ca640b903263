/*
 * Mirrors the default sink's volume and asks the server to change it. Sink and server events lead
 * to a fresh query, whose answer updates the stored channels and level and tells the listener if
 * the level moved. Setting a volume only sends a request; the stored values follow when the server
 * reports back.
 */
#include "pulse_sink_volume.h"

#include <algorithm>

double PulseSinkVolume::uiMaximum()
{
    return double(PA_VOLUME_UI_MAX) / PA_VOLUME_NORM;
}

PulseSinkVolume::PulseSinkVolume(PulseConnection& connection, std::function<void(double)> changed)
    : connection_(connection), changed_(std::move(changed))
{
    // Leaves the volume invalid, which setVolume() takes as a sign that no channel volumes have
    // been told yet.
    pa_cvolume_init(&channels_);
    connection_.addListener(this);
}

PulseSinkVolume::~PulseSinkVolume()
{
    connection_.removeListener(this);
}

void PulseSinkVolume::setVolume(double volume)
{
    connection_.locked([&](pa_context* context) {
        if (!context)
            return;
        // Up to the mixer's top, or to what the server has now when that is more.
        const double top = std::max(uiMaximum(), double(pa_cvolume_max(&channels_)) / PA_VOLUME_NORM);
        // Clamped, then rounded to the server's integer scale. With channels at 1.0 and 0.5, a
        // volume of 0.5 gives 0.5 and 0.25.
        const auto level = pa_volume_t(std::max(0.0, std::min(top, volume)) * PA_VOLUME_NORM + 0.5);
        pa_cvolume levels = channels_;
        if (pa_cvolume_valid(&levels))
            pa_cvolume_scale(&levels, level);
        else
            pa_cvolume_set(&levels, 1, level);
        if (pa_operation* op = pa_context_set_sink_volume_by_name(context, "@DEFAULT_SINK@", &levels, nullptr, nullptr))
            pa_operation_unref(op);
    });
}

void PulseSinkVolume::pulseReady(pa_context* context)
{
    refresh(context);
}

// The last level is kept, so a server that returns with the same level causes no change call.
void PulseSinkVolume::pulseLost() {}

void PulseSinkVolume::pulseEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t)
{
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // A server event can mean another default sink, so it needs a new query too.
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
    // Stored before the comparison, since the balance can change while the loudest channel stays
    // the same.
    watcher->channels_ = info->volume;
    const double volume = double(pa_cvolume_max(&info->volume)) / PA_VOLUME_NORM;
    if (volume == watcher->volume_.exchange(volume))
        return;
    if (watcher->changed_)
        watcher->changed_(volume);
}
