// RTP sessions on real sockets: port choice and clashes, the send thread as a peer sees its
// packets, the capture states and drain turns, the keep-alive and the receive classification.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "log_capture.h"
#include "test_session_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_codec.h"
#include "velk_jitter_buffer.h"
#include "velk_rtp.h"
#include "velk_sdp.h"
#include "velk_session.h"
#include "velk_settings.h"
#include "velk_talkburst.h"

using namespace SessionTest;

namespace {

/* A UDP socket on 127.0.0.1 standing in for the peer's RTP port. */
class Peer {
public:
    // The socket is bound to a port chosen beforehand, so a test can pass `port` to newCall or
    // write it into an SDP. The receive time-out of 300 ms turns "nothing was sent" into an
    // ordinary result: loops that read until the line is silent end by it.
    Peer()
    {
        port = Testbed::freePort(2);
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = address(port);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        timeval timeout = {0, 300000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~Peer() { close(fd); }
    static sockaddr_in address(int p)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    /* The next datagram, or an empty one with `ok` false on time-out. */
    std::vector<uint8_t> receive(bool* ok)
    {
        uint8_t buffer[2048];
        // A datagram without payload gives n == 0, so `ok` is true and the vector empty; only a
        // failed or timed-out recv makes `ok` false. The keep-alive test needs this difference, as
        // one of its packets has no bytes at all.
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        *ok = n >= 0;
        return n > 0 ? std::vector<uint8_t>(buffer, buffer + n) : std::vector<uint8_t>();
    }
    /* The next datagram from a local port, skipping any other sender's (a peer of another
     * test program may still send to a port that was its own). */
    std::vector<uint8_t> receiveFrom(int sourcePort, bool* ok)
    {
        uint8_t buffer[2048];
        // The time-out applies to each recvfrom anew, so every skipped datagram starts another
        // wait of up to 300 ms.
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            *ok = n >= 0;
            if (n < 0)
                return std::vector<uint8_t>();
            if (ntohs(from.sin_port) == sourcePort)
                return std::vector<uint8_t>(buffer, buffer + n);
        }
    }
    void sendTo(int p, const std::vector<uint8_t>& data)
    {
        sockaddr_in a = address(p);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    int port = 0;
    int fd = -1;
};

// The fixed RTP header fields in host byte order, as parse reads them from a datagram.
struct RtpHeader {
    bool marker;
    int payloadType;
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
};

// Needs at least 12 bytes and does not check this itself; the callers test for a size above 12
// first. The two 32-bit fields are widened before shifting, because a byte of 0x80 or more shifted
// by 24 would not fit in a signed int.
RtpHeader parse(const std::vector<uint8_t>& p)
{
    return {(p[1] & 0x80) != 0, p[1] & 0x7f, static_cast<uint16_t>((p[2] << 8) | p[3]),
            (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7],
            (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11]};
}

// Builds a 12-byte header in network byte order and a filler payload. The first byte, 0x80, says
// RTP version 2 without padding, extension or contributing sources; the second is 0x60 for payload
// type 96, or 0xe0 with the marker. The filler is enough for tests that look at bookkeeping and
// never decode.
std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker)
{
    std::vector<uint8_t> p = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | 96), static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), static_cast<uint8_t>(ssrc >> 24),
                              static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
    p.resize(12 + 14, 0x3c); // one AMR 4.75 frame's worth
    return p;
}

/* An RTP packet around a real AMR payload of 100 ms of a tone. */
std::vector<uint8_t> amrPacket(velk_codec_t* codec, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker)
{
    std::vector<uint8_t> packet = rtpPacket(seq, ts, ssrc, marker);
    // Cuts the filler off again, so that only the header from rtpPacket stays in front of the
    // encoded voice.
    packet.resize(12);
    int16_t samples[800];
    // A sawtooth between -4000 and 3960: i = 5 gives 185 * 40 - 4000 = 3400, and i = 6 wraps to 22
    // * 40 - 4000 = -3120.
    for (int i = 0; i < 800; ++i)
        samples[i] = static_cast<int16_t>(((i * 37) % 200) * 40 - 4000);
    uint8_t* payload = nullptr;
    // The encoder hands back a buffer that the caller must free. If it gives no bytes, the packet
    // remains a bare header.
    int size = velk_codec_encode(codec, samples, 800, &payload);
    if (size > 0)
        packet.insert(packet.end(), payload, payload + size);
    free(payload);
    return packet;
}

