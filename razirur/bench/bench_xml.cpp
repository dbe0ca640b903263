// Reads a 10,000-entry buddy list into interned users, beside a bare libxml2 parse that walks
// the same document and copies the same fields, in rounds; prints the engine/bare ratios.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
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
    {
        VelkList<VelkUser> first; // the session's first read, before the timed ones
        velk_xml_parse_buddy_list(first, text, &factory);
    }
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

const char kResourceLists[] = "urn:ietf:params:xml:ns:resource-lists";

/* An element of that name in the resource-lists namespace; the root's own declaration, which
 * nearly every element uses, is known by its pointer, as the engine knows it. */
bool isElement(xmlNodePtr node, const char* name, const xmlNs* rootNs)
{
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST name) && node->ns &&
           (node->ns == rootNs || xmlStrEqual(node->ns->href, BAD_CAST kResourceLists));
}

bool isBuddyList(xmlNodePtr list, const xmlNs* rootNs)
{
    if (!isElement(list, "list", rootNs))
        return false;
    xmlChar* name = xmlGetProp(list, BAD_CAST "name");
    bool wanted = name && xmlStrEqual(name, BAD_CAST "oma_pocbuddylist");
    xmlFree(name);
    return wanted;
}

/* The least a reader of this document must do, with libxml2's own accessors: parse, find the
 * entries of the buddy list by element name and namespace, as the engine does, and copy two
 * fields of each. */
void BM_BuddyList_BareLibxml2(benchmark::State& state)
{
    const std::string& text = buddyList();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
        int found = 0;
        xmlNodePtr root = xmlDocGetRootElement(doc);
        for (xmlNodePtr list = root->children; list; list = list->next) {
            if (!isBuddyList(list, root->ns))
                continue;
            for (xmlNodePtr entry = list->children; entry; entry = entry->next) {
                if (!isElement(entry, "entry", root->ns))
                    continue;
                xmlChar* uri = xmlGetProp(entry, BAD_CAST "uri");
                std::string name;
                for (xmlNodePtr child = entry->children; child; child = child->next)
                    if (isElement(child, "display-name", root->ns)) {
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

/* Every run in the order made, by name, with its CPU time per iteration. */
class RoundsReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                order.emplace_back(run.run_name.function_name, run.GetAdjustedCPUTime());
        ConsoleReporter::ReportRuns(runs);
    }
    std::vector<std::pair<std::string, double>> order;
};

/* This machine's speed changes in phases of seconds, so each reader runs in short rounds
 * beside the bare parse, and a ratio compares the runs of one round, made moments apart. */
const int ROUNDS = 9;
const char* const kBare = "BM_BuddyList_BareLibxml2";

/* Ratio of `ours` to the bare run of the same round, for each round, sorted. */
std::vector<double> roundRatios(const std::vector<std::pair<std::string, double>>& order, const std::string& ours)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i].first != ours)
            continue;
        for (size_t j = i - std::min<size_t>(i, 2); j < std::min(order.size(), i + 3); ++j)
            if (order[j].first == kBare && order[j].second > 0) {
                ratios.push_back(order[i].second / order[j].second);
                break;
            }
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios;
}

void printRatio(const std::vector<std::pair<std::string, double>>& order, const std::string& ours,
                const char* target)
{
    std::vector<double> ratios = roundRatios(order, ours);
    if (ratios.empty())
        return;
    printf("ratio %s / %s (CPU time, median of %zu rounds, lowest %.3f, highest %.3f): %.3f  target: %s\n",
           ours.c_str(), kBare, ratios.size(), ratios.front(), ratios.back(), ratios[ratios.size() / 2], target);
}

} // namespace

int main(int argc, char** argv)
{
    for (int round = 0; round < ROUNDS; ++round) {
        benchmark::RegisterBenchmark("BM_BuddyList_Velk", BM_BuddyList_Velk)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(kBare, BM_BuddyList_BareLibxml2)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_BuddyList_Velk_FirstRead", BM_BuddyList_Velk_FirstRead)
            ->Unit(benchmark::kMillisecond);
    }
    std::vector<char*> args = withDefaultMinTime(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    RoundsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatio(reporter.order, "BM_BuddyList_Velk", "<= 1.5");
    printRatio(reporter.order, "BM_BuddyList_Velk_FirstRead", "none (users made and freed: shown for comparison)");
    benchmark::Shutdown();
    return 0;
}
