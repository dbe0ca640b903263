// Whole synchronisation runs of a real core against the XCAP test server, with the document
// cache on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "log_capture.h"
#include "test_xdm_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_http.h"
#include "velk_settings.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_global.h"
#include "velk_xdm_pttsettings.h"
#include "velk_xdm_request.h"
#include "velk_poc_service.h"
#include "velk_sip_service.h"
#include "velk_xdm_service.h"
#include "velk_xml_xdm.h"

namespace {

// The application usages, each serving both as the first path segment below the XCAP root and as
// the name of the cache folder.
const char kBuddies[] = "resource-lists";
const char kUsage[] = "org.openmobilealliance.group-usage-list";
const char kRules[] = "org.openmobilealliance.poc-rules";
const char kRls[] = "rls-services";
const char kGroups[] = "org.openmobilealliance.poc-groups";

std::string buddyList(const std::string& entries)
{
    return "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
           "<list name='oma_pocbuddylist'>" + entries + "</list></resource-lists>";
}

// Both values go into the XML as they are, so they must not hold characters that need escaping.
std::string buddy(const std::string& uri, const std::string& name)
{
    return "<entry uri='" + uri + "'><display-name>" + name + "</display-name></entry>";
}

class XdmSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        // The recorder is shared by all tests in the process. Without this, results of an earlier
        // test would count towards this one's waits and comparisons.
        XdmRecorder::instance().clear();
        core.create(server.root());
    }

    // The limits are set without naming a core, so they would outlast the test that shortens them
    // and reach the following ones.
    void TearDown() override { velk_xdmc_set_transfer_limits(5000, 10000); }

    // Reduces the log to verb and usage, in order of arrival. The 11 is the length of
    // "/xcap-root/": a GET of /xcap-root/rls-services/users/... becomes "GET rls-services". Each
    // logged path must contain that root.
    std::vector<std::string> methodsAndDocs()
    {
        std::vector<std::string> seen;
        for (const XcapServer::Request& r : server.log()) {
            std::string path = r.path.substr(r.path.find("/xcap-root/") + 11);
            seen.push_back(r.method + " " + path.substr(0, path.find('/')));
        }
        return seen;
    }

    // The cache path has no part for the tree, so global and user documents of one usage lie in
    // the same folder. The text returned includes the closing zero byte.
    std::string cached(const std::string& auid, const std::string& doc)
    {
        return readWhole(core.cacheDir() + "/" + auid + "/" + doc);
    }

    // Declared before the core and therefore destroyed after it, so the server is still there
    // while the core shuts down.
    XcapServer server;
    XdmCore core{"sync"};
};

TEST_F(XdmSync, FirstRunUploadsTheFourStandardDocumentsAndIsSynchronized)
{
    VelkXdmService* service = velk_get_xdm_service(core.core());
    EXPECT_EQ(service->state(), VelkXdmState::UNSYNCHRONIZED);
    EXPECT_FALSE(service->isSynchronized());

    EXPECT_EQ(core.synchronize(), 0);
    EXPECT_EQ(service->state(), VelkXdmState::SYNCHRONIZED);
    // The first resource-lists request is for the global access point map, not for the buddy list,
    // which gets its own GET and PUT in the loop below.
    std::vector<std::string> expected = {"GET resource-lists", "GET org.openmobilealliance.xcap-directory"};
    for (const char* auid : {kBuddies, kUsage, kRules, kRls}) {
        expected.push_back(std::string("GET ") + auid); // asked first: the directory may leave it out
        expected.push_back(std::string("PUT ") + auid);
    }
    EXPECT_EQ(methodsAndDocs(), expected);
    // `If-None-Match: *` makes a PUT succeed only where no document exists yet. The GETs carry no
    // ETag because nothing is cached on a first run.
    for (const XcapServer::Request& r : server.log())
        EXPECT_EQ(r.ifNoneMatch, r.method == "PUT" ? "*" : "") << r.path;

    // Each sent text is cached under the ETag the server returned, clean, with its zero byte.
    for (const char* auid : {kBuddies, kUsage, kRls}) {
        std::string etag;
        std::string stored = server.document(auid, XcapServer::user(), "index", &etag);
        // The zero byte has to be built this way: appending the literal "\0" would add nothing,
        // since a C string ends at its first zero.
        EXPECT_EQ(cached(auid, "index"), stored + std::string(1, '\0')) << auid;
        EXPECT_EQ(velk_xdmc_control_get_clean_etag(core.core(), auid, "index").toStdString(), etag) << auid;
    }
    EXPECT_NE(server.document(kRules, XcapServer::user(), "pocrules").find("<ruleset"), std::string::npos);
    // The uploaded rls-services document points at the buddy list by its full URL, hence the
    // server's root in the text. The apostrophe of the list selector appears as &#39; because it
    // stands inside XML.
    EXPECT_NE(server.document(kRls, XcapServer::user(), "index")
                  .find(server.root() + "/resource-lists/users/sip:alice@xdm.test/~~/resource-lists/list[@name=&#39;"),
              std::string::npos);
    EXPECT_EQ(velk_get_local_users(core.core()).size(), 0);
    EXPECT_EQ(velk_get_local_groups(core.core()).size(), 0);

    // The control file holds the four documents; a second run finds nothing to fetch.
    std::string control = readWhole(core.cacheDir() + "/xdmc_control.velk");
    EXPECT_NE(control.find("org.openmobilealliance.poc-rules|pocrules|"), std::string::npos) << control;
    // Starts the server over, with an empty log; the documents are then put back from the cache,
    // so their text is the same and only the ETags are new.
    server.control("POST", "/_control/reset");
    for (const char* auid : {kBuddies, kUsage, kRls})
        server.putDocument(auid, XcapServer::user(), "index", cached(auid, "index").c_str());
    // c_str() cuts the cached text at its closing zero byte, so the server gets the document
    // alone.
    server.putDocument(kRules, XcapServer::user(), "pocrules", cached(kRules, "pocrules").c_str());
    core.create(server.root()); // from the files: etags differ now, so all four are fetched
    EXPECT_EQ(core.synchronize(), 0);
    std::vector<std::string> refetch = methodsAndDocs();
    EXPECT_EQ(std::count(refetch.begin(), refetch.end(), "GET resource-lists"), 2) << "the global map and the index";
    std::vector<std::string> before = methodsAndDocs();
    EXPECT_EQ(core.synchronize(), 0);
    std::vector<std::string> after = methodsAndDocs();
    // The log only grows, so the requests of the latest run are those beyond the size it had
    // before.
    std::vector<std::string> second(after.begin() + static_cast<long>(before.size()), after.end());
    // With all ETags matching, a run costs two requests: the global map, still absent and so asked
    // for again, and the directory.
    EXPECT_EQ(second, (std::vector<std::string>{"GET resource-lists", "GET org.openmobilealliance.xcap-directory"}));
    // The recorder is not cleared when a core is replaced, so results of both cores stand in one
    // list.
    EXPECT_EQ(XdmRecorder::instance().runResults(), (std::vector<int>{0, 0, 0}));
}

