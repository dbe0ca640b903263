// The audio service against a real sound server of the test's own: the ring buffer and the
// state machine's tables, capture of speech played into "mic", the empty-pull reset, the
// session switches; and the watch for the place where a sound server's socket appears.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <pulse/mainloop.h>

#include "audio_service.h"
#include "capture_ring_buffer.h"
#include "empty_pull_counter.h"
#include "pulse_server_watch.h"
#include "pulse_test_server.h"
#include "services_support.h"
#include "string_table.h"
#include "test_codec_speech.h"

// The log's levels, read back from the files of a logger of the test's own.
#include <QTemporaryDir>
#include <spdlog/spdlog.h>
#include "logger.h"

using ServicesTest::LogLines;

namespace {

// g_server: the program's sound server (see PulseServerEnvironment).
PulseTestServer*& g_server = g_pulseServer;
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new PulseServerEnvironment);

std::vector<uint8_t> bytes(size_t count, uint8_t first = 0)
{
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = uint8_t(first + i);
    return out;
}

/* ---- the ring buffer ---- */

TEST(CaptureRingBuffer, PullsWholeAmountsOrNothing)
{
    struct Case {
        size_t buffered;
        size_t asked;
        size_t got;
        size_t left;
    } cases[] = {
        {1598, 1600, 0, 1598}, {1600, 1600, 1600, 0}, {4000, 1600, 1600, 2400}, {0, 1600, 0, 0}, {10, 0, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.buffered) + " buffered, " + std::to_string(c.asked) + " asked");
        CaptureRingBuffer ring;
        ASSERT_TRUE(ring.write(bytes(c.buffered).data(), c.buffered));
        std::vector<uint8_t> out(c.asked + 1, 0xee);
        EXPECT_EQ(c.got, ring.read(out.data(), c.asked));
        EXPECT_EQ(c.left, ring.fill());
        if (c.got == 0) {
            EXPECT_EQ(0xee, out[0]);
        }
    }
}

TEST(CaptureRingBuffer, DropsAChunkThatDoesNotFitAndKeepsOrderAcrossTheWrap)
{
    CaptureRingBuffer ring;
    ASSERT_EQ(40960u, ring.capacity());
    // Fill to 39,000, then a chunk of 2,000 does not fit: nothing of it is written.
    ASSERT_TRUE(ring.write(bytes(39000).data(), 39000));
    EXPECT_FALSE(ring.write(bytes(2000).data(), 2000));
    EXPECT_EQ(39000u, ring.fill());
    EXPECT_TRUE(ring.write(bytes(1960, 7).data(), 1960));
    EXPECT_EQ(40960u, ring.fill());
    EXPECT_FALSE(ring.write(bytes(1).data(), 1));

    // Take 39,000 out, then write across the end and read back in order.
    std::vector<uint8_t> out(39000);
    ASSERT_EQ(39000u, ring.read(out.data(), out.size()));
    EXPECT_EQ(bytes(39000), out);
    const std::vector<uint8_t> wrapped = bytes(5000, 3);
    ASSERT_TRUE(ring.write(wrapped.data(), wrapped.size()));
    std::vector<uint8_t> first(1960), second(5000);
    ASSERT_EQ(1960u, ring.read(first.data(), first.size()));
    EXPECT_EQ(bytes(1960, 7), first);
    ASSERT_EQ(5000u, ring.read(second.data(), second.size()));
    EXPECT_EQ(wrapped, second);
}

TEST(CaptureRingBuffer, ClearEmptiesWhatIsThere)
{
    CaptureRingBuffer ring;
    ASSERT_TRUE(ring.write(bytes(3000).data(), 3000));
    ring.clear();
    EXPECT_EQ(0u, ring.fill());
    std::vector<uint8_t> out(1600);
    EXPECT_EQ(0u, ring.read(out.data(), out.size()));
    ASSERT_TRUE(ring.write(bytes(1600, 9).data(), 1600));
    ASSERT_EQ(1600u, ring.read(out.data(), out.size()));
    EXPECT_EQ(bytes(1600, 9), out);
}

