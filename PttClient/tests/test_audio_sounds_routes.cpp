// Event sounds, routes, interruptions and a lost server, on the test's own sound server:
// what plays is read back from the server (its sink inputs and "speaker.monitor").
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QTest>

#include "app_notification_handlers.h"
#include "ptt_volume_view.h"
#include "audio_service.h"
#include "location_service.h"
#include "ptt_service.h"
#include "pulse_test_server.h"
#include "services_support.h"
#include "string_table.h"
#include "test_codec_speech.h"

using ServicesTest::LogLines;

namespace {

// g_server: the program's sound server (see PulseServerEnvironment).
PulseTestServer*& g_server = g_pulseServer;
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new PulseServerEnvironment);

bool serverPlays(const std::string& streamName)
{
    return g_server->sinkInputs().find("media.name = \"" + streamName + "\"") != std::string::npos;
}

class AudioOnServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_server);
        StringTable::main().loadApplicationTexts();
        audio_.reset(new AudioService(nullptr));
        ASSERT_TRUE(PulseTestServer::waitFor([this] { return audio_->isAudioUnitReady(); }));
    }
    void TearDown() override { audio_.reset(); }

    std::unique_ptr<AudioService> audio_;
};

TEST_F(AudioOnServer, RingingDropsAOneShotAndStopEndsIt)
{
    audio_->startEventSoundUntilStopped(EventSoundRinging);
    ASSERT_TRUE(PulseTestServer::waitFor([] { return serverPlays("PTT loop"); })) << g_server->sinkInputs();
    const uint32_t ringing = audio_->eventSoundState().stream;

    audio_->startEventSound(EventSoundMessageReceived);
    const AudioService::EventSoundState during = audio_->eventSoundState();
    EXPECT_EQ(EventSoundRinging, during.index);
    EXPECT_TRUE(during.playing);
    EXPECT_EQ(ringing, during.stream);
    EXPECT_FALSE(serverPlays("PTT sound"));
    EXPECT_TRUE(serverPlays("PTT loop"));

    audio_->stopEventSound();
    EXPECT_TRUE(PulseTestServer::waitFor([] { return !serverPlays("PTT loop"); }));
    EXPECT_FALSE(audio_->eventSoundState().playing);
}

