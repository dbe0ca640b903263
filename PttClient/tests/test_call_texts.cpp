// The texts of a call's name, type and state on the labels of the calls screens, from real
// calls of a core whose SIP is connected, driven through their floor.
#include <gtest/gtest.h>

#include <QLabel>

#include "call_fixture.h"
#include "qstring_print.h"
#include "string_table.h"
#include "utils.h"
#include "velk.h"

using namespace CallFixture;

namespace {

class CallTexts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(StringTable::main().loadFile(PTT_TEST_FIXTURES "/strings.json")); }
    void SetUp() override
    {
        core = newConnectedCore();
        ASSERT_NE(core, nullptr);
        call = newCall(core, "texts@127.0.0.1");
        ASSERT_FALSE(call.isNull());
    }
    void TearDown() override
    {
        if (!call.isNull())
            endCall(core, call);
        call = VelkCall();
        velk_free(core);
    }
    QString status()
    {
        QLabel label;
        Utils::loadStatusUILabel(&label, call);
        return label.text();
    }

    velk* core = nullptr;
    VelkCall call;
};

TEST_F(CallTexts, StatusFollowsTheFloor)
{
    EXPECT_EQ(call.state(), VELK_CALL_STATE_FLOOR_IDLE);
    EXPECT_EQ(status(), "Floor idle");
    setFloorGranted(call);
    EXPECT_EQ(status(), "You are talking");

    mapTalker(call, 77, "sip:bob@poc.test", "Bob");
    setFloorIdle(call);
    talkerStarts(call, 77);
    EXPECT_EQ(call.state(), VELK_CALL_STATE_FLOOR_TAKEN);
    EXPECT_EQ(status(), "Bob is talking");
    setFloorIdle(call);
    talkerStarts(call, 78);
    EXPECT_EQ(status(), "Unknown is talking");

    setFloorGranted(call);
    serverRefuses(call, DENIED_OTHER_TALKS);
    EXPECT_EQ(call.state(), VELK_CALL_STATE_FLOOR_DENIED);
    EXPECT_EQ(status(), "Another user is talking");
    serverRefuses(call, REVOKED_TOO_LONG);
    EXPECT_EQ(call.state(), VELK_CALL_STATE_FLOOR_REVOKED);
    EXPECT_EQ(status(), "You talked too long");
    // A reason without a text shows its key.
    serverRefuses(call, REVOKED_PREEMPTED);
    EXPECT_EQ(status(), "VelkCallStateReason_7");
}

TEST_F(CallTexts, EarlyAndEndedCallsShowNoStatus)
{
    makeEarlyIncoming(core, call);
    EXPECT_EQ(call.state(), VELK_CALL_STATE_EARLY_INCOMING);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(Utils::callStatusText(VelkCall()), "");
}

TEST_F(CallTexts, NameAndTypeByCallType)
{
    setUser(core, call, "sip:bob@poc.test", "Bob");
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
        // A SIP client's ordinary call, without a PoC session type: a private call to the user.
        {VELK_CALL_TYPE_UNKNOWN, VELK_CALL_DIRECTION_INCOMING, "Group", "Private call"},
        {VELK_CALL_TYPE_UNKNOWN, VELK_CALL_DIRECTION_OUTGOING, "Group", "VelkCallType_6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        setTypeAndDirection(core, call, c.type, c.direction);
        QLabel name;
        QLabel type;
        type.setVisible(false);
        Utils::loadCallNameUILabel(&name, call);
        Utils::loadCallTypeUILabel(&type, call);
        EXPECT_EQ(name.text(), c.name);
        EXPECT_EQ(type.text(), c.typeText);
        EXPECT_TRUE(type.isVisible());
    }
}

/* The name of a caller, a talker's group or a call's peer as the screens and notices show it.
 * A SIP client may send no display name; its user part names it then. */
TEST(ContactDisplayName, TheDisplayNameElseTheUserPartElseTheAddress)
{
    const struct {
        const char* uri;
        const char* name;
        const char* shown;
    } cases[] = {
        {"sip:bob@poc.test", "Bob", "Bob"},
        {"sip:dave@poc.test", "", "dave"},
        {"sip:dave@poc.test;transport=tcp", "", "dave"},
        {"sip:poc.test", "", "poc.test"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(Utils::contactDisplayName(VelkContact(c.uri, c.name)), c.shown);
    }
    EXPECT_EQ(Utils::contactDisplayName(VelkContact()), "");
}

} // namespace
