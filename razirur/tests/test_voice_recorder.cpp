// The voice recorder on its worker thread: one WAV file per talkburst, code 28 per file.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "test_codec_speech.h"
#include "velk.h"
#include "velk_voice_recorder.h"

namespace {

// An owned copy of one recording event. The strings are std::string, so a test can read them after
// the callback has returned.
struct Recording {
    int direction;
    std::string sender_uri, sender_name, peer_uri, peer_name, group_uri, path;
    uint32_t duration, sample_rate;
    bool on_worker_thread;
};

// g_mutex guards g_recordings, which on_event fills from another thread, and g_changed is notified
// after each push. g_test_thread needs no lock because it is set before velk_init hands out the
// callback.
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Recording> g_recordings;
pthread_t g_test_thread;

// Building a std::string from a null pointer is undefined, so null becomes "(none)", which also
// keeps it distinct from an empty string.
std::string text(const char* value)
{
    return value ? value : "(none)";
}

void on_event(int code, intptr_t a, intptr_t, void*)
{
    // This check must come before the cast below, since the argument is treated as a recording
    // pointer for this code alone.
    if (code != VELK_EVENT_VOICE_RECORDING)
        return;
    auto* r = reinterpret_cast<const velk_voice_recording_t*>(a);
    std::lock_guard<std::mutex> hold(g_mutex);
    // The last field compares the calling thread with the test's, so true means only that the
    // event came from some other thread.
    g_recordings.push_back({r->direction, text(r->sender_uri), text(r->sender_name), text(r->peer_uri),
                            text(r->peer_name), text(r->group_uri), text(r->path), r->duration, r->sample_rate,
                            !pthread_equal(pthread_self(), g_test_thread)});
    g_changed.notify_all();
}

// A silent stub: velk_init returns 0 when the audio callback is null, so one has to be given.
int on_audio(int, int, int16_t*)
{
    return 0;
}

/* Whether `path` is `prefix` followed by a local time and milliseconds: "%F_%H-%M-%S.mmm.wav". */
bool is_recording_name(const std::string& path, const std::string& prefix)
{
    // A 'd' stands for one digit and the other characters must match as they are. Digit ranges are
    // not checked, so a month of 99 would pass.
    const std::string shape = "dddd-dd-dd_dd-dd-dd.ddd.wav";
    // The exact length is settled here, which keeps the indexing in the loop within the path.
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() != prefix.size() + shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = path[prefix.size() + i];
        // isdigit is undefined for negative values, hence the cast for a char that may be signed.
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i])
            return false;
    }
    return true;
}

// Skipping names that begin with a dot drops "." and "..". A directory that can't be opened gives
// an empty list, just like an empty one.
std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(d);
    }
    return names;
}

class VoiceRecorder : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_test_thread = pthread_self();
        velk_init(on_event, on_audio);
    }
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> hold(g_mutex);
            g_recordings.clear();
        }
        // Each test has a directory named after itself, and wiping it first removes files of an
        // earlier run, so the tests can expect exact file counts.
        dir = scratch_dir() + "/rec-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(run_command("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"), 0);
        recorder = velk_voice_recorder_new();
        ASSERT_NE(recorder, nullptr);
    }
    void TearDown() override
    {
        // finish() leaves the pointer null, which keeps the recorder from being destroyed twice.
        if (recorder)
            velk_voice_recorder_destroy(recorder);
    }
    // The default 800 samples at 8000 Hz are a tenth of a second, or 1600 bytes in the file.
    void block(uint32_t ssrc, int direction = VELK_AUDIO_RECEIVED, const char* sender = "sip:bob@example.org",
               const char* sender_name = "Bob", size_t count = 800)
    {
        // The mask keeps the fill value within the positive int16_t range: 0xAAAA gives 0x2AAA.
        // The buffer is gone once this method returns.
        std::vector<int16_t> samples(count, static_cast<int16_t>(ssrc & 0x7FFF));
        velk_voice_recorder_audio(recorder, ssrc, direction, sender, sender_name, nullptr, nullptr,
                                  "sip:team@example.org", 8000, samples.data(), samples.size());
    }
    /* Waits for the n-th recording of the test (counting from 1). */
    Recording wait_for_recording(size_t n)
    {
        std::unique_lock<std::mutex> hold(g_mutex);
        // The predicate is tested under the lock before sleeping, so an event that came earlier is
        // not missed. After ten seconds the test is marked failed and goes on with an empty
        // Recording.
        bool arrived = g_changed.wait_for(hold, std::chrono::seconds(10), [&] { return g_recordings.size() >= n; });
        EXPECT_TRUE(arrived);
        return arrived ? g_recordings[n - 1] : Recording{};
    }
    size_t recordings()
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        return g_recordings.size();
    }
    /* Runs what is queued and ends the worker. */
    void finish()
    {
        // A test that expects no further recording calls this before it counts; otherwise a block
        // still queued could produce its event after the check.
        velk_voice_recorder_destroy(recorder);
        recorder = nullptr;
    }

    std::string dir;
    velk_voice_recorder_t* recorder = nullptr;
};

