// The headset command as an MPRIS media player on a private session bus, driven by the real
// clients playerctl and dbus-send.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "app_resources.h"
#include "desktop_support.h"
#include "qstring_print.h"
#include "media_remote_commands.h"
#include "string_table.h"

using DesktopTest::runClient;
using ServicesTest::waitUntil;

namespace {

/* One toggle target: how often its action ran, and whether always on the main thread. */
struct Target {
    // The object's own address is the key for removal, and the action captures this, so a Target
    // has to stay in place and alive until removeTarget has been called with its address.
    void registerWith(MediaRemoteCommands& commands)
    {
        commands.addTogglePlayPauseTarget(this, [this] {
            ++toggles;
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                offMainThread = true;
        });
    }
    int toggles = 0;
    // Set on the first call from another thread and not reset, so one check at the end of a test
    // covers the calls before it.
    bool offMainThread = false;
};

// MediaRemoteCommands::shared() is one object for the whole process, so a registration left behind
// by one test would be seen by the next. The two targets belong to the fixture, which gtest builds
// anew for each test, so their counts start at 0.
class MediaRemoteCommandsTest : public ::testing::Test {
protected:
    // Before the first use of the session bus, which Qt keeps for the process; the clients
    // inherit it.
    static void SetUpTestSuite()
    {
        // Differs on purpose from both the bus name's ptt_client and the "PTT Client" expected as
        // Identity, so a mix-up of these three names shows up in the tests.
        QCoreApplication::setApplicationName("ptt-client");
        initApplicationResources();
        ASSERT_TRUE(StringTable::main().loadApplicationTexts());
        DesktopTest::SuiteBus::start("DBUS_SESSION_BUS_ADDRESS");
    }
    static void TearDownTestSuite() { DesktopTest::SuiteBus::stop(); }
    // SetUpTestSuite does not check the result of start. An empty address is the sign that no bus
    // came up, and the test then stops with the bus's own error instead of confusing client
    // output.
    void SetUp() override { ASSERT_FALSE(DesktopTest::SuiteBus::address().isEmpty()) << DesktopTest::SuiteBus::error(); }

    // Runs after a failed ASSERT as well, before the fixture destroys the two targets, so no
    // action keeps a pointer to a dead one. Some tests have removed or never registered a target
    // by now, so removeTarget has to accept an unknown key.
    void TearDown() override
    {
        for (const Target* target : {&first, &second})
            commands().removeTarget(target);
    }

    static MediaRemoteCommands& commands() { return MediaRemoteCommands::shared(); }

    static DesktopTest::ClientRun playerctl(const QStringList& arguments)
    {
        return runClient("playerctl", arguments);
    }

    // Compares whole lines of the list, so a longer name that merely contains ptt_client does not
    // count. A client that did not finish or returned a non-zero code gives false too.
    static bool listed()
    {
        const auto run = playerctl({"-l"});
        return run.finished && run.exitCode == 0 && run.output.split('\n').contains("ptt_client");
    }

    // Asks the bus daemon instead of the player, so the answer is true whichever program holds the
    // name. The test with a foreign holder needs this, since that holder implements no player.
    static bool nameOwned()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.mpris.MediaPlayer2.ptt_client");
    }

    /* The player's properties of one interface, as dbus-send prints them. */
    static QString properties(const QString& interface)
    {
        // The exit code is dropped here. A failed call leaves text without the property entries,
        // and the caller's ASSERT_GE on the search position then stops the test and prints that
        // text.
        return runClient("dbus-send", {"--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.ptt_client",
                                       "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.GetAll",
                                       "string:" + interface})
            .output;
    }

    Target first;
    Target second;
};

