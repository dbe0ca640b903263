// XCAP requests: composition, status mapping and header reading, and real exchanges with the
// test bed's XCAP server (kamailio) through the blocking and the asynchronous paths.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "log_capture.h"
#include "test_xdm_support.h"
#include "testbed.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_xdm_cache.h"
#include "velk_xdm_request.h"
#include "velk_xdm_service.h"

namespace {

// Success is a short list, not the whole 2xx range: 200, 201 and 304 give 0, while 202 and 204
// give 1 just like 404 or 500. Refused credentials, 401 and 403, have their own result 3.
TEST(XdmStatus, HttpStatusesMapToResults)
{
    struct Case {
        long status;
        int result;
    } cases[] = {{200, 0}, {201, 0}, {304, 0}, {401, 3}, {403, 3}, {400, 1}, {404, 1}, {405, 1}, {409, 1},
                 {412, 1}, {415, 1}, {500, 1}, {204, 1}, {202, 1}, {302, 1}, {503, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(velk_xdmc_status_result(c.status), c.result) << c.status;
}

// The match is exact in case and needs the blank after the colon, so "Etag: " and "ETag:" without
// a blank both leave the tag null. A tag that is found keeps its quotes and its W/ prefix but
// loses the line ending.
TEST(XdmHeaders, OnlyAnEtagHeaderSpelledSoAndFollowedByABlankGivesTheTag)
{
    struct Case {
        std::string line;
        const char* etag; // null: none
    } cases[] = {{"ETag: \"abc-1\"\r\n", "\"abc-1\""}, {"ETag: W/\"x\"\r\n", "W/\"x\""},
                 {"ETag:\"abc\"\r\n", nullptr},       {"Etag: \"abc\"\r\n", nullptr},
                 {"etag: \"abc\"\r\n", nullptr},      {"Content-Type: text/xml\r\n", nullptr}};
    for (const Case& c : cases) {
        // A fresh response for each row, so a tag read from an earlier row cannot hide a missing
        // one.
        velk_xdmc_response_s response;
        std::string line = c.line;
        // The return value must be the full line length even for a header that is ignored.
        EXPECT_EQ(http_server_copy_headers(&line[0], 1, line.size(), &response), line.size());
        if (c.etag)
            EXPECT_EQ(response.etag.toStdString(), c.etag) << c.line;
        else
            EXPECT_TRUE(response.etag.isNull()) << c.line;
    }
}

TEST(XdmBody, ReceivedBytesStayZeroTerminatedAndUploadsComeInPieces)
{
    velk_xdmc_response_s response;
    char first[] = "<a>", second[] = "</a>";
    EXPECT_EQ(http_client_copy_data(first, 1, 3, &response), 3u);
    // The byte count is the product of the two numbers: 2 times 2 gives the 4 bytes of "</a>".
    // They are appended to the 3 bytes already held, and neither call passes the array's own
    // terminator, so the string comparison below depends on the one kept by the response.
    EXPECT_EQ(http_client_copy_data(second, 2, 2, &response), 4u);
    EXPECT_STREQ(response.received.constData(), "<a></a>");

    velk_xdmc_request_s request;
    request.body = "0123456789";
    char buffer[4];
    std::string sent;
    size_t n;
    // The request remembers how far it has been read. With room for 4 bytes a call, the ten digits
    // need at least three calls, and a return of 0 marks the end.
    while ((n = http_server_copy_data(buffer, 1, sizeof(buffer), &request)) > 0)
        sent.append(buffer, n);
    EXPECT_EQ(sent, "0123456789");
}

// Fixture for exchanges with the real server: each test gets a core set up for alice and a
// document named after the test. Requests come from make(), and blocking() runs one exchange and
// hands back a copy of the response.
class XdmRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // A fatal failure here keeps the test body from running with accounts that were never
        // loaded.
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        const Testbed::Account* alice = kamailio.account("alice");
        ASSERT_NE(alice, nullptr);
        core.create(kamailio.xcapRoot, alice->password, "alice", kamailio.domain);
        // A document of this test's own, so the cases don't see each other's.
        document = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Removes what an earlier run may have left. The result is ignored because a missing
        // document gives 404, which maps to 1. The core must already exist at this point.
        blocking(VELK_XDMC_DELETE, nullptr);
    }

    // The limits are set without naming a core, so the short ones of the timeout test would
    // otherwise carry over into later tests.
    void TearDown() override { velk_xdmc_set_transfer_limits(5000, 10000); }

    // A null body selects the constructor without a content type. The result is null when the
    // request cannot be created, for instance when the user address is empty.
    velk_xdmc_request_s* make(unsigned method, const char* body)
    {
        return body ? velk_xdmc_request_new_with_data(core.core(), method, "resource-lists", document.c_str(),
                                                       "application/resource-lists+xml", body)
                    : velk_xdmc_request_new(core.core(), method, "resource-lists", document.c_str());
    }

    /* One blocking exchange on the events thread, as the edits make them. */
    velk_xdmc_response_s blocking(unsigned method, const char* body, const char* etag = nullptr, bool conditional = false)
    {
        velk_xdmc_response_s out;
        // The lambda fills out by reference and out is returned straight afterwards, so this
        // relies on onLoop() returning only once the lambda has run.
        core.onLoop([&] {
            velk_xdmc_request_s* request = make(method, body);
            // On a GET a matching tag brings 304 instead of the text; on a PUT a tag that no
            // longer matches brings 412.
            velk_xdmc_request_set_etag(request, etag);
            // The two sends differ in ownership. The conditional one returns a response of its own
            // and the request is not touched here again; the plain one fills a response made
            // beforehand and leaves the request to be destroyed below.
            velk_xdmc_response_s* response = conditional ? velk_xdmc_request_cond_send_response(request, core.core())
                                                         : velk_xdmc_response_new();
            if (!conditional) {
                velk_xdmc_request_send_blocking(request, response);
                velk_xdmc_request_destroy(request);
            }
            // Copied before the response is destroyed, so callers can inspect it after the loop
            // has moved on.
            out = *response;
            velk_xdmc_response_destroy(response);
        });
        return out;
    }

    // The display name is the one part that varies, so comparing whole bodies tells which write
    // the server kept. The name goes in unescaped and must be plain XML text.
    std::string list(const char* name)
    {
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource-lists "
                           "xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"oma_pocbuddylist\"><entry "
                           "uri=\"sip:bob@poc.test\"><display-name>") +
            name + "</display-name></entry></list></resource-lists>";
    }