TEST(RtpPorts, EvenPortsInsideTheRange)
{
    struct Case {
        long random;
        // The random number is taken modulo the width of the range, 25534, and rounded down to
        // even: 25533 gives 65533 and so 65532, while 25534 starts again at 40000. The highest
        // result leaves its odd neighbour, 65533, inside the range too.
        uint16_t port;
    } cases[] = {{0, 40000}, {1, 40000}, {2, 40002}, {25531, 65530}, {25532, 65532}, {25533, 65532}, {25534, 40000}};
    for (const Case& c : cases)
        EXPECT_EQ(velk_rtp_pick_port(40000, 65534, c.random), c.port) << c.random;
    // The multiplier spreads the inputs far beyond the width of the range; the largest product,
    // 99995 * 7919 = 791860405, still fits a 32-bit long.
    for (long r = 0; r < 100000; r += 7) {
        uint16_t port = velk_rtp_pick_port(40000, 65534, r * 7919);
        ASSERT_EQ(port % 2, 0);
        ASSERT_GE(port, 40000);
        ASSERT_LE(port, 65532);
    }
}

// Gives each test its own connected core. Events and capture states are cleared after connecting,
// so the counts and lists a test checks hold only what it caused itself.
class RtpCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = newConnectedCore();
        ASSERT_NE(core, nullptr);
        clearEvents();
        clearCaptureStates();
    }
    void TearDown() override
    {
        // The capture functions set by the tests refer to local variables of the test body, which
        // are gone by now, so the function is taken out before the core is freed.
        setCapture(nullptr);
        velk_free(core);
    }
    velk* core = nullptr;
};

