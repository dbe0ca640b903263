// Resumable media uploads against the content test server, over real sockets with Digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include <event2/thread.h>

#include "lambda_runnable.h"
#include "log_capture.h"
#include "test_media_upload_server.h"
#include "velk_async.h"
#include "velk_http.h"
#include "velk_media_upload.h"

namespace {

// One status call as the callable saw it, copied at that moment because the upload's progress
// moves on. Progress runs from 0 to 100.
struct Notice {
    VelkRcs::Upload::Status status;
    double progress;
    bool onLoop;
};

/* What the status callable saw; outlives the callable, which the client deletes. */
struct Seen {
    // Guards the fields below, which the callable writes while the test thread waits or reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Notice> notices;
    bool finished = false;
    bool callableDeleted = false;
    std::string remoteUrl;

    bool waitFinished(int ms = 15000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers an upload that finished before the wait began as well as spurious
        // wakeups. The result is false when the time runs out.
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finished; });
    }
    VelkRcs::Upload::Status last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With no notices the answer is STOPPED, so a test expecting COMPLETED or FAILED fails
        // plainly instead of reading the back of an empty vector.
        return notices.empty() ? VelkRcs::Upload::STOPPED : notices.back().status;
    }
    std::vector<double> progress()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied out under the lock, so the caller can walk the values without holding it. Other
        // statuses are left out, since their progress would add repeated values.
        std::vector<double> values;
        for (const Notice& notice : notices) {
            if (notice.status == VelkRcs::Upload::PROGRESS)
                values.push_back(notice.progress);
        }
        return values;
    }
};

/* Acts as the IM service does: on completion or failure it stops the upload from inside the
 * call (which deletes this callable). */
class Recorder : public VelkRcs::StatusCallable {
public:
    Recorder(Seen* seen, VelkRcs::Client* client, VelkAsync::Loop* loop) : seen_(seen), client_(client), loop_(loop) {}
    ~Recorder() override
    {
        std::lock_guard<std::mutex> lock(seen_->mutex);
        seen_->callableDeleted = true;
        seen_->changed.notify_all();
    }
    void call(VelkRcs::Upload::Status status, VelkRcs::Upload* upload) override
    {
        const bool done = status == VelkRcs::Upload::COMPLETED || status == VelkRcs::Upload::FAILED;
        {
            // The lock must be released before stopUpload below. That call runs the destructor,
            // which takes the same mutex and would deadlock.
            std::lock_guard<std::mutex> lock(seen_->mutex);
            seen_->notices.push_back({status, upload->progress(), loop_->isCurrentThread()});
            if (status == VelkRcs::Upload::COMPLETED)
                seen_->remoteUrl = upload->remoteUrl().toStdString();
        }
        if (!done)
            return;
        // Stopping deletes this object, so its members are gone afterwards. The pointer is copied
        // to the stack first.
        Seen* seen = seen_;
        client_->stopUpload(upload); // deletes this callable
        std::lock_guard<std::mutex> lock(seen->mutex);
        // Set last, so a test that wakes up may delete the upload, the stop being over. Notifying
        // under the lock keeps the waiter from destroying Seen before notify_all returns.
        seen->finished = true;
        seen->changed.notify_all();
    }

private:
    Seen* seen_;
    VelkRcs::Client* client_;
    VelkAsync::Loop* loop_;
};

class MediaUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // libevent needs its threading set up before an event base is created, and curl's global
        // setup belongs before other threads use it. Both therefore run once, ahead of the first
        // loop.
        evthread_use_pthreads();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        loop = std::make_shared<VelkAsync::Loop>();
        ASSERT_TRUE(loop->init());
        ASSERT_EQ(loop->start(), 0);
        // The HTTP client is created on the loop thread, and TearDown releases it there too.
        onLoop([this] { http = VelkHttp::Client::create(loop); });
    }

    void TearDown() override
    {
        // The order is the reverse of setup: the upload client lets go of the HTTP client first,
        // and the loop stops last because onLoop needs it running.
        client.reset();
        onLoop([this] { http.reset(); });
        loop->stop();
    }

    // Returns when the function has finished on the loop thread, so callers can capture locals by
    // reference.
    void onLoop(std::function<void()> f) { loop->runOnThreadAndWait(new Lambda(std::move(f))); }

    void startServer(const UploadServer::Options& options = UploadServer::Options())
    {
        std::string error;
        ASSERT_TRUE(server.start(options, &error)) << error;
    }

    void makeClient(const std::string& url, const char* user = "sip:alice@poc.test", const char* password = "secret")
    {
        client = VelkRcs::Client::create(http, loop, url.c_str(), user, password);
    }

    /* A file of `size` bytes, byte i being i mod 251. */
    std::string makeFile(const char* name, int size)
    {
        QByteArray bytes;
        // 251 does not divide the usual block sizes, so shifted data shows. Byte 600, for example,
        // is 98, while byte 0 is 0.
        for (int i = 0; i < size; ++i)
            bytes.append(static_cast<char>(i % 251));
        const QString path = dir.path() + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // Holds the content of the latest file only, for comparison with what the server received.
        fileBytes = bytes;
        return path.toStdString();
    }

    /* Creates, starts and waits for one upload; the upload is deleted afterwards. */
    void runUpload(const std::string& path, Seen* seen, std::string* tid = nullptr)
    {
        VelkRcs::Upload* upload = client->createUpload(path.c_str(), "image/png");
        ASSERT_NE(upload, nullptr);
        // The id is read before the start, through the implementation class, because the public
        // upload type is not what tid() is called on.
        if (tid)
            *tid = static_cast<VelkRcs::UploadImpl*>(upload)->tid().toStdString();
        // The client takes over the Recorder, which goes when it stops the upload from inside its
        // final call. The upload itself stays with this function.
        client->startUpload(upload, new Recorder(seen, client.data(), loop.get()));
        ASSERT_TRUE(seen->waitFinished());
        delete upload;
    }

    QTemporaryDir dir;
    std::shared_ptr<VelkAsync::Loop> loop;
    QSharedPointer<VelkHttp::Client> http;
    QSharedPointer<VelkRcs::Client> client;
    UploadServer server;
    QByteArray fileBytes;
};

std::string hexOf(const QByteArray& bytes)
{
    return bytes.toHex().toStdString();
}

} // namespace