TEST_F(XdmSync, StandardDocumentMissingFromTheDirectoryIsFetchedNotReplaced)
{
    std::string list = buddyList(buddy("sip:bob@xdm.test", "Bob"));
    server.putDocument(kBuddies, XcapServer::user(), "index", list);
    // The document stays stored and can still be fetched; just its directory entry is gone. A
    // client that trusted the directory would upload an empty list over Bob.
    server.hide(kBuddies, "index");
    EXPECT_EQ(core.synchronize(), 0);
    EXPECT_EQ(server.document(kBuddies, XcapServer::user(), "index"), list) << "the server's list is kept";
    ASSERT_EQ(velk_get_local_users(core.core()).size(), 1);
    EXPECT_STREQ(velk_get_local_users(core.core()).at(0).name(), "Bob");
    int uploads = 0;
    for (const XcapServer::Request& r : server.log()) {
        if (r.method != "PUT")
            continue;
        uploads += 1;
        // The condition protects a document that turns up after the client asked for it; the
        // second half of the test relies on that.
        EXPECT_EQ(r.ifNoneMatch, "*") << r.path;
        EXPECT_EQ(r.path.find("/resource-lists/"), std::string::npos) << r.path;
    }
    EXPECT_EQ(uploads, 3) << "the other three standard documents";

    // Made between our question and our upload: the upload is refused, the server's copy kept.
    std::string usage = "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
                        "<list name='pocgroups'><entry uri='sip:team@xdm.test'><display-name>Team</display-name>"
                        "</entry></list></resource-lists>";
    server.putDocument(kUsage, XcapServer::user(), "index", usage);
    server.hide(kUsage, "index");
    // The single 404 makes the client believe the document is absent, so it tries to create it.
    // The server still holds its copy, so the conditional PUT gets 412, and later GETs are
    // answered normally.
    server.fail("GET", kUsage, 404);
    core.create(server.root());
    EXPECT_EQ(core.synchronize(), 0);
    EXPECT_EQ(server.document(kUsage, XcapServer::user(), "index"), usage);
    int refused = 0;
    // Each comparison chain yields 0 or 1, so the sum counts the uploads of this usage that were
    // refused.
    for (const XcapServer::Request& r : server.log())
        refused += r.method == "PUT" && r.status == 412 && r.path.find("/" + std::string(kUsage) + "/") != std::string::npos;
    EXPECT_EQ(refused, 1);
    // The group exists only in the text put straight on the server, so the run must have fetched
    // that copy after its upload was refused.
    EXPECT_EQ(velk_get_local_groups(core.core()).size(), 1);
}

