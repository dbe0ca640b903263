// TBCP messages byte for byte, the receive path's checks and filter, and the still-alive
// escalation against the floor-control test server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "log_capture.h"
#include "test_session_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_rtcp.h"
#include "velk_rtp.h"
#include "velk_session.h"
#include "velk_settings.h"
#include "velk_talkburst.h"

using namespace SessionTest;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds one RTCP APP packet: version bits and subtype in the first byte, type 204, the length,
// the SSRC in network order, a four-character name and then the payload. Tests that need a broken
// packet alter the bytes afterwards.
Bytes app(int subtype, const Bytes& payload, uint32_t ssrc = 0x01020304, const char* name = "PoC1")
{
    Bytes data = payload;
    // RTCP lengths count whole 32-bit words, so the payload is filled up with zeros.
    while (data.size() % 4)
        data.push_back(0);
    // The field holds the packet's words minus one. An empty payload gives 12 / 4 - 1 = 2; the
    // payload {1, 0} is padded to four bytes and gives 16 / 4 - 1 = 3.
    size_t words = (12 + data.size()) / 4 - 1;
    Bytes packet = {static_cast<uint8_t>(0x80 | subtype), 204, static_cast<uint8_t>(words >> 8),
                    static_cast<uint8_t>(words & 0xff), static_cast<uint8_t>(ssrc >> 24),
                    static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    for (int i = 0; i < 4; ++i)
        packet.push_back(static_cast<uint8_t>(name[i]));
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

// Payload of a taken message: the talker's SSRC, then field 1 with the URI and field 2 with the
// nickname, each behind a one-byte length. A text can therefore have at most 255 bytes. The result
// is not padded; app() does that.
Bytes taken(uint32_t ssrc, const std::string& uri, const std::string& nick)
{
    Bytes p = {static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
               static_cast<uint8_t>(ssrc), 1, static_cast<uint8_t>(uri.size())};
    p.insert(p.end(), uri.begin(), uri.end());
    p.push_back(2);
    p.push_back(static_cast<uint8_t>(nick.size()));
    p.insert(p.end(), nick.begin(), nick.end());
    return p;
}

TEST(TbcpPayloads, RequestIsPriorityThenNtpTimestamp)
{
    int size = 0;
    uint8_t* data = velk_tbcp_request_new(3, 0xE1234567890ABCDEull, 0, &size);
    ASSERT_NE(data, nullptr);
    // Two fields of id, length and value: 66 02 carries priority 3 and 67 08 the eight timestamp
    // bytes, highest first. They take 14 bytes, and two zeros fill the last word.
    const Bytes expected = {0x66, 0x02, 0x00, 0x03, 0x67, 0x08, 0xE1, 0x23, 0x45, 0x67, 0x89, 0x0A, 0xBC, 0xDE, 0, 0};
    EXPECT_EQ(Bytes(data, data + size), expected);
    // The caller owns the buffer and releases it with free, not delete.
    free(data);
    // The extra length grows the zeroed buffer in whole words.
    for (auto [extra, length] : std::vector<std::pair<int, int>>{{0, 16}, {2, 16}, {3, 20}, {6, 20}, {7, 24}}) {
        // The 14 bytes of fields plus the extra length are rounded up to a multiple of four: 14 +
        // 2 = 16 fits exactly, 14 + 3 = 17 becomes 20, and 14 + 7 = 21 becomes 24.
        data = velk_tbcp_request_new(1, 0, extra, &size);
        EXPECT_EQ(size, length) << extra;
        free(data);
    }
}

TEST(TbcpPayloads, ReleaseAckAndStillAlive)
{
    uint8_t out[4];
    // 258 is 0x0102, written high byte first and followed by two zero bytes.
    velk_tbcp_release_payload(258, out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x01, 0x02, 0, 0}));
    // One before sequence number 0 wraps to 65535, which fills both bytes with ff.
    velk_tbcp_release_payload(static_cast<uint16_t>(0 - 1), out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0xff, 0xff, 0, 0}));
    velk_tbcp_ack_payload(out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x90, 0, 0, 0}));
    velk_tbcp_still_alive_payload(0x11223344, out);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x44, 0x33, 0x22, 0x11})); // least significant byte first
}

