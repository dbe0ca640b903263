// The calls model and the call rows over real calls of the program's own core, driven
// through their floor: the model's snapshot, emergency visibility by key 25 and the names by
// call type; each row's panel, status colour and buttons by floor state and call type.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <QLabel>
#include <QProgressBar>
#include <QVariantAnimation>
#include <QToolButton>

#include "call_cell.h"
#include "call_fixture.h"
#include "calls_view_controller.h"
#include "calls_view_model.h"
#include "location_service.h"
#include "named_image.h"
#include "ptt_service.h"
#include "qstring_print.h"
#include "services_support.h"
#include "settings_service.h"
#include "shake_animation.h"
#include "string_table.h"

using namespace ServicesTest;

namespace {

// Fixture for tests over real calls. SetUp makes the shared PttService with a known user, addCall
// puts calls into its core and records them, and TearDown ends them while that core still exists,
// then disposes of the services. Tests read their results through a CallsViewModel, a CallCell or
// a CallsViewController built on the same shared service.
class CallsModel : public ::testing::Test {
protected:
    // The texts load once per suite, before any test compares a label with localized().
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadApplicationTexts()); }
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        // Set before the service is first asked for, so that the null position source is already
        // in place when the service starts.
        LocationService::setSourceFactory([](QObject*) { return nullptr; });
        service = PttService::sharedInstance();
        ASSERT_NE(service->core(), nullptr);
        service->settings()->setString(VELK_SETTINGS_POC_USER_NICKNAME, "Alice");
        service->settings()->setString(VELK_SETTINGS_POC_USER, "alice");
        service->settings()->setString(VELK_SETTINGS_POC_DOMAIN, "poc.test");
    }
    void TearDown() override
    {
        // The order matters: endCall needs the live core, and the handles in the list are dropped
        // before the service that owns the core goes.
        for (const VelkCall& call : calls)
            CallFixture::endCall(service->core(), call);
        calls.clear();
        LocationService::disposeSharedInstance();
        PttService::disposeSharedInstance();
        // Runs what is still queued on the main queue, so that it does not spill into the next
        // test.
        drainMainQueue();
    }
    VelkCall addCall(int type, int direction, const char* user = nullptr)
    {
        // The list's size keeps the ids apart, model-0, model-1 and so on, so it has to be read
        // before the new call is appended.
        const std::string id = "model-" + std::to_string(calls.size()) + "@127.0.0.1";
        VelkCall call = CallFixture::newCall(service->core(), id.c_str());
        CallFixture::setTypeAndDirection(service->core(), call, type, direction);
        if (user)
            CallFixture::setUser(service->core(), call, (std::string("sip:") + user + "@poc.test").c_str(), user);
        calls.push_back(call);
        return call;
    }

    PrivateHome home;
    PttService* service = nullptr;
    // In order of creation. TearDown ends what is listed here, and DisplayNamesByCallType uses a
    // call's position as the index of its case.
    std::vector<VelkCall> calls;
};

} // namespace

