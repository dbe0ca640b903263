/*
 * Drives the HTTP client over real sockets: transfers are added on an event loop's thread, libcurl
 * runs them there, and a completion hands the outcome to the waiting test thread. Transfer is the
 * meeting point, filled on the loop and read by the test after wait() returns. The client is
 * created, used and destroyed on the loop's thread, so the fixture wraps access to it in onLoop().
 * A small local server that stalls or hangs up provokes time-outs, dropped connections and
 * removals in mid-transfer, while the XCAP cases send authenticated requests to a configured
 * server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <event2/thread.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "testbed.h"
#include "velk.h"
#include "velk_async.h"
#include "velk_core.h"
#include "velk_http.h"
#include "velk_user_factory.h"
#include "velk_xml_xdm.h"

namespace {

/* ---- a server that accepts and then stalls or hangs up ---- */

class SilentServer {
public:
    // STALL reads requests and never answers; DROP closes the connection once a full request head
    // has arrived.
    enum Mode { STALL, DROP };

    explicit SilentServer(Mode mode) : mode_(mode)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        // The port stays 0 so that bind picks a free one, and getsockname then reads back which it
        // was.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(listener_, 16);
        thread_ = std::thread([this] { serve(); });
    }

    ~SilentServer()
    {
        // The thread must be joined before the descriptors are closed: clients_ has no lock and
        // belongs to the server thread while that runs.
        stop_ = true;
        thread_.join();
        for (int fd : clients_)
            close(fd);
        close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/doc"; }
    int accepted() const { return accepted_.load(); }
    int closedByPeer() const { return closedByPeer_.load(); }

    bool waitFor(const std::atomic<int>& counter, int value) const
    {
        // Gives up after 500 rounds of 10 ms, about 5 seconds, and returns whether the count was
        // reached.
        for (int i = 0; i < 500 && counter.load() < value; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return counter.load() >= value;
    }
    bool waitAccepted(int n) const { return waitFor(accepted_, n); }
    bool waitClosedByPeer(int n) const { return waitFor(closedByPeer_, n); }

private:
    void serve()
    {
        while (!stop_) {
            // Rebuilt on each pass because clients come and go; index 0 is the listener and the
            // clients follow from 1.
            std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
            for (int fd : clients_)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int client = accept(listener_, nullptr, nullptr);
                if (client >= 0) {
                    clients_.push_back(client);
                    ++accepted_;
                }
            }
            // Walks the fds snapshot rather than clients_, since readFrom may erase from clients_
            // on the way. A client accepted just above is polled from the next pass on.
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLHUP))
                    readFrom(fds[i].fd);
        }
    }

    void readFrom(int fd)
    {
        char buffer[4096];
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        // End of stream and a read error both count as the peer having closed. A hang-up by DROP
        // below does not touch that counter.
        if (got <= 0) {
            forget(fd);
            ++closedByPeer_;
            return;
        }
        // A request head can arrive in several pieces, so the blank line is searched in everything
        // read so far on this descriptor.
        requests_[fd].append(buffer, static_cast<size_t>(got));
        if (mode_ == DROP && requests_[fd].find("\r\n\r\n") != std::string::npos)
            forget(fd);
    }

    void forget(int fd)
    {
        close(fd);
        for (size_t i = 0; i < clients_.size(); ++i)
            if (clients_[i] == fd)
                clients_.erase(clients_.begin() + static_cast<long>(i));
        // The kernel may give the same number to the next client, which must not inherit old
        // request text.
        requests_.erase(fd);
    }

    Mode mode_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Written by the server thread and read by the test thread, hence atomic; clients_ and
    // requests_ are left to the server thread until the join.
    std::atomic<int> accepted_{0};
    std::atomic<int> closedByPeer_{0};
    std::vector<int> clients_;
    std::map<int, std::string> requests_;
};

/* ---- transfers ---- */

class FunctionRunnable : public QRunnable {
public:
    explicit FunctionRunnable(std::function<void()> f) : f_(std::move(f)) {}
    void run() override { f_(); }

private:
    std::function<void()> f_;
};

