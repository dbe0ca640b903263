// A synchronisation run that fetches a 1,000-contact buddy list and the other standard
// documents from the XCAP test server, beside bare libcurl GETs (Digest, one handle each) of
// the same documents in the same order; prints the engine/bare ratio.
#include <string>
#include <vector>

#include <curl/curl.h>

#include "support/bench_ratio.h"
#include "test_xdm_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_xdm_cache.h"

namespace {

const int kContacts = 1000;

const char* const kDocuments[][2] = {
    {"resource-lists", "index"},
    {"org.openmobilealliance.group-usage-list", "index"},
    {"org.openmobilealliance.poc-rules", "pocrules"},
    {"rls-services", "index"},
};

std::string buddyList()
{
    std::string doc = "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
                      "<list name='oma_pocbuddylist'>";
    for (int i = 0; i < kContacts; ++i) {
        std::string n = std::to_string(i);
        doc += "<entry uri='sip:user" + n + "@xdm.test'><display-name>User Number " + n + "</display-name></entry>";
    }
    return doc + "</list></resource-lists>";
}

/* One server with the account's documents, shared by both benchmarks. */
XcapServer& server()
{
    static XcapServer* s = [] {
        auto* created = new XcapServer;
        std::string error;
        if (!created->start(&error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return created;
        }
        created->putDocument("resource-lists", XcapServer::user(), "index", buddyList());
        created->putDocument("org.openmobilealliance.group-usage-list", XcapServer::user(), "index",
                             "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
                             "<list name='pocgroups'/></resource-lists>");
        created->putDocument("org.openmobilealliance.poc-rules", XcapServer::user(), "pocrules",
                             "<ruleset xmlns='urn:ietf:params:xml:ns:common-policy'/>");
        created->putDocument("rls-services", XcapServer::user(), "index",
                             "<rls-services xmlns='urn:ietf:params:xml:ns:rls-services'/>");
        return created;
    }();
    return *s;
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

// The least any client must do: the global map, the directory, then each document.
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
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kContacts);
}

BENCHMARK(BM_Sync1000Contacts_Velk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sync1000Contacts_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_NOTHING);
    return runWithRatios(argc, argv, {{"BM_Sync1000Contacts_Velk/real_time", "BM_Sync1000Contacts_BareCurl/real_time"}});
}
