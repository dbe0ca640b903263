#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <string>
#include <vector>

#include "log_capture.h"
#include "velk.h"
#include "velk_callable.h"
#include "velk_core.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"

namespace {

void onEvent(int, intptr_t, intptr_t, void*) {}
int onAudio(int, int, int16_t*) { return 0; }

/* Checks that the fragments appear in the log in this order. */
void expectInOrder(const LogCapture& log, const std::vector<std::string>& fragments)
{
    int at = 0;
    for (const auto& fragment : fragments) {
        int found = log.find(fragment, at);
        ASSERT_GE(found, 0) << "missing or out of order: " << fragment;
        at = found + 1;
    }
}

TEST(Library, InitRefusesNullCallbacksThenInitialisesOnce)
{
    LogCapture log;
    EXPECT_EQ(velk_init(onEvent, nullptr), 0);
    EXPECT_TRUE(log.contains("[velk]: Error initializing velk library: "));
    EXPECT_EQ(velk_get_audio_callback(), nullptr);

    log.clear();
    ASSERT_EQ(velk_init(onEvent, onAudio), 1);
    expectInOrder(log, {"[velk]: Initializing audio codecs\n", "[velk]: Initializing RTP stack\n",
                        "[velk]: Initializing libCURL\n", "[velk]: Initializing oSIP\n",
                        "[velk]: Initializing callback functions\n", "[velk]: velk library Initialized\n"});

    log.clear();
    auto other = [](int, intptr_t, intptr_t, void*) {};
    EXPECT_EQ(velk_init(other, onAudio), 1); // already done: nothing logged, callbacks kept
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(velk_get_event_callback(), &onEvent);

    EXPECT_EQ(velk_deinit(), 1);
    EXPECT_TRUE(log.contains("[velk]: velk_deinit\n"));
    EXPECT_EQ(velk_deinit(), 1); // not initialised any more: still 1
}

TEST(Library, VersionAndDataDir)
{
    EXPECT_STREQ(velk_get_version(), "3.2");
    EXPECT_GT(strlen(velk_get_build_date()), 20u);
    velk_set_settings_path("relative/dir/ptt_settings.ini");
    QByteArray dir = velk_get_data_dir();
    EXPECT_TRUE(dir.startsWith('/'));
    EXPECT_TRUE(dir.endsWith("relative/dir"));
    EXPECT_EQ(velk_get_settings_path(), QByteArray("relative/dir/ptt_settings.ini"));
}

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(velk_init(onEvent, onAudio), 1); }
    void TearDown() override { velk_deinit(); }
};

TEST_F(CoreTest, NewAndFreeInTheirOrder)
{
    LogCapture log;
    velk* core = velk_new();
    ASSERT_NE(core, nullptr);
    ASSERT_TRUE(log.waitFor("[async]: thread_run: Thread Started!!\n", 5000));
    expectInOrder(log, {"[velk]: New velk is: ", "[velk]: Initializing event loop ...\n",
                        "[velk]: Creating threads ...\n", "[async]: thread_run: Thread Started!!\n"});
    EXPECT_TRUE(log.contains("[rtp]: RTP thread id: "));
    log.clear();
    EXPECT_EQ(velk_free(core), 1);
    expectInOrder(log, {"[velk]: Freeing velk: ", "[velk]: Closing sockets\n",
                        "[velk]: Destroying RTP threads ...\n", "[rtp]: Joining RTP threads...\n",
                        "[velk]: RTP threads destroyed\n", "[velk]: Destroying events thread ...\n",
                        "[async]: stop: Events thread joined\n", "[velk]: Events thread joined\n",
                        "[velk]: Destroying event loop ...\n", "[velk]: Freeing structure\n"});
    EXPECT_FALSE(log.contains("Error"));
}

/* With no thread to be had, velk_new gives the core up instead of returning one that
 * velk_free would wait on for ever. Run in a child that may not start threads. */
TEST(CoreThreads, NewReturnsNullWhenNoThreadCanStart)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3); // the limit below binds only a user that is not root
        struct rlimit one = {1, 1};
        setrlimit(RLIMIT_NPROC, &one);
        LogCapture log;
        if (velk_init(onEvent, onAudio) != 1)
            _exit(4);
        velk* core = velk_new();
        bool logged = log.contains("Error creating events thread") && log.contains("[velk]: Destroying RTP play mutex\n");
        _exit(core == nullptr && logged ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CoreTest, FreeOfNullLogsNothing)
{
    LogCapture log;
    EXPECT_EQ(velk_free(nullptr), 1);
    EXPECT_TRUE(log.lines().empty());
}

struct Counter : QRunnable {
    std::atomic<int>* ran;
    std::atomic<bool>* onLoop;
    VelkCore* core;
    Counter(std::atomic<int>* r, std::atomic<bool>* l, VelkCore* c) : ran(r), onLoop(l), core(c) {}
    void run() override
    {
        *onLoop = core->isLoopThread();
        ++*ran;
    }
};

TEST_F(CoreTest, CorePostsRunOnItsEventsThread)
{
    auto* core = static_cast<VelkCore*>(velk_new());
    ASSERT_NE(core, nullptr);
    EXPECT_FALSE(core->isLoopThread());
    std::atomic<int> ran{0};
    std::atomic<bool> onLoop{false};
    EXPECT_TRUE(core->post(new Counter(&ran, &onLoop, core)));
    EXPECT_TRUE(core->postDelayed(new Counter(&ran, &onLoop, core), 30));
    for (int i = 0; i < 500 && ran < 2; ++i)
        usleep(2000);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(onLoop.load());
    velk_free(core);
}

