// The test bed's servers, checked with real peers: sipp for SIP, libcurl for
// XCAP. A failure here means the fixture is broken, not the engine.

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>

#include "testbed.h"

using Testbed::Kamailio;
using Testbed::Sipp;
using Testbed::Transport;

namespace {

// EXPECT rather than ASSERT, because ASSERT_* returns without a value and so needs a void
// function. After a failed load the caller still gets an object, so a test that needs accounts has
// to check for them itself.
Kamailio loadKamailio()
{
    Kamailio kamailio;
    std::string error;
    EXPECT_TRUE(Kamailio::load(&kamailio, &error)) << error;
    return kamailio;
}

// A name no other test process uses, for documents and notes.
std::string uniqueName(const std::string& stem)
{
    // The pid separates processes running at the same time and the counter separates calls within
    // one process: "note" in process 4711 gives "note-4711-1", then "note-4711-2".
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// An unknown user does not fail here. The placeholder text goes out as the password, and the test
// fails later on the server's answer.
std::string password(const Kamailio& kamailio, const std::string& user)
{
    const Testbed::Account* account = kamailio.account(user);
    return account ? account->password : "no such account";
}

enum class Credentials { Right, Wrong };
enum class UserName { Plain, UriForm }; // "alice" or "sip:alice@poc.test"

std::string userName(const Kamailio& kamailio, const std::string& user, UserName form)
{
    return form == UserName::UriForm ? kamailio.aor(user) : user;
}

// With Credentials::Wrong no account is looked up, so this also serves users that have none, such
// as "mallory" in the case tables.
std::string secret(const Kamailio& kamailio, const std::string& user, Credentials credentials)
{
    return credentials == Credentials::Right ? password(kamailio, user) : "wrong-password";
}

// ---------------------------------------------------------------- registrar

struct RegisterCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    Transport transport;
    // Selects the server address through sipAddress() and also says whether the challenge must
    // offer qop.
    bool qop;
    // The address being registered; authUser is the identity that answers the challenge. They
    // differ only in the case that expects 403.
    const char* aorUser;
    const char* authUser;
    UserName form;
    Credentials credentials;
    int finalStatus; // status of the response to the REGISTER with credentials
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RegisterCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const RegisterCase& c, std::ostream* out)
{
    *out << c.name;
}

class Registrar : public testing::TestWithParam<RegisterCase> {};

TEST_P(Registrar, AnswersDigestRegister)
{
    const RegisterCase& c = GetParam();
    Kamailio kamailio = loadKamailio();
    ASSERT_FALSE(kamailio.accounts.empty());

    Sipp::Options options;
    // Both refusals, 401 and 403, share one scenario; which of the two arrived is checked at the
    // end of the test.
    options.scenario = c.finalStatus == 200 ? "register.xml" : "register_refused.xml";
    options.remote = kamailio.sipAddress(c.qop);
    options.transport = c.transport;
    options.keys = {{"domain", kamailio.domain}, {"aor_user", c.aorUser}};
    options.authUser = userName(kamailio, c.authUser, c.form);
    options.authPassword = secret(kamailio, c.authUser, c.credentials);
    Sipp sipp(options);
    std::string error;
    ASSERT_EQ(sipp.run(&error), Sipp::kAllCallsPassed) << error << sipp.report();

    std::vector<std::string> responses = sipp.receivedResponses();
    // The challenge and the answer to the second REGISTER. With one response, front() would also
    // be the last message, and a wrong-password case could take the challenge's 401 for the final
    // refusal.
    ASSERT_GE(responses.size(), 2u) << sipp.report();
    const std::string& challenge = responses.front();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(challenge.rfind("SIP/2.0 401", 0), 0u) << challenge;
    EXPECT_NE(challenge.find("realm=\"" + kamailio.realm + "\""), std::string::npos) << challenge;
    // Checks both directions: qop must be offered when the case asks for it and must be absent
    // when it does not.
    EXPECT_EQ(challenge.find("qop=\"auth\"") != std::string::npos, c.qop) << challenge;
    EXPECT_EQ(sipp.receivedStatusCodes().back(), c.finalStatus) << sipp.report();
}

const auto kUdp = Transport::Udp;
const auto kTcp = Transport::Tcp;
const auto kPlain = UserName::Plain;
const auto kRight = Credentials::Right;
const auto kWrong = Credentials::Wrong;

// In the last case bob's credentials are right but the address is alice's, so the expected status
// is 403, not the 401 of a failed login.
const RegisterCase kRegisterCases[] = {
    {"udpQop", kUdp, true, "alice", "alice", kPlain, kRight, 200},
    {"tcpQop", kTcp, true, "alice", "alice", kPlain, kRight, 200},
    {"udpNoQop", kUdp, false, "bob", "bob", kPlain, kRight, 200},
    {"tcpNoQop", kTcp, false, "bob", "bob", kPlain, kRight, 200},
    {"uriFormUserName", kTcp, true, "carol", "carol", UserName::UriForm, kRight, 200},
    {"wrongPasswordUdp", kUdp, true, "alice", "alice", kPlain, kWrong, 401},
    {"wrongPasswordTcpNoQop", kTcp, false, "alice", "alice", kPlain, kWrong, 401},
    {"unknownUser", kUdp, true, "mallory", "mallory", kPlain, kWrong, 401},
    {"someoneElsesAddress", kUdp, true, "alice", "bob", kPlain, kRight, 403},
};

// Names the tests after their cases instead of by index, for example
// Kamailio/Registrar.AnswersDigestRegister/udpQop.
INSTANTIATE_TEST_SUITE_P(Kamailio, Registrar, testing::ValuesIn(kRegisterCases),
                         [](const testing::TestParamInfo<RegisterCase>& info) {
                             return std::string(info.param.name);
                         });

// ----------------------------------------------------------------- presence

TEST(KamailioPresence, PublishedStateReachesSubscriber)
{
    Kamailio kamailio = loadKamailio();
    // A fresh note per run, so that state left by an earlier run cannot satisfy the search at the
    // end.
    std::string note = uniqueName("note");
    std::string error;

    Sipp::Options publish;
    publish.scenario = "publish.xml";
    publish.remote = kamailio.sipAddress();
    publish.keys = {{"domain", kamailio.domain}, {"aor_user", "carol"}, {"note", note}};
    publish.authUser = "carol";
    publish.authPassword = password(kamailio, "carol");
    Sipp publisher(publish);
    // Publishing has to succeed before the subscriber starts; otherwise there would be no note to
    // wait for.
    ASSERT_EQ(publisher.run(&error), Sipp::kAllCallsPassed) << error << publisher.report();

    Sipp::Options subscribe;
    subscribe.scenario = "subscribe.xml";
    subscribe.remote = kamailio.sipAddress(false);
    subscribe.keys = {{"domain", kamailio.domain}, {"aor_user", "bob"}, {"target", "carol"}};
    subscribe.authUser = "bob";
    subscribe.authPassword = password(kamailio, "bob");
    Sipp subscriber(subscribe);
    ASSERT_EQ(subscriber.run(&error), Sipp::kAllCallsPassed) << error << subscriber.report();
    // Only a NOTIFY can have brought the publisher's note to the subscriber.
    EXPECT_NE(subscriber.messages().find("<note>" + note + "</note>"), std::string::npos)
        << subscriber.report();
}

// --------------------------------------------------------------------- XCAP

struct HttpAnswer {
    // Stays 0 when no HTTP response arrived, which matches none of the statuses the tests expect.
    long status = 0;
    std::string body;
    std::string etag;
};

// An empty contentType or ifNoneMatch means the header is not sent. The body is used only for PUT.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string user;
    std::string password;
    std::string body;
    std::string contentType;
    std::string ifNoneMatch;
};