/* ---- the empty-pull count ---- */

TEST(EmptyPullCounter, ResetsOnTheFourthEmptyPullInARowOfOneCall)
{
    // e = empty pull, f = pull with samples; the call of each step; whether a reset is due.
    struct Step {
        char kind;
        const char* call;
        bool reset;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"four in a row", {{'e', "a", false}, {'e', "a", false}, {'e', "a", false}, {'e', "a", true}}},
        {"samples between start again",
         {{'e', "a", false}, {'e', "a", false}, {'e', "a", false}, {'f', "a", false}, {'e', "a", false},
          {'e', "a", false}, {'e', "a", false}, {'e', "a", true}}},
        {"another call starts again",
         {{'e', "a", false}, {'e', "a", false}, {'e', "a", false}, {'e', "b", false}, {'e', "b", false},
          {'e', "b", false}, {'e', "b", true}}},
        {"after a reset the next is the first",
         {{'e', "a", false}, {'e', "a", false}, {'e', "a", false}, {'e', "a", true}, {'e', "a", false},
          {'e', "a", false}, {'e', "a", false}, {'e', "a", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmptyPullCounter counter;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.kind == 'f') {
                counter.filledPull(step.call);
                continue;
            }
            EXPECT_EQ(step.reset, counter.emptyPull(step.call));
        }
    }
}

/* ---- where the sound server appears ---- */

TEST(PulseServerWatch, TheSocketsAreThoseTheClientLibraryTries)
{
    struct Case {
        const char* pulseServer; // null: unset
        const char* runtime;     // null: unset
        std::vector<std::string> sockets;
    } cases[] = {
        {nullptr, "/run/user/7", {"/run/user/7/pulse/native"}},
        {nullptr, nullptr, {}},
        {nullptr, "relative", {}},
        {"unix:/tmp/a/native", "/run/user/7", {"/tmp/a/native"}},
        {"/tmp/b/native tcp:host:4713 {0123abcd}unix:/tmp/c/native host", nullptr, {"/tmp/b/native", "/tmp/c/native"}},
        {"tcp:localhost", "/run/user/7", {}},
    };
    const char* oldServer = std::getenv("PULSE_SERVER");
    const std::string savedServer = oldServer ? oldServer : "";
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pulseServer ? c.pulseServer : "-") + " / " + (c.runtime ? c.runtime : "-"));
        c.pulseServer ? setenv("PULSE_SERVER", c.pulseServer, 1) : unsetenv("PULSE_SERVER");
        c.runtime ? setenv("XDG_RUNTIME_DIR", c.runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(c.sockets, PulseServerWatch::socketPaths());
    }
    oldServer ? setenv("PULSE_SERVER", savedServer.c_str(), 1) : unsetenv("PULSE_SERVER");
    oldRuntime ? setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
}

/* A unix socket bound at `path`, as a server makes it; -1 when it could not be made. */
int bindSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PulseServerWatch, TellsASocketMadeInAFolderThatCameLater)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const std::string folder = runtime.path().toStdString() + "/pulse";
    pa_mainloop* loop = pa_mainloop_new();
    int appeared = 0;
    {
        PulseServerWatch watch(pa_mainloop_get_api(loop), {folder + "/native"}, [&] { ++appeared; });
        ASSERT_TRUE(watch.isWatching()) << "the runtime folder stands in for the folder still to come";
        const auto settle = [&] {
            while (pa_mainloop_iterate(loop, 0, nullptr) > 0) {
            }
        };
        // Other entries, the socket's folder and other files in it tell nothing.
        ASSERT_TRUE(QDir().mkpath(runtime.path() + "/other"));
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
        settle();
        QFile(QString::fromStdString(folder + "/pid")).open(QIODevice::WriteOnly);
        settle();
        EXPECT_EQ(0, appeared);
        const int server = bindSocket(folder + "/native");
        ASSERT_GE(server, 0);
        EXPECT_TRUE(PulseTestServer::waitFor([&] {
            pa_mainloop_iterate(loop, 0, nullptr);
            return appeared == 1;
        }, 5000));
        ::close(server);
    }
    pa_mainloop_free(loop);
}