TEST_F(MediaUpload, FirstUploadAsksThenPostsTheWholeFile)
{
    startServer();
    makeClient(server.url());
    const std::string path = makeFile("photo one.png", 5000);
    Seen seen;
    std::string tid;
    runUpload(path, &seen, &tid);

    EXPECT_EQ(seen.last(), VelkRcs::Upload::COMPLETED);
    EXPECT_EQ(seen.remoteUrl, server.url() + "/files/" + tid);
    // Already true without further waiting, because the deletion happens inside stopUpload, before
    // finished is set.
    EXPECT_TRUE(seen.callableDeleted);
    // A UUID's text without braces has 32 hex digits and four hyphens, 36 characters in all.
    EXPECT_EQ(tid.size(), 36u);
    EXPECT_EQ(tid.find_first_of("{}"), std::string::npos);

    // Digest takes a round of challenge and answer, so the counts are of authorised requests and
    // not of everything sent.
    const auto gets = server.authorised("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].value("path").toString().toStdString(), "/");
    EXPECT_EQ(gets[0].value("query").toString().toStdString(), "get_upload_info&tid=" + tid);
    // Not finding the id is the normal answer for a first upload. It leads to a post of the whole
    // file and not to a failure.
    EXPECT_EQ(gets[0].value("status").toInt(), 404);
    EXPECT_EQ(gets[0].value("user").toString().toStdString(), "sip:alice@poc.test");
    const auto posts = server.authorised("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].value("path").toString().toStdString(), "/");
    EXPECT_EQ(posts[0].value("tid").toString().toStdString(), tid);
    EXPECT_EQ(posts[0].value("filename").toString().toStdString(), "photo one.png");
    EXPECT_EQ(posts[0].value("content_type").toString().toStdString(), "image/png");
    EXPECT_EQ(posts[0].value("file_hex").toString().toStdString(), hexOf(fileBytes));

    const std::vector<double> progress = seen.progress();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.0); // the notification at the end of starting
    EXPECT_EQ(progress.back(), 100.0);
    // The ends of starting and of the resume answer both notify at 0; after that every
    // notification carries a new value.
    for (size_t i = 1; i < progress.size(); ++i) {
        // Zeros may repeat but later values must rise: 0, 0, 40, 100 passes and 0, 40, 40, 100
        // does not.
        if (progress[i - 1] > 0.0) {
            EXPECT_LT(progress[i - 1], progress[i]) << "a notification without a change of progress";
        }
    }
}

TEST_F(MediaUpload, ResumedUploadPostsOnlyWhatTheServerLacks)
{
    UploadServer::Options options;
    // The server claims the first 600 of 1000 bytes, so the post must go to the resume path and
    // carry the last 400.
    options.hold = 600;
    startServer(options);
    makeClient(server.url());
    const std::string path = makeFile("resume.bin", 1000);
    Seen seen;
    runUpload(path, &seen);

    EXPECT_EQ(seen.last(), VelkRcs::Upload::COMPLETED);
    const auto posts = server.authorised("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].value("path").toString().toStdString(), "/upload");
    EXPECT_EQ(posts[0].value("file_hex").toString().toStdString(), hexOf(fileBytes.mid(600)));
    const std::vector<double> progress = seen.progress();
    // The held 600 bytes count as done from the first value of the post on: at least
    // 600 / (600 + body) with a form body well below 1400 bytes, where a post that forgot
    // them would start near 0.
    const auto firstOfPost = std::find_if(progress.begin(), progress.end(), [](double p) { return p > 0.0; });
    ASSERT_NE(firstOfPost, progress.end());
    // With a body of 1400 bytes the first value would be 600 / 2000, or 30 percent. The real body
    // is smaller, so the value must lie above that.
    EXPECT_GT(*firstOfPost, 30.0);
    EXPECT_EQ(progress.back(), 100.0);
}

TEST_F(MediaUpload, RefusedOrIncompleteAnswersFailTheUpload)
{
    struct Case {
        const char* name;
        std::string resumeMode;
        std::string postMode;
        const char* password;
        // Authorised posts expected, which shows where the upload gave up: 0 means it did not get
        // past the resume question, 1 that the answer to the post was refused.
        size_t posts;
    } cases[] = {
        {"resume answer 500", "error", "normal", "secret", 0},
        {"resume answer 200 without a data URL", "no-url", "normal", "secret", 0},
        {"post answer 500", "normal", "error", "secret", 1},
        {"post answer 200 without a data URL", "normal", "no-url", "secret", 1},
        {"wrong password", "normal", "normal", "wrong", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadServer::Options options;
        options.hold = 10;
        options.resumeMode = c.resumeMode;
        options.postMode = c.postMode;
        // A server for each case starts with an empty record of requests, so the post counts do
        // not add up across cases.
        UploadServer local;
        std::string error;
        ASSERT_TRUE(local.start(options, &error)) << error;
        makeClient(local.url(), "sip:alice@poc.test", c.password);
        Seen seen;
        runUpload(makeFile("f.png", 100), &seen);
        EXPECT_EQ(seen.last(), VelkRcs::Upload::FAILED);
        EXPECT_EQ(local.authorised("POST").size(), c.posts);
        // Drops the client while the server it points at still exists, since local goes at the end
        // of this pass.
        client.reset();
    }
}

TEST_F(MediaUpload, ServerThatIsDownFailsTheTransfer)
{
    // No server is started on this port, so the transfer itself fails and there is no HTTP answer
    // to judge.
    makeClient("http://127.0.0.1:" + std::to_string(Testbed::freePort()));
    Seen seen;
    LogCapture log;
    runUpload(makeFile("f.png", 100), &seen);
    EXPECT_EQ(seen.last(), VelkRcs::Upload::FAILED);
    EXPECT_TRUE(log.contains("[rcs]: Operation code for "));
}

TEST_F(MediaUpload, MissingFileMakesNoUpload)
{
    makeClient("http://127.0.0.1:1");
    LogCapture log;
    // The file is opened when the upload is created, so the missing file shows up as null at once
    // and the server address plays no part.
    EXPECT_EQ(client->createUpload((dir.path() + "/absent.png").toUtf8().constData(), "image/png"), nullptr);
    EXPECT_TRUE(log.contains("[rcs]: Error opening file " + (dir.path() + "/absent.png").toStdString()));
}

TEST_F(MediaUpload, SettingsReachLaterUploadsAndEmptyValuesAreIgnored)
{
    startServer();
    // Starts with no address and a wrong password, so the upload can succeed only if the setters
    // below take effect.
    makeClient("", "sip:alice@poc.test", "stale");
    client->setServerUrl(QVariant(QByteArray(server.url().c_str())));
    client->setPassword(QVariant(QByteArray("secret")));
    // Empty values come as a null byte array, an empty one and a null string. Had any of them been
    // accepted, the address, user or password set before would be lost and the upload would not
    // complete as checked.
    client->setServerUrl(QVariant(QByteArray()));
    client->setUser(QVariant(QByteArray("")));
    client->setPassword(QVariant(QString()));
    Seen seen;
    runUpload(makeFile("f.png", 300), &seen);
    EXPECT_EQ(seen.last(), VelkRcs::Upload::COMPLETED);
    ASSERT_EQ(server.authorised("POST").size(), 1u);
    EXPECT_EQ(server.authorised("POST")[0].value("user").toString().toStdString(), "sip:alice@poc.test");
}

/* A stop deletes the callable without calling it; starting again asks the server again with
 * the same tid and goes on. */
TEST_F(MediaUpload, StopIsSilentAndAStartResumes)
{
    startServer();
    makeClient(server.url());
    const std::string path = makeFile("f.png", 2000);
    VelkRcs::Upload* upload = client->createUpload(path.c_str(), "image/png");
    ASSERT_NE(upload, nullptr);
    const std::string tid = static_cast<VelkRcs::UploadImpl*>(upload)->tid().toStdString();

    Seen first;
    client->startUpload(upload, new Recorder(&first, client.data(), loop.get()));
    // Called from the test thread while the loop may be anywhere in the first start. Once it
    // returns, the callable is gone and its count of notices must stay as it is.
    client->stopUpload(upload);
    size_t callsAtStop = 0;
    {
        std::lock_guard<std::mutex> lock(first.mutex);
        EXPECT_TRUE(first.callableDeleted);
        // How many notices came before the stop depends on timing, so the number is saved and
        // compared after the second upload, not fixed in advance.
        callsAtStop = first.notices.size();
    }
    EXPECT_EQ(upload->status(), VelkRcs::Upload::STOPPED);
    // Waiting for an empty job gives work already queued on the loop its turn before the second
    // start.
    onLoop([] {}); // nothing of the stopped start may still come

    Seen second;
    client->startUpload(upload, new Recorder(&second, client.data(), loop.get()));
    ASSERT_TRUE(second.waitFinished());
    EXPECT_EQ(second.last(), VelkRcs::Upload::COMPLETED);
    EXPECT_EQ(first.notices.size(), callsAtStop);
    delete upload;

    int asked = 0;
    for (const QJsonObject& get : server.authorised("GET"))
        asked += get.value("query").toString().toStdString() == "get_upload_info&tid=" + tid ? 1 : 0;
    // The first start may have been stopped before or after its question reached the server, so
    // the exact number is open. The same goes for posts, which is why the last one is compared.
    EXPECT_GE(asked, 1);
    EXPECT_EQ(server.authorised("POST").back().value("file_hex").toString().toStdString(), hexOf(fileBytes));
}

TEST_F(MediaUpload, LeftoverUploadsGoWithTheClient)
{
    startServer();
    makeClient(server.url());
    VelkRcs::Upload* upload = client->createUpload(makeFile("f.png", 100).c_str(), "image/png");
    ASSERT_NE(upload, nullptr);
    Seen seen;
    // Started on the loop thread and left without waiting for the end, so the upload still belongs
    // to the client when the client is released.
    onLoop([&] { client->startUpload(upload, new Recorder(&seen, client.data(), loop.get())); });
    LogCapture log;
    // The test must not delete or use the upload after this. onLoop returns once the release is
    // complete, so the log and the deleted callable can be checked directly.
    onLoop([&] { client.reset(); }); // owns and deletes the upload now
    EXPECT_TRUE(log.contains("[rcs]: Found leftover upload"));
    EXPECT_TRUE(seen.callableDeleted);
}
