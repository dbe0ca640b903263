// The calls tab driven like a user against the real engine: alice logs in through the
// window, calls the group with bob (the engine's test driver) through kamailio and the PoC
// test server with its focus, and holds the talk button by the mouse and by Space. What the
// server sees (its stats) and what the screen shows (the floor looks, the rings, the rows,
// the empty view) are checked; the server's control gives deny, revoke and a made-up talker.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QLabel>
#include <QMainWindow>
#include <QToolButton>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app_manager.h"
#include "app_notifications.h"
#include "app_resources.h"
#include "calls_screen_fixture.h"
#include "calls_window_bed.h"
#include "audio_service.h"
#include "call_cell.h"
#include "calls_screens.h"
#include "calls_view_controller.h"
#include "calls_view_model.h"
#include "desktop_support.h"
#include "driver_process.h"
#include "location_service.h"
#include "named_image.h"
#include "notification_center.h"
#include "ptt_service.h"
#include "pulse_test_server.h"
#include "qstring_print.h"
#include "screen_registry.h"
#include "services_support.h"
#include "settings_service.h"
#include "shell_test_support.h"
#include "sonar_button_behavior.h"
#include "startup_view_controller.h"
#include "string_table.h"
#include "talk_button.h"
#include "test_codec_speech.h"
#include "test_session_support.h"

using namespace ServicesTest;
using namespace ShellTest;

namespace {

/* The program's sound server, before the first engine owner. No session bus: the headset's
 * player has a program of its own (test_calls_headset.cpp). */
class DesktopEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(CallsTest::CallsWindowBed::startDesktop(&error, false)) << error;
    }
    void TearDown() override { CallsTest::CallsWindowBed::stopDesktop(); }
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

using CallsTest::kGroupUri;
enum Tbcp { Request = 0, Granted = 1, Taken = 2, Deny = 3, Release = 4, Idle = 5, Revoke = 6 };

class CallsScreen : public CallsTest::CallsScreenFixture {
protected:
    // The headset's player has its own program: here nothing goes on the session bus.
    CallsScreen() : CallsScreenFixture(false) {}

    int floorState() { return screen->talkButton()->floorState(); }
    int rings(QWidget* button) { return screen->sonarButtonBehavior()->ringCount(button); }
    int rowState() { return screen->count() > 0 ? screen->viewModel()->callAtRow(0).state() : -1; }
    CallCell* row()
    {
        return static_cast<CallCell*>(screen->callsTableView()->cellForRow(IndexPath{0, 0}));
    }
    void pressTalk() { QTest::mousePress(screen->talkButton(), Qt::LeftButton); }
    void releaseTalk() { QTest::mouseRelease(screen->talkButton(), Qt::LeftButton); }
    void sendKey(QEvent::Type type, bool autoRepeat = false)
    {
        QKeyEvent event(type, Qt::Key_Space, Qt::NoModifier, " ", autoRepeat);
        QCoreApplication::sendEvent(screen, &event);
    }
    /* Holds the talk button until the granted look shows. */
    void holdUntilGranted()
    {
        pressTalk();
        ASSERT_TRUE(waitUntil([&] { return floorState() == TalkButton::Granted && rings(screen->talkButton()) > 0; }));
    }
    void snapshot(const QString& name) { saveScreenshot(manager->window(), name); }
    /* The mouse moved with its left button held on the talk button, as a drag does. */
    void dragTalkTo(const QPoint& pos)
    {
        QMouseEvent move(QEvent::MouseMove, pos, screen->talkButton()->mapToGlobal(pos), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(screen->talkButton(), &move);
    }
    /* The colour the row's status text is painted in: of the pixels where the text lies, the
     * one farthest from the panel behind it (their most common colour). */
    static QColor statusInk(CallCell* cell)
    {
        const QImage shot = cell->grab().toImage();
        QLabel* label = cell->statusLabel();
        const QRect area = QRect(label->mapTo(cell, QPoint()), label->size()).intersected(shot.rect());
        QHash<QRgb, int> counts;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                ++counts[shot.pixel(x, y)];
        QRgb panel = 0;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > counts.value(panel))
                panel = it.key();
        QRgb ink = panel;
        int farthest = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            const int distance = std::abs(qRed(it.key()) - qRed(panel)) + std::abs(qGreen(it.key()) - qGreen(panel)) +
                                 std::abs(qBlue(it.key()) - qBlue(panel));
            if (distance > farthest) {
                farthest = distance;
                ink = it.key();
            }
        }
        return QColor(ink);
    }
    static bool near(const QColor& painted, const QColor& wanted)
    {
        return std::abs(painted.red() - wanted.red()) <= 24 && std::abs(painted.green() - wanted.green()) <= 24 &&
               std::abs(painted.blue() - wanted.blue()) <= 24;
    }
    static std::string inkText(CallCell* cell)
    {
        return cell ? (statusInk(cell).name() + " for \"" + cell->statusLabel()->text() + "\"").toStdString() : "no row";
    }

    Testbed::DriverProcess& bob = bed.bob();
    SessionTest::PocServer& server = bed.server();
    const Testbed::Kamailio& kamailio = bed.kamailio();
};

} // namespace