TEST_F(CallsModel, ASnapshotOfTheCallsWithTheEmergencyButtonByKey25)
{
    // The setting is on from the start, so the hidden button checked below comes from the empty
    // call list and not from the setting.
    service->settings()->setBool(VELK_SETTINGS_PREEMPT_FEATURE, true);
    CallsViewModel model;
    EXPECT_EQ(model.title(), localized("MainCall_Calls"));
    EXPECT_EQ(model.nameString(), localized("Calls_ConnectedAs") + " Alice");
    EXPECT_EQ(model.uriString(), "( sip:alice@poc.test )");
    EXPECT_EQ(model.noActiveCallsString(), localized("Calls_NoActiveCalls"));
    EXPECT_TRUE(model.hasNoCalls());
    EXPECT_TRUE(model.emergencyButtonHidden()) << "no calls: hidden whatever key 25 says";
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(model.callAtRowDisplayName(0), "");
    // The two accessors differ outside the list: the name falls back to an empty text, while the
    // call itself throws.
    EXPECT_THROW(model.callAtRow(0), std::out_of_range);

    const VelkCall group = addCall(VELK_CALL_TYPE_PREARRANGED, VELK_CALL_DIRECTION_OUTGOING);
    EXPECT_EQ(model.count(), 0) << "a snapshot until the next reload";
    const struct {
        bool preempt;
        bool hidden;
    } keys[] = {{true, false}, {false, true}};
    // The call stays the same in both turns, so the button's change comes from the setting as read
    // by reload().
    for (const auto& k : keys) {
        SCOPED_TRACE(k.preempt);
        service->settings()->setBool(VELK_SETTINGS_PREEMPT_FEATURE, k.preempt);
        model.reload();
        EXPECT_FALSE(model.hasNoCalls());
        EXPECT_EQ(model.emergencyButtonHidden(), k.hidden);
    }
    ASSERT_EQ(model.count(), 1);
    EXPECT_EQ(model.callAtRow(0), group);
    EXPECT_EQ(model.callAtRowDisplayName(1), "") << "the row equal to count";

    // Every property is set at each reload, in declaration order, also when unchanged.
    QStringList order;
    // Connected after the earlier reloads, so the list records just the two that follow: four
    // signals each, eight entries.
    QObject::connect(&model, &CallsViewModel::nameStringChanged, [&] { order << "name"; });
    QObject::connect(&model, &CallsViewModel::uriStringChanged, [&] { order << "uri"; });
    QObject::connect(&model, &CallsViewModel::hasNoCallsChanged, [&] { order << "hasNoCalls"; });
    QObject::connect(&model, &CallsViewModel::emergencyButtonHiddenChanged, [&] { order << "emergency"; });
    model.reload();
    model.reload();
    EXPECT_EQ(order, (QStringList{"name", "uri", "hasNoCalls", "emergency", "name", "uri", "hasNoCalls", "emergency"}));
}

TEST_F(CallsModel, DisplayNamesByCallType)
{
    const struct {
        int type;
        int direction;
        const char* user;
        QString name;
    } cases[] = {
        {VELK_CALL_TYPE_ADHOC, VELK_CALL_DIRECTION_OUTGOING, "carol", localized("CallName_One2Many")},
        {VELK_CALL_TYPE_ONE_TO_ONE, VELK_CALL_DIRECTION_INCOMING, "bob", "bob"},
        {VELK_CALL_TYPE_ONE_TO_ONE, VELK_CALL_DIRECTION_OUTGOING, "dave", "dave"}, // no invited list: the peer
        {VELK_CALL_TYPE_PREARRANGED, VELK_CALL_DIRECTION_OUTGOING, "erin", "Group"},
        {VELK_CALL_TYPE_CHAT_GROUP, VELK_CALL_DIRECTION_INCOMING, "frank", "Group"},
    };
    // Added in table order, so calls[i] belongs to cases[i].
    for (const auto& c : cases)
        addCall(c.type, c.direction, c.user);
    // Built after the calls were added: it takes its snapshot on construction, and no reload
    // follows here.
    CallsViewModel model;
    ASSERT_EQ(model.count(), int(std::size(cases)));
    for (int row = 0; row < model.count(); ++row) {
        // The engine's list keeps its own order: find each case by its call.
        const VelkCall call = model.callAtRow(row);
        const auto at = std::find(calls.begin(), calls.end(), call) - calls.begin();
        SCOPED_TRACE(at);
        EXPECT_EQ(model.callAtRowDisplayName(row), cases[at].name);
    }
}

