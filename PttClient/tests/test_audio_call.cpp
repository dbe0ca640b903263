// The program's voice in a real group call: PttService logged in as alice through kamailio
// to the PoC test server, bob as the engine's test driver, and the test's sound server. What
// alice says into "mic" reaches bob; what bob says comes out of alice's "speaker".
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app_notifications.h"
#include "app_shell.h"
#include "audio_service.h"
#include "driver_process.h"
#include "location_service.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "pulse_test_server.h"
#include "services_support.h"
#include "settings_service.h"
#include "string_table.h"
#include "test_codec_speech.h"
#include "test_session_support.h"
#include "testbed.h"

using namespace ServicesTest;
using PulseTest::heardAs;
using PulseTest::rawOfWav;
using PulseTest::writeWav;

namespace {

// This is a reference to the shared pointer, not a copy. A copy would keep the value from static
// initialization and miss a server set later.
PulseTestServer*& g_server = g_pulseServer;
// Registered before main runs, the environment is owned by GoogleTest, which sets it up before the
// first test and takes it down after the last.
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new PulseServerEnvironment);

constexpr const char* kGroupUri = "sip:team@poc.test";

/* The calls screen's part of the floor: on the grant, playback stops and capture starts; a
 * revoke ends capture. Counts what it was told. */
class FloorToAudio : public PttServiceFloorControlProtocol {
public:
    void receivedTalkburstGranted() override
    {
        if (AudioService* audio = PttService::sharedInstance()->audio()) {
            audio->stopPlayback();
            audio->startCapture();
        }
        // The counter goes up last, so a test that sees granted at 1 also knows that capture has
        // already been started.
        ++granted;
    }
    void receivedTalkburstIdle() override { ++idle; }
    void receivedTalkburstTaken() override { ++taken; }
    void receivedTalkburstDenied() override {}
    void receivedTalkburstRevoked() override
    {
        // Only a revoke ends capture here. When alice gives up the floor herself, the test has to
        // call stopCapture, as the calls screen would.
        if (AudioService* audio = PttService::sharedInstance()->audio())
            audio->stopCapture();
    }
    // They are atomic because the test polls them while the service's callbacks raise them,
    // whichever thread those run on.
    std::atomic<int> granted{0}, idle{0}, taken{0};
};

class VoiceInAGroupCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_server);
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        std::string error;
        ASSERT_TRUE(Testbed::Kamailio::load(&kamailio, &error)) << error;
        // Kamailio is loaded first because the PoC server has to listen on the port kamailio sends
        // group calls to.
        ASSERT_TRUE(poc.start(2, {"--sip-port", std::to_string(kamailio.focusPort)}))
            << "the PoC test server did not start";
        // An ASSERT inside a helper leaves only that helper. This wrapper stops SetUp as well, so
        // the test does not go on without bob.
        ASSERT_NO_FATAL_FAILURE(startBob());
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        setAppShell(&shell);
        service = PttService::sharedInstance();
        ASSERT_NE(nullptr, service->core());
        ASSERT_NE(nullptr, service->audio());
        service->setStartupDelegate(&shell);
        service->setCallsDelegate(floor);
        NotificationCenter::defaultCenter().addObserver(AppNotifications::kDidEstablishCall, this,
                                                        [this](const Notification&) { ++established; });
    }
    void TearDown() override
    {
        // The observer captures the fixture, so it is removed first, before the disconnect below
        // can cause more notifications.
        NotificationCenter::defaultCenter().removeObserver(this);
        (void)bob.quit();
        // GoogleTest runs TearDown even when SetUp stopped early, and the service is still null if
        // one of the servers did not start.
        if (service) {
            // Disconnecting only starts the logout. The wait gives it up to ten seconds to finish
            // before the service is disposed of; its result is ignored because this is only
            // cleanup.
            service->disconnect();
            (void)waitUntil([this] { return !service->sipService()->isConnectingOrConnected(); }, 10000);
        }
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        setAppShell(nullptr);
        // Whatever is still queued runs now, while the shell and the floor delegate it may refer
        // to still exist.
        drainMainQueue();
    }

    void startBob()
    {
        std::string error;
        const std::string base = home.path().toStdString() + "/bob";
        ASSERT_TRUE(bob.start(VELK_DRIVER_PATH, base + ".ini", base + ".log", &error)) << error;
        // The port range needs two neighbouring ports: if 40000 is returned, the range set below
        // is 40000 to 40001. Alice asks for a pair of her own, so the two do not collide.
        const int media = Testbed::freePort(2);
        const std::vector<std::pair<int, std::string>> settings = {
            {VELK_SETTINGS_POC_USER, "bob"},
            {VELK_SETTINGS_POC_DOMAIN, kamailio.domain},
            {VELK_SETTINGS_POC_USER_PASSWORD, kamailio.account("bob")->password},
            {VELK_SETTINGS_SIP_PROXY_ADDRESS, "sip:" + kamailio.sipAddress()},
            {VELK_SETTINGS_SIP_TRANSPORT, "2"},
            {VELK_SETTINGS_RTP_PORT_START, std::to_string(media)},
            {VELK_SETTINGS_RTP_PORT_END, std::to_string(media + 1)},
        };
        for (const auto& setting : settings)
            ASSERT_EQ(bob.command("set " + std::to_string(setting.first) + " " + setting.second), "ok");
        // The position in the transcript is taken before the command. The event may be printed
        // before waitFor is called, and would be missed if the mark were set afterwards.
        const size_t from = bob.lineCount();
        ASSERT_EQ(bob.command("connect"), "ok");
        ASSERT_GE(bob.waitFor("event SipRegistered", 10000, from), 0) << bob.transcript();
    }

    void loginAlice()
    {
        SettingsService* settings = service->settings();
        const int media = Testbed::freePort(2);
        settings->setString(VELK_SETTINGS_SIP_PROXY_ADDRESS, QString::fromStdString("sip:" + kamailio.sipAddress()));
        settings->setString(VELK_SETTINGS_POC_DOMAIN, QString::fromStdString(kamailio.domain));
        settings->setInt(VELK_SETTINGS_RTP_PORT_START, media);
        settings->setInt(VELK_SETTINGS_RTP_PORT_END, media + 1);
        settings->saveLogin("alice", QString::fromStdString(kamailio.account("alice")->password));
        // A true result means only that connecting has begun; the registration comes later and is
        // awaited on its own.
        ASSERT_TRUE(service->connect());
        ASSERT_TRUE(waitUntil([this] { return service->isConnected(); }, 20000)) << "alice did not register";
    }

    // Alice's call is established before bob dials the same group. Her side is seen through the
    // notification counted in SetUp, his through a line in the driver's transcript.
    void joinBoth()
    {
        ASSERT_TRUE(service->call(VelkGroup(kGroupUri, "Team")));
        ASSERT_TRUE(waitUntil([this] { return established.load() >= 1; }, 20000)) << "alice's call";
        const size_t from = bob.lineCount();
        ASSERT_EQ(bob.command(std::string("call-group ") + kGroupUri + " Team"), "ok");
        ASSERT_GE(bob.waitFor("event CallEstablished", 10000, from), 0) << bob.transcript();
    }

    // Members are destroyed in reverse order, so bob and the servers are gone before the directory
    // holding bob's settings and log.
    PrivateHome home;
    LogLines log;
    Testbed::Kamailio kamailio;
    SessionTest::PocServer poc;
    Testbed::DriverProcess bob;
    RecordingShell shell;
    PttService* service = nullptr;
    std::shared_ptr<FloorToAudio> floor = std::make_shared<FloorToAudio>();
    std::atomic<int> established{0};
};