TEST_F(CallsScreen, HoldingTheTalkButtonByMouseAndBySpace)
{
    EXPECT_FALSE(screen->talkButton()->isVisible()) << "no calls: no talk button";
    EXPECT_FALSE(screen->emergencyButton()->isVisible());
    EXPECT_EQ(screen->emptyViewNameLabel()->text(), localized("Calls_ConnectedAs") + " alice");
    EXPECT_EQ(screen->emptyViewURILabel()->text(), "( sip:alice@" + QString::fromStdString(kamailio.domain) + " )");
    EXPECT_EQ(screen->emptyViewNoCallsLabel()->text(), localized("Calls_NoActiveCalls"));
    EXPECT_EQ(screen->emptyView()->geometry(), screen->rect()) << "the empty view covers the screen";
    snapshot("calls-empty");
    {
        LogLines log;
        screen->togglePlayPauseCommand();
        EXPECT_TRUE(log.contains("[CallsViewController] Remote playpause: IGNORED (Talk button inactive)"));
    }

    ASSERT_NO_FATAL_FAILURE(joinGroup());
    EXPECT_FALSE(screen->emptyView()->isVisible());
    EXPECT_EQ(screen->talkButton()->backgroundImageName(false), "button-talk-background");
    EXPECT_EQ(screen->talkButton()->iconImageName(false), "button-talk-icon-mic-green");
    EXPECT_EQ(screen->emergencyButton()->iconImageName(false), "button-talk-icon-mic-red");
    ASSERT_TRUE(waitUntil([&] { return row() && row()->reuseIdentifier() == CallCell::kActiveIdentifier; }));
    EXPECT_EQ(screen->callsTableView()->rectForRow(IndexPath{0, 0}).height(), CallCell::kActiveHeight);
    EXPECT_EQ(row()->callName()->text(), "Team");
    snapshot("calls-idle");
    // The idle row as the user sees it: the state in dark grey on the light panel, and bob, the
    // one other participant, counted as one.
    EXPECT_FALSE(row()->statusLabel()->text().isEmpty());
    EXPECT_TRUE(near(statusInk(row()), Qt::darkGray)) << inkText(row());
    ASSERT_TRUE(waitUntil([&] { return row() && row()->participantsLabel()->text() == "1 participant"; }))
        << (row() ? row()->participantsLabel()->text().toStdString() : "no row");
    saveScreenshot(row(), "calls-row-idle");

    // The mouse: granted look while held, the rings, the request and then the release.
    LogLines log;
    ASSERT_NO_FATAL_FAILURE(holdUntilGranted());
    EXPECT_TRUE(screen->isTalkingNormal());
    EXPECT_EQ(screen->talkButton()->backgroundImageName(true), "button-talk-granted-background");
    EXPECT_EQ(screen->talkButton()->iconImageName(true), "button-talk-icon-mic-white");
    EXPECT_EQ(screen->talkButton()->backgroundImageName(false), "button-talk-background") << "normal when up";
    EXPECT_FALSE(screen->emergencyButton()->isEnabled()) << "one button at a time";
    ASSERT_TRUE(waitUntil([&] { return capturing(); })) << "the grant turns the microphone on";
    ASSERT_TRUE(waitUntil([&] { return aliceIndex() >= 0 && server.sent(aliceIndex(), Granted) > 0; }));
    ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_GRANTED; }));
    ASSERT_TRUE(waitUntil([&] { return row() && row()->callBackgroundView()->imageName() == "call-panel-granted-large"; }));
    EXPECT_TRUE(row()->finishCallButton()->isHidden());
    // The first ring has grown a little: what the user sees while talking.
    SonarRingLayer* ring = screen->sonarButtonBehavior()->ringLayers().value(screen->talkButton()).first();
    ASSERT_TRUE(waitUntil([&] { return ring->opacity() > 0 && ring->opacity() < 0.5; }));
    snapshot("calls-talking");

    // A second press while held (as the headset would) is refused; so is the emergency button.
    screen->talkButtonTouched();
    EXPECT_TRUE(log.contains("[CallsViewController] Talk button IGNORED: Already talking"));
    screen->talkEmergencyButtonTouched();
    EXPECT_TRUE(log.contains("[CallsViewController] Emergency button IGNORED: Already using Normal"));
    screen->emergencyButtonReleased();
    EXPECT_FALSE(log.contains("[CallsViewController] Emergency button released"));

    releaseTalk();
    EXPECT_FALSE(screen->isTalkingNormal());
    EXPECT_FALSE(capturing()) << "the release turns it off at once";
    EXPECT_EQ(rings(screen->talkButton()), 0) << "the rings stop with the release";
    EXPECT_TRUE(screen->emergencyButton()->isEnabled());
    EXPECT_TRUE(log.contains("[CallsViewController] Talk button released"));
    ASSERT_TRUE(waitUntil([&] { return received(aliceIndex(), Release) > 0; })) << "the floor is given back";
    ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_IDLE; }));
    EXPECT_EQ(floorState(), TalkButton::Granted) << "a release leaves the shown state";
    const int releases = received(aliceIndex(), Release);
    releaseTalk(); // a second release sends nothing
    EXPECT_EQ(log.count("[CallsViewController] Talk button released"), 1);

    // Space: a press, auto-repeats that are no new press, and the release.
    const int requests = received(aliceIndex(), Request);
    sendKey(QEvent::KeyPress);
    EXPECT_TRUE(screen->isTalkingNormal());
    sendKey(QEvent::KeyPress, true);
    sendKey(QEvent::KeyPress, true);
    ASSERT_TRUE(waitUntil([&] { return received(aliceIndex(), Request) > requests && rings(screen->talkButton()) > 0; }));
    EXPECT_EQ(log.count("[CallsViewController] Talk button TOUCHED"), 2);
    EXPECT_FALSE(log.contains("Already talking") && log.count("Already talking") > 1);
    sendKey(QEvent::KeyRelease);
    EXPECT_FALSE(screen->isTalkingNormal());
    ASSERT_TRUE(waitUntil([&] { return received(aliceIndex(), Release) > releases; }));
}

