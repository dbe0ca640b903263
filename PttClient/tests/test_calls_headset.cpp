// The headset's play/pause on the calls tab: the program's media player on a session bus of
// the test program's own, driven by the real client playerctl, with alice logged in through the
// window and in the group call with bob. The player is on the bus while the wired-headset
// setting is on; each play/pause presses or lets go of the talk button.
#include <gtest/gtest.h>

#include "app_resources.h"
#include "audio_service.h"
#include "calls_view_controller.h"
#include "calls_screen_fixture.h"
#include "calls_window_bed.h"
#include "desktop_support.h"
#include "ptt_service.h"
#include "qstring_print.h"
#include "services_support.h"
#include "settings_service.h"
#include "string_table.h"

using namespace ServicesTest;

namespace {

/* The sound server and the session bus, before the first engine owner and bus connection. */
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error)) << error;
    }
    void TearDown() override { CallsTest::CallsWindowBed::stopDesktop(); }
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

constexpr int kRelease = 4; // TBCP

class CallsScreen : public CallsTest::CallsScreenFixture {
protected:
    CallsScreen() : CallsScreenFixture(true) {}
};

} // namespace

TEST_F(CallsScreen, TheHeadsetTogglesTheTalkWhileItsSettingIsOn)
{
    auto playerctl = [](const QStringList& arguments) { return DesktopTest::runClient("playerctl", arguments); };
    auto listed = [&] {
        const auto run = playerctl({"-l"});
        return run.finished && run.output.split('\n').contains("ptt_client");
    };
    ASSERT_TRUE(service->settings()->useWired()) << "on by default";
    EXPECT_TRUE(screen->remoteCommandsRegistered());
    EXPECT_TRUE(listed()) << "the player is on the bus while the setting is on";
    ASSERT_NO_FATAL_FAILURE(joinGroup());
    // Now Playing: the program and the active call.
    ASSERT_TRUE(waitUntil([&] {
        return playerctl({"metadata", "xesam:album"}).output.trimmed() == "Team";
    })) << playerctl({"metadata"}).output.toStdString();
    EXPECT_EQ(playerctl({"metadata", "xesam:title"}).output.trimmed(), "PTT Client") << "the window's name";

    LogLines log;
    EXPECT_EQ(playerctl({"play-pause"}).exitCode, 0);
    ASSERT_TRUE(log.waitFor("[CallsViewController] Remote playpause: DOWN"));
    EXPECT_TRUE(screen->isTalkingNormal());
    ASSERT_TRUE(waitUntil([&] { return aliceIndex() >= 0 && capturing(); }));
    EXPECT_EQ(playerctl({"play-pause"}).exitCode, 0);
    ASSERT_TRUE(log.waitFor("[CallsViewController] Remote playpause: UP"));
    EXPECT_FALSE(screen->isTalkingNormal());
    EXPECT_FALSE(capturing());
    ASSERT_TRUE(waitUntil([&] { return received(aliceIndex(), kRelease) > 0; }));

    // The setting off: the player leaves the bus; on again: back, registered once.
    service->settings()->setUseWired(false);
    ASSERT_TRUE(waitUntil([&] { return !screen->remoteCommandsRegistered(); }));
    EXPECT_FALSE(listed());
    service->settings()->setUseWired(true);
    ASSERT_TRUE(waitUntil([&] { return screen->remoteCommandsRegistered(); }));
    EXPECT_TRUE(listed());
    EXPECT_EQ(log.count("[CallsViewController] Remote commands: REGISTER"), 1);
    EXPECT_EQ(log.count("[CallsViewController] Remote commands: UNREGISTER"), 1);
    EXPECT_EQ(playerctl({"play-pause"}).exitCode, 0);
    ASSERT_TRUE(log.waitFor("[CallsViewController] Remote playpause: DOWN"));
    EXPECT_EQ(log.count("[CallsViewController] Remote playpause: DOWN"), 2) << "one toggle, one press";
    screen->talkButtonReleased();
}

