// Feeds arbitrary bytes, as a NUL-terminated document, to every reader of directory documents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/globals.h>

#include "fuzz_support.h"
#include "velk_group.h"
#include "velk_log.h"
#include "velk_user.h"
#include "velk_user_factory.h"
#include "velk_xml_buddy_stream.h"
#include "velk_xml_xdm.h"

namespace {

void discardLog(int, const char*) {}

void readDirectory(const char* document)
{
    char** auids = nullptr;
    char** names = nullptr;
    char** etags = nullptr;
    int count = 0;
    velk_xml_parse_xcap_directory(document, &auids, &names, &etags, &count);
    velk_xml_free_xcap_directory(&auids, &names, &etags, count);
}

void readWapmap(const char* document)
{
    velk_xml_wapmap_pair* pairs = nullptr;
    if (!velk_xml_parse_wapmap(document, &pairs))
        return;
    for (velk_xml_wapmap_pair* pair = pairs; pair->mac; ++pair) {
        xmlFree(pair->mac);
        xmlFree(pair->uri);
    }
    free(pairs);
}

/* The buddy list read from a cached file as a stream must be the one the tree gives. */
void compareBuddyStream(const uint8_t* data, size_t size, const VelkList<VelkUser>& tree)
{
    const std::string path = fuzzWriteScratch("index", data, size);
    VelkUserFactory factory;
    VelkList<VelkUser> stream;
    velk_xml_read_buddy_list_file(stream, path.c_str(), &factory);
    if (stream.size() != tree.size())
        abort();
    for (int i = 0; i < tree.size(); ++i)
        if (strcmp(stream.at(i).uri(), tree.at(i).uri()) != 0 || strcmp(stream.at(i).name(), tree.at(i).name()) != 0)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    velk_log_set_callback(discardLog);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* document = text.c_str();
    VelkUserFactory factory;

    readDirectory(document);
    VelkList<VelkUser> users;
    velk_xml_parse_buddy_list(users, document, &factory);
    compareBuddyStream(data, size, users);
    VelkList<VelkUser> accepted;
    VelkList<VelkUser> rejected;
    velk_xml_parse_poc_rules(document, accepted, rejected, &factory);
    VelkGroup group;
    velk_xml_parse_poc_group(group, document, &factory);
    (void)group.members().size();
    VelkList<VelkGroup> groups;
    velk_xml_parse_pocgroups(groups, document);
    readWapmap(document);
    QMap<int, QVariant> values;
    velk_xml_parse_pttsettings_values(values, document);
    QMap<int, bool> blocked;
    velk_xml_parse_pttsettings_blocked(blocked, document);
    return 0;
}