TEST_F(CallsScreen, DenyRevokeAndIdleFromTheServer)
{
    ASSERT_NO_FATAL_FAILURE(joinGroup());
    LogLines log;
    // A fast grant, then the server's deny while the button is held: the rings start, then
    // stop; the deny look shows. (The server holds back its own answer meanwhile.)
    server.command("silent on");
    ASSERT_NO_FATAL_FAILURE(holdUntilGranted());
    ASSERT_TRUE(waitUntil([&] { return aliceIndex() >= 0; }));
    server.command("send " + std::to_string(aliceIndex()) + " 3 01026f6b");
    ASSERT_TRUE(waitUntil([&] { return floorState() == TalkButton::Deny; }));
    EXPECT_EQ(screen->talkButton()->backgroundImageName(true), "button-talk-deny-background");
    EXPECT_EQ(screen->talkButton()->backgroundImageName(false), "button-talk-background");
    EXPECT_EQ(rings(screen->talkButton()), 0) << "a deny stops the rings";
    EXPECT_TRUE(log.contains("[CallsViewController] Floor deny received"));
    EXPECT_TRUE(screen->isTalkingNormal()) << "the user's release still ends the talk";
    EXPECT_TRUE(capturing()) << "a deny leaves capture to the release";
    ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_DENIED; }));
    ASSERT_TRUE(waitUntil([&] { return row() && row()->callBackgroundView()->imageName() == "call-panel-denied-large"; }));
    EXPECT_TRUE(row()->finishCallButton()->isHidden()) << "no call buttons after a deny";
    snapshot("calls-denied");
    // The reason in white on the red panel.
    EXPECT_TRUE(waitUntil([&] { return row() && near(statusInk(row()), Qt::white); })) << inkText(row());
    EXPECT_EQ(row()->statusLabel()->text(), localized("VelkCallStateReason_6"));
    saveScreenshot(row(), "calls-row-denied");
    releaseTalk();
    server.command("silent off");
    ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_IDLE; }));

    // Granted, then the server revokes: the deny look, the rings stop. The engine gives the
    // floor back by itself then; the user's release afterwards still ends the talk.
    const int index = aliceIndex();
    const int releases = received(index, Release);
    ASSERT_NO_FATAL_FAILURE(holdUntilGranted());
    server.command("send " + std::to_string(index) + " 6 0002");
    ASSERT_TRUE(waitUntil([&] { return floorState() == TalkButton::Deny && rings(screen->talkButton()) == 0; }));
    EXPECT_TRUE(log.contains("[CallsViewController] Floor revoke received"));
    EXPECT_TRUE(screen->isTalkingNormal());
    ASSERT_TRUE(waitUntil([&] { return !capturing(); })) << "a revoke turns the microphone off at once";
    releaseTalk();
    EXPECT_TRUE(log.contains("[CallsViewController] Talk button released"));
    ASSERT_TRUE(waitUntil([&] { return received(index, Release) > releases; })) << "the floor is given back";
    ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_IDLE; }));
    EXPECT_EQ(floorState(), TalkButton::Deny) << "an idle floor leaves the button as it was";
}

