#ifndef PTT_PULSE_DEVICES_H
#define PTT_PULSE_DEVICES_H

#include <cstdint>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

class PulseConnection;

/* A sink or a source as the server describes it, with what routing needs of it. */
struct PulseDevice {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::string activePort;
    int activePortType = PA_DEVICE_PORT_TYPE_UNKNOWN;
    std::string formFactor; // device.form_factor
    std::string bus;        // device.bus
    bool isMonitor = false; // a sink's monitor source

    /* Headphones or a headset: by its active port's type or name, else its form factor. */
    bool isHeadset() const;
    bool isBluetooth() const { return bus == "bluetooth"; }
    /* Neither headset nor Bluetooth: the desktop's counterpart of the built-in speaker. */
    bool isBuiltIn() const { return !isHeadset() && !isBluetooth(); }

    static PulseDevice fromSink(const pa_sink_info& info);
    static PulseDevice fromSource(const pa_source_info& info);
};

/* Synchronous queries: they wait for the server, so never on the audio I/O thread. Empty when
 * the server is not there. */
namespace PulseDevices {
std::vector<PulseDevice> sinks(PulseConnection& connection);
std::vector<PulseDevice> sources(PulseConnection& connection);
std::string defaultSinkName(PulseConnection& connection);
/* The device of that name in the list; one with an invalid index when absent. */
PulseDevice named(const std::vector<PulseDevice>& devices, const std::string& name);
} // namespace PulseDevices

#endif
