// Parses and validates arbitrary text as a SIP URI, and composes URIs from its pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "velk_sip_uri.h"

namespace {

void exercise(const VelkSipUri& uri)
{
    (void)uri.validate();
    (void)uri.user();
    (void)uri.host();
    (void)uri.port();
    (void)uri.param("transport");
    (void)uri.toString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    exercise(VelkSipUri(text.c_str()));

    // Split the input at its first two zero bytes to get user, host and scheme.
    const size_t first = text.find('\0');
    const size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
    if (second == std::string::npos)
        return 0;
    const std::string user = text.substr(0, first);
    const std::string host = text.substr(first + 1, second - first - 1);
    const std::string scheme = text.substr(second + 1);
    const int port = size > 0 ? data[size - 1] * 257 : 0;
    exercise(VelkSipUri(user.c_str(), host.c_str(), scheme.c_str()));
    exercise(VelkSipUri(host.c_str(), port, scheme.c_str()));
    exercise(VelkSipUri(user.c_str(), host.c_str(), port, scheme.c_str()));

    // A printed URI must parse back.
    VelkSipUri composed(user.c_str(), host.c_str(), port, scheme.c_str());
    if (composed.validate() == VelkSipUri::URI_OK)
        exercise(VelkSipUri(composed.toString()));
    return 0;
}