TEST_F(CallsScreen, EmergencyVisibilityReachabilityAndTheLateGrant)
{
    ASSERT_NO_FATAL_FAILURE(joinGroup());
    const struct {
        bool preempt;
        bool shown;
        int width;
        int spacing;
    } keys[] = {{false, false, 0, 0}, {true, true, 60, 5}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.preempt);
        service->settings()->setBool(VELK_SETTINGS_PREEMPT_FEATURE, k.preempt);
        screen->reloadCalls();
        ASSERT_TRUE(waitUntil([&] { return screen->emergencyButton()->isVisible() == k.shown; }));
        EXPECT_EQ(screen->emergencyButtonWidth(), k.width);
        EXPECT_EQ(screen->emergencyButtonRightSpacing(), k.spacing);
    }
    snapshot("calls-emergency");

    // A press of the talk button dragged off it ends the talk, and the emergency button takes
    // a press at once, before the mouse is let go outside.
    {
        LogLines log;
        pressTalk();
        EXPECT_FALSE(screen->emergencyButton()->isEnabled()) << "one button at a time";
        dragTalkTo(QPoint(-30, -30));
        EXPECT_FALSE(screen->isTalkingNormal());
        EXPECT_TRUE(log.contains("[CallsViewController] Talk button released"));
        EXPECT_TRUE(screen->emergencyButton()->isEnabled()) << "dead after a drag-off";
        QTest::mouseRelease(screen->talkButton(), Qt::LeftButton, {}, QPoint(-30, -30));
        QTest::mousePress(screen->emergencyButton(), Qt::LeftButton);
        EXPECT_TRUE(screen->isTalkingEmergency());
        EXPECT_TRUE(log.contains("[CallsViewController] Emergency button touched"));
        EXPECT_FALSE(screen->talkButton()->isEnabled());
        QTest::mouseRelease(screen->emergencyButton(), Qt::LeftButton);
        EXPECT_FALSE(screen->isTalkingEmergency());
        EXPECT_TRUE(screen->talkButton()->isEnabled());
        ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_IDLE; }));
    }

    // A reachability change while the finger is on the button lets it go.
    LogLines log;
    pressTalk();
    NotificationCenter::defaultCenter().post(AppNotifications::kReachabilityChanged);
    EXPECT_TRUE(log.contains("[CallsViewController] Connection available"));
    EXPECT_TRUE(log.contains("[CallsViewController] Releasing floor button due to no network"));
    EXPECT_FALSE(screen->isTalkingNormal());
    releaseTalk();
    EXPECT_EQ(log.count("[CallsViewController] Talk button released"), 1);
    ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_IDLE; }));

    // The late grant: the command queue is held while the user presses and lets go, so the
    // engine's fast grant comes after the release. The microphone must stay off.
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    std::promise<void> waiting;
    service->loadContacts([held, &waiting](const VelkList<VelkUser>&, const VelkList<VelkGroup>&) {
        waiting.set_value();
        held.wait();
    });
    waiting.get_future().wait();
    pressTalk();
    releaseTalk();
    EXPECT_FALSE(screen->isTalkingNormal());
    hold.set_value();
    ASSERT_TRUE(log.waitFor("[CallsViewController] Floor granted received"));
    EXPECT_TRUE(log.waitFor("[CallsViewController] Floor granted after the release: the microphone stays off"));
    ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_IDLE; }));
    EXPECT_FALSE(capturing()) << "no release is left to turn it off";
    EXPECT_EQ(rings(screen->talkButton()), 0) << "no button held when the grant's look arrived";
}