TEST_F(XdmSync, ChangedAndVanishedDocumentsAreFetchedOrDroppedFromTheCache)
{
    // Sets the starting point: the standard documents exist on both sides, so the next runs act on
    // differences alone.
    ASSERT_EQ(core.synchronize(), 0);
    server.putDocument(kBuddies, XcapServer::user(), "index",
                       buddyList(buddy("sip:bob@xdm.test", "Bob") + buddy("sip:carol@xdm.test", "Carol")));
    // A name outside the standard set, which the client can learn only from the directory.
    server.putDocument(kBuddies, XcapServer::user(), "extra", buddyList(""));
    ASSERT_EQ(core.synchronize(), 0);
    VelkList<VelkUser> users = velk_get_local_users(core.core());
    ASSERT_EQ(users.size(), 2);
    EXPECT_STREQ(users.at(0).name(), "Bob");
    EXPECT_TRUE(fileExists(core.cacheDir() + "/resource-lists/extra"));

    // The server drops a document: only the cached file goes, nothing is deleted remotely,
    // and the control file still holds every other document.
    server.control("DELETE", "/_control/doc?auid=resource-lists&tree=sip%3Aalice%40xdm.test&doc=extra");
    // Marks where the next run's requests begin, so the DELETE check below looks at that run
    // alone.
    size_t requests = server.log().size();
    ASSERT_EQ(core.synchronize(), 0);
    EXPECT_FALSE(fileExists(core.cacheDir() + "/resource-lists/extra"));
    std::vector<XcapServer::Request> sent = server.log();
    ASSERT_GT(sent.size(), requests) << "the run asked for the directory";
    bool directory = false;
    for (size_t i = requests; i < sent.size(); ++i) {
        EXPECT_NE(sent[i].method, "DELETE");
        directory = directory || sent[i].path.find("/org.openmobilealliance.xcap-directory/") != std::string::npos;
    }
    EXPECT_TRUE(directory);
    std::string control = readWhole(core.cacheDir() + "/xdmc_control.velk");
    // A control line has the form usage|document|ETag. Searching with both bars matches the whole
    // document field, not a part of some longer name.
    EXPECT_EQ(control.find("|extra|"), std::string::npos) << control;
    for (const char* line : {"resource-lists|index|", "rls-services|index|", "org.openmobilealliance.poc-rules|pocrules|",
                             "org.openmobilealliance.group-usage-list|index|"})
        EXPECT_NE(control.find(line), std::string::npos) << line << "\n" << control;
}

TEST_F(XdmSync, OwnedAndInvitedGroupsWithOneUriGiveOneOwnedGroup)
{
    // Uploads the standard documents first, so the ones put below replace them and arrive as
    // changes.
    ASSERT_EQ(core.synchronize(), 0);
    std::string usage =
        "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists' "
        "xmlns:opu='urn:oma:xml:xdm:oma-pocusage' xmlns:ou='urn:oma:xml:xdm:resource-list:oma-uriusage'>"
        "<list name='pocgroups'>"
        "<entry uri='sip:team@xdm.test'><display-name>Invited team</display-name>"
        "<ou:uriusages><opu:pocusage>prearranged</opu:pocusage></ou:uriusages></entry>"
        "<entry uri='sip:chat@xdm.test'><display-name>Chat</display-name>"
        "<ou:uriusages><opu:pocusage>chat</opu:pocusage></ou:uriusages></entry>"
        "</list></resource-lists>";
    server.putDocument(kUsage, XcapServer::user(), "index", usage);
    std::string owned = std::string("<group xmlns='urn:oma:xml:poc:list-service' "
                                    "xmlns:rl='urn:ietf:params:xml:ns:resource-lists'><list-service uri='sip:team@xdm.test'>"
                                    "<display-name>Own team</display-name><list><entry uri='sip:bob@xdm.test'>"
                                    "<rl:display-name>Bob</rl:display-name></entry></list>"
                                    "<invite-members>true</invite-members></list-service></group>");
    server.putDocument(kGroups, XcapServer::user(), "team.xml", owned);
    ASSERT_EQ(core.synchronize(), 0);
    VelkList<VelkGroup> groups = velk_get_local_groups(core.core());
    // Three sources, two groups: the usage list names team and chat, and the owned document names
    // team again. The owned one wins, which the name "Own team" and the flag confirm.
    ASSERT_EQ(groups.size(), 2);
    VelkGroup team = velk_find_group(core.core(), "sip:team@xdm.test");
    EXPECT_STREQ(team.name(), "Own team");
    EXPECT_TRUE(team.flag(VELK_GROUP_FLAG_OWNED));
    EXPECT_EQ(team.members().size(), 1);
    EXPECT_EQ(velk_xdmc_control_find_by_path(core.core(), kGroups, "sip:team@xdm.test").toStdString(), "team.xml");
    EXPECT_EQ(velk_find_group(core.core(), "sip:chat@xdm.test").type(), VELK_GROUP_TYPE_CHAT);
}

TEST_F(XdmSync, UnauthorizedDirectoryEndsTheRunWithoutRetryAndKeepsTheCachedLists)
{
    server.putDocument(kBuddies, XcapServer::user(), "index", buddyList(buddy("sip:bob@xdm.test", "Bob")));
    ASSERT_EQ(core.synchronize(), 0);
    // The same cache with other credentials: Bob's list is on disk from the run before, while the
    // server now turns the client away.
    core.create(server.root(), "wrong-password");
    LogCapture log;
    // Result 3 goes with the state UNAUTHORIZED, as 0 does with SYNCHRONIZED, 1 with ERROR and 2
    // with TIMEOUT.
    EXPECT_EQ(core.synchronize(), 3);
    EXPECT_EQ(velk_get_xdm_service(core.core())->state(), VelkXdmState::UNAUTHORIZED);
    EXPECT_TRUE(log.contains("[xdm_service]: XDM synchronization failed: UNAUTHORIZED"));
    EXPECT_EQ(velk_get_local_users(core.core()).size(), 1) << "rebuilt from the cache";
    // One more pass through the loop lets work that was already queued run, so a second attempt
    // would have a chance to show in the results compared next.
    core.onLoop([] {});
    EXPECT_EQ(XdmRecorder::instance().runResults(), (std::vector<int>{0, 3}));
}

