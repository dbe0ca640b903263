// The sound as the user meets it in the window: alice logs in through the window of this
// program and talks with bob (the engine's test driver) in a group call, on the program's own
// sound server, which a test stops and starts late, or which another program's stream makes
// ask our call audio to stop. What is heard is recorded from the server ("speaker.monitor")
// and from bob's end; the volume row is moved with the mouse and the sink read with pactl.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPointer>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTabBar>
#include <QTest>

#include "app_manager.h"
#include "app_notification_handlers.h"
#include "app_resources.h"
#include "audio_service.h"
#include "calls_view_controller.h"
#include "calls_view_model.h"
#include "calls_window_bed.h"
#include "ptt_service.h"
#include "ptt_volume_view.h"
#include "pulse_test_server.h"
#include "services_support.h"
#include "settings_cells.h"
#include "settings_screens.h"
#include "settings_service.h"
#include "shell_test_support.h"
#include "string_table.h"
#include "tab_bar_controller.h"
#include "talk_button.h"
#include "toast_banner.h"

using PulseTest::heardAs;
using PulseTest::rawOfWav;
using PulseTest::tone;
using PulseTest::writeWav;
using ServicesTest::LogLines;
using ServicesTest::waitUntil;

namespace {

PulseTestServer*& g_server = g_pulseServer;
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new PulseServerEnvironment);

/* Every notice (toast banner) with one text that the program shows, each counted once, seen
 * as it is shown: a banner lives for less than three seconds. */
class NoticesSeen : public QObject {
public:
    explicit NoticesSeen(QString text) : text_(std::move(text)) { qApp->installEventFilter(this); }
    ~NoticesSeen() override { qApp->removeEventFilter(this); }

    int count() const { return int(seen_.size()); }
    ToastBanner* last() const { return seen_.empty() ? nullptr : seen_.back().data(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            if (auto* banner = qobject_cast<ToastBanner*>(watched))
                if (banner->text() == text_)
                    seen_.push_back(banner);
        return false;
    }

private:
    const QString text_;
    std::vector<QPointer<ToastBanner>> seen_;
};

/* The sink's channel volumes as pactl reads them (raw, PA_VOLUME_NORM = 65536). */
std::vector<long> speakerChannels()
{
    std::string out;
    g_server->pactl({"get-sink-volume", "speaker"}, &out);
    std::vector<long> channels;
    for (size_t at = out.find(": "); at != std::string::npos; at = out.find(": ", at + 2)) {
        const char* value = out.c_str() + at + 2;
        if (*value >= '0' && *value <= '9')
            channels.push_back(std::atol(value));
    }
    return channels;
}

long percentOf(long raw)
{
    return std::lround(raw * 100.0 / 65536);
}

/* The handle of a slider, where the style draws it and takes presses. */
QRect handleRect(QSlider* slider)
{
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.singleStep = slider->singleStep();
    option.pageStep = slider->pageStep();
    option.upsideDown = slider->invertedAppearance() != (option.direction == Qt::RightToLeft);
    option.subControls = QStyle::SC_All;
    return slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
}

/* Takes the handle with the mouse and moves it `dx` pixels, a few at a time, then lets go. */
void dragHandle(QSlider* slider, int dx)
{
    const QPoint from = handleRect(slider).center();
    QTest::mousePress(slider, Qt::LeftButton, {}, from);
    const int steps = 4;
    QPoint to = from;
    for (int i = 1; i <= steps; ++i) {
        to = from + QPoint(dx * i / steps, 0);
        QMouseEvent move(QEvent::MouseMove, to, slider->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(slider, &move);
    }
    QTest::mouseRelease(slider, Qt::LeftButton, {}, to);
}

class AudioWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
    }

    void SetUp() override
    {
        ASSERT_NE(nullptr, g_server);
        speech = speech_samples();
        ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
    }

    void TearDown() override
    {
        bed.stop();
        // The next test finds its server as the environment left it.
        std::string error;
        if (!g_server->running()) {
            EXPECT_TRUE(g_server->start(&error)) << error;
        }
    }