TEST_F(CallsScreen, SelectingARowMakesItsCallTheActiveOne)
{
    // Two group calls of alice's at the same server.
    service->call(VelkGroup(VelkContact(kGroupUri, "Team")));
    ASSERT_TRUE(waitUntil([&] { return screen->count() == 1 && screen->viewModel()->callAtRow(0).isConnected(); }));
    service->call(VelkGroup(VelkContact("sip:crew@poc.test", "Crew")));
    ASSERT_TRUE(waitUntil([&] {
        return screen->count() == 2 && screen->viewModel()->callAtRow(0).isConnected() &&
               screen->viewModel()->callAtRow(1).isConnected();
    })) << "the second call did not come up";
    auto activeRow = [&] {
        for (int row = 0; row < screen->count(); ++row)
            if (screen->viewModel()->callAtRow(row).isActive())
                return row;
        return -1;
    };
    auto cellAt = [&](int row) {
        return static_cast<CallCell*>(screen->callsTableView()->cellForRow(IndexPath{0, row}));
    };
    ASSERT_TRUE(waitUntil([&] { return activeRow() >= 0 && cellAt(activeRow()); }));
    const int active = activeRow();
    const int other = 1 - active;
    ASSERT_TRUE(waitUntil([&] { return cellAt(active)->reuseIdentifier() == CallCell::kActiveIdentifier; }));
    EXPECT_EQ(screen->selectedRow(), active);
    EXPECT_EQ(screen->callsTableView()->rectForRow(IndexPath{0, active}).height(), CallCell::kActiveHeight);
    EXPECT_EQ(screen->callsTableView()->rectForRow(IndexPath{0, other}).height(), CallCell::kHeight);
    EXPECT_EQ(cellAt(other)->reuseIdentifier(), CallCell::kNormalIdentifier);
    EXPECT_EQ(cellAt(other)->callBackgroundView()->imageName(), "call-panel-small");
    EXPECT_EQ(cellAt(active)->callBackgroundView()->imageName(), "call-panel-large");

    // The active row again: no other call becomes active.
    LogLines log;
    QTest::mouseClick(cellAt(active), Qt::LeftButton, {}, QPoint(40, 20));
    EXPECT_TRUE(log.contains(QString("[CallsViewController] Selected index: %1 old index:%1d").arg(active)));
    serveMainQueueFor(200);
    EXPECT_EQ(activeRow(), active);
    EXPECT_FALSE(log.contains("[CallsViewController] Received active call status"));

    // The other row: its call becomes the engine's active one and the list follows.
    QTest::mouseClick(cellAt(other), Qt::LeftButton, {}, QPoint(40, 20));
    ASSERT_TRUE(log.waitFor("[CallsViewController] Received active call status"));
    EXPECT_EQ(activeRow(), other);
    ASSERT_TRUE(waitUntil([&] { return cellAt(other) && cellAt(other)->reuseIdentifier() == CallCell::kActiveIdentifier; }));
    EXPECT_EQ(screen->callsTableView()->rectForRow(IndexPath{0, other}).height(), CallCell::kActiveHeight);
    EXPECT_EQ(screen->selectedRow(), other);

    // Talking goes to the call now active.
    ASSERT_NO_FATAL_FAILURE(holdUntilGranted());
    ASSERT_TRUE(waitUntil([&] { return cellAt(other) && cellAt(other)->callBackgroundView()->imageName() == "call-panel-granted-large"; }));
    EXPECT_EQ(cellAt(active)->callBackgroundView()->imageName(), "call-panel-small");
    releaseTalk();

    // The hang-up button of a row ends that call.
    const QByteArray ended = cellAt(other)->managedCall().callId();
    QTest::mousePress(cellAt(other)->finishCallButton(), Qt::LeftButton);
    QTest::mouseRelease(cellAt(other)->finishCallButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return screen->count() == 1; }));
    EXPECT_NE(screen->viewModel()->callAtRow(0).callId(), ended);
}