TEST(AudioService, StateNames)
{
    const std::pair<int, const char*> names[] = {{0, "IDLE"}, {1, "RECORDING"}, {2, "PLAYING"}, {3, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const auto& name : names)
        EXPECT_STREQ(name.second, AudioService::audioStateToString(name.first));
}

/* ---- the service on the sound server ---- */

class AudioServiceOnServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_server);
        ASSERT_TRUE(g_server->running());
        StringTable::main().loadApplicationTexts();
        audio_.reset(new AudioService(nullptr));
        ASSERT_TRUE(PulseTestServer::waitFor([this] { return audio_->isAudioUnitReady(); }));
    }
    void TearDown() override { audio_.reset(); }

    // The state after each operation of a sequence, from IDLE.
    std::vector<int> run(const std::string& ops)
    {
        std::vector<int> states;
        for (char op : ops) {
            switch (op) {
            case 'c': audio_->startCapture(); break;
            case 'C': audio_->stopCapture(); break;
            case 'p': audio_->startPlayback("call-1"); break;
            case 'P': audio_->stopPlayback(); break;
            }
            states.push_back(audio_->audioState());
        }
        return states;
    }

    std::unique_ptr<AudioService> audio_;
};

TEST_F(AudioServiceOnServer, StateMachineAppliesOnlyWhereItShould)
{
    const int I = AudioService::IDLE, R = AudioService::RECORDING;
    struct Case {
        const char* ops; // c/C start/stop capture, p/P start/stop playback
        std::vector<int> states;
    } cases[] = {
        {"cC", {R, I}},
        {"cpPC", {R, R, R, I}}, // playback asked while capturing: ignored, and so is its stop
        {"ccC", {R, R, I}},
        {"CP", {I, I}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ops);
        EXPECT_EQ(c.states, run(c.ops));
        audio_->stopCapture();
        audio_->stopPlayback();
    }
}

TEST_F(AudioServiceOnServer, PlaybackWithNothingToPullEndsAfterFourEmptyPulls)
{
    LogLines log;
    audio_->startPlayback("call-1");
    ASSERT_EQ(AudioService::PLAYING, audio_->audioState());
    // While playing, a capture request changes nothing.
    audio_->startCapture();
    EXPECT_EQ(AudioService::PLAYING, audio_->audioState());
    // No engine behind it: every pull is empty, so the fourth ends playback.
    ASSERT_TRUE(PulseTestServer::waitFor([this] { return audio_->audioState() == AudioService::IDLE; }));
    EXPECT_TRUE(log.waitFor("[audio] No more data in libvelk buffer. Reset", 5000));
    EXPECT_TRUE(log.contains("[audio] Stop playback"));
}