// One request and what came of it. The struct has to outlive the transfer, because libcurl and the
// completion hold pointers to it.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // Passed as the post fields, of which libcurl keeps a pointer and no copy, so the bytes have
    // to stay here while the transfer runs.
    std::string upload;
    std::string body;
    std::string etag;
    VelkHttp::Client* client = nullptr;
    VelkAsync::Loop* loop = nullptr;

    // Guards the fields from done to status. The body and etag are filled without it, but before
    // done is set under the lock, so a successful wait() makes them readable.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int calls = 0;
    bool onEventsThread = false;
    CURLcode result = CURLE_OK;
    long status = 0;

    ~Transfer()
    {
        curl_slist_free_all(headers);
        if (easy)
            curl_easy_cleanup(easy);
    }

    bool wait(int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a completion that ran before the wait began, and spurious wake-ups.
        // The result is false if the time ran out first.
        return finished.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done; });
    }
};

size_t collectBody(char* data, size_t size, size_t count, void* transfer)
{
    // Called for each received piece, so it appends. A return below the offered size would make
    // libcurl abort the transfer.
    static_cast<Transfer*>(transfer)->body.append(data, size * count);
    return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* transfer)
{
    std::string line(data, size * count);
    // libcurl passes one header line at a time. The cuts below drop the header name, the leading
    // blanks and the line end but keep the quotes around the tag, as If-Match needs them.
    if (line.compare(0, 5, "ETag:") == 0 || line.compare(0, 5, "etag:") == 0) {
        std::string value = line.substr(5);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of("\r\n") + 1);
        static_cast<Transfer*>(transfer)->etag = value;
    }
    return size * count;
}

// The completion every real caller writes: read the status, remove the transfer from
// inside the callback, then report.
void completed(CURLcode code, void* easy, Transfer* transfer)
{
    bool onLoop = transfer->loop->isCurrentThread();
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_RESPONSE_CODE, &status);
    transfer->client->remove(static_cast<CURL*>(easy));
    // Notifying under the lock matters: the waiter may destroy the Transfer as soon as it sees
    // done, and it cannot return before this lock is released.
    std::lock_guard<std::mutex> lock(transfer->mutex);
    ++transfer->calls;
    transfer->onEventsThread = onLoop;
    transfer->result = code;
    transfer->status = status;
    transfer->done = true;
    transfer->finished.notify_all();
}

VelkHttp::Completion* completionFor(Transfer* transfer)
{
    // The client later supplies the code and the handle, and the bound Transfer pointer follows as
    // the third argument. The object is handed over to the client, which deletes it.
    return new VelkCallable::Call2Func3Post<CURLcode, void*, decltype(&completed), Transfer*>(completed, transfer);
}

/* Counts calls and deletions of a completion that is not expected to run. */
struct CompletionCounts {
    std::atomic<int> calls{0};
    std::atomic<int> deleted{0};
};

// The deletion count shows when the client lets go of a completion it owns, the call count that it
// did so without running it.
class CountingCompletion : public VelkHttp::Completion {
public:
    explicit CountingCompletion(CompletionCounts* counts) : counts_(counts) {}
    ~CountingCompletion() override { ++counts_->deleted; }
    void call(CURLcode, void*) override { ++counts_->calls; }

private:
    CompletionCounts* counts_;
};

