#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <QJsonArray>

#include "calls_e2e_support.h"
#include "test_codec_speech.h"

/* A whole push-to-talk call: two engine drivers through kamailio and the PoC test server. */
namespace {

using namespace CallsE2E;

/* Each NOTIFY replaces the list, so poll until it names exactly `uris`. */
bool waitForParticipants(Client& client, const std::string& uris)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        if (client.driver.command("participants") == "value participants " + uris)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST(CallsEndToEnd, BobHearsWhatAliceSaysAndSeesTheFloorTakenThenIdle)
{
    const std::vector<int16_t> speech = speech_samples();
    if (speech.empty())
        GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    GroupCallBed bed;
    std::string error;
    ASSERT_TRUE(bed.start(&error)) << error << "\n" << bed.report();
    ASSERT_TRUE(bed.joinGroup(&error)) << error << "\n" << bed.report();
    // The focus's conference information reaches each of them through kamailio.
    EXPECT_TRUE(waitForParticipants(bed.alice(), "sip:bob@poc.test")) << bed.report();
    EXPECT_TRUE(waitForParticipants(bed.bob(), "sip:alice@poc.test")) << bed.report();

    const std::string spoken = bed.scratch() + "/spoken.wav";
    const std::string heard = bed.scratch() + "/heard.wav";
    ASSERT_TRUE(writeWav(spoken, speech));
    ASSERT_EQ(bed.bob().driver.command("playback-wav " + heard), "ok");
    ASSERT_EQ(bed.alice().driver.command("capture-wav " + spoken), "ok");
    const size_t bobFrom = bed.bob().driver.lineCount();
    ASSERT_EQ(bed.alice().driver.command("talk"), "ok");
    ASSERT_GE(bed.alice().driver.waitFor("event TalkburstGranted", 5000), 0) << bed.report();
    const int taken = bed.bob().driver.waitFor("event TalkburstTaken", 5000, bobFrom);
    ASSERT_GE(taken, 0) << bed.report();

    // Real-time capture: the whole clip, then the jitter buffer's delay and some slack.
    std::this_thread::sleep_for(std::chrono::milliseconds(speech.size() / 8 + 400));
    ASSERT_EQ(bed.alice().driver.command("release"), "ok");
    EXPECT_GE(bed.bob().driver.waitFor("event TalkburstIdle", 5000, static_cast<size_t>(taken)), 0) << bed.report();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(bed.bob().driver.command("playback-stop"), "ok");

    ASSERT_TRUE(bed.leaveGroup(&error)) << error << "\n" << bed.report();
    // Every message reached its client, also the focus's NOTIFYs to one that has just hung
    // up: it is still registered over the same connection until it disconnects.
    EXPECT_EQ(bed.focusTrace().find(" 477 "), std::string::npos) << "a message did not reach its client\n"
                                                                 << bed.report();
    EXPECT_TRUE(bed.stop()) << bed.report();
    // Alice, the first to join, is the server's participant 0; only her voice was relayed.
    const QJsonObject stats = bed.server().command("stats");
    const QJsonArray voice = stats.value("rtp_received").toArray();
    EXPECT_GT(voice.at(0).toInt(), 0);
    EXPECT_EQ(voice.at(1).toInt(), 0);
    EXPECT_GT(stats.value("relayed").toInt(), 0);

    const std::vector<int16_t> recording = readWav(heard);
    ASSERT_FALSE(recording.empty()) << heard;
    const double level = 0.1 * rms(speech);
    const long onset = firstLoudBlock(recording, level);
    ASSERT_GE(onset, 0) << "bob heard nothing";
    const long speechOnset = firstLoudBlock(speech, level);
    // Search the clip around where bob's speech begins.
    const Match match = bestMatch(speech, recording, onset - speechOnset - 800, onset - speechOnset + 800);
    std::printf("heard: correlation %.3f at lag %ld samples, loud span %ld of %ld samples\n", match.correlation,
                match.lag, loudSpan(recording, level), loudSpan(speech, level));
    EXPECT_GE(match.correlation, 0.6) << "lag " << match.lag;
    // As long as what alice said, give or take a few blocks at the edges of the burst.
    EXPECT_NEAR(loudSpan(recording, level), loudSpan(speech, level), 8 * 160);
    std::vector<int16_t> aligned(recording.begin() + std::max(0L, match.lag),
                                 recording.begin() + std::min<long>(recording.size(), match.lag + speech.size()));
    const double ratio = rms(aligned) / rms(speech);
    EXPECT_GT(ratio, 0.5);
    EXPECT_LT(ratio, 2.0);
}

} // namespace
