#ifndef PTT_PULSE_SINK_VOLUME_H
#define PTT_PULSE_SINK_VOLUME_H

#include <atomic>
#include <functional>
#include <mutex>

#include "pulse_connection.h"

/* The default sink's volume, 0 to 1 (1 = the server's normal volume), read, set and watched.
 * `changed` is told on the audio I/O thread. */
class PulseSinkVolume : public PulseConnection::Listener {
public:
    PulseSinkVolume(PulseConnection& connection, std::function<void(double)> changed);
    ~PulseSinkVolume() override;

    /* The last volume the server told; -1 before it told one. */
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
    uint8_t channels_ = 1; // loop-locked
};

#endif