// libcurl may deliver one body in several pieces, hence the append. Returning anything but the
// full byte count would make it abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Called once per header line, including those of the 401 that precedes a Digest login, so the
// last ETag seen wins. The data has no terminating null, so it is copied by length before
// comparing.
size_t takeEtag(char* data, size_t size, size_t count, void* out)
{
    std::string line(data, size * count);
    if (strncasecmp(line.c_str(), "ETag:", 5) == 0) {
        std::string value = line.substr(5);
        value.erase(0, value.find_first_not_of(" \t"));
        // Trims the line end but keeps the quotes: ETag: "abc" yields "abc" with its quotes, ready
        // to be sent back in If-None-Match. For a blank value find_last_not_of returns npos, npos
        // + 1 is 0, and everything is erased.
        value.erase(value.find_last_not_of("\r\n \t") + 1);
        *static_cast<std::string*>(out) = value;
    }
    return size * count;
}

// Performs one request on a fresh handle, so no login state carries over between calls. A
// transport error is recorded as a test failure, yet the answer is still returned.
HttpAnswer http(const HttpRequest& request)
{
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    if (!request.contentType.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + request.contentType).c_str());
    if (!request.ifNoneMatch.empty())
        headers = curl_slist_append(headers, ("If-None-Match: " + request.ifNoneMatch).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Replaces only the method word. For PUT it is the POSTFIELDS option below that makes libcurl
    // send a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "PUT") {
        // libcurl keeps this pointer without copying the data, so request.body must stay unchanged
        // until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl first sends the request without credentials and repeats it after the 401 challenge.
    // The status read below is that of the last response, so a 401 there means the login itself
    // was refused.
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, takeEtag);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.etag);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode result = curl_easy_perform(curl);
    EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result) << " " << request.url;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    // The handle refers to this list without copying it, so it may be freed only after the
    // transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