TEST_F(XdmSync, ServerErrorOnAnUploadEndsTheRunWithError)
{
    // The uploads go in the order buddy list, usage list, rules, rls-services. Failing the third
    // leaves the fourth unsent, which the empty rls-services document shows. The fault is used up
    // by one request, so the next run gets through.
    server.fail("PUT", kRules, 500);
    EXPECT_EQ(core.synchronize(), 1);
    EXPECT_EQ(velk_get_xdm_service(core.core())->state(), VelkXdmState::ERROR);
    EXPECT_EQ(server.document(kRls, XcapServer::user(), "index"), "") << "the run stopped at the failure";
    EXPECT_EQ(core.synchronize(), 0) << "the next run uploads what is still missing";
}

TEST_F(XdmSync, TimedOutRunIsRetriedFiveTimesInAll)
{
    // The limit of 300 ms lies well under the stall of 1.0 second, so each attempt gives up on the
    // directory before the server answers.
    velk_xdmc_set_transfer_limits(2000, 300);
    // 100 stalled requests are far more than the attempts expected, so none of them can succeed by
    // outlasting the fault.
    server.stall("GET", "org.openmobilealliance.xcap-directory", 100, 1.0);
    LogCapture log;
    // Started on the service itself, because XdmCore::synchronize() would return after the first
    // of the five results.
    velk_get_xdm_service(core.core())->synchronize();
    ASSERT_TRUE(XdmRecorder::instance().waitForRuns(5, 30000));
    // A sixth attempt would need time to start and report; without this pause the exact comparison
    // below could pass before it arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(XdmRecorder::instance().runResults(), (std::vector<int>{2, 2, 2, 2, 2}));
    EXPECT_EQ(velk_get_xdm_service(core.core())->state(), VelkXdmState::TIMEOUT);
    int failedLines = 0;
    for (const std::string& line : log.texts())
        failedLines += line.find("XDM synchronization failed") != std::string::npos;
    // The failure is logged once for the whole series and not once for each attempt, although each
    // attempt sends its own notification.
    EXPECT_EQ(failedLines, 1);
}

TEST_F(XdmSync, GlobalAccessPointMapIsFetchedOnceAndThenNotModified)
{
    std::string map = "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
                      "<list name='qvx_pocgroupwapmap'><entry uri='sip:regional@xdm.test'>"
                      "<device xmlns='urn:ietf:params:xml:ns:geopriv:held:id'><mac>00:11:22:33:44:55</mac></device>"
                      "<device xmlns='urn:ietf:params:xml:ns:geopriv:held:id'><mac>66:77:88:99:aa:bb</mac></device>"
                      "</entry></list></resource-lists>";
    // Stored in the tree "global" instead of under the user, which is why it has a control file of
    // its own in the cache.
    std::string etag = server.putDocument("resource-lists", "global", "poc-wapmap", map);
    ASSERT_EQ(core.synchronize(), 0);
    EXPECT_EQ(readWhole(core.cacheDir() + "/xdmc_global_control.velk"), "resource-lists|poc-wapmap|" + etag + "\n");
    EXPECT_EQ(cached("resource-lists", "poc-wapmap"), map + std::string(1, '\0'));
    // The map is the first request of a run. With no copy cached yet, there is no ETag to send.
    EXPECT_FALSE(server.log().front().hasIfNoneMatch);
    VelkXdmcWapmap pairs;
    // Runs on the core's loop thread. Filling the local `pairs` by reference works because
    // onLoop() waits for the job to end.
    core.onLoop([&] { EXPECT_EQ(velk_xdmc_load_wapmap(core.core(), &pairs), 0); });
    // One entry with two devices gives two pairs with the same group address, so the map is read
    // per device and not per entry.
    ASSERT_EQ(pairs.size(), 2) << "one pair per access point";
    EXPECT_EQ(pairs[1].first.toStdString(), "66:77:88:99:aa:bb");
    EXPECT_EQ(pairs[1].second.toStdString(), "sip:regional@xdm.test");

    LogCapture log;
    ASSERT_EQ(core.synchronize(), 0);
    std::vector<XcapServer::Request> requests = server.log();
    // Skipping the first element passes over the first run's request for the map, so the match
    // belongs to the second run.
    auto second = std::find_if(requests.begin() + 1, requests.end(),
                               [](const XcapServer::Request& r) { return r.path.find("/global/") != std::string::npos; });
    ASSERT_NE(second, requests.end());
    EXPECT_EQ(second->ifNoneMatch, etag);
    // 304 means the ETag still matched and no body was sent; the client has to go on using its
    // cached map.
    EXPECT_EQ(second->status, 304);
    EXPECT_TRUE(log.contains("[xdmc_global]: poc-wapmap already up to date"));
}

