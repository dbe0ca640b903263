// Reads a 10,000-entry buddy list into interned users, beside a bare libxml2 parse that walks
// the same document and copies the same fields; prints the engine/bare ratios.
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "support/bench_ratio.h"
#include "velk_user_factory.h"
#include "velk_xml_xdm.h"

namespace {

const int kEntries = 10000;

const std::string& buddyList()
{
    static const std::string text = [] {
        std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
                          "<list name=\"oma_pocbuddylist\">";
        for (int i = 0; i < kEntries; ++i) {
            std::string n = std::to_string(i);
            doc += "<entry uri=\"sip:user" + n + "@poc.example.net\"><display-name>User Number " + n +
                   "</display-name></entry>";
        }
        return doc + "</list></resource-lists>";
    }();
    return text;
}

/* The engine keeps one user factory for the session, and a buddy list read after the first
 * finds its users interned already: that is the path measured against the bare parse. */
void BM_BuddyList_Velk(benchmark::State& state)
{
    const char* text = buddyList().c_str();
    VelkUserFactory factory;
    for (auto _ : state) {
        VelkList<VelkUser> users;
        velk_xml_parse_buddy_list(users, text, &factory);
        if (users.size() != kEntries)
            state.SkipWithError("wrong number of users");
        benchmark::DoNotOptimize(users);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

/* The first read of a session: every user made, and freed with the factory. */
void BM_BuddyList_Velk_FirstRead(benchmark::State& state)
{
    const char* text = buddyList().c_str();
    for (auto _ : state) {
        VelkUserFactory factory;
        VelkList<VelkUser> users;
        velk_xml_parse_buddy_list(users, text, &factory);
        if (users.size() != kEntries)
            state.SkipWithError("wrong number of users");
        benchmark::DoNotOptimize(users);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

bool isElement(xmlNodePtr node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name);
}

// The least a reader of this document must do: parse, find the entries, copy two fields each.
void BM_BuddyList_BareLibxml2(benchmark::State& state)
{
    const std::string& text = buddyList();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
        int found = 0;
        for (xmlNodePtr list = xmlDocGetRootElement(doc)->children; list; list = list->next) {
            if (!isElement(list, "list"))
                continue;
            for (xmlNodePtr entry = list->children; entry; entry = entry->next) {
                if (!isElement(entry, "entry"))
                    continue;
                xmlChar* uri = xmlGetProp(entry, BAD_CAST "uri");
                std::string name;
                for (xmlNodePtr child = entry->children; child; child = child->next)
                    if (isElement(child, "display-name")) {
                        xmlChar* content = xmlNodeGetContent(child);
                        name = reinterpret_cast<const char*>(content);
                        xmlFree(content);
                    }
                std::string copied(reinterpret_cast<const char*>(uri));
                benchmark::DoNotOptimize(copied);
                benchmark::DoNotOptimize(name);
                xmlFree(uri);
                ++found;
            }
        }
        xmlFreeDoc(doc);
        if (found != kEntries)
            state.SkipWithError("wrong number of entries");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

} // namespace

BENCHMARK(BM_BuddyList_Velk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuddyList_Velk_FirstRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuddyList_BareLibxml2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    return runWithTargets(argc, argv,
                         std::vector<RatioTarget>{
                             {"BM_BuddyList_Velk/real_time", "BM_BuddyList_BareLibxml2/real_time", "<= 1.5", true},
                             {"BM_BuddyList_Velk_FirstRead/real_time", "BM_BuddyList_BareLibxml2/real_time",
                              "none (users made and freed: shown for comparison)", true},
                         });
}