    Testbed::Kamailio kamailio;
    XdmCore core{"request"};
    std::string document;
};

TEST_F(XdmRequest, UrlCarriesTheUserAddressUnescapedAndTheSelectorEscaped)
{
    velk_xdmc_request_s* request = make(VELK_XDMC_GET, nullptr);
    ASSERT_NE(request, nullptr);
    // Slashes between the steps stay as they are, while the one inside the quoted value
    // 'sip:x/y@d' must become %2F, or it would read as another step.
    velk_xdmc_request_set_path(request, "/~~/resource-lists/list[@name='a b']/entry[@uri='sip:x/y@d']");
    velk_xdmc_response_s response;
    velk_xdmc_request_prepare_to_send(request, &response);
    EXPECT_EQ(request->url.toStdString(),
              kamailio.xcapRoot + "/resource-lists/users/" + kamailio.aor("alice") + "/" + document +
                  "/~~/resource-lists/list%5B%40name%3D%27a%20b%27%5D/entry%5B%40uri%3D%27sip%3Ax%2Fy%40d%27%5D");
    // Preparing the same request again rebuilds the URL from nothing: the global scope replaces
    // "users" and the address, and the empty path drops the "/~~" part.
    velk_xdmc_request_set_scope(request, VELK_XDMC_SCOPE_GLOBAL);
    velk_xdmc_request_set_path(request, "");
    velk_xdmc_request_prepare_to_send(request, &response);
    EXPECT_EQ(request->url.toStdString(), kamailio.xcapRoot + "/resource-lists/global/" + document);
    velk_xdmc_request_destroy(request);
}