TEST_F(XdmSync, MissingGlobalDocumentDoesNotFailTheRun)
{
    LogCapture log;
    // No map was stored, so its request fails, yet the run ends with 0: the global step is
    // optional, unlike the user's own documents.
    EXPECT_EQ(core.synchronize(), 0);
    EXPECT_TRUE(log.contains("maybe it's not supported in XDMS?"));
    EXPECT_FALSE(fileExists(core.cacheDir() + "/resource-lists/poc-wapmap"));
}

/* A body longer than any document (a server gone wrong has sent gigabytes) fails its request
 * whether its length is announced or not: the global map's step goes on as for any failure,
 * a user document's failure ends the run, and every cached copy stays as it was. */
TEST_F(XdmSync, OversizedBodiesFailTheirRequestAndKeepTheCachedCopies)
{
    const std::string map = "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
                            "<list name='qvx_pocgroupwapmap'/></resource-lists>";
    server.putDocument(kBuddies, "global", "poc-wapmap", map);
    server.putDocument(kBuddies, XcapServer::user(), "index", buddyList(buddy("sip:bob@xdm.test", "Bob")));
    ASSERT_EQ(core.synchronize(), 0);
    // Snapshots of the good copies. The control file counts too: an ETag updated without its
    // document would make the next run believe the old text was current.
    const std::string mapFile = cached(kBuddies, "poc-wapmap");
    const std::string mapControl = readWhole(core.cacheDir() + "/xdmc_global_control.velk");
    const std::string buddiesFile = cached(kBuddies, "index");
    ASSERT_EQ(mapFile, map + std::string(1, '\0'));

    // Gives the list a new ETag, so the directory shows a change and the client really asks for
    // the index. Otherwise the second flood would never be met.
    server.putDocument(kBuddies, XcapServer::user(), "index", buddyList(buddy("sip:carol@xdm.test", "Carol")));
    // With an announced length the client can refuse at the header; with a chunked body it learns
    // the size only as the bytes come in, so the limit has to hold there as well.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "length not announced" : "length announced");
        // One byte over the limit is the smallest size that must be refused. Each flood serves one
        // GET, so both are ordered anew in each round.
        server.flood(kBuddies, "poc-wapmap", VelkHttp::MAX_BODY_SIZE + 1, chunked);
        server.flood(kBuddies, "index", VelkHttp::MAX_BODY_SIZE + 1, chunked);
        LogCapture log;
        // The 1 comes from the buddy list, since the failed map alone does not end a run.
        EXPECT_EQ(core.synchronize(), 1);
        EXPECT_TRUE(log.contains("[xdmc_global]: Could not get poc-wapmap document"));
        EXPECT_TRUE(log.contains("[xdmc]: request: Transfer failed"));
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the bodies, which could be
        // very large.
        EXPECT_TRUE(cached(kBuddies, "poc-wapmap") == mapFile) << "the cached map was replaced";
        EXPECT_EQ(readWhole(core.cacheDir() + "/xdmc_global_control.velk"), mapControl);
        EXPECT_TRUE(cached(kBuddies, "index") == buddiesFile) << "the cached list was replaced";
        // Still Bob, although the server already holds Carol: the failed fetch changed neither the
        // file nor the list built from it. ASSERT guards the at(0) that follows.
        ASSERT_EQ(velk_get_local_users(core.core()).size(), 1);
        EXPECT_STREQ(velk_get_local_users(core.core()).at(0).name(), "Bob");
    }
    // Both floods are used up, so this run gets the real document and Carol replaces Bob.
    ASSERT_EQ(core.synchronize(), 0) << "the next run with sound answers";
    EXPECT_STREQ(velk_get_local_users(core.core()).at(0).name(), "Carol");
}