TEST_F(RtpCore, APortClashIsSeenAndCreationFails)
{
    int port = Testbed::freePort(4);
    // Moves an odd number up by one: 41001 becomes 41002, so the range holds exactly the pair
    // 41002 for RTP and 41003 for TBCP.
    port += port & 1;
    core->rtp_port_first = static_cast<uint16_t>(port);
    core->rtp_port_last = static_cast<uint16_t>(port + 1); // one pair only
    VelkCallData* first = newCall(core, "clash-1@127.0.0.1", 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(velk_call_get_local_rtp_port(first), port);
    EXPECT_EQ(velk_call_get_local_tbcp_port(first), port + 1);
    // Started after the first call was made, so the messages checked below can only come from the
    // second one. That call is null and needs no unref.
    LogCapture log;
    VelkCallData* second = newCall(core, "clash-2@127.0.0.1", 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(log.contains("[rtp]: Could not bind to RTP socket"));
    EXPECT_TRUE(log.contains("[session]: Error creating RTP session"));
    velk_call_unref(first);
}

// Runs two talkbursts on one call and checks both ends: the states the capture function was asked
// with, and the headers the peer received. Packets of both bursts go into one list, because
// sequence numbers and timestamps must run on from one burst to the next.
TEST_F(RtpCore, SendThreadAsThePeerSeesIt)
{
    Peer peer;
    std::atomic<int> pulls{0};
    // Nothing for the first three pulls, then a block every 100 ms.
    auto tone = pacedTone();
    setCapture([&pulls, tone](int state, int16_t* samples) { return ++pulls <= 3 ? 0 : tone(state, samples); });
    VelkCallData* call = newCall(core, "send-thread@127.0.0.1", peer.port);
    ASSERT_NE(call, nullptr);

    std::vector<RtpHeader> packets;
    // Starts at 0 although the first three pulls give no samples: a pull without a block must not
    // advance the timestamp.
    uint32_t expectedTimestamp = 0;
    for (int burst = 0; burst < 2; ++burst) {
        clearCaptureStates();
        ASSERT_EQ(velk_talk_request(core), 1);
        for (int i = 0; i < 3; ++i) {
            bool ok;
            std::vector<uint8_t> data = peer.receive(&ok);
            ASSERT_TRUE(ok && data.size() > 12) << "packet " << i << " of burst " << burst;
            packets.push_back(parse(data));
        }
        velk_talk_stop(core);
        // Events are not cleared between bursts, so the second round waits for two idle events in
        // total.
        ASSERT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, burst + 1, 3000, call));
        bool ok = true;
        while (ok) { // what the drain turns sent
            std::vector<uint8_t> data = peer.receive(&ok);
            if (ok && data.size() > 12)
                packets.push_back(parse(data));
        }
        // A typical list is 0, 0, 0, 0, 1, 1, 2: three empty pulls, the pull that brings the first
        // block, further pulls, and a single closing 2. Here firstOne is 4, and the last loop
        // stops before the final entry because that is the 2.
        std::vector<int> states = captureStates();
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), 2);
        EXPECT_EQ(std::count(states.begin(), states.end(), 2), 1);
        size_t firstOne = std::find(states.begin(), states.end(), 1) - states.begin();
        for (size_t i = 0; i < firstOne; ++i)
            EXPECT_EQ(states[i], 0) << "state 0 until the first block of the talkburst";
        for (size_t i = firstOne; i + 1 < states.size(); ++i)
            EXPECT_EQ(states[i], 1);
        // Above 3, so the next burst gets its samples from the tone at its first pull.
        pulls = 100;
    }
    ASSERT_GE(packets.size(), 6u);
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].payloadType, 96) << "no SDP numbered the codec: our table's number";
        EXPECT_EQ(packets[i].ssrc, call->ssrc);
        EXPECT_EQ(packets[i].timestamp, expectedTimestamp) << "continues across talkbursts";
        // A 100 ms block at 8000 Hz is 800 samples, and the RTP clock counts one tick for each.
        expectedTimestamp += 800;
        if (i > 0) {
            EXPECT_EQ(packets[i].seq, static_cast<uint16_t>(packets[i - 1].seq + 1));
        }
    }
    EXPECT_TRUE(packets[0].marker);
    int markers = 0;
    for (const RtpHeader& h : packets)
        markers += h.marker;
    EXPECT_EQ(markers, 2) << "one per talkburst";
    velk_call_unref(call);
}

// Negotiates a codec by SDP in each round and checks that the sent packets use the number from the
// answer. The ticks per block follow the rtpmap clock: 48000 / 10 = 4800 for opus, against 8000 /
// 10 = 800 for the others.
TEST_F(RtpCore, PacketsCarryThePeersPayloadTypeAndTheCodecsClock)
{
    struct Case {
        const char* rtpmap;
        int payloadType;
        uint32_t ticks; // per 100 ms block
    } cases[] = {
        {"111 AMR/8000/1", 111, 800},
        {"101 opus/48000/2", 101, 4800},
        {"98 speex/8000", 98, 800},
    };
    setCapture(pacedTone());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtpmap);
        Peer peer;
        const std::string callid = "negotiated-" + std::to_string(++n) + "@127.0.0.1";
        // Created with port 0, so the voice can reach the peer only through the port named in the
        // answer applied below.
        VelkCallData* call = newCall(core, callid.c_str(), 0);
        ASSERT_NE(call, nullptr);
        const std::string answer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                   "m=audio " + std::to_string(peer.port) + " RTP/AVP " +
                                   std::to_string(c.payloadType) + "\r\na=rtpmap:" + c.rtpmap + "\r\n";
        bool applied = false;
        // The lambda works on locals by reference and `applied` is read straight afterwards, so
        // onEventsThread must not return before the lambda has run. The parsed SDP is freed here
        // whether or not it was applied.
        onEventsThread(core, [&] {
            sdp_message_t* sdp = velk_sdp_parse(answer.c_str());
            applied = sdp && velk_call_apply_remote_sdp(call, sdp);
            if (sdp)
                sdp_message_free(sdp);
        });
        ASSERT_TRUE(applied);
        ASSERT_EQ(velk_talk_request(core), 1);
        std::vector<RtpHeader> packets;
        for (int i = 0; i < 3; ++i) {
            bool ok;
            std::vector<uint8_t> data = peer.receive(&ok);
            ASSERT_TRUE(ok && data.size() > 12) << "packet " << i;
            packets.push_back(parse(data));
        }
        velk_talk_stop(core);
        ASSERT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 3000, call));
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].payloadType, c.payloadType) << i;
            if (i > 0) {
                EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, c.ticks) << i;
            }
        }
        // velk_talk_request names only the core, not a call, so the finished call is removed
        // before the next round adds its own. The events are cleared so that the next wait for one
        // idle event starts from none.
        onEventsThread(core, [&] { velk_sessions_remove_call(core->sessions, call, VELK_CALL_END_LOCAL); });
        velk_call_unref(call);
        clearEvents();
    }
}