namespace {

// Adds one outgoing group call to the base fixture, with talker 77 known as Bob, for the tests
// that load it into a row.
class CallRows : public CallsModel {
protected:
    void SetUp() override
    {
        // Must come first, as addCall needs the service and its core.
        CallsModel::SetUp();
        call = addCall(VELK_CALL_TYPE_PREARRANGED, VELK_CALL_DIRECTION_OUTGOING);
        // The number has to match the one driveFloor passes to talkerStarts, or the row could not
        // name Bob.
        CallFixture::mapTalker(call, 77, "sip:bob@poc.test", "Bob");
    }
    QColor statusColor(CallCell& cell) { return cell.statusLabel()->palette().color(QPalette::WindowText); }
    VelkCall call;
};

// The floor conditions that driveFloor can bring a call into.
enum Floor { Idle, Granted, Taken, Denied, Revoked };

// Brings the call to the given floor state from any earlier one by going through idle first.
// Denied and Revoked both start from a granted floor and end in serverRefuses; the code passed
// there decides which of the two results.
void driveFloor(const VelkCall& call, Floor floor)
{
    CallFixture::setFloorIdle(call);
    switch (floor) {
    case Idle:
        break;
    case Granted:
        CallFixture::setFloorGranted(call);
        break;
    case Taken:
        CallFixture::talkerStarts(call, 77);
        break;
    case Denied:
        CallFixture::setFloorGranted(call);
        CallFixture::serverRefuses(call, CallFixture::DENIED_OTHER_TALKS);
        break;
    case Revoked:
        CallFixture::setFloorGranted(call);
        CallFixture::serverRefuses(call, CallFixture::REVOKED_TOO_LONG);
        break;
    }
}

} // namespace

TEST_F(CallRows, PanelTextColourAndButtonsFollowTheFloor)
{
    // Denied and Revoked share the panel, the white text and the shake; they differ in the
    // buttons, which are hidden when denied and shown again when revoked.
    const struct {
        Floor floor;
        int state;
        const char* panel;
        QColor status;
        bool buttons;
        bool shakes;
    } cases[] = {
        {Idle, VELK_CALL_STATE_FLOOR_IDLE, "call-panel", Qt::darkGray, true, false},
        {Granted, VELK_CALL_STATE_FLOOR_GRANTED, "call-panel-granted", Qt::black, false, false},
        {Taken, VELK_CALL_STATE_FLOOR_TAKEN, "call-panel-taken", Qt::black, true, false},
        {Denied, VELK_CALL_STATE_FLOOR_DENIED, "call-panel-denied", Qt::white, false, true},
        {Revoked, VELK_CALL_STATE_FLOOR_REVOKED, "call-panel-denied", Qt::white, true, true},
    };
    for (const char* kind : {CallCell::kNormalIdentifier, CallCell::kActiveIdentifier}) {
        const bool active = QString(kind) == CallCell::kActiveIdentifier;
        // One cell serves all five floor states, so each load also has to undo the one before,
        // such as showing the buttons again after Granted.
        CallCell cell(kind);
        cell.resize(360, active ? CallCell::kActiveHeight : CallCell::kHeight);
        cell.show();
        EXPECT_EQ(cell.isCellActive(), active);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind) + " " + c.panel + " state " + std::to_string(c.state));
            driveFloor(call, c.floor);
            // Fatal, because the checks below would judge the row against a state the call is not
            // in.
            ASSERT_EQ(call.state(), c.state);
            cell.loadContent(call);
            // The row's kind picks the size: "call-panel-taken" becomes "call-panel-taken-large"
            // in the active row and "-small" in the normal one.
            const QString panel = QString(c.panel) + (active ? "-large" : "-small");
            EXPECT_EQ(cell.callBackgroundView()->imageName(), panel);
            EXPECT_FALSE(namedImage(panel, QSize(100, 40)).isNull()) << "the image exists";
            EXPECT_EQ(statusColor(cell), c.status);
            EXPECT_TRUE(cell.statusLabel()->isEnabled());
            for (QToolButton* button : {cell.finishCallButton(), cell.infoButton(), cell.imButton()})
                EXPECT_EQ(!button->isHidden(), c.buttons) << button->objectName().toStdString();
            EXPECT_EQ(ShakeAnimation::running(&cell) != nullptr, c.shakes);
            // Jumps a running shake to its end, so that Revoked, which follows Denied, has to
            // start a shake of its own.
            if (ShakeAnimation::running(&cell))
                ShakeAnimation::running(&cell)->setCurrentTime(ShakeAnimation::kDurationMs);
            EXPECT_EQ(cell.callName()->text(), "Group");
            EXPECT_EQ(cell.participantsLabel()->text(), "0 " + localized("Calls_Participants"));
            EXPECT_EQ(cell.managedCall(), call);
            EXPECT_EQ(cell.callId(), call.callId());
        }
    }
    driveFloor(call, Taken);
    CallCell row(CallCell::kNormalIdentifier);
    row.loadContent(call);
    // The state's text has a placeholder for the talker, filled with the name mapped to 77 in
    // SetUp.
    EXPECT_EQ(row.statusLabel()->text(), localized("VelkCallState_8").arg("Bob"));
}