class HttpClientTest : public ::testing::Test {
protected:
    // What library init does once per process.
    static void SetUpTestSuite()
    {
        evthread_use_pthreads();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    void SetUp() override
    {
        loop_ = std::make_shared<VelkAsync::Loop>();
        ASSERT_TRUE(loop_->init());
        ASSERT_EQ(loop_->start(), 0);
        onLoop([this] { client_ = VelkHttp::Client::create(loop_); });
    }

    void TearDown() override
    {
        // The client goes first and on the loop's thread; after stop() there would be no thread
        // left to run the task.
        onLoop([this] { client_.reset(); });
        loop_->stop();
    }

    // Blocks until the task has run, which is why callers can capture local variables by
    // reference.
    void onLoop(std::function<void()> f) { loop_->runOnThreadAndWait(new FunctionRunnable(std::move(f))); }

    std::unique_ptr<Transfer> prepare(const std::string& url)
    {
        auto transfer = std::make_unique<Transfer>();
        transfer->easy = curl_easy_init();
        transfer->client = client_.data();
        transfer->loop = loop_.get();
        CURL* easy = transfer->easy;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collectBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
        return transfer;
    }

    int start(Transfer* transfer)
    {
        int result = -1;
        onLoop([&] { result = client_->add(transfer->easy, completionFor(transfer)); });
        return result;
    }

    std::shared_ptr<VelkAsync::Loop> loop_;
    QSharedPointer<VelkHttp::Client> client_;
};

/* ---- against the XCAP server of the test bed ---- */

class HttpXcapTest : public HttpClientTest {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio_, &error)) << error;
        HttpClientTest::SetUp();
        // A document of this test's own, so the cases don't see each other's.
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        url_ = kamailio_.xcapRoot + "/resource-lists/users/" + kamailio_.aor("alice") + "/" + info->name();
        // Clears what an earlier run may have left. The status is not checked, since 404 is just
        // as good: libcurl reports an HTTP error status as CURLE_OK unless told otherwise.
        std::unique_ptr<Transfer> cleanup = request("DELETE", "", "");
    }

    // Runs one authenticated exchange to its end and checks what holds for all of them: one
    // completion call, on the loop's thread, with CURLE_OK. The HTTP status is left to the caller.
    // An empty password stands for alice's own.
    std::unique_ptr<Transfer> request(const std::string& method, const std::string& body,
                                      const std::string& precondition, const std::string& password = "")
    {
        std::unique_ptr<Transfer> transfer = prepare(url_);
        const Testbed::Account* alice = kamailio_.account("alice");
        std::string user = kamailio_.aor("alice"); // a user name with a colon in it
        curl_easy_setopt(transfer->easy, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
        curl_easy_setopt(transfer->easy, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(transfer->easy, CURLOPT_PASSWORD, password.empty() ? alice->password.c_str() : password.c_str());
        // Setting the post fields below would make this a POST; the custom name turns it into a
        // PUT while keeping the body.
        curl_easy_setopt(transfer->easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "PUT") {
            transfer->upload = body;
            curl_easy_setopt(transfer->easy, CURLOPT_POSTFIELDS, transfer->upload.c_str());
            curl_easy_setopt(transfer->easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(transfer->upload.size()));
            transfer->headers = curl_slist_append(transfer->headers, "Content-Type: application/resource-lists+xml");
        }
        if (!precondition.empty())
            transfer->headers = curl_slist_append(transfer->headers, precondition.c_str());
        curl_easy_setopt(transfer->easy, CURLOPT_HTTPHEADER, transfer->headers);
        EXPECT_EQ(start(transfer.get()), 0);
        EXPECT_TRUE(transfer->wait()) << method << " never completed";
        EXPECT_EQ(transfer->calls, 1);
        EXPECT_TRUE(transfer->onEventsThread);
        EXPECT_EQ(transfer->result, CURLE_OK) << curl_easy_strerror(transfer->result);
        return transfer;
    }

    std::string document(const char* name) const
    {
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
                           "<list name=\"oma_pocbuddylist\"><entry uri=\"sip:bob@poc.test\"><display-name>") +
            name + "</display-name></entry></list></resource-lists>";
    }

    Testbed::Kamailio kamailio_;
    std::string url_;
};