    void logIn()
    {
        std::string error;
        ASSERT_TRUE(bed.start(&error)) << error;
        registerSettingsScreens();
        bed.service()->settings()->setUseWired(false);
        // The floor's tones would play into what alice's speaker is compared with.
        SettingsService* settings = bed.service()->settings();
        for (int key : {VELK_SETTINGS_FLOOR_GRANTED_SOUND, VELK_SETTINGS_FLOOR_TAKEN_SOUND,
                        VELK_SETTINGS_FLOOR_RELEASE_SOUND, VELK_SETTINGS_FLOOR_REVOKE_SOUND})
            settings->setBool(key, false);
        ASSERT_TRUE(bed.logInAlice(&error)) << error;
        audio = bed.service()->audio();
        ASSERT_NE(nullptr, audio);
    }

    void joinGroup()
    {
        std::string error;
        ASSERT_TRUE(bed.joinGroup(&error)) << error;
    }

    std::string dir() const { return bed.home().path().toStdString(); }

    /* Bob talks `clip`; what alice's speaker played from the start of his talk until the clip
     * and two seconds more have had time to come out. Bob keeps the floor (release it). */
    std::vector<int16_t> bobTalks(const std::vector<int16_t>& clip, const std::string& name)
    {
        Testbed::DriverProcess& bob = bed.bob();
        const std::string said = dir() + "/" + name + "-said.wav";
        const std::string heard = dir() + "/" + name + "-heard.raw";
        EXPECT_TRUE(writeWav(said, clip, dir()));
        Testbed::Process recorder;
        EXPECT_TRUE(g_server->recordFrom("speaker.monitor", heard, recorder));
        // The sink's monitor gives silence at once: recording has begun once any has come.
        EXPECT_TRUE(waitUntil([&] { return !read_file(heard).empty(); }));
        EXPECT_EQ(bob.command("capture-wav " + said), "ok");
        const size_t from = bob.lineCount();
        EXPECT_EQ(bob.command("talk"), "ok");
        EXPECT_GE(bob.waitFor("event TalkburstGranted", 10000, from), 0) << bob.transcript();
        const size_t start = read_file(heard).size();
        const size_t wanted = start + (clip.size() + 8000 * 2) * 2;
        EXPECT_TRUE(waitUntil([&] { return read_file(heard).size() >= wanted; }, 60000));
        recorder.kill();
        return samples_from_bytes(read_file(heard));
    }

    /* Bob lets go, and alice's row shows the floor free again. */
    void bobReleases()
    {
        Testbed::DriverProcess& bob = bed.bob();
        const size_t from = bob.lineCount();
        ASSERT_EQ(bob.command("release"), "ok");
        ASSERT_GE(bob.waitFor("event TalkburstIdle", 10000, from), 0) << bob.transcript();
        ASSERT_TRUE(waitUntil([&] {
            return bed.screen()->count() > 0 &&
                   bed.screen()->viewModel()->callAtRow(0).state() == VELK_CALL_STATE_FLOOR_IDLE;
        })) << "alice's row still shows bob talking";
    }

    void space(QEvent::Type type)
    {
        QKeyEvent event(type, Qt::Key_Space, Qt::NoModifier, " ");
        QCoreApplication::sendEvent(bed.screen(), &event);
    }

    /* Alice holds Space while `clip` is said into her microphone; what bob heard. */
    std::vector<int16_t> aliceTalks(const std::vector<int16_t>& clip, const std::string& name)
    {
        Testbed::DriverProcess& bob = bed.bob();
        const std::string heard = dir() + "/" + name + "-bob-heard.wav";
        EXPECT_EQ(bob.command("playback-wav " + heard), "ok");
        space(QEvent::KeyPress);
        EXPECT_TRUE(waitUntil([&] {
            return bed.screen()->talkButton()->floorState() == TalkButton::Granted &&
                   audio->audioState() == AudioService::RECORDING;
        })) << "alice's grant and microphone";
        std::vector<int16_t> played(4000, 0); // the server may drop the very start of a stream
        played.insert(played.end(), clip.begin(), clip.end());
        played.insert(played.end(), 4000, 0);
        Testbed::Process player;
        EXPECT_TRUE(g_server->playInto("mic", played, player));
        int status = -1;
        EXPECT_TRUE(player.wait(60000, &status));
        // What the monitor still holds is pulled within a pull's period.
        EXPECT_TRUE(waitUntil([&] { return audio->capturedBytesWaiting() < 1600; }, 10000));
        const size_t from = bob.lineCount();
        space(QEvent::KeyRelease);
        EXPECT_GE(bob.waitFor("event TalkburstIdle", 10000, from), 0) << bob.transcript();
        EXPECT_EQ(bob.command("playback-stop"), "ok");
        return rawOfWav(heard, dir());
    }