TEST_F(RtpCore, AtMostFiveTurnsAfterTheFloorIsGone)
{
    Peer peer;
    VelkCallData* call = nullptr;
    std::atomic<int> afterRelease{0};
    // Null until newCall has returned; the capture function counts nothing before it knows which
    // call to look at.
    std::atomic<VelkCallData*> watched{nullptr};
    setCapture([&](int, int16_t* samples) {
        VelkCallData* c = watched.load();
        // The floor is read before the sleep, so a pull counts by the state at its start, not at
        // its end.
        if (c && floorState(c) != VELK_TB_GRANTED)
            ++afterRelease; // a pull that began while the floor was ours is no drain turn
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        memset(samples, 0, 800 * sizeof(int16_t));
        return 1;
    });
    call = newCall(core, "drain@127.0.0.1", peer.port);
    watched = call;
    ASSERT_EQ(velk_talk_request(core), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    velk_talk_stop(core);
    ASSERT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 3000, call));
    // Four is accepted as well as five, which leaves room for a pull that was under way when the
    // floor went and was not counted.
    EXPECT_GE(afterRelease.load(), 4);
    EXPECT_LE(afterRelease.load(), 5);
    // Cleared before the unref, so that later pulls do not look at the call any more.
    watched = nullptr;
    velk_call_unref(call);
}

// The request goes to the call's own talkburst, because the call is created as not active. The
// capture must then see a single 2, with no pull in state 0 or 1 before it, and no release may be
// scheduled.
TEST_F(RtpCore, AGrantWithoutAnActiveCallOnlyEndsTheCapture)
{
    LogCapture log;
    VelkCallData* call = newCall(core, "not-active@127.0.0.1", 0, false);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(velk_talkburst_request(call->talkburst), 1);
    ASSERT_TRUE(waitUntil([] { return !captureStates().empty(); }, 2000));
    EXPECT_TRUE(log.waitFor("[rtp]: Stop sending", 2000));
    // Gives a wrongly started sender time to show itself; the list is compared only after this
    // pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(captureStates(), std::vector<int>{2});
    EXPECT_FALSE(log.contains("Scheduled talkburst release"));
    velk_call_unref(call);
}

