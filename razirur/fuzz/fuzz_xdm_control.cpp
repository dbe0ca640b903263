// The directory cache's control files as a disk (or another program) may leave them: each
// input is the control file and, after the first zero byte, the global control file. What a
// load accepts must come back the same from a save and a second load.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_core.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_global.h"

namespace {

struct Entry {
    QByteArray auid, document, etag, path;
    bool dirty;
    bool operator==(const Entry& o) const
    {
        return auid == o.auid && document == o.document && etag == o.etag && path == o.path && dirty == o.dirty;
    }
};

std::vector<Entry> controlTable(velk* core)
{
    std::vector<Entry> entries;
    for (const velk_xdmc_control_entry& e : velk_xdmc_control_entries(core))
        entries.push_back({e.auid, e.document, e.etag, e.path, e.dirty});
    return entries;
}

std::vector<Entry> globalTable(velk* core)
{
    std::vector<Entry> entries;
    velk_xdmc_global_table* table = velk_xdmc_global_load(core);
    for (const velk_xdmc_global_entry& e : table->entries)
        entries.push_back({e.auid, e.document, e.etag, QByteArray(), false});
    velk_xdmc_global_destroy(table);
    return entries;
}

void roundTripControl(velk* core)
{
    velk_xdmc_control_load(core);
    for (velk_xdmc_control_entry& e : velk_xdmc_control_entries(core))
        e.listed = true; // a save writes only the entries a directory listed
    const std::vector<Entry> loaded = controlTable(core);
    if (velk_xdmc_control_save(core) != 0)
        abort();
    velk_xdmc_control_load(core);
    if (controlTable(core) != loaded)
        abort();
}

void roundTripGlobal(velk* core)
{
    velk_xdmc_global_table* table = velk_xdmc_global_load(core);
    const std::vector<Entry> loaded = globalTable(core);
    velk_xdmc_global_save(core, table);
    velk_xdmc_global_destroy(table);
    if (globalTable(core) != loaded)
        abort();
}

} // namespace

VELK_FUZZ_LEAK_CHECK_AT_EXIT_ONLY

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzCore& fuzz = FuzzCore::instance();
    const uint8_t* zero = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t controlSize = zero ? static_cast<size_t>(zero - data) : size;
    fuzzWriteScratch(VELK_XDMC_CONTROL_FILE, data, controlSize);
    fuzzWriteScratch(VELK_XDMC_GLOBAL_CONTROL_FILE, zero ? zero + 1 : data + size, zero ? size - controlSize - 1 : 0);
    fuzz.onLoop([&] {
        roundTripControl(fuzz.core);
        roundTripGlobal(fuzz.core);
        velk_xdmc_control_free(fuzz.core);
    });
    return 0;
}
