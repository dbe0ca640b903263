// A settings file as another version, another program or a damaged disk may leave it, with
// protected secrets sealed under a key of this process (a fixed one, so that seeds open):
// every setting must read, and what a sync writes must read back the same in a new store.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"

namespace {

const char kKey[] = "fuzz-settings-key-of-32-bytes-!!";

void useFixedKey()
{
    static const bool ready = [] {
        unsetenv("DBUS_SESSION_BUS_ADDRESS"); // no secret service: the key file serves
        const std::string key = fuzzWriteScratch("secret.key", reinterpret_cast<const uint8_t*>(kKey), 32);
        chmod(key.c_str(), 0600);
        setenv("VELK_SECRET_KEY_FILE", key.c_str(), 1);
        return true;
    }();
    (void)ready;
}

/* Every setting as the application reads it: by its own type. */
std::vector<std::string> everySetting(VelkSettings& settings)
{
    std::vector<std::string> values;
    for (int key = 0; key < VELK_SETTINGS_ALL; ++key) {
        if (!velk_settings_is_key(key))
            continue;
        switch (velk_settings_row(key).type) {
        case QVariant::Bool:
            values.push_back(settings.boolValue(key) ? "true" : "false");
            break;
        case QVariant::Int:
            values.push_back(std::to_string(settings.intValue(key)));
            break;
        default: {
            const char* text = settings.stringValue(key);
            values.push_back(text ? text : "");
        }
        }
    }
    return values;
}

} // namespace

VELK_FUZZ_LEAK_CHECK_AT_EXIT_ONLY

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzSilenceLog();
    useFixedKey();
    const std::string path = fuzzWriteScratch("fuzzed.ini", data, size);
    std::vector<std::string> before;
    {
        VelkSettings settings(velk_settings_new_with_path(path.c_str()));
        (void)settings.profileNames(VELK_SETTINGS_LOCATION_PROFILE);
        // A change, so that the sync writes the whole file; secrets held in clear are sealed
        // then (sealing each input's own would cost most of the run).
        settings.setInt(VELK_SETTINGS_RTP_PORT_START, 42000);
        before = everySetting(settings);
        if (!settings.sync())
            return 0;
    }
    VelkSettings again(velk_settings_new_with_path(path.c_str()));
    if (everySetting(again) != before)
        abort();
    return 0;
}