// Walks one document through its life with two tags: the first PUT yields created->etag, the
// replacing PUT yields replaced->etag, and from then on the first tag is stale.
TEST_F(HttpXcapTest, PutGetWithEntityTagsPreconditionsAndDelete)
{
    std::unique_ptr<Transfer> created = request("PUT", document("Bob"), "If-None-Match: *");
    EXPECT_TRUE(created->status == 200 || created->status == 201) << created->status;
    ASSERT_FALSE(created->etag.empty());

    std::unique_ptr<Transfer> got = request("GET", "", "");
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->etag, created->etag);
    EXPECT_EQ(got->body, document("Bob"));
    // What the server handed back reads as the engine's buddy list.
    VelkUserFactory factory;
    VelkList<VelkUser> users;
    velk_xml_parse_buddy_list(users, got->body.c_str(), &factory);
    ASSERT_EQ(users.size(), 1);
    EXPECT_STREQ(users.at(0).name(), "Bob");

    EXPECT_EQ(request("GET", "", "If-None-Match: " + created->etag)->status, 304);
    // The refused PUT must leave the document as it was, which the next PUT proves by succeeding
    // with the first tag.
    EXPECT_EQ(request("PUT", document("Mallory"), "If-Match: \"not-the-etag\"")->status, 412);

    std::unique_ptr<Transfer> replaced = request("PUT", document("Robert"), "If-Match: " + created->etag);
    EXPECT_EQ(replaced->status, 200);
    EXPECT_NE(replaced->etag, created->etag);
    EXPECT_EQ(request("GET", "", "")->body, document("Robert"));

    EXPECT_EQ(request("DELETE", "", "If-Match: " + created->etag)->status, 412) << "stale tag";
    EXPECT_EQ(request("DELETE", "", "If-Match: " + replaced->etag)->status, 200);
    EXPECT_EQ(request("GET", "", "")->status, 404);
}

TEST_F(HttpXcapTest, WrongPasswordEndsWithTheChallenge)
{
    // The HTTP exchange itself works, so request() still sees CURLE_OK and the refusal shows in
    // the status alone.
    EXPECT_EQ(request("GET", "", "", "not-the-password")->status, 401);
}