    void expectHeard(const std::vector<int16_t>& recording, const char* what)
    {
        SCOPED_TRACE(what);
        const SpeechComparison match = heardAs(speech, recording);
        EXPECT_GE(match.correlation, 0.6) << "lag " << match.lag;
        EXPECT_GT(match.level_ratio, 0.5);
        EXPECT_LT(match.level_ratio, 2.0);
    }

    CallsTest::CallsWindowBed bed;
    AudioService* audio = nullptr;
    std::vector<int16_t> speech;
};

} // namespace

TEST_F(AudioWindow, WithoutASoundServerTheUserIsToldOnceAndCallsAreHeardWhenItComes)
{
    g_server->stop();
    NoticesSeen notices(localized("Audio_NoSoundServer"));
    ASSERT_NO_FATAL_FAILURE(logIn());
    EXPECT_TRUE(audio->isSoundServerMissing());

    // The main screens show, and with them the notice that there is no sound.
    ASSERT_TRUE(waitUntil([&] { return notices.count() == 1 && notices.last() && notices.last()->isVisible(); }))
        << notices.count() << " notices";
    EXPECT_EQ(notices.last()->window(), bed.manager()->window());
    ShellTest::saveScreenshot(bed.manager()->window(), "audio-no-sound-server");

    // The server starts later: the program finds it by itself, and calls are heard both ways.
    std::string error;
    ASSERT_TRUE(g_server->start(&error)) << error;
    ASSERT_TRUE(waitUntil([&] { return audio->isAudioUnitReady(); }, 20000)) << "the streams did not come back";
    EXPECT_FALSE(audio->isSoundServerMissing());
    EXPECT_EQ(AudioService::ShareExclusive, audio->shareCategory());
    ASSERT_NO_FATAL_FAILURE(joinGroup());
    expectHeard(bobTalks(speech, "late-server"), "bob to alice's speaker");
    ASSERT_NO_FATAL_FAILURE(bobReleases());
    expectHeard(aliceTalks(speech, "late-server"), "alice's microphone to bob");
    EXPECT_EQ(1, notices.count()) << "told once";

    // Lost while she is logged in: told once more, and no more while it stays away.
    g_server->stop();
    ASSERT_TRUE(waitUntil([&] { return notices.count() == 2; }));
    ASSERT_TRUE(g_server->start(&error)) << error;
    ASSERT_TRUE(waitUntil([&] { return audio->isAudioUnitReady(); }, 20000));
    EXPECT_EQ(2, notices.count());
}