TEST_F(XdmSync, ProviderSettingsAreAppliedOncePerEtagAndUnknownNamesChangeNothing)
{
    // Four kinds of entry: a number that needs converting, a plain switch, a known setting the
    // provider may not change, and a name the client does not know.
    std::string settings =
        "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'><list name='pocsettings'>"
        "<entry name='location_send_location_minutes'><default_value>10</default_value><blocked>true</blocked></entry>"
        "<entry name='audio_alert_floor_granted'><default_value>false</default_value><blocked>false</blocked></entry>"
        "<entry name='xcap_data_dir'><default_value>/tmp/elsewhere</default_value></entry>"
        "<entry name='no_such_setting'><default_value>1</default_value></entry>"
        "</list></resource-lists>";
    std::string etag = server.putDocument("resource-lists", XcapServer::user(), "pttsettings", settings);
    ASSERT_EQ(core.synchronize(), 0);
    VelkSettingsData* s = core.core()->settings.data();
    // The document gives 10 minutes and the setting holds seconds, so 600 is expected.
    EXPECT_EQ(velk_settings_get_int(s, VELK_SETTINGS_LOCATION_INTERVAL), 600);
    EXPECT_FALSE(velk_settings_get_bool(s, VELK_SETTINGS_FLOOR_GRANTED_SOUND));
    EXPECT_EQ(std::string(velk_settings_get_string(s, VELK_SETTINGS_XCAP_DATA_DIR)), core.cacheDir());
    // The ETag of the applied document is kept among the settings; comparing against it is what
    // limits the provider's values to one application for each version.
    EXPECT_EQ(std::string(velk_settings_get_string(s, VELK_SETTINGS_XDMC_PTTSETTINGS_ETAG)), etag);
    EXPECT_TRUE(velk_is_setting_blocked(core.core(), VELK_SETTINGS_LOCATION_INTERVAL));
    // Its entry says blocked=false: a provider may supply a value and still leave the user free to
    // change it.
    EXPECT_FALSE(velk_is_setting_blocked(core.core(), VELK_SETTINGS_FLOOR_GRANTED_SOUND));

    // The user's own change stays while the provider's document stays the same, also when
    // its fetch fails and the cached copy is dirty.
    velk_settings_set_int(s, VELK_SETTINGS_LOCATION_INTERVAL, 120);
    ASSERT_EQ(core.synchronize(), 0);
    // 120 and not 600: the run found the same ETag and left the user's value alone.
    EXPECT_EQ(velk_settings_get_int(s, VELK_SETTINGS_LOCATION_INTERVAL), 120);
    // Marks the cached copy dirty, as a failed fetch would, and calls the apply step directly, on
    // the loop thread. Were a dirty document treated as new, the value would jump back to 600.
    core.onLoop([&] {
        velk_xdmc_control_set_dirty(core.core(), "resource-lists", "pttsettings", true);
        velk_xdmc_pttsettings_apply(core.core());
    });
    EXPECT_EQ(velk_settings_get_int(s, VELK_SETTINGS_LOCATION_INTERVAL), 120);
}

TEST_F(XdmSync, SynchronizedRunMarksLocalUsersFromTheAccessRules)
{
    server.putDocument(kBuddies, XcapServer::user(), "index",
                       buddyList(buddy("sip:bob@xdm.test", "Bob") + buddy("sip:carol@xdm.test", "Carol") +
                                 buddy("sip:dave@xdm.test", "Dave")));
    // Bob is accepted and Carol rejected by rule; Dave is in neither. The stranger is accepted
    // without being on the buddy list.
    server.putDocument(kRules, XcapServer::user(), "pocrules",
                       "<ruleset xmlns='urn:ietf:params:xml:ns:common-policy'>"
                       "<rule id='accept'><conditions><identity><one id='sip:bob@xdm.test'/>"
                       "<one id='sip:stranger@xdm.test'/></identity></conditions></rule>"
                       "<rule id='reject'><conditions><identity><one id='sip:carol@xdm.test'/></identity></conditions>"
                       "</rule></ruleset>");
    LogCapture log;
    ASSERT_EQ(core.synchronize(), 0);
    EXPECT_EQ(velk_find_user(core.core(), "sip:bob@xdm.test").accessRule(), VELK_ACCESS_RULE_ACCEPTED);
    EXPECT_EQ(velk_find_user(core.core(), "sip:carol@xdm.test").accessRule(), VELK_ACCESS_RULE_BLOCKED);
    EXPECT_EQ(velk_find_user(core.core(), "sip:dave@xdm.test").accessRule(), VELK_ACCESS_RULE_NEITHER);
    EXPECT_TRUE(log.contains("[velk]: VelkUser: sip:carol@xdm.test is blocked"));
    // Bob and the stranger: the accepted users come from the rules, whether or not they are local
    // users.
    EXPECT_EQ(velk_get_accepted_users(core.core()).size(), 2);
    EXPECT_EQ(core.core()->accepted_users.size(), 2) << "the core's own lists follow the cached rules";
    EXPECT_EQ(core.core()->blocked_users.size(), 1);
}

TEST_F(XdmSync, BlockedFlagsMayBeAskedFromAnotherThreadWhileRunsApplyNewDocuments)
{
    // Atomic because two threads use it; with a plain bool the access would be a data race.
    std::atomic<bool> stop{false};
    std::thread asker([&] {
        while (!stop)
            (void)velk_is_setting_blocked(core.core(), VELK_SETTINGS_LOCATION_INTERVAL);
    });
    // The rounds supply 1, 2 and 3 minutes, so each brings a new document and the blocked flags
    // are replaced while the other thread is asking.
    for (int i = 0; i < 3; ++i) {
        std::string settings = "<?xml version='1.0'?><resource-lists xmlns='urn:ietf:params:xml:ns:resource-lists'>"
                               "<list name='pocsettings'><entry name='location_send_location_minutes'><default_value>" +
            std::to_string(i + 1) + "</default_value><blocked>true</blocked></entry></list></resource-lists>";
        server.putDocument("resource-lists", XcapServer::user(), "pttsettings", settings);
        // EXPECT and not ASSERT, because returning here would destroy a thread that was not
        // joined, which ends the process.
        EXPECT_EQ(core.synchronize(), 0);
    }
    // Must come before join(), which would otherwise wait for a loop that never ends.
    stop = true;
    asker.join();
    // The last round's 3 minutes are 180 seconds.
    EXPECT_EQ(velk_settings_get_int(core.core()->settings.data(), VELK_SETTINGS_LOCATION_INTERVAL), 180);
    EXPECT_TRUE(velk_is_setting_blocked(core.core(), VELK_SETTINGS_LOCATION_INTERVAL));
}