TEST_F(RtpCore, KeepAliveCarriesAZeroByteBehindNat)
{
    Peer peer;
    velk_settings_set_int(core->settings.data(), VELK_SETTINGS_STILL_ALIVE_1, 60);
    VelkCallData* call = newCall(core, "keepalive@127.0.0.1", peer.port);
    ASSERT_NE(call, nullptr);
    struct Case {
        bool nat;
        int sinceLastSend;
        bool sent;
        size_t size;
    } cases[] = {{false, 10, false, 0}, {false, 61, true, 0}, {true, 61, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nat ? "nat" : "no nat");
        core->nat_traversal = c.nat;
        // Moves the last send into the past instead of waiting. With the interval set to 60
        // seconds, 10 seconds of silence send nothing and 61 seconds send a packet.
        call->last_rtp_send_time = static_cast<int>(time(nullptr)) - c.sinceLastSend;
        onEventsThread(core, [call] { velk_rtp_send_keepalive(call); });
        bool ok;
        // Only datagrams from this call's RTP port count, so a stray one cannot pass for a
        // keep-alive in the case that expects none.
        std::vector<uint8_t> data = peer.receiveFrom(velk_call_get_local_rtp_port(call), &ok);
        EXPECT_EQ(ok, c.sent);
        if (ok) {
            EXPECT_EQ(data.size(), c.size);
            if (c.size) {
                EXPECT_EQ(data[0], 0);
            }
        }
    }
    velk_call_unref(call);
}

// Sends four packets and checks what each did to the loss count, the floor and the buffered
// timestamps. Packet 15 reveals 12, 13 and 14 as lost, which makes 3; the gap from 15 to 30 adds
// nothing because 30 carries the marker.
TEST_F(RtpCore, ReceivedVoiceIsClassified)
{
    Peer peer;
    VelkCallData* call = newCall(core, "receive@127.0.0.1", peer.port);
    ASSERT_NE(call, nullptr);
    int local = velk_call_get_local_rtp_port(call);
    // 10 and 11 with a jump of 4000; a gap of three before 15; a marker after a gap counts nothing.
    peer.sendTo(local, rtpPacket(10, 8000, 0x5151, false));
    peer.sendTo(local, rtpPacket(11, 12000, 0x5151, false));
    peer.sendTo(local, rtpPacket(15, 12800, 0x5151, false));
    peer.sendTo(local, rtpPacket(30, 20000, 0x5151, true));
    // The receive state is the events thread's: read it there.
    auto lastSeq = [&] {
        int seq = 0;
        onEventsThread(core, [&] { seq = call->last_recv_seq; });
        return seq;
    };
    ASSERT_TRUE(waitUntil([&] { return lastSeq() == 30; }, 2000));
    EXPECT_EQ(call->lost_count.load(), 3u);
    EXPECT_TRUE(waitForEvents(VELK_EVENT_PLAYBACK_STARTED, 1, 1000));
    // No talkburst message was sent: the voice alone moves the floor to this state.
    EXPECT_EQ(floorState(call), VELK_TB_TAKEN_NOTIFY_PENDING);
    pthread_mutex_lock(&core->rtp_play_mutex);
    std::vector<uint32_t> timestamps;
    // Walking from the tail by `previous` goes from the oldest packet to the newest. The mutex
    // keeps the list still while it is read.
    for (velk_jitter_packet_t* p = call->jitter_buffer->tail; p; p = p->previous)
        timestamps.push_back(p->timestamp);
    pthread_mutex_unlock(&core->rtp_play_mutex);
    // The jump closes to one packet of distance, so the packet after it is not a repeat.
    EXPECT_EQ(timestamps, (std::vector<uint32_t>{8000, 8800, 9600, 20000}));
    velk_call_unref(call);
}

/* What the receive path has handed on so far, read on the events thread that writes it. */
struct ReceiveState {
    int lastSeq;
    size_t buffered;
    std::vector<uint32_t> timestamps; // oldest first
};

// Reads the sequence number and the buffer in one go on the events thread, so no packet can be
// handled between the two and the values belong together. The mutex is still needed against the
// playback side, which takes packets from another thread.
ReceiveState receiveState(velk* core, VelkCallData* call)
{
    ReceiveState state{};
    onEventsThread(core, [&] {
        state.lastSeq = call->last_recv_seq;
        pthread_mutex_lock(&core->rtp_play_mutex);
        for (velk_jitter_packet_t* p = call->jitter_buffer->tail; p; p = p->previous)
            state.timestamps.push_back(p->timestamp);
        state.buffered = state.timestamps.size();
        pthread_mutex_unlock(&core->rtp_play_mutex);
    });
    return state;
}

