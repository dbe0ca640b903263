#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <unistd.h>

#include <QJsonArray>

#include "calls_e2e_support.h"
#include "test_codec_speech.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"

/* The driver's answering participant and its settings commands: bob answers each talkburst of
 * alice's with his phrase, through kamailio and the PoC test server. */
namespace {

using namespace CallsE2E;

constexpr int kTbcpRequest = 0;

/* How long one step of the floor may take at most; a loaded machine under the sanitizers
 * needs seconds where an idle one needs milliseconds. */
const int kStepMs = 30000;

std::vector<int16_t> tone(int ms)
{
    std::vector<int16_t> samples(static_cast<size_t>(ms) * 8);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    return samples;
}

/* Alice talks until bob sees her, releases, and waits through bob's answer: her own idle, his
 * floor taken, then idle again. False, with what was missing, when a step did not come. */
bool talkAndHearTheAnswer(GroupCallBed& bed, int phraseMs, std::string* missing)
{
    Testbed::DriverProcess& alice = bed.alice().driver;
    Testbed::DriverProcess& bob = bed.bob().driver;
    const size_t aliceFrom = alice.lineCount(), bobFrom = bob.lineCount();
    if (alice.command("talk") != "ok" || alice.waitFor("event TalkburstGranted", kStepMs, aliceFrom) < 0) {
        *missing = "alice's floor";
        return false;
    }
    if (bob.waitFor("event TalkburstTaken", kStepMs, bobFrom) < 0) {
        *missing = "bob seeing alice's talkburst";
        return false;
    }
    const size_t released = alice.lineCount();
    if (alice.command("release") != "ok") {
        *missing = "alice's release";
        return false;
    }
    const int ownIdle = alice.waitFor("event TalkburstIdle", kStepMs, released);
    const int taken = ownIdle < 0 ? -1 : alice.waitFor("event TalkburstTaken", kStepMs, static_cast<size_t>(ownIdle));
    const int idle = taken < 0 ? -1 : alice.waitFor("event TalkburstIdle", phraseMs + kStepMs, static_cast<size_t>(taken));
    if (idle < 0) {
        *missing = ownIdle < 0 ? "alice's idle" : taken < 0 ? "bob taking the floor" : "the idle after bob's answer";
        return false;
    }
    if (bob.waitFor("echo released", kStepMs, bobFrom) < 0) {
        *missing = "bob's 'echo released'";
        return false;
    }
    return true;
}

/* Where in the recording the phrase starts, looked for near the first loud block from `from`
 * on (alice hears nothing but bob); -1 when it is not there. */
long phraseAt(const std::vector<int16_t>& phrase, const std::vector<int16_t>& recording, long from)
{
    const double level = 0.1 * rms(phrase);
    const long onset = firstLoudBlock(recording, level, static_cast<size_t>(std::max(0L, from)));
    if (onset < 0)
        return -1;
    const long expected = onset - firstLoudBlock(phrase, level);
    const Match match = bestMatch(phrase, recording, expected - 800, expected + 800);
    return match.correlation >= 0.6 ? match.lag : -1;
}

TEST(DriverEcho, BobAnswersEachOfAlicesTalkburstsWithHisPhraseAndNeverHisOwn)
{
    const std::vector<int16_t> phrase = speech_samples();
    if (phrase.empty())
        GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    GroupCallBed bed;
    std::string error;
    ASSERT_TRUE(bed.start(&error)) << error << "\n" << bed.report();
    ASSERT_TRUE(bed.joinGroup(&error)) << error << "\n" << bed.report();
    const std::string phrasePath = bed.scratch() + "/phrase.wav", tonePath = bed.scratch() + "/tone.wav";
    const std::string heard = bed.scratch() + "/heard.wav";
    ASSERT_TRUE(writeWav(phrasePath, phrase));
    ASSERT_TRUE(writeWav(tonePath, tone(3000)));
    ASSERT_EQ(bed.bob().driver.command("playback-discard"), "ok");
    ASSERT_EQ(bed.bob().driver.command("echo-talkbursts " + phrasePath), "ok");
    ASSERT_EQ(bed.alice().driver.command("capture-wav " + tonePath), "ok");
    ASSERT_EQ(bed.alice().driver.command("playback-wav " + heard), "ok");

    const int phraseMs = static_cast<int>(phrase.size() / 8);
    for (int round = 1; round <= 2; ++round) {
        std::string missing;
        ASSERT_TRUE(talkAndHearTheAnswer(bed, phraseMs, &missing)) << "round " << round << ": no " << missing << "\n"
                                                                   << bed.report();
    }
    // Bob's own release brings an idle too, which he must not answer: his answer would start
    // well within this wait, which only a missed fault could outlast.
    Testbed::DriverProcess& bob = bed.bob().driver;
    const std::vector<std::string> lines = bob.lines();
    const size_t lastAnswer = std::find(lines.rbegin(), lines.rend(), "echo talk").base() - lines.begin() - 1;
    const int granted = bob.waitFor("event TalkburstGranted", kStepMs, lastAnswer);
    const int ownIdle = granted < 0 ? -1 : bob.waitFor("event TalkburstIdle", kStepMs, static_cast<size_t>(granted));
    ASSERT_GE(ownIdle, 0) << bed.report();
    EXPECT_LT(bob.waitFor("echo talk", 3000, static_cast<size_t>(ownIdle)), 0) << "bob answered his own talkburst\n"
                                                                                << bed.report();
    int answers = 0;
    for (const std::string& line : bob.lines())
        answers += line == "echo talk";
    EXPECT_EQ(answers, 2);
    ASSERT_EQ(bed.alice().driver.command("playback-stop"), "ok");
    // Alice joined first: she is participant 0, bob 1.
    EXPECT_GT(bed.server().received(1, kTbcpRequest), 0);
    EXPECT_GT(bed.server().command("stats").value("rtp_received").toArray().at(1).toInt(), 0);

    const std::vector<int16_t> recording = readWav(heard);
    const long first = phraseAt(phrase, recording, 0);
    ASSERT_GE(first, 0) << "alice did not hear bob's phrase";
    EXPECT_GE(phraseAt(phrase, recording, first + static_cast<long>(phrase.size())), 0)
        << "alice heard bob's phrase only once";

    ASSERT_TRUE(bed.leaveGroup(&error)) << error << "\n" << bed.report();
    EXPECT_TRUE(bed.stop()) << bed.report();
}

TEST(DriverEcho, AnAnswerWithoutAFittingPhraseIsRefused)
{
    const std::string dir = scratch_dir();
    ASSERT_TRUE(writeWav(dir + "/fine.wav", tone(200)));
    // A 16 kHz file: velk_wav writes 8 kHz only, so its header is patched.
    std::vector<uint8_t> wide = read_file(dir + "/fine.wav");
    ASSERT_GT(wide.size(), 32u);
    wide[24] = 0x80, wide[25] = 0x3e; // sample rate 16000
    write_file(dir + "/wide.wav", wide);
    write_file(dir + "/text.wav", {'h', 'e', 'l', 'l', 'o'});

    Testbed::DriverProcess driver;
    std::string error;
    ASSERT_TRUE(driver.start(VELK_DRIVER_PATH, dir + "/echo.ini", dir + "/echo.log", &error)) << error;
    const struct {
        std::string command;
        std::string answer;
    } cases[] = {
        {"echo-talkbursts", "error echo-talkbursts needs a WAV or off"},
        {"echo-talkbursts " + dir + "/missing.wav", "error cannot open " + dir + "/missing.wav"},
        {"echo-talkbursts " + dir + "/text.wav", "error not a WAV file"},
        {"echo-talkbursts " + dir + "/wide.wav", "error WAV is not 8 kHz mono 16-bit PCM"},
        {"echo-talkbursts " + dir + "/fine.wav", "ok"},
        {"echo-talkbursts off", "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(driver.command(c.command), c.answer) << c.command;
    EXPECT_TRUE(driver.quit());
}

TEST(DriverSettings, SyncWritesTheFileWithThePasswordProtectedOrSaysItCouldNot)
{
    const std::string dir = scratch_dir();
    const std::string path = dir + "/written.ini";
    const std::string password = "pw-" + std::to_string(getpid());
    {
        Testbed::DriverProcess driver;
        std::string error;
        ASSERT_TRUE(driver.start(VELK_DRIVER_PATH, path, dir + "/written.log", &error)) << error;
        EXPECT_EQ(driver.command("set " + std::to_string(VELK_SETTINGS_POC_USER) + " alice"), "ok");
        EXPECT_EQ(driver.command("set " + std::to_string(VELK_SETTINGS_POC_USER_PASSWORD) + " " + password), "ok");
        EXPECT_EQ(driver.command("sync"), "ok");
        // Written now, not only when the driver ends.
        const std::string text = Testbed::readFile(path);
        EXPECT_NE(text.find("poc_user=alice"), std::string::npos) << text;
        EXPECT_EQ(text.find(password), std::string::npos) << "the password is in clear:\n" << text;
        EXPECT_TRUE(driver.quit());
    }
    // The engine's own store opens what the driver wrote.
    VelkSettingsData* store = velk_settings_new_with_path(path.c_str());
    VelkSettings settings(store);
    EXPECT_STREQ(settings.stringValue(VELK_SETTINGS_POC_USER_PASSWORD), password.c_str());

    Testbed::DriverProcess unwritable;
    std::string error;
    ASSERT_TRUE(unwritable.start(VELK_DRIVER_PATH, "/dev/null/settings.ini", dir + "/unwritable.log", &error));
    EXPECT_EQ(unwritable.command("set " + std::to_string(VELK_SETTINGS_POC_USER) + " alice"), "ok");
    EXPECT_EQ(unwritable.command("sync"), "error the settings file could not be written");
    EXPECT_TRUE(unwritable.quit());
}

} // namespace