TEST_F(CallsScreen, ACallingRowShowsTheCallTypeAndTheCountApart)
{
    // Alice calls bob one to one; the focus answers at once, so the row is built here as the
    // table builds it while the call is still calling: 60 points high, at the table's width.
    const QString bobUri = "sip:bob@" + QString::fromStdString(kamailio.domain);
    service->call(VelkUser(bobUri.toUtf8().constData(), "bob"));
    ASSERT_TRUE(waitUntil([&] { return screen->count() == 1; }));
    CallCell row(CallCell::kCallingIdentifier);
    row.resize(screen->callsTableView()->viewport()->width(), CallCell::kHeight);
    row.loadContent(screen->viewModel()->callAtRow(0));
    row.show();
    QLabel* type = row.callTypeName();
    QLabel* count = row.participantsLabel();
    EXPECT_EQ(type->text(), localized("VelkCallType_2"));
    EXPECT_EQ(count->text(), "0 participants");
    saveScreenshot(&row, "calls-row-calling");
    // Both texts whole, apart, and clear of the calling indicator.
    const int typeEnd = type->x() + type->fontMetrics().horizontalAdvance(type->text());
    EXPECT_GE(type->width(), type->fontMetrics().horizontalAdvance(type->text()));
    EXPECT_GE(count->width(), count->fontMetrics().horizontalAdvance(count->text()));
    EXPECT_GE(count->x() - typeEnd, type->fontMetrics().horizontalAdvance(" ") * 2)
        << type->geometry().x() << "+" << type->width() << " then " << count->x();
    EXPECT_LT(count->x() + count->fontMetrics().horizontalAdvance(count->text()), row.callingIndicator()->x());
}