TEST_F(CallRows, TheMessageButtonOnlyForGroupAndPrivateCalls)
{
    const struct {
        int type;
        bool message;
    } cases[] = {
        {VELK_CALL_TYPE_CHAT_GROUP, true},         {VELK_CALL_TYPE_PREARRANGED, true},
        {VELK_CALL_TYPE_ONE_TO_ONE, true},         {VELK_CALL_TYPE_ADHOC, false},
        {VELK_CALL_TYPE_ONE_TO_MANY_TO_ONE, false}, {VELK_CALL_TYPE_PRE_ESTABLISHED, false},
    };
    CallCell cell(CallCell::kCallingIdentifier);
    ASSERT_NE(cell.callingIndicator(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The same call changes its type in place, and the cell shows that after the next
        // loadContent.
        CallFixture::setTypeAndDirection(service->core(), call, c.type, VELK_CALL_DIRECTION_OUTGOING);
        cell.loadContent(call);
        // isHidden() reads the button's own flag. The cell is never shown in this test, so
        // isVisible() would be false for each button.
        EXPECT_EQ(!cell.imButton()->isHidden(), c.message);
        EXPECT_FALSE(cell.finishCallButton()->isHidden()) << "no permanent group here";
        EXPECT_FALSE(cell.infoButton()->isHidden());
        // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
        // share done.
        EXPECT_EQ(cell.callingIndicator()->maximum(), 0) << "the calling row's indicator runs";
        // Hides the buttons whatever the type; the next turn's loadContent has to bring back the
        // finish and info buttons.
        cell.callButtonsHidden(true);
        EXPECT_TRUE(cell.imButton()->isHidden());
        EXPECT_TRUE(cell.finishCallButton()->isHidden());
    }
    // A null call: the fillers' empty texts and the normal panel.
    cell.loadContent(VelkCall());
    EXPECT_EQ(cell.callBackgroundView()->imageName(), "call-panel-small");
    EXPECT_EQ(cell.statusLabel()->text(), "");
}

/* The calls screen shows the partner's logo that PttService hands out, and none without one. */
TEST_F(CallsModel, TheCallsScreenShowsThePartnersLogo)
{
    struct Case {
        const char* partner;
        bool logo;
    };
    // "settings-about" names an image of the program's own; "nobody" names none.
    for (const Case& c : {Case{"settings-about", true}, Case{"nobody", false}, Case{"", false}}) {
        SCOPED_TRACE(c.partner);
        // Set before the screen is built, and each case gets a new screen, so no logo carries over
        // from the case before.
        service->partnerBranding()->setPartnerName(c.partner);
        CallsViewController screen;
        screen.loadViewIfNeeded();
        ASSERT_FALSE(screen.logoImages().isEmpty());
        for (QLabel* place : screen.logoImages())
            EXPECT_EQ(!place->pixmap(Qt::ReturnByValue).isNull(), c.logo);
    }
    service->partnerBranding()->setPartnerName("");
}
