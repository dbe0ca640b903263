/*
 * Asks the server for its sinks, sources or default sink name and turns the asynchronous answers
 * into plain return values. A query keeps its results on the caller's stack, sends the request
 * with the loop locked and waits, while callbacks on the loop's thread fill in the results and
 * signal the connection. The server's descriptions are copied into PulseDevice values, which
 * outlive the answer they came from.
 */
#include "pulse_devices.h"

#include <cstring>

#include "pulse_connection.h"

namespace {

std::string text(const char* value)
{
    return value ? std::string(value) : std::string();
}

std::string property(pa_proplist* props, const char* key)
{
    return text(pa_proplist_gets(props, key));
}

bool contains(const std::string& haystack, const char* needle)
{
    return haystack.find(needle) != std::string::npos;
}

// Lives on the stack of the waiting caller and is reached through the callbacks' user pointer, so
// the caller has to stay in wait() while answers can come in.
struct Query {
    PulseConnection* connection;
    std::vector<PulseDevice> devices;
    std::string name;
};

void sinkCallback(pa_context*, const pa_sink_info* info, int eol, void* user)
{
    auto* query = static_cast<Query*>(user);
    // A list arrives as one call per entry and a last call with eol set, negative after an error.
    // That last call signals in both cases, otherwise the caller would go on waiting.
    if (eol)
        query->connection->signal();
    else if (info)
        query->devices.push_back(PulseDevice::fromSink(*info));
}

void sourceCallback(pa_context*, const pa_source_info* info, int eol, void* user)
{
    auto* query = static_cast<Query*>(user);
    if (eol)
        query->connection->signal();
    else if (info)
        query->devices.push_back(PulseDevice::fromSource(*info));
}

void serverCallback(pa_context*, const pa_server_info* info, void* user)
{
    auto* query = static_cast<Query*>(user);
    // Info is null when the request failed: the name then stays empty, but the waiting caller
    // still needs the signal.
    if (info)
        query->name = text(info->default_sink_name);
    query->connection->signal();
}

} // namespace

bool PulseDevice::isHeadset() const
{
    if (activePortType == PA_DEVICE_PORT_TYPE_HEADPHONES || activePortType == PA_DEVICE_PORT_TYPE_HEADSET)
        return true;
    // Ports of older cards carry no type; ALSA names them "...-headphones" or "...-headset".
    if (contains(activePort, "headphone") || contains(activePort, "headset"))
        return true;
    // Reached when the port told nothing: a USB headset whose port is called "analog-output" still
    // counts through its form factor.
    return formFactor == "headset" || formFactor == "headphone";
}

namespace {

// Sinks and sources describe themselves with the same fields.
template <typename Info>
PulseDevice deviceFrom(const Info& info)
{
    PulseDevice device;
    device.index = info.index;
    device.name = text(info.name);
    device.description = text(info.description);
    // A device without ports has a null active_port; its port name stays empty and its type
    // unknown, which leaves isHeadset() the form factor alone.
    if (info.active_port) {
        device.activePort = text(info.active_port->name);
        device.activePortType = int(info.active_port->type);
    }
    device.formFactor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    device.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
    return device;
}

} // namespace

PulseDevice PulseDevice::fromSink(const pa_sink_info& info)
{
    return deviceFrom(info);
}

PulseDevice PulseDevice::fromSource(const pa_source_info& info)
{
    PulseDevice device = deviceFrom(info);
    device.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return device;
}

std::vector<PulseDevice> PulseDevices::sinks(PulseConnection& connection)
{
    Query query{&connection, {}, {}};
    connection.locked([&](pa_context* context) {
        if (context)
            connection.wait(pa_context_get_sink_info_list(context, &sinkCallback, &query));
    });
    return query.devices;
}

std::vector<PulseDevice> PulseDevices::sources(PulseConnection& connection)
{
    Query query{&connection, {}, {}};
    connection.locked([&](pa_context* context) {
        if (context)
            connection.wait(pa_context_get_source_info_list(context, &sourceCallback, &query));
    });
    return query.devices;
}

std::string PulseDevices::defaultSinkName(PulseConnection& connection)
{
    Query query{&connection, {}, {}};
    connection.locked([&](pa_context* context) {
        if (context)
            connection.wait(pa_context_get_server_info(context, &serverCallback, &query));
    });
    return query.name;
}

PulseDevice PulseDevices::named(const std::vector<PulseDevice>& devices, const std::string& name)
{
    for (const PulseDevice& device : devices)
        if (device.name == name)
            return device;
    return PulseDevice();
}