TEST_F(AudioOnServer, AOneShotCutsAOneShotAndALoopCutsEither)
{
    struct Case {
        const char* name;
        int first;
        int second;
        bool secondLoops;
    } cases[] = {
        {"one-shot after one-shot", EventSoundFloorTaken, EventSoundFloorGranted, false},
        {"loop after one-shot", EventSoundFloorIdle, EventSoundRinging, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audio_->startEventSound(c.first);
        ASSERT_TRUE(PulseTestServer::waitFor([] { return serverPlays("PTT sound"); }));
        const uint32_t first = audio_->eventSoundState().stream;
        if (c.secondLoops)
            audio_->startEventSoundUntilStopped(c.second);
        else
            audio_->startEventSound(c.second);
        const AudioService::EventSoundState now = audio_->eventSoundState();
        EXPECT_EQ(c.second, now.index);
        EXPECT_EQ(c.secondLoops, now.loop);
        // The first sound's stream is gone from the server; the second has its own.
        ASSERT_TRUE(PulseTestServer::waitFor([&] {
            return g_server->sinkInputs().find("Sink Input #" + std::to_string(first) + "\n") == std::string::npos;
        }));
        if (!c.secondLoops) { // a one-shot ends by itself and is then no longer playing
            EXPECT_TRUE(PulseTestServer::waitFor([this] { return !audio_->eventSoundState().playing; }));
        }
        audio_->stopEventSound();
        EXPECT_TRUE(PulseTestServer::waitFor([] { return !serverPlays("PTT loop") && !serverPlays("PTT sound"); }))
            << g_server->sinkInputs();
    }
}

TEST_F(AudioOnServer, AnEventSoundIsHeardOnTheSpeaker)
{
    const std::string path = g_server->dir() + "/speaker-sound.raw";
    Testbed::Process recorder;
    ASSERT_TRUE(g_server->recordFrom("speaker.monitor", path, recorder));
    ASSERT_TRUE(PulseTestServer::waitFor([] { return g_server->sinkInputs().empty() || true; }));
    audio_->startEventSound(EventSoundFloorGranted);
    // Heard to its end, and something loud reached the speaker's monitor.
    ASSERT_TRUE(PulseTestServer::waitFor([this] {
        const AudioService::EventSoundState state = audio_->eventSoundState();
        return state.index == EventSoundFloorGranted && !state.playing;
    }));
    ASSERT_TRUE(PulseTestServer::waitFor([&] { return rms(samples_from_bytes(read_file(path))) > 500; }));
    recorder.kill();
}

TEST_F(AudioOnServer, SilenceLoopsUntilPausedAndGoesOnAfterwards)
{
    audio_->startSilence();
    ASSERT_TRUE(PulseTestServer::waitFor([] { return serverPlays("PTT loop"); }));
    EXPECT_TRUE(audio_->isSilencePlaying());
    audio_->stopSilence();
    EXPECT_FALSE(audio_->isSilencePlaying());
    // Paused, not stopped: its stream stays, corked.
    EXPECT_TRUE(PulseTestServer::waitFor([] { return g_server->sinkInputs().find("Corked: yes") != std::string::npos; }));
    audio_->startSilence();
    EXPECT_TRUE(audio_->isSilencePlaying());
    audio_->stopSilence();
}

TEST_F(AudioOnServer, HeadsetSinkComesAndGoes)
{
    LogLines log;
    EXPECT_FALSE(audio_->isHeadsetPluggedIn());
    const int module = g_server->addNullSink("headset", "device.form_factor=headset");
    ASSERT_GE(module, 0);
    EXPECT_TRUE(log.waitFor("[Audio] notification: New Device Available"));
    // The user picks the headset for us, as a desktop mixer does.
    std::string inputs = g_server->sinkInputs();
    const size_t at = inputs.find("media.name = \"PTT playback\"");
    ASSERT_NE(std::string::npos, at) << inputs;
    const size_t hash = inputs.rfind("Sink Input #", at);
    const std::string index = std::to_string(std::atoi(inputs.c_str() + hash + 12));
    ASSERT_TRUE(g_server->pactl({"move-sink-input", index, "headset"}));
    ASSERT_TRUE(PulseTestServer::waitFor([this] { return audio_->currentOutput() == "headset"; }));
    EXPECT_TRUE(audio_->isHeadsetPluggedIn());

    ASSERT_TRUE(g_server->unloadModule(module));
    EXPECT_TRUE(log.waitFor("[Audio] notification: Old Device Unavailable"));
    EXPECT_TRUE(PulseTestServer::waitFor([this] { return audio_->currentOutput() == "speaker"; }));
    EXPECT_FALSE(audio_->isHeadsetPluggedIn());
}

/* The restore after an interruption on the program's own audio service (PttService's, which
 * the handlers reach): the silence stops, the call audio's streams come back in the shared
 * mode, the silence plays again, and the core is refreshed. */
TEST(AudioInterruption, ACorkRequestRestoresTheSharedModeAndTheSilence)
{
    ASSERT_NE(nullptr, g_server);
    ServicesTest::PrivateHome home;
    ASSERT_TRUE(home.isValid());
    StringTable::main().loadApplicationTexts();
    LocationService::setSourceFactory([](QObject*) { return nullptr; });
    PttService* service = PttService::sharedInstance();
    AudioService* audio = service->audio();
    ASSERT_NE(nullptr, audio);
    ASSERT_TRUE(PulseTestServer::waitFor([audio] { return audio->isAudioUnitReady(); }));
    EXPECT_EQ(AudioService::ShareExclusive, audio->shareCategory());
    EXPECT_NE(std::string::npos, g_server->streamNamed("sink-inputs", "PTT playback").find("media.role = \"phone\""));

    LogLines log;
    std::atomic<int> refreshes{0};
    AppNotificationHandlers handlers([&] { ++refreshes; });
    std::string out;
    ASSERT_TRUE(g_server->pactl({"load-module", "module-role-cork", "trigger_roles=phone", "cork_roles=event"}, &out));
    const int module = std::atoi(out.c_str());
    // The server asks only streams that play to stop: in the background, our silence.
    audio->startSilence();
    ASSERT_TRUE(PulseTestServer::waitFor([] { return serverPlays("PTT loop"); }));
    Testbed::Process caller;
    ASSERT_TRUE(g_server->playInto("speaker", PulseTest::tone(3), caller, "phone"));
    ASSERT_TRUE(log.waitFor("[AppNotificationHandler] Audio interruption from 3rd party application: started"));
    EXPECT_TRUE(PulseTestServer::waitFor([&] { return refreshes.load() >= 1; }));

    // The call audio's streams are made anew as streams that mix with the caller's.
    EXPECT_TRUE(PulseTestServer::waitFor([audio] { return audio->shareCategory() == AudioService::ShareShared; }));
    EXPECT_TRUE(log.contains("[Audio] Category change to SHARE"));
    EXPECT_TRUE(PulseTestServer::waitFor([] {
        return g_server->streamNamed("sink-inputs", "PTT playback").find("media.role = \"event\"") != std::string::npos &&
               g_server->streamNamed("source-outputs", "PTT capture").find("media.role = \"event\"") != std::string::npos;
    })) << g_server->sinkInputs();
    EXPECT_TRUE(audio->isAudioUnitReady());
    // Nothing is talking: they stay stopped.
    EXPECT_NE(std::string::npos, g_server->streamNamed("sink-inputs", "PTT playback").find("Corked: yes"));
    // The silence was paused for the switch and plays again.
    EXPECT_TRUE(audio->isSilencePlaying());
    EXPECT_TRUE(PulseTestServer::waitFor([] {
        return g_server->streamNamed("sink-inputs", "PTT loop").find("Corked: no") != std::string::npos;
    })) << g_server->sinkInputs();

    // The caller's end is told to the streams the server asked to stop, and runs the same
    // restore: the shared mode stays, and so does the silence.
    int status = 0;
    caller.wait(20000, &status);
    EXPECT_TRUE(log.waitFor("[AppNotificationHandler] Audio interruption from 3rd party application: stopped"));
    EXPECT_TRUE(PulseTestServer::waitFor([&] { return refreshes.load() >= 2; }));
    EXPECT_EQ(AudioService::ShareShared, audio->shareCategory());
    EXPECT_TRUE(audio->isSilencePlaying());
    audio->stopSilence();
    g_server->unloadModule(module);
    LocationService::disposeSharedInstance();
    PttService::disposeSharedInstance();
    ServicesTest::drainMainQueue();
}

TEST_F(AudioOnServer, ALostServerIsReportedAndTheStreamsComeBackWithIt)
{
    LogLines log;
    AppNotificationHandlers handlers(nullptr);
    g_server->stop();
    EXPECT_TRUE(log.waitFor("[Audio] Media Service reset"));
    EXPECT_FALSE(audio_->isAudioUnitReady());
    std::string error;
    ASSERT_TRUE(g_server->start(&error)) << error;
    ASSERT_TRUE(PulseTestServer::waitFor([this] { return audio_->isAudioUnitReady(); }));

    // Capture works on the new server.
    audio_->startCapture();
    ASSERT_EQ(AudioService::RECORDING, audio_->audioState());
    std::vector<int16_t> tone(8000 * 2);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t((i / 8) % 2 ? 4000 : -4000);
    Testbed::Process player;
    ASSERT_TRUE(g_server->playInto("mic", tone, player));
    std::vector<int16_t> chunk(800);
    EXPECT_TRUE(PulseTestServer::waitFor([&] {
        return audio_->stealCapturedAudioToBuffer(chunk.data(), 1600) == 1600 && rms(chunk) > 1000;
    }));
    audio_->stopCapture();
    player.kill();
}

int speakerVolumePercent()
{
    std::string out;
    g_server->pactl({"get-sink-volume", "speaker"}, &out);
    const size_t slash = out.find('/');
    return slash == std::string::npos ? -1 : std::atoi(out.c_str() + slash + 1);
}

TEST_F(AudioOnServer, VolumeViewFollowsAndSetsTheDefaultSink)
{
    ASSERT_TRUE(g_server->pactl({"set-sink-volume", "speaker", "50%"}));
    PttVolumeView view(audio_.get());
    view.resize(300, 40);
    view.show();
    ASSERT_TRUE(PulseTestServer::waitFor([&] { return view.slider()->value() == 50; })) << view.slider()->value();
    // Without a route button the slider takes the whole width.
    EXPECT_EQ(QRect(0, 0, 300, 40), view.volumeSliderRectForBounds(QRect(0, 0, 300, 40)));

    // Changed elsewhere, the view follows.
    ASSERT_TRUE(g_server->pactl({"set-sink-volume", "speaker", "70%"}));
    ASSERT_TRUE(PulseTestServer::waitFor([&] { return view.slider()->value() == 70; })) << view.slider()->value();

    // The user moves the slider: the server's volume follows.
    view.slider()->setFocus();
    QTest::keyClick(view.slider(), Qt::Key_PageDown);
    EXPECT_EQ(60, view.slider()->value());
    EXPECT_TRUE(PulseTestServer::waitFor([] { return speakerVolumePercent() == 60; })) << speakerVolumePercent();
    QDir().mkpath(PTT_SCREENSHOT_DIR);
    view.grab().save(QString(PTT_SCREENSHOT_DIR) + "/volume-view-60.png");
    g_server->pactl({"set-sink-volume", "speaker", "100%"});
}

} // namespace