TEST_F(XdmSync, LocalListsMayBeReadFromAnotherThreadWhileRunsReplaceThem)
{
    std::atomic<bool> stop{false};
    // Lets the main thread see that the reader has finished at least one full pass.
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop) {
            for (const VelkUser& user : velk_get_local_users(core.core()).elements())
                (void)user.name();
            (void)velk_find_user(core.core(), "sip:bob@xdm.test").name();
            (void)velk_get_local_groups(core.core()).size();
            (void)velk_find_group(core.core(), "sip:team@xdm.test").isNull();
            reads += 1;
        }
    });
    while (reads == 0)
        std::this_thread::yield(); // the reader is inside the lists before the first run ends
    // Each round adds a user, so the list really changes: round i holds Bob and user0 to user i,
    // which is i + 2 entries, from 2 in the first round to 5 in the last.
    for (int i = 0; i < 4; ++i) {
        std::string entries;
        for (int n = 0; n <= i; ++n)
            entries += buddy("sip:user" + std::to_string(n) + "@xdm.test", "User " + std::to_string(n));
        server.putDocument(kBuddies, XcapServer::user(), "index", buddyList(buddy("sip:bob@xdm.test", "Bob") + entries));
        ASSERT_EQ(core.synchronize(), 0);
        EXPECT_EQ(velk_get_local_users(core.core()).size(), i + 2);
    }
    stop = true;
    reader.join();
    EXPECT_STREQ(velk_find_user(core.core(), "sip:bob@xdm.test").name(), "Bob");
}

TEST_F(XdmSync, NoSettingIsBlockedWithoutAProviderDocument)
{
    ASSERT_EQ(core.synchronize(), 0);
    // Looks at keys of different areas, since a missing document has to mean "not blocked" and not
    // "unknown".
    for (int key : {VELK_SETTINGS_LOCATION_INTERVAL, VELK_SETTINGS_AUTOCONNECT, VELK_SETTINGS_PRESENCE_STATUS})
        EXPECT_FALSE(velk_is_setting_blocked(core.core(), key)) << key;
}

TEST_F(XdmSync, ServerChosenDocumentNamesNeverLeaveTheCache)
{
    // A directory entry naming a path outside its folder is ignored, not fetched or written.
    server.putDocument(kBuddies, XcapServer::user(), "..", buddyList(""));
    // Here the usage itself is the step upwards: joined to the cache path, it would put a settings
    // file beside the cache folder, in the core's own directory.
    server.putDocument("..", XcapServer::user(), "ptt_settings.ini", buddyList(""));
    LogCapture log;
    // An unusable entry is skipped with a log line and the run still succeeds, so one bad name
    // does not keep the user's other documents from synchronising.
    EXPECT_EQ(core.synchronize(), 0);
    for (const XcapServer::Request& r : server.log())
        EXPECT_EQ(r.path.find("/.."), std::string::npos) << r.path;
    EXPECT_TRUE(log.contains("Ignoring unusable entry"));
    EXPECT_FALSE(fileExists(core.cacheDir() + "/../ptt_settings.ini"));
}

TEST_F(XdmSync, ServerListedUsagesOutsideTheClientsAreNeverCachedAndForeignFilesNeverDeleted)
{
    ASSERT_EQ(core.synchronize(), 0);
    // Files in the cache base the client never wrote, under names the server lists.
    for (std::string folder : {"victim", "resource-lists"}) {
        // The result is not looked at because resource-lists may already exist from the first run;
        // mkdir() then fails and the folder is used as it is.
        mkdir((core.cacheDir() + "/" + folder).c_str(), 0700);
        std::ofstream(core.cacheDir() + "/" + folder + "/secret", std::ios::binary) << "keep me";
    }
    // The first two entries belong to usages the client does not handle. The third is in a usage
    // it does handle, but its name matches a file the client did not write.
    server.putDocument(".ssh", XcapServer::user(), "authorized_keys", buddyList(""));
    server.putDocument("victim", XcapServer::user(), "secret", buddyList(""));
    server.putDocument(kBuddies, XcapServer::user(), "secret", buddyList(""));
    server.fail("GET", kBuddies, 500, 2); // the global map, then the listed "secret": never fetched
    // The listed "secret" is wanted but its fetch fails, so it must not be recorded as cached;
    // otherwise the next run would take the foreign file for its own.
    EXPECT_EQ(core.synchronize(), 1);
    // The first letter picks the usage: "authorized_keys" goes with .ssh and "secret" with victim.
    for (const char* doc : {"authorized_keys", "secret"})
        server.control("DELETE", std::string("/_control/doc?auid=") + (doc[0] == 'a' ? ".ssh" : "victim") +
                                     "&tree=sip%3Aalice%40xdm.test&doc=" + doc);
    server.control("DELETE", "/_control/doc?auid=resource-lists&tree=sip%3Aalice%40xdm.test&doc=secret");
    // The entries are now gone from the server, which is when a run drops cached files. Only
    // documents the client stored itself may go, so the foreign files have to survive this run.
    EXPECT_EQ(core.synchronize(), 0);

    EXPECT_FALSE(fileExists(core.cacheDir() + "/.ssh"));
    EXPECT_EQ(readWhole(core.cacheDir() + "/victim/secret"), "keep me");
    EXPECT_EQ(readWhole(core.cacheDir() + "/resource-lists/secret"), "keep me");
    for (const XcapServer::Request& r : server.log()) {
        EXPECT_EQ(r.path.find("/.ssh/"), std::string::npos) << r.path;
        EXPECT_EQ(r.path.find("/victim/"), std::string::npos) << r.path;
    }
    std::string control = readWhole(core.cacheDir() + "/xdmc_control.velk");
    // The control file is the client's record of what it owns in the cache; a foreign name in it
    // would expose that file to the clean-up of a later run.
    EXPECT_EQ(control.find("secret"), std::string::npos) << control;
    EXPECT_EQ(control.find(".ssh"), std::string::npos) << control;
}