TEST(TbcpPayloads, TakenFieldsWithinTheData)
{
    // The return value and the two flags are separate results. A URI field that overruns the data
    // still counts as a parsed message, only without a URI, while a missing URI field makes the
    // whole parse fail. A bad or unknown second field costs just the nickname.
    struct Case {
        const char* name;
        Bytes data;
        bool ok, uri, nick;
        const char* uriText;
        const char* nickText;
    } cases[] = {
        {"full", taken(7, "sip:bob@poc.test", "Bob"), true, true, true, "sip:bob@poc.test", "Bob"},
        {"no nickname field", Bytes{0, 0, 0, 7, 1, 3, 'b', 'o', 'b', 9, 1, 'x'}, true, true, false, "bob", ""},
        {"uri longer than the data", Bytes{0, 0, 0, 7, 1, 40, 'b', 'o', 'b'}, true, false, false, "", ""},
        {"nickname longer than the data", Bytes{0, 0, 0, 7, 1, 1, 'b', 2, 9, 'x'}, true, true, false, "b", ""},
        {"no uri field", Bytes{0, 0, 0, 7, 2, 1, 'x'}, false, false, false, "", ""},
        {"only the ssrc", Bytes{0, 0, 0, 7}, false, false, false, "", ""},
        {"too short", Bytes{0, 0}, false, false, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left uninitialised on purpose of the check: the parser has to set both flags even when
        // it returns false, as for the two-byte input.
        velk_tbcp_taken t;
        EXPECT_EQ(velk_tbcp_parse_taken(c.data.data(), c.data.size(), &t), c.ok);
        EXPECT_EQ(t.has_uri, c.uri);
        EXPECT_EQ(t.has_nickname, c.nick);
        // The text is compared only when its flag says it is there.
        if (c.uri) {
            EXPECT_STREQ(t.uri, c.uriText);
        }
        if (c.nick) {
            EXPECT_STREQ(t.nickname, c.nickText);
        }
    }
}

TEST(RtcpPackets, LengthFieldMustFitTheDatagram)
{
    Bytes idle = app(5, {});
    velk_rtcp_packet p;
    ASSERT_TRUE(velk_rtcp_packet_at(idle.data(), idle.size(), 0, &p));
    EXPECT_EQ(p.type, 204);
    EXPECT_EQ(p.subtype, 5);
    EXPECT_EQ(p.length, 12u);
    EXPECT_EQ(p.ssrc, 0x01020304u);
    Bytes claimsMore = idle;
    // A length field of 9 claims (9 + 1) * 4 = 40 bytes, but the datagram has 12.
    claimsMore[3] = 9;
    EXPECT_FALSE(velk_rtcp_packet_at(claimsMore.data(), claimsMore.size(), 0, &p));
    // The bytes are intact but only 7 of the 12 the length field asks for are offered.
    EXPECT_FALSE(velk_rtcp_packet_at(idle.data(), 7, 0, &p));
}

TEST(RtcpPackets, EveryPacketIsBoundedByTheDatagram)
{
    // A length field of 0 is valid and means the four header bytes alone, without even an SSRC.
    // The body starts after the SSRC, so the 8-byte report has a body of 0 as well.
    struct Case {
        const char* name;
        Bytes datagram;
        bool ok;
        size_t length, bodySize;
    } cases[] = {
        {"header alone (length 0)", {0x81, 201, 0, 0}, true, 4, 0},
        {"header alone, more after it", {0x82, 204, 0, 0, 1, 2, 3, 4, 'P', 'o', 'C', '1'}, true, 4, 0},
        {"receiver report without blocks", {0x80, 201, 0, 1, 0, 0, 0, 9}, true, 8, 0},
        {"three bytes", {0x81, 201, 0}, false, 0, 0},
        {"length one word past the end", {0x81, 201, 0, 2, 0, 0, 0, 9}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velk_rtcp_packet p;
        ASSERT_EQ(velk_rtcp_packet_at(c.datagram.data(), c.datagram.size(), 0, &p), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(p.length, c.length);
        EXPECT_EQ(p.body_size, c.bodySize);
        // Matters most for the 4-byte packet: a body pointer set blindly to byte 8 would lie
        // beyond the datagram even with size 0.
        EXPECT_LE(p.body + p.body_size, c.datagram.data() + c.datagram.size());
    }
    Bytes twoHeaders = {0x80, 201, 0, 0, 0x80, 202, 0, 0};
    velk_rtcp_packet p;
    // The first packet is 4 bytes long, so the second is found at offset 4. Offset 8 is the exact
    // end, and 9 is past it, where an unsigned size minus offset would wrap to a huge remainder.
    EXPECT_TRUE(velk_rtcp_packet_at(twoHeaders.data(), twoHeaders.size(), 4, &p));
    EXPECT_EQ(p.type, 202);
    EXPECT_FALSE(velk_rtcp_packet_at(twoHeaders.data(), twoHeaders.size(), 8, &p));
    EXPECT_FALSE(velk_rtcp_packet_at(twoHeaders.data(), twoHeaders.size(), 9, &p));
}

// Feeds datagrams straight into the receive path, without a socket, and looks at the floor state,
// the events and the log. The call has remote port 0, so no server takes part.
class RtcpReceive : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = newConnectedCore();
        ASSERT_NE(core, nullptr);
        call = newCall(core, "rtcp-receive@127.0.0.1", 0);
        ASSERT_NE(call, nullptr);
        // Drops what the setup raised, so later counts cover only the test's own datagrams.
        clearEvents();
    }
    void TearDown() override
    {
        // The call's reference is given up while its core still exists.
        velk_call_unref(call);
        velk_free(core);
    }
    void setState(int state)
    {
        // The core's threads use this state too, so tests change it only under the talkburst lock.
        std::lock_guard<std::mutex> lock(call->talkburst->lock);
        call->talkburst->state = state;
    }
    void deliver(const Bytes& datagram)
    {
        // The lambda refers to the caller's bytes and the tests read the outcome straight after,
        // so this depends on onEventsThread returning only once the work is done.
        onEventsThread(core, [&] { velk_rtcp_process_datagram(call, datagram.data(), datagram.size()); });
    }
    velk* core = nullptr;
    VelkCallData* call = nullptr;
};

TEST_F(RtcpReceive, OnlyWellFormedPoc1PacketsMoveTheFloor)
{
    LogCapture log;
    struct Case {
        const char* name;
        Bytes datagram;
        int state;
    } cases[] = {
        {"another application's name", app(3, {1, 0}, 0x0a, "XoC1"), VELK_TB_GRANTED},
        {"length past the datagram", [] { Bytes b = app(3, {1, 0}); b[3] = 40; return b; }(), VELK_TB_GRANTED},
        {"cut inside the header", Bytes{0x83, 204, 0}, VELK_TB_GRANTED},
        {"a deny after a receiver report", [] {
             // The report's length field 1 makes it 8 bytes long, so the deny starts at offset 8
             // and is reached only if the reader walks on through the datagram.
             Bytes b = {0x80, 201, 0, 1, 0, 0, 0, 9};
             Bytes deny = app(3, {1, 0});
             b.insert(b.end(), deny.begin(), deny.end());
             return b;
         }(), VELK_TB_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from granted, which makes an ignored packet distinguishable from a
        // deny.
        setState(VELK_TB_GRANTED);
        // Forgets the last subtype, so that the repeat filter cannot drop a case because of an
        // earlier one.
        call->last_tbcp_subtype = -1;
        deliver(c.datagram);
        EXPECT_EQ(floorState(call), c.state);
    }
    EXPECT_TRUE(log.contains("is not TBCP"));
    EXPECT_TRUE(log.contains("Malformed RTCP packet"));
}

TEST_F(RtcpReceive, RepeatedCopiesCountOnce)
{
    // Starting from taken makes the first idle a real change that raises an event.
    setState(VELK_TB_TAKEN_NOT_PLAYING);
    LogCapture log;
    for (int i = 0; i < 4; ++i)
        deliver(app(5, {}));
    EXPECT_EQ(countEvents(VELK_EVENT_TALKBURST_IDLE, call), 1);
    EXPECT_EQ(static_cast<int>(log.texts().size()) > 0, true);
    // Of four identical idles the first is processed and the other three must each leave a discard
    // line.
    int discarded = 0;
    for (const std::string& line : log.texts())
        discarded += line.find("Same as last subtype (5==5)") != std::string::npos;
    EXPECT_EQ(discarded, 3);
    // A still-alive answer is never filtered.
    for (int i = 0; i < 3; ++i)
        deliver(app(17, {}));
    int answers = 0;
    for (const std::string& line : log.texts())
        answers += line.find("Processing still-alive packet") != std::string::npos;
    EXPECT_EQ(answers, 3);
}

TEST_F(RtcpReceive, TakenMapsTheTalker)
{
    deliver(app(2, taken(0xbeef, "carol@poc.test", "Carol")));
    EXPECT_EQ(floorState(call), VELK_TB_TAKEN_NOTIFY_PENDING);
    // The key is the SSRC inside the payload, not the one in the packet header, which is app()'s
    // default here. The URI was sent without a scheme and comes back with sip: in front.
    VelkContact talker = velk_call_ssrc_lookup(call, 0xbeef);
    EXPECT_STREQ(talker.uri(), "sip:carol@poc.test");
    EXPECT_STREQ(talker.name(), "Carol");
    // A URI running past the data: no mapping, but the floor is taken all the same.
    setState(VELK_TB_IDLE_NOT_PLAYING);
    // The URI claims 200 bytes where only one and a padding byte follow.
    deliver(app(2, Bytes{0, 0, 0x0d, 0x0d, 1, 200, 'x'}, 0x99));
    EXPECT_EQ(floorState(call), VELK_TB_TAKEN_NOTIFY_PENDING);
    EXPECT_TRUE(velk_call_ssrc_lookup(call, 0x0d0d).isNull());
}

/* A UDP socket on 127.0.0.1 standing in for the server's RTCP port. */
struct RtcpPeer {
    RtcpPeer()
    {
        // Asks for two ports because RTCP uses the one after the RTP port.
        rtpPort = Testbed::freePort(2);
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = address(rtpPort + 1);
        // Binding to the RTCP port fixes the source port of everything sent from here, which is
        // how the core can tell this peer from another.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~RtcpPeer() { close(fd); }
    static sockaddr_in address(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void sendTo(int port, const Bytes& data)
    {
        sockaddr_in a = address(port);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    int rtpPort = 0;
    int fd = -1;
};

TEST(RtcpOnTheSocket, ShortAndHeaderOnlyPacketsNeverReadPastTheDatagram)
{
    RtcpPeer server;
    velk* core = newConnectedCore();
    ASSERT_NE(core, nullptr);
    VelkCallData* call = newCall(core, "rtcp-short@127.0.0.1", server.rtpPort);
    ASSERT_NE(call, nullptr);
    const int local = velk_call_get_local_tbcp_port(call);
    {
        // A deny can only be seen to move the floor if it was granted before.
        std::lock_guard<std::mutex> lock(call->talkburst->lock);
        call->talkburst->state = VELK_TB_GRANTED;
    }
    LogCapture log;
    // A taken whose length field is 0: the SSRC and name that follow belong to no packet.
    server.sendTo(local, {0x82, 204, 0, 0, 0x81, 202, 0, 0, 'P', 'o', 'C', '1'});
    // Reports of the header alone, before and after a report that lists a block it lacks.
    server.sendTo(local, {0x80, 200, 0, 0, 0x81, 201, 0, 1, 0, 0, 0, 9});
    server.sendTo(local, {0x81, 201, 0, 0, 0x80, 201, 0, 0});
    // What follows a header-only packet is still read: a deny after one.
    Bytes denyAfterHeader = {0x80, 201, 0, 0};
    Bytes deny = app(3, {1, 0}, 0x5e);
    denyAfterHeader.insert(denyAfterHeader.end(), deny.begin(), deny.end());
    server.sendTo(local, denyAfterHeader);
    // The deny is sent last, so once it takes effect the earlier datagrams have been read and the
    // log check below covers them.
    ASSERT_TRUE(waitUntil([&] { return floorState(call) == VELK_TB_DENIED; }, 10000))
        << "the deny behind the header-only packet moves the floor";
    EXPECT_FALSE(log.contains("Processing Talkburst Taken packet"));
    velk_call_unref(call);
    velk_free(core);
}

TEST(RtcpOnTheSocket, OnlyTheNegotiatedPeerMovesTheFloor)
{
    RtcpPeer server;
    // Has the same loopback address as the server, so only the port sets it apart.
    RtcpPeer stranger;
    velk* core = newConnectedCore();
    ASSERT_NE(core, nullptr);
    VelkCallData* call = newCall(core, "rtcp-peer@127.0.0.1", 0); // no answer yet
    ASSERT_NE(call, nullptr);
    const int local = velk_call_get_local_tbcp_port(call);
    {
        std::lock_guard<std::mutex> lock(call->talkburst->lock);
        call->talkburst->state = VELK_TB_GRANTED;
    }
    LogCapture log;
    stranger.sendTo(local, app(3, {1, 0}, 0x5e));
    // Waiting for this line shows that the deny arrived and was turned down; checking the state at
    // once could pass merely because nothing had come in yet.
    ASSERT_TRUE(log.waitFor("before the peer is known", 10000));
    EXPECT_EQ(floorState(call), VELK_TB_GRANTED);
    // Once the answer named the server, its messages count; a stranger's are not even delivered.
    onEventsThread(core, [&] {
        // Done on the events thread, like the deliveries of the other tests.
        velk_rtp_set_remote_address(call->rtp_session, "127.0.0.1", server.rtpPort, server.rtpPort + 1);
    });
    // The stranger's revoke goes out before the server's deny, so by the time the deny has worked,
    // a delivered revoke would have left its log line.
    stranger.sendTo(local, app(6, {0, 2}, 0x5e));
    server.sendTo(local, app(3, {1, 0}, 0x5e));
    ASSERT_TRUE(waitUntil([&] { return floorState(call) == VELK_TB_DENIED; }, 10000));
    EXPECT_FALSE(log.contains("Talkburst revoked"));
    velk_call_unref(call);
    velk_free(core);
}

TEST(RtcpAgainstServer, TakenWithAcknowledgementIsAcknowledgedFourTimes)
{
    PocServer server;
    ASSERT_TRUE(server.start(1));
    velk* core = newConnectedCore();
    ASSERT_NE(core, nullptr);
    VelkCallData* call = newCall(core, "rtcp-ack@127.0.0.1", server.rtpPort(0));
    // Tells the test server which port the call listens on; without it the server has no
    // destination for the message ordered next.
    server.peer(0, velk_call_get_local_rtp_port(call));
    // 18 is the taken subtype 2 with the 0x10 bit set, the form that wants an acknowledgement.
    server.command("send 0 18");
    EXPECT_TRUE(server.waitReceived(0, 7, 4, 3000));
    EXPECT_EQ(floorState(call), VELK_TB_TAKEN_NOTIFY_PENDING);
    // Reads the captured traffic with tshark, so the packets are judged by a decoder that shares
    // no code with the sender. The port is the server's RTCP port.
    std::vector<std::string> decoded = decodeWithTshark(server.pcapPath(), server.rtpPort(0) + 1);
    int acks = 0;
    for (const std::string& line : decoded) {
        EXPECT_NE(line, "MALFORMED");
        acks += line == "subtype 7";
    }
    EXPECT_EQ(acks, 4);
    velk_call_unref(call);
    velk_free(core);
}

// Covers both directions: without answers the stages run out and a re-registration is logged, and
// with answers the stage stays low.
TEST(RtcpAgainstServer, StillAliveEscalatesToANewRegistration)
{
    PocServer server;
    ASSERT_TRUE(server.start(1));
    velk* core = newConnectedCore();
    ASSERT_NE(core, nullptr);
    VelkSettingsData* settings = core->settings.data();
    velk_settings_set_bool(settings, VELK_SETTINGS_STILL_ALIVE, true);
    // The shortest whole intervals keep the three stages well inside the 9000 ms wait below.
    velk_settings_set_int(settings, VELK_SETTINGS_STILL_ALIVE_1, 1);
    velk_settings_set_int(settings, VELK_SETTINGS_STILL_ALIVE_2, 1);
    velk_settings_set_int(settings, VELK_SETTINGS_STILL_ALIVE_3, 1);
    // Silences the answers before the call exists, so that not even the first still-alive gets
    // one.
    server.command("no_still_alive on");
    LogCapture log;
    VelkCallData* call = newCall(core, "still-alive@127.0.0.1", server.rtpPort(0));
    server.peer(0, velk_call_get_local_rtp_port(call));

    EXPECT_TRUE(log.waitFor("[rtcp]: Still alive timeout. Do re-register.", 9000));
    EXPECT_EQ(server.received(0, 16), 3) << "one packet per stage, one copy each";
    // The line is logged just before the stage goes back to 0.
    EXPECT_TRUE(waitUntil(
        [&] {
            // The stage has its own mutex, separate from the talkburst lock that guards the floor
            // state.
            std::lock_guard<std::mutex> lock(velk_rtcp_still_alive_mutex);
            return call->still_alive_stage == 0u;
        },
        2000));
    // With answers the stage never climbs.
    server.command("no_still_alive off");
    // Lets answered still-alives go by before the log is cleared, so a timeout line left from the
    // silent phase cannot fail the next check.
    EXPECT_TRUE(server.waitReceived(0, 16, 5, 5000));
    log.clear();
    // That something does not happen can only be shown by watching for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(log.contains("Still alive timeout"));
    {
        std::lock_guard<std::mutex> lock(velk_rtcp_still_alive_mutex);
        // A still-alive may be under way without its answer when the stage is read, so 1 is
        // accepted as well as 0.
        EXPECT_LE(call->still_alive_stage, 1u);
    }
    for (const std::string& line : decodeWithTshark(server.pcapPath(), server.rtpPort(0) + 1))
        EXPECT_NE(line, "MALFORMED");
    velk_call_unref(call);
    velk_free(core);
}

TEST(RtcpAgainstServer, NoStillAliveWhenItsIntervalIsZero)
{
    PocServer server;
    ASSERT_TRUE(server.start(1));
    velk* core = newConnectedCore();
    ASSERT_NE(core, nullptr);
    // Set before the call is created; the other still-alive settings are left as they are.
    velk_settings_set_int(core->settings.data(), VELK_SETTINGS_STILL_ALIVE_1, 0);
    VelkCallData* call = newCall(core, "no-still-alive@127.0.0.1", server.rtpPort(0));
    server.peer(0, velk_call_get_local_rtp_port(call));
    // Gives an unwanted packet time to arrive, since a count of 0 right after the start would
    // prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(server.received(0, 16), 0);
    velk_call_unref(call);
    velk_free(core);
}

} // namespace