TEST_F(AudioWindow, AnotherProgramInterruptingBobsTalkLeavesTheCallAudible)
{
    ASSERT_NO_FATAL_FAILURE(logIn());
    ASSERT_NO_FATAL_FAILURE(joinGroup());
    LogLines log;
    AppNotificationHandlers handlers(nullptr);
    // An alarm of another program asks the call audio to stop while it sounds.
    std::string out;
    ASSERT_TRUE(g_server->pactl({"load-module", "module-role-cork", "trigger_roles=alarm", "cork_roles=phone"}, &out));
    const int module = std::atoi(out.c_str());

    // Bob talks; in the middle of it the alarm rings, and the restore switches alice's
    // audio to the shared mode.
    Testbed::DriverProcess& bob = bed.bob();
    std::vector<int16_t> longClip = speech;
    for (int i = 0; i < 4; ++i)
        longClip.insert(longClip.end(), speech.begin(), speech.end());
    ASSERT_TRUE(writeWav(dir() + "/long.wav", longClip, dir()));
    ASSERT_EQ(bob.command("capture-wav " + dir() + "/long.wav"), "ok");
    size_t from = bob.lineCount();
    ASSERT_EQ(bob.command("talk"), "ok");
    ASSERT_GE(bob.waitFor("event TalkburstGranted", 10000, from), 0) << bob.transcript();
    ASSERT_TRUE(waitUntil([&] { return audio->audioState() == AudioService::PLAYING; }));
    Testbed::Process alarm;
    ASSERT_TRUE(g_server->playInto("speaker", tone(1), alarm, "alarm"));
    ASSERT_TRUE(log.waitFor("[AppNotificationHandler] Audio interruption from 3rd party application: started"));
    ASSERT_TRUE(waitUntil([&] { return audio->shareCategory() == AudioService::ShareShared; }));

    // Bob's voice goes on in the new streams: still playing, and the streams run.
    EXPECT_EQ(AudioService::PLAYING, audio->audioState());
    EXPECT_TRUE(waitUntil([] {
        return g_server->streamNamed("sink-inputs", "PTT playback").find("Corked: no") != std::string::npos;
    })) << g_server->sinkInputs();
    int status = -1;
    alarm.wait(20000, &status);
    ASSERT_NO_FATAL_FAILURE(bobReleases());
    // His talk ends as any does: the empty pulls end playback.
    EXPECT_TRUE(waitUntil([&] { return audio->audioState() == AudioService::IDLE; }, 20000))
        << AudioService::audioStateToString(audio->audioState());

    // The next talkbursts are heard, his on alice's speaker and hers by him.
    expectHeard(bobTalks(speech, "after-interruption"), "bob to alice's speaker");
    ShellTest::saveScreenshot(bed.manager()->window(), "audio-bob-heard-after-interruption");
    ASSERT_NO_FATAL_FAILURE(bobReleases());
    expectHeard(aliceTalks(speech, "after-interruption"), "alice's microphone to bob");
    g_server->unloadModule(module);
}

TEST_F(AudioWindow, TheVolumeRowKeepsTheBalanceAndTheVolumeAboveFull)
{
    ASSERT_NO_FATAL_FAILURE(logIn());
    QTabBar* tabs = bed.manager()->tabBarController()->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(AppManager::SettingsTab).center());
    SettingsVolumeCell* cell = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        cell = bed.manager()->window()->findChild<SettingsVolumeCell*>();
        return cell && cell->isVisible();
    })) << "the settings tab shows no volume row";
    QSlider* slider = cell->volumeView()->slider();

    // Left louder than right: a small move of the slider keeps the balance.
    ASSERT_TRUE(g_server->pactl({"set-sink-volume", "speaker", "60%", "30%"}));
    ASSERT_TRUE(waitUntil([&] { return slider->value() == 60; })) << slider->value();
    dragHandle(slider, 12);
    const int louder = slider->value();
    ASSERT_GT(louder, 60);
    ASSERT_LT(louder, 100);
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<long> channels = speakerChannels();
        return channels.size() == 2 && percentOf(channels[0]) == louder &&
               std::abs(double(channels[1]) / channels[0] - 0.5) < 0.01;
    })) << testing::PrintToString(speakerChannels());
    EXPECT_EQ(louder, slider->value()) << "the server's answer leaves the handle where it was let go";

    // Above full, as the server may be set elsewhere: shown as it is, and a move goes on from it.
    ASSERT_TRUE(g_server->pactl({"set-sink-volume", "speaker", "130%"}));
    ASSERT_TRUE(waitUntil([&] { return slider->value() == 130; })) << slider->value();
    EXPECT_GT(slider->maximum(), 130) << "130 % is not the end of the range";
    ShellTest::saveScreenshot(bed.manager()->window(), "settings-volume-130");
    dragHandle(slider, -12);
    const int quieter = slider->value();
    ASSERT_LT(quieter, 130);
    ASSERT_GT(quieter, 100);
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<long> channels = speakerChannels();
        return channels.size() == 2 && percentOf(channels[0]) == quieter && channels[0] == channels[1];
    })) << testing::PrintToString(speakerChannels());
    g_server->pactl({"set-sink-volume", "speaker", "100%"});
}
