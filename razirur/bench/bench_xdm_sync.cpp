// A synchronisation run that fetches a 1,000-contact buddy list and the other standard
// documents from the XCAP test server, beside bare libcurl GETs (Digest, one handle each) of
// the same documents in the same order; prints the engine/bare ratio. Then the memory of one
// run with a 50,000-contact list: its peak and what it leaves resident.
#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "support/bench_ratio.h"
#include "test_xdm_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_xdm_cache.h"

namespace {

const int kContacts = 1000;
const int kManyContacts = 50000;

const char* const kDocuments[][2] = {
    {"resource-lists", "index"},
    {"org.openmobilealliance.group-usage-list", "index"},
    {"org.openmobilealliance.poc-rules", "pocrules"},
    {"rls-services", "index"},
};

std::string buddyList(int contacts = kContacts)
{
    std::string doc = "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
                      "<list name='oma_pocbuddylist'>";
    for (int i = 0; i < contacts; ++i) {
        std::string n = std::to_string(i);
        doc += "<entry uri='sip:user" + n + "@xdm.test'><display-name>User Number " + n + "</display-name></entry>";
    }
    return doc + "</list></resource-lists>";
}

const char kBob[] = "sip:bob@xdm.test";

/* One server with the accounts' documents, shared by the benchmarks; alice's list has 1,000
 * contacts, bob's 50,000. Stopped at exit: a server left running outlives the program. */
XcapServer& server()
{
    static XcapServer s;
    static const bool started = [] {
        std::string error;
        if (!s.start(&error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return false;
        }
        s.putDocument("resource-lists", XcapServer::user(), "index", buddyList());
        s.putDocument("org.openmobilealliance.group-usage-list", XcapServer::user(), "index",
                      "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
                      "<list name='pocgroups'/></resource-lists>");
        s.putDocument("org.openmobilealliance.poc-rules", XcapServer::user(), "pocrules",
                      "<ruleset xmlns='urn:ietf:params:xml:ns:common-policy'/>");
        s.putDocument("rls-services", XcapServer::user(), "index",
                      "<rls-services xmlns='urn:ietf:params:xml:ns:rls-services'/>");
        s.putDocument("resource-lists", kBob, "index", buddyList(kManyContacts));
        return true;
    }();
    (void)started;
    return s;
}

void BM_Sync1000Contacts_Velk(benchmark::State& state)
{
    XcapServer& xcap = server();
    XdmCore core("bench_sync");
    core.create(xcap.root());
    for (auto _ : state) {
        state.PauseTiming();
        // Every document must be fetched again, as after another client's change.
        core.onLoop([&] {
            for (const auto& doc : kDocuments)
                if (velk_xdmc_control_entry* entry = velk_xdmc_control_find(core.core(), doc[0], doc[1]))
                    entry->etag = "\"changed elsewhere\"";
        });
        state.ResumeTiming();
        size_t before = xcap.log().size();
        if (core.synchronize() != 0 || velk_get_local_users(core.core()).size() != kContacts) {
            state.SkipWithError("the run did not bring the contacts");
            break;
        }
        state.PauseTiming();
        size_t requests = xcap.log().size() - before;
        state.ResumeTiming();
        if (requests != 2 + sizeof kDocuments / sizeof kDocuments[0]) {
            state.SkipWithError("the run did not fetch every document again");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kContacts);
}

size_t keep(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

bool bareGet(const std::string& url, std::string* body)
{
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(easy, CURLOPT_USERNAME, XcapServer::user());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, XcapServer::password());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L); // as the engine, for the test bed's server
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
    long status = 0;
    bool done = curl_easy_perform(easy) == CURLE_OK &&
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
    curl_easy_cleanup(easy);
    return done && (status == 200 || status == 404);
}

/* The contacts of a buddy list, read from its tree as any client must: the uri and the first
 * display name of every entry of the list. */
std::vector<std::pair<std::string, std::string>> bareContacts(const std::string& document)
{
    std::vector<std::pair<std::string, std::string>> contacts;
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr, XML_PARSE_NONET);
    xmlNodePtr root = doc ? xmlDocGetRootElement(doc) : nullptr;
    for (xmlNodePtr list = root ? root->children : nullptr; list; list = list->next) {
        for (xmlNodePtr entry = list->children; entry; entry = entry->next) {
            if (entry->type != XML_ELEMENT_NODE)
                continue;
            xmlChar* uri = xmlGetProp(entry, BAD_CAST "uri");
            xmlChar* name = entry->children ? xmlNodeGetContent(entry->children) : nullptr;
            contacts.emplace_back(uri ? reinterpret_cast<char*>(uri) : "", name ? reinterpret_cast<char*>(name) : "");
            xmlFree(uri);
            xmlFree(name);
        }
    }
    xmlFreeDoc(doc);
    return contacts;
}

// The least any client must do: the global map, the directory, then each document, and the
// contacts read from the buddy list.
void BM_Sync1000Contacts_BareCurl(benchmark::State& state)
{
    XcapServer& xcap = server();
    std::string user = XcapServer::user();
    std::vector<std::string> urls = {xcap.root() + "/resource-lists/global/poc-wapmap",
                                     xcap.root() + "/org.openmobilealliance.xcap-directory/users/" + user +
                                         "/directory.xml"};
    for (const auto& doc : kDocuments)
        urls.push_back(xcap.root() + "/" + doc[0] + "/users/" + user + "/" + doc[1]);
    for (auto _ : state) {
        size_t bytes = 0;
        for (const std::string& url : urls) {
            std::string body;
            if (!bareGet(url, &body)) {
                state.SkipWithError("a GET failed");
                return;
            }
            bytes += body.size();
            if (url.find("/resource-lists/users/") != std::string::npos &&
                bareContacts(body).size() != static_cast<size_t>(kContacts)) {
                state.SkipWithError("the buddy list did not bring the contacts");
                return;
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kContacts);
}

/* ---- memory of one large run ---- */

long statusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string name;
    long value = 0;
    while (in >> name) {
        if (name == field) {
            in >> value;
            return value;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

double mib(long kib)
{
    return static_cast<double>(kib) / 1024.0;
}

/* A fresh core synchronises bob's 50,000 contacts once. Counters, in MiB above what the process
 * held before the run: the peak of its resident memory during the run, what stays resident
 * after it, and how much of that the C library holds freed (not returned to the system). */
void BM_Sync50000Contacts_Memory(benchmark::State& state)
{
    XcapServer& xcap = server();
    for (auto _ : state) {
        XdmCore core("bench_sync_memory");
        core.create(xcap.root(), "bob-secret", "bob", "xdm.test");
        const long before = statusKiB("VmRSS:");
        const size_t freeBefore = mallinfo2().fordblks;
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        const int result = core.synchronize();
        // Read before the check below, whose copy of the list would count.
        const long peak = statusKiB("VmHWM:") - before;
        const long resident = statusKiB("VmRSS:") - before;
        const size_t freed = mallinfo2().fordblks - freeBefore;
        if (result != 0 || velk_get_local_users(core.core()).size() != kManyContacts) {
            state.SkipWithError("the run did not bring the contacts");
            break;
        }
        state.counters["peak_MiB"] = mib(peak);
        state.counters["resident_MiB"] = mib(resident);
        state.counters["freed_resident_MiB"] = static_cast<double>(freed) / (1 << 20);
    }
}

BENCHMARK(BM_Sync1000Contacts_Velk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sync1000Contacts_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sync50000Contacts_Memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void quiet(int, const char*) {}

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_NOTHING);
    // Every run logs each document it reads: 5.6 MB a run went to standard error.
    velk_log_set_callback(quiet);
    return runWithRatios(argc, argv, {{"BM_Sync1000Contacts_Velk/real_time", "BM_Sync1000Contacts_BareCurl/real_time"}});
}