TEST_F(HttpXcapTest, SeveralTransfersAtOnceAllCompleteOnTheEventsThread)
{
    ASSERT_TRUE(request("PUT", document("Bob"), "")->status / 100 == 2);
    SilentServer dropping(SilentServer::DROP);
    int refusedPort = Testbed::freePort();
    ASSERT_GT(refusedPort, 0);

    std::vector<std::unique_ptr<Transfer>> transfers;
    const Testbed::Account* alice = kamailio_.account("alice");
    std::string user = kamailio_.aor("alice");
    for (int i = 0; i < 6; ++i) {
        transfers.push_back(prepare(url_));
        curl_easy_setopt(transfers.back()->easy, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
        curl_easy_setopt(transfers.back()->easy, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(transfers.back()->easy, CURLOPT_PASSWORD, alice->password.c_str());
    }
    transfers.push_back(prepare("http://127.0.0.1:" + std::to_string(refusedPort) + "/a"));
    transfers.push_back(prepare("http://127.0.0.1:" + std::to_string(refusedPort) + "/b"));
    transfers.push_back(prepare(dropping.url()));
    // One task adds all nine, so they overlap. By index, 0 to 5 fetch the document, 6 and 7 are
    // refused and 8 is dropped without an answer.
    onLoop([&] {
        for (auto& transfer : transfers)
            EXPECT_EQ(client_->add(transfer->easy, completionFor(transfer.get())), 0);
    });
    for (size_t i = 0; i < transfers.size(); ++i) {
        Transfer& transfer = *transfers[i];
        ASSERT_TRUE(transfer.wait()) << i;
        EXPECT_EQ(transfer.calls, 1) << i;
        EXPECT_TRUE(transfer.onEventsThread) << i;
        if (i < 6) {
            EXPECT_EQ(transfer.result, CURLE_OK) << i;
            EXPECT_EQ(transfer.status, 200) << i;
            EXPECT_EQ(transfer.body, document("Bob")) << i;
        } else if (i < 8) {
            EXPECT_EQ(transfer.result, CURLE_COULDNT_CONNECT) << i;
        } else {
            EXPECT_EQ(transfer.result, CURLE_GOT_NOTHING) << i;
        }
    }
}

/* ---- time-outs, hang-ups and the driver's own bookkeeping ---- */

TEST_F(HttpClientTest, StalledServerTimesOutThroughTheLoopTimer)
{
    SilentServer stalling(SilentServer::STALL);
    std::unique_ptr<Transfer> transfer = prepare(stalling.url());
    curl_easy_setopt(transfer->easy, CURLOPT_TIMEOUT_MS, 300L);
    ASSERT_EQ(start(transfer.get()), 0);
    ASSERT_TRUE(transfer->wait());
    EXPECT_EQ(transfer->result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_TRUE(transfer->onEventsThread);
    EXPECT_EQ(stalling.accepted(), 1);

    // The driver is good for more after a time-out: the next transfer gets a new timer.
    std::unique_ptr<Transfer> again = prepare(stalling.url());
    curl_easy_setopt(again->easy, CURLOPT_TIMEOUT_MS, 200L);
    ASSERT_EQ(start(again.get()), 0);
    ASSERT_TRUE(again->wait());
    EXPECT_EQ(again->result, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(HttpClientTest, DroppedConnectionReachesTheCompletionAsAnError)
{
    SilentServer dropping(SilentServer::DROP);
    std::unique_ptr<Transfer> transfer = prepare(dropping.url());
    ASSERT_EQ(start(transfer.get()), 0);
    ASSERT_TRUE(transfer->wait());
    // The server read the request and closed without sending a byte, which libcurl reports as this
    // code.
    EXPECT_EQ(transfer->result, CURLE_GOT_NOTHING);
    EXPECT_EQ(transfer->calls, 1);
}

TEST_F(HttpClientTest, RemovingARunningTransferStopsItSilently)
{
    SilentServer stalling(SilentServer::STALL);
    std::unique_ptr<Transfer> transfer = prepare(stalling.url());
    CompletionCounts counts;
    onLoop([&] { EXPECT_EQ(client_->add(transfer->easy, new CountingCompletion(&counts)), 0); });
    ASSERT_TRUE(stalling.waitAccepted(1));
    onLoop([&] { client_->remove(transfer->easy); });
    // The completion is deleted by the time remove() has returned, without a call.
    EXPECT_EQ(counts.deleted.load(), 1);
    ASSERT_TRUE(stalling.waitClosedByPeer(1)) << "the connection of a removed transfer is closed";
    onLoop([] {}); // anything still queued on the loop has run
    EXPECT_EQ(counts.calls.load(), 0);
}

TEST_F(HttpClientTest, AddingAHandleTwicePassesLibcurlsErrorAndKeepsTheNewCompletion)
{
    SilentServer stalling(SilentServer::STALL);
    std::unique_ptr<Transfer> transfer = prepare(stalling.url());
    CompletionCounts first;
    CompletionCounts second;
    onLoop([&] {
        EXPECT_EQ(client_->add(transfer->easy, new CountingCompletion(&first)), CURLM_OK);
        // libcurl refuses the second add, yet the client swaps completions: the first is deleted
        // and the second belongs to the still running transfer until remove().
        EXPECT_EQ(client_->add(transfer->easy, new CountingCompletion(&second)), CURLM_ADDED_ALREADY);
    });
    EXPECT_EQ(first.deleted.load(), 1);
    EXPECT_EQ(second.deleted.load(), 0);
    onLoop([&] { client_->remove(transfer->easy); });
    EXPECT_EQ(second.deleted.load(), 1);
    EXPECT_EQ(first.calls.load() + second.calls.load(), 0);
}

TEST_F(HttpClientTest, RemoveOfAnUnknownHandleOnlyGoesThroughLibcurl)
{
    CURL* stranger = curl_easy_init();
    onLoop([&] { client_->remove(stranger); });
    curl_easy_cleanup(stranger);
}

TEST_F(HttpClientTest, DestroyingTheDriverDropsLeftoverTransfersUncalled)
{
    SilentServer stalling(SilentServer::STALL);
    std::unique_ptr<Transfer> a = prepare(stalling.url());
    std::unique_ptr<Transfer> b = prepare(stalling.url());
    CompletionCounts counts;
    LogCapture log;
    onLoop([&] {
        client_->add(a->easy, new CountingCompletion(&counts));
        client_->add(b->easy, new CountingCompletion(&counts));
    });
    ASSERT_TRUE(stalling.waitAccepted(2));
    // The client must detach both handles here, as the Transfers clean them up later. The reset in
    // TearDown then finds an empty pointer.
    onLoop([&] { client_.reset(); });
    EXPECT_EQ(counts.deleted.load(), 2);
    EXPECT_EQ(counts.calls.load(), 0);
    int leftovers = 0;
    for (const LogCapture::Line& line : log.lines())
        if (line.text.find("Found leftover easy handle") != std::string::npos) {
            EXPECT_EQ(line.level, 3);
            ++leftovers;
        }
    EXPECT_EQ(leftovers, 2);
}

/* A body grows up to the bound and not one byte past it; a refused piece is not kept. */
TEST(HttpBody, BodiesAreBoundedAtTheDirectorysDocumentSize)
{
    // The bound is 8388608 bytes, so a piece is 2097152 and four of them fill it exactly.
    const std::string piece(VelkHttp::MAX_BODY_SIZE / 4, 'b');
    QByteArray body;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(VelkHttp::appendBody(body, piece.data(), piece.size()), piece.size()) << i;
    EXPECT_EQ(body.size(), VelkHttp::MAX_BODY_SIZE);
    LogCapture log;
    EXPECT_EQ(VelkHttp::appendBody(body, "b", 1), 0u);
    // Adding this size to the current length wraps around to 8388607, which would look like room
    // enough. The bound check has to refuse it before reading the data.
    EXPECT_EQ(VelkHttp::appendBody(body, piece.data(), static_cast<size_t>(-1)), 0u);
    EXPECT_EQ(body.size(), VelkHttp::MAX_BODY_SIZE);
    EXPECT_TRUE(log.contains("[http]: Response body passes 8388608 bytes, transfer refused"));
}

/* ---- the client a core makes for itself ---- */

int noAudio(int, int, int16_t*)
{
    return 0;
}

void noEvent(int, intptr_t, intptr_t, void*) {}

TEST(HttpCoreClient, EveryCoreHasOneDrivenByItsEventsThread)
{
    EXPECT_EQ(velk_get_http_client(nullptr), nullptr);
    char dir[] = "/tmp/velk-http-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set before velk_init and velk_new so that the core's settings live in the temporary
    // directory.
    velk_set_settings_path((std::string(dir) + "/settings.ini").c_str());
    ASSERT_EQ(velk_init(noEvent, noAudio), 1);
    velk* core = velk_new();
    ASSERT_NE(core, nullptr);
    VelkHttp::Client* client = velk_get_http_client(core);
    ASSERT_NE(client, nullptr);

    SilentServer dropping(SilentServer::DROP);
    Transfer transfer;
    transfer.easy = curl_easy_init();
    transfer.client = client;
    transfer.loop = core->loop.get();
    curl_easy_setopt(transfer.easy, CURLOPT_URL, dropping.url().c_str());
    // Atomic because the events thread sets it; a value still at -1 would show that the task had
    // not run.
    std::atomic<int> added{-1};
    velk_run_on_events_thread(core, new FunctionRunnable([&] { added = client->add(transfer.easy, completionFor(&transfer)); }),
                              nullptr);
    ASSERT_TRUE(transfer.wait());
    EXPECT_EQ(added.load(), 0);
    EXPECT_TRUE(transfer.onEventsThread);
    EXPECT_EQ(transfer.result, CURLE_GOT_NOTHING);

    // The completion has already removed the transfer from the client, so the core can go while
    // the easy handle waits for the Transfer's destructor.
    EXPECT_EQ(velk_free(core), 1);
    velk_deinit();
    std::filesystem::remove_all(dir);
}

} // namespace