namespace {

/* ---- speech ---- */

constexpr size_t kBlock = 160; // 20 ms

/* 16-bit mono samples of a raw file or of a WAV (its 44-byte header skipped). */
std::vector<int16_t> samplesOf(const std::string& path, bool wav)
{
    std::vector<uint8_t> bytes = read_file(path);
    if (wav)
        bytes.erase(bytes.begin(), bytes.begin() + std::min<size_t>(44, bytes.size()));
    return samples_from_bytes(bytes);
}

void writeWav(const std::string& path, const std::vector<int16_t>& samples)
{
    const uint32_t data = uint32_t(samples.size() * 2);
    auto le32 = [](std::vector<uint8_t>& out, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    auto le16 = [](std::vector<uint8_t>& out, uint16_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    le32(out, 36 + data);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le32(out, 16);
    le16(out, 1);
    le16(out, 1);
    le32(out, 8000);
    le32(out, 16000);
    le16(out, 2);
    le16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    le32(out, data);
    const auto* raw = reinterpret_cast<const uint8_t*>(samples.data());
    out.insert(out.end(), raw, raw + data);
    write_file(path, out);
}

double blockRms(const std::vector<int16_t>& samples, size_t at)
{
    return rms(std::vector<int16_t>(samples.begin() + long(at), samples.begin() + long(at + kBlock)));
}

/* The first 20 ms block from which on the level reaches `level`; -1 for none. */
long firstLoud(const std::vector<int16_t>& samples, double level)
{
    for (size_t at = 0; at + kBlock <= samples.size(); at += kBlock)
        if (blockRms(samples, at) >= level)
            return long(at);
    return -1;
}

/* From the first to the end of the last loud block. */
long loudSpan(const std::vector<int16_t>& samples, double level)
{
    long first = -1, last = -1;
    for (size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
        if (blockRms(samples, at) < level)
            continue;
        if (first < 0)
            first = long(at);
        last = long(at + kBlock);
    }
    return first < 0 ? 0 : last - first;
}

/* The recording holds the whole clip: loud from some point, then as long again as the clip
 * and half a second more. */
bool holdsWholeClip(const std::vector<int16_t>& recording, const std::vector<int16_t>& speech, double level)
{
    const long onset = firstLoud(recording, level);
    return onset >= 0 && recording.size() >= size_t(onset) + speech.size() + 4000;
}

/* What was heard against what was said, as the engine's end-to-end test judges it. */
void expectSameSpeech(const std::vector<int16_t>& speech, const std::vector<int16_t>& recording, const char* what)
{
    SCOPED_TRACE(what);
    const double level = 0.1 * rms(speech);
    const long onset = firstLoud(recording, level);
    ASSERT_GE(onset, 0) << "nothing loud";
    const long from = std::max(0L, onset - firstLoud(speech, level) - 800);
    const std::vector<int16_t> heard(recording.begin() + from, recording.end());
    const SpeechComparison match = compare_speech(speech, heard, 1600);
    EXPECT_GE(match.correlation, 0.6) << "lag " << match.lag;
    EXPECT_NEAR(double(loudSpan(recording, level)), double(loudSpan(speech, level)), 8.0 * kBlock);
    EXPECT_GT(match.level_ratio, 0.5);
    EXPECT_LT(match.level_ratio, 2.0);
}

} // namespace

TEST_F(CallsScreen, SpeechTravelsBothWaysWithTheFloorShownOnTheScreen)
{
    const std::vector<int16_t> speech = speech_samples();
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
    ASSERT_NO_FATAL_FAILURE(joinGroup());
    const std::string dir = bed.home().path().toStdString();
    PulseTestServer& pulse = CallsTest::CallsWindowBed::pulse();

    // Alice holds Space: the microphone opens with the grant, and the grant's tone plays from
    // the speaker, where nothing else plays yet.
    SettingsService* settings = bed.service()->settings();
    settings->setBool(VELK_SETTINGS_FLOOR_GRANTED_SOUND, true);
    // The floor's idle and taken sounds would play from the same speaker as bob's voice, which
    // is compared below: off.
    settings->setBool(VELK_SETTINGS_FLOOR_RELEASE_SOUND, false);
    settings->setBool(VELK_SETTINGS_FLOOR_TAKEN_SOUND, false);
    Testbed::Process toneRecorder;
    ASSERT_TRUE(pulse.recordFrom("speaker.monitor", dir + "/grant-tone.raw", toneRecorder));
    // The sink's monitor gives silence at once: recording has begun once any has come.
    ASSERT_TRUE(waitUntil([&] { return !samplesOf(dir + "/grant-tone.raw", false).empty(); }));
    ASSERT_EQ(bob.command("playback-wav " + dir + "/heard-by-bob.wav"), "ok");
    sendKey(QEvent::KeyPress);
    ASSERT_TRUE(waitUntil([&] { return floorState() == TalkButton::Granted && capturing(); }));
    EXPECT_TRUE(waitUntil([&] { return firstLoud(samplesOf(dir + "/grant-tone.raw", false), 300.0) >= 0; }))
        << "the grant's tone did not play";
    toneRecorder.kill();

    // Her speech, played into the microphone, reaches bob.
    std::vector<int16_t> played(4000, 0); // the server may drop the very start of a stream
    played.insert(played.end(), speech.begin(), speech.end());
    Testbed::Process player;
    ASSERT_TRUE(pulse.playInto("mic", played, player));
    const double level = 0.1 * rms(speech);
    ASSERT_TRUE(waitUntil([&] { return holdsWholeClip(samplesOf(dir + "/heard-by-bob.wav", true), speech, level); }, 60000))
        << "bob did not hear the whole clip";
    const int releases = received(aliceIndex(), Release);
    sendKey(QEvent::KeyRelease);
    ASSERT_TRUE(waitUntil([&] { return received(aliceIndex(), Release) > releases; })) << "Space released gives the floor back";
    ASSERT_EQ(bob.command("playback-stop"), "ok");
    expectSameSpeech(speech, samplesOf(dir + "/heard-by-bob.wav", true), "alice to bob");

    // Bob talks: the screen shows him talking and his speech comes out of the speaker.
    ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_IDLE; }));
    writeWav(dir + "/bob-says.wav", played);
    ASSERT_EQ(bob.command("capture-wav " + dir + "/bob-says.wav"), "ok");
    Testbed::Process speakerRecorder;
    ASSERT_TRUE(pulse.recordFrom("speaker.monitor", dir + "/heard-by-alice.raw", speakerRecorder));
    ASSERT_EQ(bob.command("talk"), "ok");
    ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_TAKEN; })) << "alice's row shows bob talking";
    ASSERT_TRUE(waitUntil([&] { return row() && row()->callBackgroundView()->imageName() == "call-panel-taken-large"; }));
    EXPECT_EQ(row()->statusLabel()->text(), localized("VelkCallState_8").arg("bob"));
    snapshot("calls-taken");
    ASSERT_TRUE(waitUntil([&] { return holdsWholeClip(samplesOf(dir + "/heard-by-alice.raw", false), speech, level); }, 60000))
        << "alice's speaker did not play the whole clip";
    ASSERT_EQ(bob.command("release"), "ok");
    speakerRecorder.kill();
    expectSameSpeech(speech, samplesOf(dir + "/heard-by-alice.raw", false), "bob to alice");
    ASSERT_TRUE(waitUntil([&] { return rowState() == VELK_CALL_STATE_FLOOR_IDLE; }));
}
