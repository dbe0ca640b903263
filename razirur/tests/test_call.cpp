#include <string>

#include <gtest/gtest.h>

#include <QStringList>

#include "log_capture.h"
#include "velk_call.h"
#include "velk_call_handle.h"
#include "velk_user_factory.h"
#include "velk_xml_sip.h"

namespace {

TEST(CallState, FollowsTheDialogThenTheFloor)
{
    struct Case {
        int dialog;
        bool pending;
        int floor;
        int state;
    } cases[] = {
        {VELK_CALL_DIALOG_NONE, false, VELK_FLOOR_SEMANTIC_NONE, 0},
        {VELK_CALL_DIALOG_NONE, true, VELK_FLOOR_SEMANTIC_IDLE, 1},
        {VELK_CALL_DIALOG_EARLY_CALLER, true, VELK_FLOOR_SEMANTIC_IDLE, 2},
        {VELK_CALL_DIALOG_EARLY_CALLEE, false, VELK_FLOOR_SEMANTIC_IDLE, 4},
        {VELK_CALL_DIALOG_CONFIRMED, false, VELK_FLOOR_SEMANTIC_GRANTED, 6},
        {VELK_CALL_DIALOG_CONFIRMED, false, VELK_FLOOR_SEMANTIC_IDLE, 7},
        {VELK_CALL_DIALOG_CONFIRMED, true, VELK_FLOOR_SEMANTIC_TAKEN, 8},
        {VELK_CALL_DIALOG_CONFIRMED, false, VELK_FLOOR_SEMANTIC_DENIED, 9},
        {VELK_CALL_DIALOG_CONFIRMED, false, VELK_FLOOR_SEMANTIC_REVOKED, 10},
        {VELK_CALL_DIALOG_CONFIRMED, false, VELK_FLOOR_SEMANTIC_NONE, 3},
        {VELK_CALL_DIALOG_OTHER, true, VELK_FLOOR_SEMANTIC_GRANTED, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velk_call_state_for(c.dialog, c.pending, c.floor), c.state)
            << "dialog " << c.dialog << " pending " << c.pending << " floor " << c.floor;
}

TEST(CallState, ReasonsComeFromTheDenyOrRevokeCode)
{
    struct Case {
        int state;
        int floor_reason;
        int reason;
    } cases[] = {
        {9, 1, 6}, {9, 2, 2}, {9, 3, 1}, {9, 4, 3}, {9, 5, 4}, {9, 6, 8}, {9, 7, 0}, {9, 0, 0},
        {10, 1, 1}, {10, 2, 9}, {10, 3, 5}, {10, 4, 7}, {10, 5, 0}, {10, -1, 0},
        {6, 1, 0}, {8, 4, 0}, {0, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velk_call_state_reason_for(c.state, c.floor_reason), c.reason)
            << "state " << c.state << " floor reason " << c.floor_reason;
}

TEST(CallHandle, NullCallGivesNeutralResults)
{
    VelkCall call;
    VelkCall copy(call);
    copy = copy;
    EXPECT_TRUE(copy.isNull());
    EXPECT_EQ(call, copy);
    EXPECT_EQ(call.callId(), QByteArray(""));
    EXPECT_EQ(call.conferenceSubscriptionCallId(), QByteArray(""));
    EXPECT_EQ(call.state(), 0);
    EXPECT_EQ(call.stateReason(), 0);
    EXPECT_EQ(call.type(), 6);
    EXPECT_EQ(call.direction(), 0);
    EXPECT_FALSE(call.isIncoming());
    EXPECT_FALSE(call.isOutgoing());
    EXPECT_EQ(call.startTime(), 0u);
    EXPECT_FALSE(call.isConnected());
    EXPECT_FALSE(call.isActive());
    EXPECT_FALSE(call.isRegional());
    EXPECT_TRUE(call.group().isNull() || !*call.group().uri());
    EXPECT_EQ(call.participants().size(), 0);
    EXPECT_EQ(call.participantUris().size(), 0);
    EXPECT_FALSE(call.answer(0));
    call.hangup();
    call.doHangup();
    call.setActive();
    call.setRegional(true);
    EXPECT_FALSE(call.isRegional());
    velk_call_stats stats = velk_call_get_stats(call);
    EXPECT_EQ(stats.packet_sent, 0u);
    LogCapture log;
    velk_call_log_stats(call);
    EXPECT_FALSE(log.contains("[call]: stats"));
}

std::string conference(int version, const char* state, const std::string& users)
{
    return "<?xml version=\"1.0\"?>\n<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
           "entity=\"sip:team@poc.test\" state=\"" + std::string(state) + "\" version=\"" + std::to_string(version) +
           "\"><users>" + users + "</users></conference-info>";
}

std::string user(const char* uri, const char* status, const char* state = "full")
{
    return "<user entity=\"" + std::string(uri) + "\" state=\"" + state + "\"><endpoint><display-text>" + uri +
           "</display-text><status>" + status + "</status></endpoint></user>";
}

class Participants : public ::testing::Test {
protected:
    bool apply(const std::string& body)
    {
        VelkConferenceInfo info(body.c_str());
        EXPECT_TRUE(info.isValid()) << body;
        return velk_conference_participants_apply(set, version, info, users, myself);
    }

    QStringList uris() const
    {
        QStringList list;
        for (const VelkUser& u : VelkList<VelkUser>::sortedUnique(VelkList<VelkUser>::fromSet(set)).elements())
            list << u.uri();
        return list;
    }

    VelkUserFactory users;
    VelkUser myself{users.user("sip:me@poc.test", "Me")};
    QSet<VelkUser> set;
    int32_t version = -1;
};

TEST_F(Participants, OlderOrEqualVersionsAreIgnored)
{
    EXPECT_TRUE(apply(conference(1, "full", user("sip:a@poc.test", "connected"))));
    EXPECT_TRUE(apply(conference(3, "full", user("sip:c@poc.test", "connected"))));
    EXPECT_FALSE(apply(conference(2, "full", user("sip:b@poc.test", "connected"))));
    EXPECT_FALSE(apply(conference(3, "full", user("sip:b@poc.test", "connected"))));
    EXPECT_EQ(version, 3);
    EXPECT_EQ(uris(), QStringList{"sip:c@poc.test"});
}

TEST_F(Participants, PartialUpdatesChangeTheCurrentSetAndWarnWhenAVersionIsMissing)
{
    apply(conference(2, "full", user("sip:a@poc.test", "connected") + user("sip:b@poc.test", "connected")));
    LogCapture log;
    EXPECT_TRUE(apply(conference(4, "partial", user("sip:a@poc.test", "disconnected") +
                                                   user("sip:c@poc.test", "connected"))));
    EXPECT_TRUE(log.contains("[call]: Out of sequence partial conference info."));
    EXPECT_EQ(uris(), (QStringList{"sip:b@poc.test", "sip:c@poc.test"}));

    log.clear();
    EXPECT_TRUE(apply(conference(5, "partial", user("sip:a@poc.test", "connected"))));
    EXPECT_FALSE(log.contains("Out of sequence"));
    EXPECT_EQ(uris().size(), 3);
}

TEST_F(Participants, SkipsMyselfOnHoldAndUnknownStatuses)
{
    LogCapture log;
    EXPECT_TRUE(apply(conference(1, "full", user("sip:me@poc.test", "connected") +
                                                user("sip:hold@poc.test", "on-hold") +
                                                user("sip:odd@poc.test", "alerting") +
                                                user("sip:z@poc.test", "connected") +
                                                user("sip:y@poc.test", "connected"))));
    EXPECT_TRUE(log.contains("[call]: Ignored participant sip:hold@poc.test with on-hold status"));
    EXPECT_TRUE(log.contains("[call]: Ignored participant sip:odd@poc.test with unknown status"));
    EXPECT_EQ(uris(), (QStringList{"sip:y@poc.test", "sip:z@poc.test"}));
}

TEST_F(Participants, FullInformationReplacesTheSet)
{
    apply(conference(1, "full", user("sip:a@poc.test", "connected")));
    apply(conference(2, "full", user("sip:b@poc.test", "connected")));
    EXPECT_EQ(uris(), QStringList{"sip:b@poc.test"});
    apply(conference(3, "full", ""));
    EXPECT_TRUE(uris().isEmpty());
}

} // namespace