// The tests compare this text byte for byte with what the server returns, so it must be exactly
// what was uploaded.
const char* kResourceLists =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">\n"
    "  <list name=\"friends\"><entry uri=\"sip:bob@poc.test\"/></list>\n"
    "</resource-lists>\n";

std::string documentUrl(const Kamailio& kamailio, const std::string& owner,
                        const std::string& name)
{
    return kamailio.xcapRoot + "/resource-lists/users/" + kamailio.aor(owner) + "/" + name;
}

HttpAnswer putDocument(const Kamailio& kamailio, const std::string& owner,
                       const std::string& name)
{
    HttpRequest put;
    put.method = "PUT";
    put.url = documentUrl(kamailio, owner, name);
    put.user = owner;
    put.password = password(kamailio, owner);
    put.body = kResourceLists;
    put.contentType = "application/resource-lists+xml";
    return http(put);
}

TEST(KamailioXcap, DocumentRoundTrip)
{
    Kamailio kamailio = loadKamailio();
    std::string name = uniqueName("testbed") + ".xml";
    HttpAnswer stored = putDocument(kamailio, "carol", name);
    // 201 reports a newly created document, 200 a replaced one; either will do here.
    ASSERT_TRUE(stored.status == 200 || stored.status == 201) << stored.status;
    // An empty tag would make http() leave out If-None-Match, and the 304 check below would then
    // test nothing conditional.
    ASSERT_FALSE(stored.etag.empty());

    HttpRequest get;
    get.url = documentUrl(kamailio, "carol", name);
    get.user = "carol";
    get.password = password(kamailio, "carol");
    HttpAnswer read = http(get);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, kResourceLists);
    EXPECT_EQ(read.etag, stored.etag);

    get.ifNoneMatch = stored.etag;
    EXPECT_EQ(http(get).status, 304);
    // Cleared before the copy below, so that both the DELETE and the last GET go out
    // unconditionally.
    get.ifNoneMatch.clear();

    HttpRequest remove = get;
    remove.method = "DELETE";
    EXPECT_EQ(http(remove).status, 200);
    EXPECT_EQ(http(get).status, 404);
}

struct XcapReadCase {
    const char* name;
    const char* user;
    UserName form;
    Credentials credentials;
    // Expected for the GET and, unless it is 200, for the PUT that follows.
    long status;
};

void PrintTo(const XcapReadCase& c, std::ostream* out)
{
    *out << c.name;
}

class XcapRead : public testing::TestWithParam<XcapReadCase> {};

// Each user reads and writes his own documents only, after Digest.
TEST_P(XcapRead, AnswersOnlyTheOwner)
{
    const XcapReadCase& c = GetParam();
    Kamailio kamailio = loadKamailio();
    std::string name = uniqueName("testbed") + ".xml";
    // Integer division accepts any 2xx: 200 and 201 both give 2, while a transport failure gives
    // 0.
    ASSERT_EQ(putDocument(kamailio, "alice", name).status / 100, 2);

    HttpRequest get;
    get.url = documentUrl(kamailio, "alice", name);
    get.user = userName(kamailio, c.user, c.form);
    get.password = secret(kamailio, c.user, c.credentials);
    HttpAnswer answer = http(get);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Works both ways: the owner must get the exact document, and a refused reader must not
    // receive it along with the error status.
    EXPECT_EQ(answer.body == kResourceLists, c.status == 200) << answer.body;

    HttpRequest overwrite = get;
    overwrite.method = "PUT";
    overwrite.body = "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"/>";
    overwrite.contentType = "application/resource-lists+xml";
    // Whoever may not read must be refused the write with the same status. The owner is left out,
    // since his PUT would be accepted.
    if (c.status != 200) {
        EXPECT_EQ(http(overwrite).status, c.status);
    }
}