TEST_F(RtpCore, AReorderedPacketStillReachesTheJitterBuffer)
{
    Peer peer;
    VelkCallData* call = newCall(core, "reorder@127.0.0.1", peer.port);
    ASSERT_NE(call, nullptr);
    // A codec of the test's own, separate from the one the call decodes with. The payloads must be
    // real AMR here because they are decoded at the end.
    velk_codec_t* encoder = velk_codec_new(rtp_profile_get_payload(velk_codec_get_profile(), 96));
    const int local = velk_call_get_local_rtp_port(call);
    LogCapture log;
    // 1, then 3, then 2: each waits until the one before it was taken from the socket.
    peer.sendTo(local, amrPacket(encoder, 1, 800, 0x5151, true));
    ASSERT_TRUE(waitUntil([&] { return receiveState(core, call).lastSeq == 1; }, 10000));
    peer.sendTo(local, amrPacket(encoder, 3, 2400, 0x5151, false));
    ASSERT_TRUE(waitUntil([&] { return receiveState(core, call).lastSeq == 3; }, 10000));
    peer.sendTo(local, amrPacket(encoder, 2, 1600, 0x5151, false));
    // Waits for the buffer count, since the late packet 2 leaves the last sequence number at 3.
    ASSERT_TRUE(waitUntil([&] { return receiveState(core, call).buffered == 3; }, 10000))
        << "the packet overtaken on the way reached the jitter buffer";
    ReceiveState state = receiveState(core, call);
    EXPECT_EQ(state.timestamps, (std::vector<uint32_t>{800, 1600, 2400}));
    EXPECT_EQ(state.lastSeq, 3) << "the newest packet stays the reference";
    EXPECT_EQ(call->lost_count.load(), 0u) << "the gap it left is filled";
    // It plays in its place: three blocks of decoded voice, no loss concealed.
    int16_t samples[800];
    // Each pull asks for 800 samples, exactly one packet's 100 ms, so three pulls use up the three
    // packets.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(velk_rtp_audio_get(call, samples, 800), 800) << i;
    EXPECT_FALSE(log.contains("Lost packet"));
    velk_codec_free(encoder);
    velk_call_unref(call);
}

TEST_F(RtpCore, VoiceCrossingTheTimestampAndSequenceWrapPlaysWhole)
{
    Peer peer;
    core->jitter_delay_ms = 0; // each packet plays as it comes
    VelkCallData* call = newCall(core, "wrap@127.0.0.1", peer.port);
    ASSERT_NE(call, nullptr);
    velk_codec_t* encoder = velk_codec_new(rtp_profile_get_payload(velk_codec_get_profile(), 96));
    const int local = velk_call_get_local_rtp_port(call);
    LogCapture log;
    // This is 4294964096, so the fifth packet (i = 4) has timestamp 0. The sequence number wraps
    // one packet earlier: 65533, 65534, 65535, then 0 at i = 3. The two wraps are thus met
    // separately.
    const uint32_t firstTimestamp = 0u - 4 * 800;
    const uint16_t firstSeq = 65533;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const uint16_t seq = static_cast<uint16_t>(firstSeq + i);
        peer.sendTo(local, amrPacket(encoder, seq, firstTimestamp + 800u * i, 0x7e7e, i == 0));
        // The packet must have been taken from the socket before it is pulled; a pull that came
        // first would find nothing to play.
        ASSERT_TRUE(waitUntil([&] { return receiveState(core, call).lastSeq == seq; }, 10000));
        int16_t samples[800];
        EXPECT_EQ(velk_rtp_audio_get(call, samples, 800), 800);
    }
    EXPECT_FALSE(log.contains("Late packet"));
    EXPECT_FALSE(log.contains("Lost packet"));
    EXPECT_EQ(call->lost_count.load(), 0u);
    velk_codec_free(encoder);
    velk_call_unref(call);
}