TEST_F(XdmRequest, DocumentLifeWithEntityTags)
{
    velk_xdmc_response_s created = blocking(VELK_XDMC_PUT, list("Bob").c_str());
    EXPECT_EQ(created.result, 0) << created.http_status;
    ASSERT_FALSE(created.etag.isNull());

    velk_xdmc_response_s got = blocking(VELK_XDMC_GET, nullptr);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.received.toStdString(), list("Bob"));
    EXPECT_EQ(got.etag, created.etag);

    // A 304 counts as success but carries no text, so result 0 alone does not mean that a document
    // was received.
    velk_xdmc_response_s unchanged = blocking(VELK_XDMC_GET, nullptr, created.etag.constData());
    EXPECT_EQ(unchanged.http_status, 304u);
    EXPECT_EQ(unchanged.result, 0);
    EXPECT_TRUE(unchanged.received.isNull());

    velk_xdmc_response_s stale = blocking(VELK_XDMC_PUT, list("Mallory").c_str(), "\"stale\"");
    EXPECT_EQ(stale.http_status, 412u);
    EXPECT_EQ(stale.result, 1);

    EXPECT_EQ(blocking(VELK_XDMC_DELETE, nullptr).result, 0);
    velk_xdmc_response_s gone = blocking(VELK_XDMC_GET, nullptr);
    EXPECT_EQ(gone.http_status, 404u);
    EXPECT_EQ(gone.result, 1);
}

TEST_F(XdmRequest, ConditionalSendTakesTheCleanCachedTagAndKeepsAWholeDocumentAfter412)
{
    velk_xdmc_response_s created = blocking(VELK_XDMC_PUT, list("Bob").c_str());
    ASSERT_EQ(created.result, 0);
    core.onLoop([&] {
        velk_xdmc_control_add(core.core(), "resource-lists", document.c_str(), created.etag.constData(), true, "");
        // The entry has to be clean for its tag to be used as the precondition; the last step of
        // this test shows that a dirty one is passed over.
        velk_xdmc_control_set_dirty(core.core(), "resource-lists", document.c_str(), false);
    });
    EXPECT_EQ(blocking(VELK_XDMC_PUT, list("Robert").c_str(), nullptr, true).result, 0) << "If-Match held";

    // The cached tag is stale now: the whole document is not forced over the server's.
    velk_xdmc_response_s refused = blocking(VELK_XDMC_PUT, list("Mallory").c_str(), nullptr, true);
    EXPECT_EQ(refused.http_status, 412u);
    EXPECT_EQ(refused.result, 1);
    // Read back without a tag to prove that the refused text never replaced "Robert".
    EXPECT_EQ(blocking(VELK_XDMC_GET, nullptr).received.toStdString(), list("Robert"));
    bool dirty = false;
    // The refusal has marked the entry dirty, and that is what lets the "Carol" write through
    // afterwards.
    core.onLoop([&] { dirty = velk_xdmc_control_find(core.core(), "resource-lists", document.c_str())->dirty; });
    EXPECT_TRUE(dirty) << "fetched by the next run";

    // A dirty entry gives no precondition at all.
    EXPECT_EQ(blocking(VELK_XDMC_PUT, list("Carol").c_str(), nullptr, true).result, 0);
}

TEST_F(XdmRequest, WholeDocumentWritesAreMadeOnTheServersCopy)
{
    // No copy anywhere: created only where none is.
    std::vector<std::string> rebasedOn;
    std::string name = "Bob";
    // The body is produced by a callback that reads name when called, so changing name changes
    // what the next write sends. The second callback is given the server's current text, or a null
    // array if there is none, and decides whether the write may go on.
    velk_xdmc_whole_write write{"resource-lists", document.c_str(), "application/resource-lists+xml",
                                [&] { return QByteArray::fromStdString(list(name.c_str())); },
                                [&](const QByteArray& current) {
                                    rebasedOn.push_back(current.isNull() ? "(none)" : current.toStdString());
                                    return true;
                                }};
    velk_xdmc_response_s written;
    // Runs one write on the events thread, starting from the given tag, and keeps the response in
    // written for its new tag.
    auto write_ = [&](const QByteArray& etag) {
        core.onLoop([&] {
            velk_xdmc_response_s* response = velk_xdmc_write_document(core.core(), write, etag);
            written = *response;
            velk_xdmc_response_destroy(response);
        });
        return written.result;
    };
    EXPECT_EQ(write_(QByteArray()), 0);
    EXPECT_EQ(rebasedOn, std::vector<std::string>{"(none)"});
    QByteArray first = written.etag;

    // Another client writes; our tag is stale: the edit is made again on its text.
    velk_xdmc_response_s other = blocking(VELK_XDMC_PUT, list("Mallory").c_str(), first.constData());
    ASSERT_EQ(other.result, 0);
    name = "Robert";
    // The tag is out of date, yet the write succeeds: the rebase callback is called once more, now
    // with the "Mallory" text, and the body is sent against that copy.
    EXPECT_EQ(write_(first), 0);
    ASSERT_EQ(rebasedOn.size(), 2u);
    EXPECT_EQ(rebasedOn[1], list("Mallory"));

    EXPECT_EQ(blocking(VELK_XDMC_GET, nullptr).received.toStdString(), list("Robert"));

    // A rebase that cannot be made fails the write without sending it.
    write.rebase = [](const QByteArray&) { return false; };
    // A name not used before, so it would show in the read below if the write had gone out after
    // all.
    name = "Zed";
    EXPECT_EQ(write_(QByteArray()), 1);
    EXPECT_EQ(blocking(VELK_XDMC_GET, nullptr).received.toStdString(), list("Robert"));
}

