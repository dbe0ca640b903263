#ifndef PTT_PULSE_SINK_VOLUME_H
#define PTT_PULSE_SINK_VOLUME_H

#include <atomic>
#include <functional>
#include <mutex>

#include "pulse_connection.h"

/* The default sink's volume as one level, 1 = the server's normal volume: its loudest
 * channel, as desktop mixers show it. Setting a level scales every channel by the same
 * factor, so that the balance between them stays; levels above normal (amplification) are
 * kept as the server reports them. `changed` is told on the audio I/O thread. */
class PulseSinkVolume : public PulseConnection::Listener {
public:
    /* The top of the range a mixer offers (the server's own user-interface maximum). */
    static double uiMaximum();

    PulseSinkVolume(PulseConnection& connection, std::function<void(double)> changed);
    ~PulseSinkVolume() override;

    /* The last level the server told; -1 before it told one. */
    double volume() const { return volume_.load(); }
    /* Asks the server; the change comes back through `changed`. */
    void setVolume(double volume);

    void pulseReady(pa_context* context) override;
    void pulseLost() override;
    void pulseEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index) override;

private:
    static void sinkCallback(pa_context* context, const pa_sink_info* info, int eol, void* self);
    void refresh(pa_context* context);

    PulseConnection& connection_;
    std::function<void(double)> changed_;
    std::atomic<double> volume_{-1};
    pa_cvolume channels_; // loop-locked: the sink's channel volumes as last told
};

#endif
