// The texts of a call's name, type and state on the labels of the calls screens, from real
// calls of a core whose SIP is connected, driven through their floor.
#include <gtest/gtest.h>

#include <mutex>

#include <QLabel>

#include "qstring_print.h"
#include "string_table.h"
#include "test_session_support.h"
#include "utils.h"
#include "velk.h"
#include "velk_call.h"
#include "velk_core.h"
#include "velk_session.h"
#include "velk_talkburst.h"

using namespace SessionTest;

namespace {

class CallTexts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadFile(PTT_TEST_FIXTURES "/strings.json")); }
    void SetUp() override
    {
        core = newConnectedCore();
        ASSERT_NE(core, nullptr);
        call = newCall(core, "texts@127.0.0.1", 0);
        ASSERT_NE(call, nullptr);
    }
    void TearDown() override
    {
        if (call) {
            onEventsThread(core, [&] { velk_sessions_remove_call(core->sessions, call, VELK_CALL_END_LOCAL); });
            velk_call_unref(call);
        }
        velk_free(core);
    }
    void floor(int state)
    {
        std::lock_guard<std::mutex> lock(call->talkburst->lock);
        call->talkburst->state = state;
    }
    QString status()
    {
        QLabel label;
        Utils::loadStatusUILabel(&label, VelkCall(call));
        return label.text();
    }

    velk* core = nullptr;
    VelkCallData* call = nullptr;
};

TEST_F(CallTexts, StatusFollowsTheFloor)
{
    EXPECT_EQ(VelkCall(call).state(), VELK_CALL_STATE_FLOOR_IDLE);
    EXPECT_EQ(status(), "Floor idle");
    floor(VELK_TB_GRANTED);
    EXPECT_EQ(status(), "You are talking");

    velk_call_ssrc_add_mapping(call, 77, "sip:bob@poc.test", "Bob");
    floor(VELK_TB_IDLE_NOT_PLAYING);
    velk_talkburst_play_start(call->talkburst, 77);
    EXPECT_EQ(VelkCall(call).state(), VELK_CALL_STATE_FLOOR_TAKEN);
    EXPECT_EQ(status(), "Bob is talking");
    floor(VELK_TB_IDLE_NOT_PLAYING);
    velk_talkburst_play_start(call->talkburst, 78);
    EXPECT_EQ(status(), "Unknown is talking");

    floor(VELK_TB_GRANTED);
    velk_talkburst_received_denied(call->talkburst, VELK_TB_DENY_OTHER_HAS_PERMISSION);
    EXPECT_EQ(VelkCall(call).state(), VELK_CALL_STATE_FLOOR_DENIED);
    EXPECT_EQ(status(), "Another user is talking");
    velk_talkburst_received_revoked(call->talkburst, VELK_TB_REVOKE_TOO_LONG);
    EXPECT_EQ(VelkCall(call).state(), VELK_CALL_STATE_FLOOR_REVOKED);
    EXPECT_EQ(status(), "You talked too long");
    // A reason without a text shows its key.
    velk_talkburst_received_revoked(call->talkburst, VELK_TB_REVOKE_PREEMPTED);
    EXPECT_EQ(status(), "VelkCallStateReason_7");
}

TEST_F(CallTexts, EarlyAndEndedCallsShowNoStatus)
{
    onEventsThread(core, [&] {
        call->dialog->state = DIALOG_EARLY;
        call->dialog->type = CALLEE;
    });
    EXPECT_EQ(VelkCall(call).state(), VELK_CALL_STATE_EARLY_INCOMING);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(Utils::callStatusText(VelkCall()), "");
}

TEST_F(CallTexts, NameAndTypeByCallType)
{
    onEventsThread(core, [&] { call->user = velk_get_user(core, "sip:bob@poc.test", "Bob"); });
    const struct {
        int type;
        int direction;
        const char* name;
        const char* typeText;
    } cases[] = {
        {VELK_CALL_TYPE_PREARRANGED, VELK_CALL_DIRECTION_OUTGOING, "Group", "Group call"},
        {VELK_CALL_TYPE_ONE_TO_ONE, VELK_CALL_DIRECTION_INCOMING, "Bob", "Private call"},
        {VELK_CALL_TYPE_ADHOC, VELK_CALL_DIRECTION_OUTGOING, "Ad-hoc call", "VelkCallType_3"},
        {VELK_CALL_TYPE_ONE_TO_MANY_TO_ONE, VELK_CALL_DIRECTION_OUTGOING, "Group", "One-to-many-to-one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        onEventsThread(core, [&] {
            call->type = c.type;
            call->direction = static_cast<unsigned>(c.direction);
        });
        QLabel name;
        QLabel type;
        type.setVisible(false);
        Utils::loadCallNameUILabel(&name, VelkCall(call));
        Utils::loadCallTypeUILabel(&type, VelkCall(call));
        EXPECT_EQ(name.text(), c.name);
        EXPECT_EQ(type.text(), c.typeText);
        EXPECT_TRUE(type.isVisible());
    }
}

} // namespace