// set_enabled is never called here, so both blocks and the flush must leave neither a file nor an
// event.
TEST_F(VoiceRecorder, AsMadeItRecordsNothing)
{
    velk_voice_recorder_set_archive_dir(recorder, dir.c_str());
    block(1);
    block(1);
    velk_voice_recorder_flush(recorder);
    finish();
    EXPECT_TRUE(files_in(dir).empty());
    EXPECT_EQ(recordings(), 0u);
}

TEST_F(VoiceRecorder, WritesOneFilePerTalkburstOfOneSource)
{
    LogCapture log;
    velk_voice_recorder_set_archive_dir(recorder, dir.c_str());
    velk_voice_recorder_set_enabled(recorder, true);
    // Eleven blocks of 800 make 8,800 samples, 1.1 seconds, which is reported as a duration of 1.
    // Had the 0xBBBB block been written too, the file would hold 9,600.
    for (int i = 0; i < 11; ++i)
        block(0xAAAA);
    block(0xBBBB); // another talker's block in the same talkburst is skipped
    velk_voice_recorder_flush(recorder);
    Recording first = wait_for_recording(1);
    EXPECT_EQ(first.direction, VELK_AUDIO_RECEIVED);
    EXPECT_EQ(first.sender_uri, "sip:bob@example.org");
    EXPECT_EQ(first.sender_name, "Bob");
    // A null peer stays null in the event, while a null sender is replaced by placeholder text, as
    // the second recording shows.
    EXPECT_EQ(first.peer_uri, "(none)");
    EXPECT_EQ(first.group_uri, "sip:team@example.org");
    EXPECT_EQ(first.duration, 1u); // 8,800 samples
    EXPECT_EQ(first.sample_rate, 8000u);
    EXPECT_TRUE(first.on_worker_thread);
    EXPECT_TRUE(is_recording_name(first.path, dir + "/")) << first.path;
    EXPECT_EQ(read_file(first.path).size(), 44u + 2 * 8800u);
    EXPECT_TRUE(log.contains("SSRC does not match, skipping samples"));

    usleep(2000); // the next file's name differs by its milliseconds at least
    // The source skipped a moment ago is accepted now, because the flush ended the talkburst that
    // belonged to 0xAAAA.
    block(0xBBBB, VELK_AUDIO_SENT, nullptr, nullptr);
    velk_voice_recorder_flush(recorder);
    Recording second = wait_for_recording(2);
    EXPECT_NE(second.path, first.path);
    EXPECT_EQ(second.direction, VELK_AUDIO_SENT);
    EXPECT_EQ(second.sender_uri, "unknown@unknown");
    EXPECT_EQ(second.sender_name, "Unknown");
    // 800 samples at 8000 Hz are less than a whole second, so the duration is 0.
    EXPECT_EQ(second.duration, 0u);
    EXPECT_EQ(files_in(dir).size(), 2u);
}

TEST_F(VoiceRecorder, DisablingFinishesTheOpenFileAndStopsRecording)
{
    velk_voice_recorder_set_archive_dir(recorder, dir.c_str());
    velk_voice_recorder_set_enabled(recorder, true);
    block(7);
    // No flush comes before the wait, so disabling alone has to close the file and send the event.
    velk_voice_recorder_set_enabled(recorder, false);
    Recording finished = wait_for_recording(1);
    EXPECT_EQ(read_file(finished.path).size(), 44u + 1600u);
    block(7);
    velk_voice_recorder_flush(recorder);
    finish();
    EXPECT_EQ(recordings(), 1u);
    EXPECT_EQ(files_in(dir).size(), 1u);
}

// The first block fails for want of a file name, the second at opening the file, and the third
// succeeds. The test relies on directory changes and blocks taking effect in the order of the
// calls.
TEST_F(VoiceRecorder, AFileThatCannotBeOpenedIsTriedAgainWithTheNextBlock)
{
    LogCapture log;
    velk_voice_recorder_set_enabled(recorder, true);
    block(3); // no directory yet
    velk_voice_recorder_set_archive_dir(recorder, (dir + "/missing").c_str());
    block(3); // a directory that does not exist
    velk_voice_recorder_set_archive_dir(recorder, dir.c_str());
    block(3);
    velk_voice_recorder_flush(recorder);
    Recording recording = wait_for_recording(1);
    // The file has the 800 samples of the third block only; those of the two failed attempts are
    // not kept for later.
    EXPECT_EQ(read_file(recording.path).size(), 44u + 1600u);
    EXPECT_TRUE(log.contains("Assumption 'storage_dir != NULL' failed"));
    EXPECT_TRUE(log.contains("[voice_recorder]: velk_voice_recorder_do_start: Failed generate filename"));
    EXPECT_TRUE(log.contains("[voice_recorder]: velk_voice_recorder_do_start: Failed to open WAV file"));
}

TEST(VoiceRecorderFileName, JoinsTheDirectoryWithOneSlash)
{
    // An empty directory must not gain a slash, or the name would point into the root directory
    // instead of being relative.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/x", "/x/"}, {"/x/", "/x/"}, {"", ""}, {"rel/dir", "rel/dir/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        char* name = velk_voice_recorder_get_filename(c.first.c_str());
        ASSERT_NE(name, nullptr);
        EXPECT_TRUE(is_recording_name(name, c.second)) << name;
        // The name is allocated for the caller, who releases it with free.
        free(name);
    }
    EXPECT_EQ(velk_voice_recorder_get_filename(nullptr), nullptr);
}

} // namespace