TEST_F(XdmRequest, WrongPasswordIsUnauthorized)
{
    // Replaces the core from SetUp(), whose clean-up request has already run with the right
    // password.
    core.create(kamailio.xcapRoot, "not-the-password", "alice", kamailio.domain);
    EXPECT_EQ(blocking(VELK_XDMC_GET, nullptr).result, 3);
}

TEST_F(XdmRequest, AsynchronousSendCompletesOnTheEventsThread)
{
    ASSERT_EQ(blocking(VELK_XDMC_PUT, list("Bob").c_str()).result, 0);
    struct Seen {
        // Set last in call(), after the plain fields, so once the waiting thread sees it true the
        // other fields can be read without a lock.
        std::atomic<bool> done{false};
        bool onLoop = false;
        int result = -1;
        std::string body;
    } seen;
    struct Completion : velk_xdmc_completion_t {
        Completion(Seen* s, velk* c) : seen(s), core(c) {}
        void call(velk_xdmc_response_s* response) override
        {
            seen->onLoop = velk_is_events_thread(core);
            seen->result = response->result;
            seen->body = response->received.toStdString();
            seen->done = true;
        }
        Seen* seen;
        velk* core;
    };
    core.onLoop([&] {
        // The test keeps no pointer to the request or the completion and frees neither; both are
        // handed over with the send.
        velk_xdmc_request_send(make(VELK_XDMC_GET, nullptr), velk_get_http_client(core.core()),
                               new Completion(&seen, core.core()));
    });
    // Waits at most 500 times 10 ms, about five seconds, so a lost completion fails the test and
    // does not hang it.
    for (int i = 0; i < 500 && !seen.done; ++i)
        usleep(10000);
    ASSERT_TRUE(seen.done);
    // An empty task on the events thread: when it has run, call() has returned and no longer uses
    // seen, which lives on this stack.
    core.onLoop([] {});
    EXPECT_TRUE(seen.onLoop);
    EXPECT_EQ(seen.result, 0);
    EXPECT_EQ(seen.body, list("Bob"));
}

TEST_F(XdmRequest, TimeoutAndRefusedConnection)
{
    // A listener that never accepts: the connection is made, nothing ever answers.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    // The port was left at 0, so the system chose one at bind(); it is read back here for the URL.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The system completes connections into this queue without accept(), so the client connects
    // and then waits for an answer until its limit ends the exchange with result 2.
    listen(listener, 4);
    velk_xdmc_set_transfer_limits(1000, 300);
    core.create("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/xcap-root",
                kamailio.account("alice")->password, "alice", kamailio.domain);
    EXPECT_EQ(blocking(VELK_XDMC_GET, nullptr).result, 2);
    close(listener);

    // With no listener on the port the connection is refused at once, and that is the general
    // result 1, not the timeout's 2.
    core.create("http://127.0.0.1:" + std::to_string(Testbed::freePort()) + "/xcap-root", "x", "alice", kamailio.domain);
    EXPECT_EQ(blocking(VELK_XDMC_GET, nullptr).result, 1);
}

TEST_F(XdmRequest, NoRequestWithoutAddressOrRoot)
{
    LogCapture log;
    EXPECT_EQ(velk_xdmc_request_new(nullptr, VELK_XDMC_GET, "a", "b"), nullptr);
    velk_settings_set_string(core.core()->settings.data(), VELK_SETTINGS_POC_USER, "");
    EXPECT_EQ(make(VELK_XDMC_GET, nullptr), nullptr);
    EXPECT_TRUE(log.contains("[xdmc]: Cannot create request: PoC user address not set"));
    // A null request is accepted and reported as a failure, so the null from a failed creation can
    // be passed straight on.
    EXPECT_EQ(velk_xdmc_request_cond_send(nullptr, core.core()), 1);
}

} // namespace