TEST_F(CoreTest, PostsAreRefusedOnceTheLoopHasStopped)
{
    auto* core = static_cast<VelkCore*>(velk_new());
    ASSERT_NE(core, nullptr);
    core->loop->stop();
    std::atomic<int> ran{0};
    std::atomic<bool> onLoop{false};
    auto* runnable = new Counter(&ran, &onLoop, core);
    EXPECT_FALSE(core->post(runnable));
    EXPECT_FALSE(core->postDelayed(runnable, 2500));
    delete runnable; // refused: it stayed ours
    EXPECT_EQ(ran.load(), 0);
    velk_free(core); // a second stop of the loop is harmless
}

TEST_F(CoreTest, RepublishFlagIsSetFromAnyThread)
{
    auto* core = static_cast<VelkCore*>(velk_new());
    ASSERT_NE(core, nullptr);
    std::thread setter([&] { EXPECT_EQ(set_republish_poc_settings(core), 1); });
    setter.join();
    EXPECT_TRUE(core->republish_poc_settings.load());
    LogCapture log;
    EXPECT_EQ(set_republish_poc_settings(nullptr), 0);
    EXPECT_TRUE(log.contains("Assumption 'velk != NULL' failed in set_republish_poc_settings"));
    velk_free(core);
}

/* Uses up every descriptor but `spare`, for as long as it lives. */
class DescriptorSqueeze {
public:
    explicit DescriptorSqueeze(int spare)
    {
        int fd;
        while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
            held_.push_back(fd);
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorSqueeze() { release(); }
    void release()
    {
        for (int fd : held_)
            close(fd);
        held_.clear();
    }

private:
    std::vector<int> held_;
};

bool runsPostedWork(VelkCore* core)
{
    auto ran = std::make_shared<std::atomic<bool>>(false);
    struct Mark : QRunnable {
        std::shared_ptr<std::atomic<bool>> ran;
        explicit Mark(std::shared_ptr<std::atomic<bool>> r) : ran(std::move(r)) {}
        void run() override { *ran = true; }
    };
    auto* mark = new Mark(ran);
    if (!core->post(mark)) {
        delete mark;
        return false;
    }
    for (int i = 0; i < 2500 && !*ran; ++i)
        usleep(2000);
    return *ran;
}

enum { CORE_NULL = 10, CORE_WORKS = 11, CORE_BROKEN = 12 };

/* velk_new with every descriptor but `spare` in use, in a child: libevent itself exits when
 * it can't make its own base, which the parent tells apart from what velk_new does. */
int newCoreWithSpareDescriptors(int spare)
{
    pid_t child = fork();
    if (child == 0) {
        struct rlimit low = {256, 256};
        setrlimit(RLIMIT_NOFILE, &low);
        DescriptorSqueeze squeeze(spare);
        auto* core = static_cast<VelkCore*>(velk_new());
        squeeze.release();
        if (!core)
            _exit(CORE_NULL);
        const bool works = runsPostedWork(core);
        velk_free(core);
        _exit(works ? CORE_WORKS : CORE_BROKEN);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Whatever step of velk_new runs out of descriptors (the loop's wake pair, or anything
 * after), the core comes back null or whole: never one whose events thread has gone, never
 * a crash. */
TEST_F(CoreTest, NewGivesNullOrAWorkingCoreWhenDescriptorsRunOut)
{
    bool sawNull = false, sawWorking = false;
    for (int spare = 0; spare <= 40 && !sawWorking; ++spare) {
        SCOPED_TRACE(spare);
        const int outcome = newCoreWithSpareDescriptors(spare);
        ASSERT_LT(outcome, 128) << "velk_new crashed";
        EXPECT_NE(outcome, CORE_BROKEN);
        sawNull = sawNull || outcome == CORE_NULL;
        sawWorking = outcome == CORE_WORKS;
    }
    EXPECT_TRUE(sawNull); // some squeeze reached velk_new's own checks
    EXPECT_TRUE(sawWorking);
}

/* The application's settings handle outlives the core: writing the settings the core
 * listened to calls none of its listeners, while the application's own still run. */
TEST_F(CoreTest, SettingsHandleOutlivesTheCore)
{
    velk* core = velk_new();
    ASSERT_NE(core, nullptr);
    VelkSettings handle(velk_get_settings(core));
    int heard = 0;
    struct Listener : VelkSettingsCallable {
        int* heard;
        explicit Listener(int* h) : heard(h) {}
        void call(VelkSettingsKey, VelkVariant) override { ++*heard; }
    };
    handle.addChangeCallback(VELK_SETTINGS_PRESENCE_STATUS, new Listener(&heard));
    velk_free(core);
    handle.setInt(VELK_SETTINGS_PRESENCE_STATUS, 2);
    handle.setBool(VELK_SETTINGS_PRESENCE_LOCATION_ENABLED, false);
    handle.setBool(VELK_SETTINGS_POC_SETTINGS_ISB, true);
    handle.setString(VELK_SETTINGS_POC_USER, "somebody");
    handle.setString(VELK_SETTINGS_POC_USER_PASSWORD, "other");
    handle.setString(VELK_SETTINGS_RCS_SERVER_URL, "http://127.0.0.1:1/");
    EXPECT_EQ(heard, 1);
}

} // namespace