// Walks the number of targets through 0, 1, 2, 1, 0 and 1. The player has to appear when the
// number leaves 0 and disappear when it returns to 0, with no change in between.
TEST_F(MediaRemoteCommandsTest, ThePlayerIsOnTheBusExactlyWhileATargetIsRegistered)
{
    EXPECT_FALSE(commands().hasTargets());
    EXPECT_FALSE(listed()) << "no target yet";

    first.registerWith(commands());
    EXPECT_TRUE(commands().hasTargets());
    EXPECT_TRUE(listed());

    second.registerWith(commands());
    // The target that brought the player up leaves first, which shows that the player depends on
    // the set of targets and not on the one that created it.
    commands().removeTarget(&first);
    EXPECT_TRUE(listed()) << "one target left";

    commands().removeTarget(&second);
    EXPECT_FALSE(commands().hasTargets());
    EXPECT_FALSE(listed()) << "the last target removed";

    // Registering once more after a removal publishes the player again.
    first.registerWith(commands());
    EXPECT_TRUE(listed());
}

// Play and pause both count as a toggle, because the headset's idea of the state may be out of
// step with the application's. The last play-pause shows that the player still reacts after three
// ignored commands.
TEST_F(MediaRemoteCommandsTest, HeadsetCommandsToggleOnTheMainThread)
{
    first.registerWith(commands());
    struct Case {
        const char* command;
        // A running total, not a count per command: "pause" expects 3 because two toggles came
        // before it, and "stop" keeps that 3.
        int toggles; // after the command
    } const cases[] = {
        {"play-pause", 1},
        {"play", 2},  // a headset that thinks the player paused
        {"pause", 3}, // and one that thinks it plays
        {"stop", 3},  // would start a talk meant to end: ignored
        {"next", 3},
        {"previous", 3},
        {"play-pause", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto run = playerctl({"-p", "ptt_client", c.command});
        // Asks just that the client came back in time. Its exit code is left open, and the toggle
        // count decides whether the command had the right effect.
        ASSERT_TRUE(run.finished) << run.output.toStdString();
        // playerctl's call returns once the action has run: no waiting needed.
        EXPECT_EQ(first.toggles, c.toggles) << run.output.toStdString();
    }
    EXPECT_FALSE(first.offMainThread);
}

// Targets are keyed by address: a second registration under &first swaps the action and adds no
// entry. One play-pause therefore gives replaced 1, first.toggles 0 and second.toggles 1.
TEST_F(MediaRemoteCommandsTest, EveryTargetRunsOnceAndASecondRegistrationReplacesTheAction)
{
    first.registerWith(commands());
    second.registerWith(commands());
    int replaced = 0;
    commands().addTogglePlayPauseTarget(&first, [&] { ++replaced; });

    ASSERT_TRUE(playerctl({"-p", "ptt_client", "play-pause"}).finished);
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(first.toggles, 0) << "the replaced action ran";
    EXPECT_EQ(second.toggles, 1);

    // Registered twice, removed once: gone.
    commands().removeTarget(&second);
    // If the second registration had been added beside the first, this single removal would leave
    // one entry and the player would still be listed.
    commands().removeTarget(&first);
    EXPECT_FALSE(listed());
}

// An action may change the set of targets while that set is being run through. The first half does
// this with another target remaining, the second half with the last one, where the player goes
// away during the very call it is answering.
TEST_F(MediaRemoteCommandsTest, AnActionThatRemovesItsTargetEndsThePlayer)
{
    first.registerWith(commands());
    // The test does not depend on which target runs first: the removal of second must neither skip
    // first nor run it twice, so first.toggles is 1 either way.
    commands().addTogglePlayPauseTarget(&second, [&] { commands().removeTarget(&second); });
    ASSERT_TRUE(playerctl({"-p", "ptt_client", "play-pause"}).finished);
    EXPECT_EQ(first.toggles, 1);
    EXPECT_TRUE(listed());

    // Replaces the counting action of first, by now the sole target. The client still has to get
    // its answer, although the action takes the player off the bus.
    commands().addTogglePlayPauseTarget(&first, [&] { commands().removeTarget(&first); });
    ASSERT_TRUE(playerctl({"-p", "ptt_client", "play-pause"}).finished);
    EXPECT_FALSE(commands().hasTargets());
    EXPECT_FALSE(listed());
}

TEST_F(MediaRemoteCommandsTest, NowPlayingIsTheMetadataAndClientsSeeItChange)
{
    // Set before any target exists, so the text has to be kept until the registration below
    // publishes the player.
    commands().setNowPlaying("PTT Client", "Alice");
    first.registerWith(commands());
    // The bar between title and album keeps an empty album visible: the last check expects "PTT
    // Client|".
    const QStringList format = {"-p", "ptt_client", "metadata", "--format", "{{xesam:title}}|{{xesam:album}}"};
    auto run = playerctl(format);
    EXPECT_EQ(run.output.trimmed(), "PTT Client|Alice");
    EXPECT_TRUE(playerctl({"-p", "ptt_client", "metadata", "mpris:trackid"}).output.contains("/ptt_client/"));

    // A client that follows the player hears of each change (PropertiesChanged).
    QProcess follower;
    follower.start("playerctl", {"-p", "ptt_client", "metadata", "--follow", "--format", "{{xesam:album}}"});
    // The follower has to print the old album before it is changed. Otherwise it could start late,
    // read the new album as its initial value and pass without having received a change signal.
    ASSERT_TRUE(waitUntil([&] { return follower.readAllStandardOutput().contains("Alice"); }, 20000));
    // Angle brackets and the ampersand have to arrive exactly as given, neither escaped nor
    // stripped.
    commands().setNowPlaying("PTT Client", "Team <b>red</b> & blue");
    QByteArray seen;
    EXPECT_TRUE(waitUntil(
        [&] {
            // Collected over the polls, because the output of a process can arrive in pieces and
            // each read takes away what it returns.
            seen += follower.readAllStandardOutput();
            return seen.contains("Team <b>red</b> & blue");
        },
        20000))
        << seen.toStdString();
    // With --follow the client does not end by itself, so it is killed and reaped before the
    // QProcess is destroyed.
    follower.kill();
    follower.waitForFinished(5000);

    commands().setNowPlaying("PTT Client", "");
    run = playerctl(format);
    EXPECT_EQ(run.output.trimmed(), "PTT Client|");
}

TEST_F(MediaRemoteCommandsTest, ThePlayerDescribesItself)
{
    first.registerWith(commands());
    EXPECT_EQ(playerctl({"-p", "ptt_client", "status"}).output.trimmed(), "Paused");

    const QString root = properties("org.mpris.MediaPlayer2");
    const QString player = properties("org.mpris.MediaPlayer2.Player");
    struct Case {
        const QString* printed;
        const char* property;
        const char* value; // as dbus-send prints the variant
    } const cases[] = {
        {&root, "Identity", "string \"PTT Client\""}, // the window's name, not the program file's
        {&root, "CanQuit", "boolean false"},
        {&root, "CanRaise", "boolean false"},
        {&root, "HasTrackList", "boolean false"},
        {&player, "CanControl", "boolean true"},
        {&player, "CanPlay", "boolean true"},
        {&player, "CanPause", "boolean true"},
        {&player, "CanGoNext", "boolean false"},
        {&player, "CanSeek", "boolean false"},
        {&player, "PlaybackStatus", "string \"Paused\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        // dbus-send prints a property's name on one line and its variant on the next. The quotes
        // and the line break in the search text make the whole name match, and the line after it,
        // with its padding collapsed, reads for example "variant boolean false".
        const QString entry = QString("string \"%1\"\n").arg(c.property);
        const int at = c.printed->indexOf(entry);
        ASSERT_GE(at, 0) << c.printed->toStdString();
        const QString variant = c.printed->mid(at + entry.size()).section('\n', 0, 0).simplified();
        EXPECT_EQ(variant, QString("variant ") + c.value);
    }
    // An empty array takes two printed lines, the opening and the closing bracket, so two lines
    // are cut out and joined into "variant array [ ]".
    for (const char* list : {"SupportedUriSchemes", "SupportedMimeTypes"}) {
        SCOPED_TRACE(list);
        const QString entry = QString("string \"%1\"\n").arg(list);
        const int at = root.indexOf(entry);
        ASSERT_GE(at, 0) << root.toStdString();
        EXPECT_EQ(root.mid(at + entry.size()).section('\n', 0, 1).simplified(), "variant array [ ]");
    }

    // The player has to answer OpenUri with a D-Bus error, and the request must not count as a
    // toggle.
    const auto open = runClient("dbus-send", {"--session", "--print-reply", "--dest=org.mpris.MediaPlayer2.ptt_client",
                                              "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player.OpenUri",
                                              "string:file:///etc/passwd"});
    EXPECT_NE(open.exitCode, 0);
    EXPECT_TRUE(open.output.contains("org.freedesktop.DBus.Error.NotSupported")) << open.output.toStdString();
    EXPECT_EQ(first.toggles, 0);
}

TEST_F(MediaRemoteCommandsTest, ANameAnotherProgramOwnsIsLoggedAndTakenAtTheNextRegistration)
{
    QTemporaryDir folder;
    Testbed::Process holder;
    std::string error;
    // A bus name belongs to the connection that requested it, so the script sleeps to keep its
    // connection open. It does not allow replacement, so the player cannot take the name over
    // while the script lives.
    ASSERT_TRUE(holder.start({"/usr/bin/python3", "-c",
                              "import dbus, time\n"
                              "dbus.SessionBus().request_name('org.mpris.MediaPlayer2.ptt_client')\n"
                              "time.sleep(600)\n"},
                             folder.filePath("holder.log").toStdString(), &error))
        << error;
    // A started process does not own the name yet. Without this wait the player could register
    // first and get it.
    ASSERT_TRUE(waitUntil([] { return nameOwned(); }, 30000))
        << Testbed::readFile(folder.filePath("holder.log").toStdString());

    ServicesTest::LogLines log;
    first.registerWith(commands());
    EXPECT_TRUE(commands().hasTargets());
    EXPECT_TRUE(log.contains("[MediaRemote] Could not own org.mpris.MediaPlayer2.ptt_client"));

    holder.kill();
    // The daemon frees the name when it notices the closed connection, which may be after kill
    // returns. Registering before that would fail a second time.
    ASSERT_TRUE(waitUntil([] { return !nameOwned(); }, 30000)) << "the bus daemon saw the holder go";
    // Takes the number of targets back to 0, so the next line is again a first registration and
    // asks for the name anew.
    commands().removeTarget(&first);
    first.registerWith(commands());
    // A listing would not tell who owns the name. A toggle that arrives at first proves that this
    // process does.
    ASSERT_TRUE(playerctl({"-p", "ptt_client", "play-pause"}).finished);
    EXPECT_EQ(first.toggles, 1);
}

/* Without a session bus the targets are kept and nothing hangs or crashes; a fresh process,
 * since Qt keeps its first connection to the bus. */
TEST(MediaRemoteCommandsWithoutBus, KeepsTargetsAndCarriesOn)
{
    // A new, empty directory: no socket exists at the path below, so connecting to the bus fails.
    QTemporaryDir nowhere;
    // The process that gets false leaves here, and the checks below run where the result is true,
    // with the bus address replaced.
    if (!DesktopTest::inFreshProcess({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + nowhere.filePath("none")}))
        return;
    ServicesTest::LogLines log;
    Target target;
    MediaRemoteCommands& commands = MediaRemoteCommands::shared();
    target.registerWith(commands);
    commands.setNowPlaying("PTT Client", "Alice");
    EXPECT_TRUE(commands.hasTargets());
    EXPECT_TRUE(log.contains("[MediaRemote] No session bus"));
    // This test has no fixture to clean up, so the local target is removed before it goes out of
    // scope.
    commands.removeTarget(&target);
    EXPECT_FALSE(commands.hasTargets());
}

} // namespace