TEST_F(VoiceInAGroupCall, AliceIsHeardByBobAndBobComesOutOfAlicesSpeaker)
{
    const std::vector<int16_t> speech = speech_samples();
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
    const std::string dir = home.path().toStdString();
    ASSERT_NO_FATAL_FAILURE(loginAlice());
    // The grant's sound is on, the taken sound off: each follows its setting.
    service->settings()->setBool(VELK_SETTINGS_FLOOR_GRANTED_SOUND, true);
    service->settings()->setBool(VELK_SETTINGS_FLOOR_TAKEN_SOUND, false);
    ASSERT_NO_FATAL_FAILURE(joinBoth());
    AudioService* audio = service->audio();

    // Alice talks: on the grant the calls screen's part starts capture; speech goes into "mic".
    const std::string heard = dir + "/bob-heard.wav";
    // Bob's recording is started before alice asks for the floor, so the beginning of her speech
    // is not lost.
    ASSERT_EQ(bob.command("playback-wav " + heard), "ok");
    size_t bobFrom = bob.lineCount();
    ASSERT_TRUE(service->tryTalking());
    ASSERT_TRUE(waitUntil([this] { return floor->granted.load() == 1; }, 10000));
    ASSERT_GE(bob.waitFor("event TalkburstTaken", 10000, bobFrom), 0) << bob.transcript();
    EXPECT_EQ(AudioService::RECORDING, audio->audioState());
    EXPECT_TRUE(waitUntil([audio] { return audio->eventSoundState().index == EventSoundFloorGranted; }, 5000));

    // Silence before and after keeps the first and last sounds of the speech away from the moments
    // when the stream starts and ends.
    std::vector<int16_t> played(4000, 0);
    played.insert(played.end(), speech.begin(), speech.end());
    played.insert(played.end(), 4000, 0);
    Testbed::Process player;
    ASSERT_TRUE(g_server->playInto("mic", played, player));
    int status = -1;
    ASSERT_TRUE(player.wait(60000, &status));
    // What the monitor still holds is pulled within a pull's period.
    ASSERT_TRUE(waitUntil([audio] { return audio->capturedBytesWaiting() < 1600; }, 10000));
    // A new mark is needed, since an idle event from before alice's turn would otherwise satisfy
    // the wait below at once.
    bobFrom = bob.lineCount();
    ASSERT_TRUE(service->stopTalking());
    // Giving up the floor brings no revoke, so the delegate does not stop capture and the test
    // does it here.
    audio->stopCapture();
    ASSERT_GE(bob.waitFor("event TalkburstIdle", 10000, bobFrom), 0) << bob.transcript();
    ASSERT_EQ(bob.command("playback-stop"), "ok");
    const SpeechComparison bobHeard = heardAs(speech, rawOfWav(heard, dir));
    // The voice does not arrive sample for sample, so likeness and loudness are compared instead:
    // a correlation of at least 0.6, and a level strictly between half and double the original.
    EXPECT_GE(bobHeard.correlation, 0.6);
    EXPECT_GT(bobHeard.level_ratio, 0.5);
    EXPECT_LT(bobHeard.level_ratio, 2.0);

    // Bob talks: the engine starts alice's playback, and his speech reaches "speaker".
    const int soundBefore = audio->eventSoundState().index;
    const std::string spoken = dir + "/bob-says.wav";
    ASSERT_TRUE(writeWav(spoken, speech, dir));
    const std::string speakerPath = dir + "/alice-speaker.raw";
    Testbed::Process recorder;
    // The recorder runs before bob has the floor, so it catches the start of his speech, with some
    // silence ahead of it.
    ASSERT_TRUE(g_server->recordFrom("speaker.monitor", speakerPath, recorder));
    const int takenBefore = floor->taken.load();
    ASSERT_EQ(bob.command("capture-wav " + spoken), "ok");
    bobFrom = bob.lineCount();
    ASSERT_EQ(bob.command("talk"), "ok");
    ASSERT_GE(bob.waitFor("event TalkburstGranted", 10000, bobFrom), 0) << bob.transcript();
    // The count is compared with the one from before bob's turn, so a taken event from earlier in
    // the call does not count as his.
    ASSERT_TRUE(waitUntil([&] { return floor->taken.load() > takenBefore; }, 10000));
    ASSERT_TRUE(waitUntil([audio] { return audio->audioState() == AudioService::PLAYING; }, 10000));
    // The taken sound is off: the last sound is still the grant's.
    EXPECT_EQ(soundBefore, audio->eventSoundState().index);
    // The whole clip has come out once the recording is that long past the start of playback.
    const size_t wanted = (speech.size() + 8000 * 2) * 2;
    // Samples take two bytes each. A clip of 20000 samples needs (20000 + 16000) * 2 = 72000
    // bytes, so the extra 16000 cover the silence recorded before playback began.
    ASSERT_TRUE(waitUntil([&] { return read_file(speakerPath).size() >= wanted; }, 60000));
    bobFrom = bob.lineCount();
    ASSERT_EQ(bob.command("release"), "ok");
    // The recorder would go on writing silence, so it is stopped before its file is read for the
    // comparison.
    recorder.kill();
    const SpeechComparison aliceHeard = heardAs(speech, samples_from_bytes(read_file(speakerPath)));
    EXPECT_GE(aliceHeard.correlation, 0.6);
    EXPECT_GT(aliceHeard.level_ratio, 0.5);
    EXPECT_LT(aliceHeard.level_ratio, 2.0);

    // Nothing more to pull: four empty pulls of this call in a row end playback and reset it.
    EXPECT_TRUE(waitUntil([audio] { return audio->audioState() == AudioService::IDLE; }, 10000));
    // Nothing in the test stops alice's playback, and she is not granted the floor again. The log
    // line confirms that the empty pulls ended it.
    EXPECT_TRUE(log.contains("[audio] No more data in libvelk buffer. Reset"));
}

} // namespace
