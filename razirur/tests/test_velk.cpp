#include <gtest/gtest.h>

#include <atomic>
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

} // namespace