TEST_F(XdmSync, RunWithoutUserAddressOrRootEndsWithError)
{
    // Changed on the live core, so the run starts but cannot build a request. It must still send
    // its notification, or synchronize() would return -1 after the wait.
    velk_settings_set_string(core.core()->settings.data(), VELK_SETTINGS_XCAP_ROOT_URI, "");
    LogCapture log;
    EXPECT_EQ(core.synchronize(), 1);
    EXPECT_TRUE(log.contains("[xdmc]: Cannot create request: XCAP ROOT URI not set"));
}

// A plain TEST without the fixture: the check takes just a key, so neither server nor core is
// needed.
TEST(XdmProviderSettings, IdentityCredentialsServersAndPathsAreNeverTheProvidersToSet)
{
    // Keys a provider's document must not change, with the plain number 99 among them. The
    // explicit int list lets it stand beside the named constants.
    for (int key : std::initializer_list<int>{VELK_SETTINGS_POC_USER_PASSWORD, VELK_SETTINGS_SIP_PROXY_ADDRESS, VELK_SETTINGS_XCAP_ROOT_URI,
                    VELK_SETTINGS_XCAP_DATA_DIR, VELK_SETTINGS_MESSAGE_DATABASE_DIR, VELK_SETTINGS_RCS_SERVER_URL,
                    VELK_SETTINGS_POC_USER, VELK_SETTINGS_XDMC_PTTSETTINGS_ETAG, 99})
        EXPECT_FALSE(velk_xdmc_pttsettings_may_set(key)) << key;
    // The counterpart: a check that refused everything would pass the loop above, so some keys
    // have to be allowed.
    for (int key : std::initializer_list<int>{VELK_SETTINGS_LOCATION_INTERVAL, VELK_SETTINGS_FLOOR_GRANTED_SOUND, VELK_SETTINGS_AUTOCONNECT,
                    VELK_SETTINGS_POC_SETTINGS_ISB, VELK_SETTINGS_SECURITY_PASSWORD})
        EXPECT_TRUE(velk_xdmc_pttsettings_may_set(key)) << key;
}

/* Counts the PoC events the core's handler receives. */
int pocEvents(int code)
{
    int n = 0;
    // events() returns a copy, so the recorder is not locked while counting and further events can
    // arrive.
    for (const VelkEvent& event : XdmRecorder::instance().events())
        n += event.type() == code;
    return n;
}

TEST_F(XdmSync, PocServiceConnectsWhenSipRegistersAfterTheDirectorySynchronized)
{
    ASSERT_EQ(core.synchronize(), 0);
    VelkPocService* poc = velk_get_poc_service(core.core());
    ASSERT_NE(poc, nullptr);
    // A synchronised directory alone is not enough; the service also needs SIP registration, which
    // comes next.
    EXPECT_EQ(poc->state(), VelkPocService::DISCONNECTED) << "SIP is not connected";
    core.core()->sip_service->connect(VelkSipService::ONLINE);
    // Reports the registration by hand, on the loop thread, so the test needs no SIP server.
    core.onLoop([this] { core.core()->sip_service->registered(); });
    EXPECT_EQ(poc->state(), VelkPocService::CONNECTED);
    EXPECT_EQ(pocEvents(VELK_EVENT_POC_CONNECTED), 1);

    ASSERT_EQ(core.synchronize(), 0) << "a later run while connected";
    // Still 1: a later run finds the service connected and must not announce the connection again.
    EXPECT_EQ(pocEvents(VELK_EVENT_POC_CONNECTED), 1);
    // Losing the network ends the PoC connection as well, and the application hears of it through
    // one event of its own.
    core.onLoop([this] { core.core()->sip_service->NetworkConnectionLost(); });
    EXPECT_EQ(poc->state(), VelkPocService::DISCONNECTED);
    EXPECT_EQ(pocEvents(VELK_EVENT_POC_DISCONNECTED), 1);
}

} // namespace