TEST_F(AudioServiceOnServer, CapturedSpeechReachesThePullInOrder)
{
    const std::vector<int16_t> speech = speech_samples();
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
    audio_->startCapture();
    ASSERT_EQ(AudioService::RECORDING, audio_->audioState());

    // Half a second of silence first: the server may drop the very start of a new stream.
    std::vector<int16_t> played(4000, 0);
    played.insert(played.end(), speech.begin(), speech.end());
    Testbed::Process player;
    ASSERT_TRUE(g_server->playInto("mic", played, player));
    std::vector<int16_t> captured;
    std::vector<int16_t> chunk(800);
    // The engine pulls 800 samples at a time; take until the speech and a little more is in.
    const size_t wanted = played.size() + 8000;
    ASSERT_TRUE(PulseTestServer::waitFor([&] {
        while (audio_->stealCapturedAudioToBuffer(chunk.data(), 1600) == 1600)
            captured.insert(captured.end(), chunk.begin(), chunk.end());
        return captured.size() >= wanted;
    }, 60000)) << captured.size() << " samples captured";
    int status = 0;
    player.wait(10000, &status);
    audio_->stopCapture();

    const SpeechComparison match = compare_speech(speech, captured, 8000 * 2);
    EXPECT_GT(match.correlation, 0.9) << "lag " << match.lag;
    EXPECT_NEAR(1.0, match.level_ratio, 0.2);

    // Stopping empties the buffer: nothing of this talkburst is left for the next.
    EXPECT_EQ(0, audio_->stealCapturedAudioToBuffer(chunk.data(), 1600));
}

TEST_F(AudioServiceOnServer, SessionSwitchesAreLoggedOnlyWhenTheModeChanges)
{
    LogLines log;
    EXPECT_EQ(AudioService::ShareExclusive, audio_->shareCategory());
    audio_->audioSessionUnique();
    EXPECT_EQ(0, log.count("[Audio] Category change to NOT SHARE"));
    audio_->audioSessionShare();
    audio_->audioSessionShare();
    EXPECT_EQ(1, log.count("[Audio] Category change to SHARE"));
    EXPECT_EQ(AudioService::ShareShared, audio_->shareCategory());
    EXPECT_TRUE(audio_->isAudioUnitReady());
    // The shared mode mixes with others: the call audio is no longer a "phone" stream.
    EXPECT_EQ(std::string::npos, g_server->sinkInputs().find("media.role = \"phone\""));
    audio_->audioSessionUnique();
    EXPECT_EQ(AudioService::ShareExclusive, audio_->shareCategory());
    EXPECT_NE(std::string::npos, g_server->sinkInputs().find("media.role = \"phone\""));
}

/* What the audio does on every cycle is written only at the verbose level: a talkburst and
 * the playback after it at the default level leave the starts and stops in the log, and
 * none of the lines of each cycle. */
TEST_F(AudioServiceOnServer, CycleLinesAreWrittenOnlyAtTheVerboseLevel)
{
    const auto saved = spdlog::default_logger();
    const char* const cycleLines[] = {"[audio] Recording callback", "[audio] Recorded bytes",
                                      "[audio] Trying to get audio", "[audio] Clearing output playback buffer"};
    for (AppLog::Level level : {AppLog::Info, AppLog::Verbose}) {
        SCOPED_TRACE(int(level));
        QTemporaryDir dir;
        std::string text;
        {
            Logger::Options options{dir.path() + "/Logs", false, false, {}};
            if (level == AppLog::Verbose)
                options.level = level;
            Logger logger(options);
            logger.configure();
            audio_->startCapture();
            std::vector<int16_t> chunk(800);
            ASSERT_TRUE(PulseTestServer::waitFor([&] { return audio_->stealCapturedAudioToBuffer(chunk.data(), 1600) > 0; }));
            audio_->stopCapture();
            // Nothing to pull: playback ends by itself after its empty pulls.
            audio_->startPlayback("call-1");
            ASSERT_TRUE(PulseTestServer::waitFor([this] { return audio_->audioState() == AudioService::IDLE; }));
            logger.flush();
            std::ifstream in(logger.fileLogger()->logFiles().at(0));
            std::stringstream read;
            read << in.rdbuf();
            text = read.str();
        }
        for (const char* line : {"[audio] Start capture", "[audio] Stop capture", "[audio] Start playback",
                                 "[audio] Stop playback"})
            EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
        for (const char* line : cycleLines)
            EXPECT_EQ(level == AppLog::Verbose, text.find(line) != std::string::npos) << line << "\n" << text;
    }
    spdlog::set_default_logger(saved);
}

} // namespace