const XcapReadCase kXcapReadCases[] = {
    {"owner", "alice", kPlain, kRight, 200},
    {"ownerInUriForm", "alice", UserName::UriForm, kRight, 200},
    {"otherUser", "bob", kPlain, kRight, 403},
    {"wrongPassword", "alice", kPlain, kWrong, 401},
    {"unknownUser", "mallory", kPlain, kWrong, 401},
};

INSTANTIATE_TEST_SUITE_P(Kamailio, XcapRead, testing::ValuesIn(kXcapReadCases),
                         [](const testing::TestParamInfo<XcapReadCase>& info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------------------------ support

TEST(TestbedSupport, FreePortsAreDistinctAndBindable)
{
    // Kept across all rounds, so an overlap between any two ranges shows: 20 rounds of 3 ports
    // must give 60 different numbers.
    std::set<int> seen;
    for (int i = 0; i < 20; ++i) {
        // Returns the first of three consecutive ports; 5000 would stand for 5000, 5001 and 5002.
        int port = Testbed::freePort(3);
        ASSERT_GT(port, 0);
        for (int p = port; p < port + 3; ++p)
            EXPECT_TRUE(seen.insert(p).second) << p << " handed out twice";
    }
}

TEST(TestbedSupport, ProcessEndsAreSeenAndHangsAreKilled)
{
    std::string output = Testbed::dir() + "/" + uniqueName("process") + ".log";
    std::string error;
    int status = -1;

    Testbed::Process quick;
    // Writes to both streams, to show that they land in the same file in order. Exit code 3 can be
    // confused neither with success nor with the initial -1.
    ASSERT_TRUE(quick.start({"sh", "-c", "echo out; echo err >&2; exit 3"}, output, &error))
        << error;
    ASSERT_TRUE(quick.wait(5000, &status));
    EXPECT_EQ(status, 3);
    EXPECT_EQ(Testbed::readFile(output), "out\nerr\n");

    Testbed::Process hanging;
    ASSERT_TRUE(hanging.start({"sleep", "60"}, output, &error)) << error;
    // Saved before the kill, so the later check does not depend on what the object reports
    // afterwards.
    pid_t pid = hanging.pid();
    EXPECT_FALSE(hanging.wait(100, &status));
    hanging.kill();
    EXPECT_FALSE(hanging.running());
    // Signal 0 only asks whether the process exists. A zombie still counts as existing, so a
    // failure here shows that the child was also waited for.
    EXPECT_NE(::kill(pid, 0), 0) << "killed child still exists (not reaped)";

    Testbed::Process missing;
    // A program that cannot be executed has to be reported by start() itself, not as a child that
    // exits early.
    EXPECT_FALSE(missing.start({"/nonexistent/program"}, output, &error));
}

TEST(TestbedSupport, EnvFileNeedsKeyValueLines)
{
    std::string path = Testbed::dir() + "/" + uniqueName("env") + ".env";
    std::map<std::string, std::string> values;
    std::string error;
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read.
        std::ofstream(path) << "# comment\n\nA=1\n B = two words \nEMPTY=\n";
    }
    ASSERT_TRUE(Testbed::readEnvFile(path, &values, &error)) << error;
    // Comments and blank lines are skipped, and spaces around key and value are trimmed while
    // inner ones stay. "EMPTY=" still yields an entry, with an empty value.
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}, {"EMPTY", ""}}));

    {
        std::ofstream(path) << "A=1\nno equals sign\n";
    }
    values.clear();
    EXPECT_FALSE(Testbed::readEnvFile(path, &values, &error));
    // The message must give the number of the offending line, here the second.
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
    // A file that does not exist is an error, not an empty set of values.
    EXPECT_FALSE(Testbed::readEnvFile(path + ".missing", &values, &error));
}

} // namespace