TEST_F(RtpCore, APeerCannotMakeTheJitterBufferGrowWithoutBound)
{
    Peer peer;
    VelkCallData* call = newCall(core, "flood@127.0.0.1", peer.port);
    ASSERT_NE(call, nullptr);
    const int local = velk_call_get_local_rtp_port(call);
    // 300 ms at 8 ticks each are 2400, plus 80000 for ten seconds, divided by 800 per packet: 103
    // packets. The test sends 123, twenty more than fit.
    const size_t capacity = (300 * 8 + 80000) / 800; // ten seconds beyond the 300 ms delay
    LogCapture log;
    // Nobody plays: every packet stays until the buffer is full.
    const uint16_t last = static_cast<uint16_t>(capacity + 20);
    for (uint16_t seq = 1; seq <= last; ++seq) {
        peer.sendTo(local, rtpPacket(seq, seq * 800u, 0x0f0f, seq == 1));
        // Sending everything at once could overflow the socket's receive buffer, and packets lost
        // there would spoil the exact count.
        if (seq % 25 == 0) { // let the socket drain now and then
            ASSERT_TRUE(waitUntil([&] { return receiveState(core, call).lastSeq == seq; }, 10000));
        }
    }
    // The sequence number must reach the last packet although the buffer filled up long before: a
    // full buffer must not stop reception.
    ASSERT_TRUE(waitUntil([&] { return receiveState(core, call).lastSeq == last; }, 10000));
    EXPECT_EQ(receiveState(core, call).buffered, capacity);
    EXPECT_TRUE(log.contains("Buffer full"));
    velk_call_unref(call);
}

// Swaps the call's codec 30 times on the events thread while the send thread encodes and the
// `audio` thread decodes with it. It shows that neither direction breaks or falls silent; exact
// sample counts are not checked, as the voice sent stays AMR while the call's codec changes.
TEST_F(RtpCore, CallSetUpMayReplaceTheCodecWhileVoiceFlowsBothWays)
{
    Peer peer;
    setCapture(pacedTone());
    VelkCallData* call = newCall(core, "codec-swap@127.0.0.1", peer.port);
    ASSERT_NE(call, nullptr);
    velk_codec_t* encoder = velk_codec_new(rtp_profile_get_payload(velk_codec_get_profile(), 96));
    const int local = velk_call_get_local_rtp_port(call);
    ASSERT_EQ(velk_talk_request(core), 1); // the send thread encodes with the call's codec
    std::atomic<bool> stop{false};
    std::atomic<int> played{0};
    std::thread audio([&] { // the playback pull decodes with it
        int16_t samples[160];
        while (!stop) {
            played += velk_rtp_audio_get(call, samples, 160);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int profileNumbers[] = {96, 97, 98};
    for (uint16_t seq = 1; seq <= 30; ++seq) {
        peer.sendTo(local, amrPacket(encoder, seq, seq * 800u, 0x3c3c, seq == 1));
        // Goes through 97, 98 and 96 in turn, a new codec object each time. It is handed to
        // velk_call_setup and not freed here, whereas `encoder` stays the test's own.
        velk_codec_t* next =
            velk_codec_new(rtp_profile_get_payload(velk_codec_get_profile(), profileNumbers[seq % 3]));
        onEventsThread(core, [&] { velk_call_setup(call, next, 0, 0); }); // as a re-INVITE's SDP does
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waitUntil([&] { return played.load() > 0; }, 10000));
    stop = true;
    // The thread uses `call` and the local atomics, so it must have ended before the call is
    // released.
    audio.join();
    velk_talk_stop(core);
    ASSERT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 3000, call));
    bool ok = false;
    // The peer has not read its socket until now, so this takes a datagram that was queued while
    // the codecs were being swapped.
    peer.receive(&ok);
    EXPECT_TRUE(ok) << "voice went out";
    velk_codec_free(encoder);
    velk_call_unref(call);
}

} // namespace
