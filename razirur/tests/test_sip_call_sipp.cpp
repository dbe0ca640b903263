/*
 * Drives a real core through calls with a far end in another process and checks the events, the
 * call fields and the messages on the wire. CallPeer and IncomingCall talk to a sipp scenario;
 * ConferenceFocus talks to a Python server that writes a trace. Engine events arrive through
 * onEvent() in one list guarded by a mutex, and tests poll copies of it. Call fields belong to the
 * events thread, so they are mostly read through onLoopValue(). A typical test starts the far end,
 * connects, sets up a call, waits for its events, ends it and then checks how the far end fared.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "test_sip_support.h"
#include "testbed.h"
#include "velk.h"
#include "velk_call.h"
#include "velk_call_setup.h"
#include "velk_codec.h"
#include "velk_event.h"
#include "velk_session.h"
#include "velk_settings.h"
#include "velk_settings_keys.h"
#include "velk_sip_call.h"
#include "velk_sip_service.h"
#include "velk_talkburst.h"

/* Calls between a real core and a scripted far end of testbed/sipp/calls/, over TCP. */
namespace {

// One engine event. The meaning of b depends on the code: it is the end reason for
// VELK_EVENT_CALL_ENDED and the call type for VELK_EVENT_CALL_INCOMING. The call pointer keeps
// nothing alive, so it may be used only while the call is known to exist.
struct Raised {
    int code;
    VelkCallData* call;
    intptr_t b;
};

// Guards g_raised, which the engine's callback fills while the test thread reads and clears it.
std::mutex g_mutex;
std::vector<Raised> g_raised;

void onEvent(int code, intptr_t a, intptr_t b, void*)
{
    // Keeps the call events from INCOMING to USER_STATUS, plus ACTIVE_CALL, which is let through
    // even outside that range. Other events must stay out, since tests assert that the list is
    // empty and a is cast to a call below.
    if (code < VELK_EVENT_CALL_INCOMING || (code > VELK_EVENT_CALL_USER_STATUS && code != VELK_EVENT_ACTIVE_CALL))
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_raised.push_back({code, reinterpret_cast<VelkCallData*>(a), b});
}

// Switched by the test thread and read by the engine's audio callback. It has to be turned off
// again after talking, because it outlives the test.
std::atomic<bool> g_microphone{false};
std::atomic<int> g_blocks{0}; // handed to the send thread

/* Silence, at about the pace of a microphone, while a test talks; nothing otherwise. */
int onAudio(int, int count, int16_t* samples)
{
    if (!g_microphone)
        return 0;
    g_blocks += 1;
    // Sets the pace: without the wait the send thread could pull blocks as fast as it can loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A sawtooth of 16 samples, not zeros: sample 0 is -4096, sample 15 is 15 * 512 - 4096 = 3584,
    // and sample 16 starts over.
    for (int i = 0; i < count; ++i)
        samples[i] = static_cast<int16_t>((i % 16) * 512 - 4096);
    return 1;
}

/* A SIP service that says it is connected, so that voice flows in a test without the service's
 * state machine. */
class ConnectedSipService : public VelkSipService {
public:
    bool isConnected() override { return true; }
};

/* The far end's RTP and RTCP ports on 127.0.0.1, as its SDP announced them. */
class MediaPeer {
public:
    // Binds two UDP sockets, rtpPort for voice and rtpPort + 1 for control. A failed bind is only
    // noted in bound, so the owner has to check that before waiting for packets.
    explicit MediaPeer(int rtpPort)
    {
        for (int i = 0; i < 2; ++i) {
            fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(rtpPort + i));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // bind() stands on the left of && so that the second port is still tried after the
            // first one failed; bound stays false from then on.
            bound = bind(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && bound;
            // 200000 microseconds are 200 ms, the step by which receive() counts its waiting time.
            timeval timeout = {0, 200000};
            setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        }
    }
    ~MediaPeer()
    {
        for (int fd : fds)
            close(fd);
    }
    /* The RTP packets (longer than a header) waiting on the RTP socket now; keep-alives, which
     * are empty or one byte, do not count. */
    int takeWaitingVoice()
    {
        char buffer[2048];
        int packets = 0;
        // MSG_DONTWAIT overrides the receive timeout, so the loop ends as soon as the queue is
        // empty. An empty datagram returns 0 and does not end it. The fixed RTP header has 12
        // bytes, so a longer packet carries voice.
        for (ssize_t n; (n = recv(fds[0], buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0;)
            packets += n > 12;
        return packets;
    }
    /* The next datagram on RTP (0) or RTCP (1) within `ms`; empty when none came. */
    std::string receive(int which, int ms)
    {
        char buffer[2048];
        // Each pass counts as 200 ms even when an empty datagram ends it early, so ms is about the
        // longest wait: 5000 gives 25 passes.
        for (int waited = 0; waited < ms; waited += 200) {
            const ssize_t n = recv(fds[which], buffer, sizeof(buffer), 0);
            if (n > 0)
                return std::string(buffer, static_cast<size_t>(n));
        }
        return std::string();
    }
    int fds[2] = {-1, -1};
    bool bound = true;
};

/* Installed before any harness, so the engine's events come here. */
class CallEvents : public ::testing::Environment {
public:
    void SetUp() override { (void)velk_init(onEvent, onAudio); }
};
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new CallEvents);

// Returns a copy, so callers can walk the events without holding the lock while more arrive.
std::vector<Raised> raised()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_raised;
}

// Returns the first event with this code, or null. The pointer leads into the vector passed in:
// with a temporary such as find(raised(), code) it is valid until the end of that full expression,
// so keep the vector in a variable to use it longer.
const Raised* find(const std::vector<Raised>& events, int code)
{
    for (const Raised& event : events)
        if (event.code == code)
            return &event;
    return nullptr;
}

/* A core talking to one sipp run; sipp plays the proxy and the far end. */
class CallPeer : public ::testing::Test {
protected:
    // Also called in the middle of tests to forget the events so far; waitForEvent() would
    // otherwise be satisfied by an old one.
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_raised.clear();
    }

    void start(const std::string& scenario, std::map<std::string, std::string> keys = {}, int timeoutSeconds = 20,
               Testbed::Transport transport = Testbed::Transport::Tcp)
    {
        const bool tcp = transport == Testbed::Transport::Tcp;
        Testbed::Sipp::Options options;
        options.scenario = "calls/" + scenario;
        options.remote = "127.0.0.1:" + std::to_string(Testbed::freePort());
        options.transport = transport;
        options.localPort = Testbed::freePort();
        // Two ports are asked for because RTCP uses the one after RTP.
        const int media = Testbed::freePort(2);
        mediaPort = media;
        // emplace() leaves a key that is already there, so the values a test passes in win over
        // these defaults. A test giving session_expires "150" keeps it, and "1800" is dropped.
        keys.emplace("rtp_port", std::to_string(media));
        keys.emplace("rtcp_port", std::to_string(media + 1));
        keys.emplace("service", "alice");
        keys.emplace("session", "1-1");
        keys.emplace("session_expires", "1800");
        options.keys = keys;
        options.timeoutSeconds = timeoutSeconds;
        sipp.reset(new Testbed::Sipp(options));
        std::string error;
        // The far end has to be running before the core connects to its port below.
        ASSERT_TRUE(sipp->start(&error)) << error;
        const velk_transport_t ours = tcp ? VELK_TRANSPORT_TCP : VELK_TRANSPORT_UDP;
        sip().configure("alice", "poc.test", "secret",
                        "sip:127.0.0.1:" + std::to_string(options.localPort) + (tcp ? ";transport=tcp" : ""), ours);
        // The field holds a malloc'ed string, so the old one is freed and the new one made with
        // strdup(). This is done on the events thread, which works with the core.
        sip().onLoop([&] {
            free(sip().core->conference_factory_uri);
            sip().core->conference_factory_uri = strdup("sip:ad-hoc@poc.test");
        });
        ASSERT_TRUE(sip().connect(ours)) << sipp->report();
    }

    /* Call fields are written on the events thread: read them there. */
    template <typename F>
    auto onLoopValue(F read) -> decltype(read())
    {
        // The closure fills a local by reference, so this relies on onLoop() returning after it
        // has run. The type read must be default-constructible and assignable.
        decltype(read()) value{};
        sip().onLoop([&] { value = read(); });
        return value;
    }

    std::string codecOf(const VelkCall& call)
    {
        // The name is copied to a std::string while still on the events thread, because a
        // re-INVITE may change the codec there. A call without a codec gives an empty string.
        return onLoopValue([&] {
            velk_codec_t* codec = call.data()->codec;
            return std::string(codec ? codec->payload->mime_type : "");
        });
    }

    // Looks at everything raised since the last SetUp(), so an event that has already come counts
    // at once. To wait for a second event of the same kind, count them as the refresh tests do.
    bool waitForEvent(int code, int ms = 8000)
    {
        return sip().waitFor([code](const SipHarness::Outcomes&) { return find(raised(), code) != nullptr; }, ms);
    }

    // Places the call on the events thread and returns its handle, which is null when the core
    // refuses the call.
    VelkCall placeGroupCall()
    {
        VelkCall call;
        sip().onLoop([&] { call = velk_call_group(sip().core, VelkGroup("sip:team@poc.test", "Team")); });
        return call;
    }

    // The reason carried by the first VELK_EVENT_CALL_ENDED, or -1 when no call has ended.
    int endReason()
    {
        const std::vector<Raised> events = raised();
        const Raised* ended = find(events, VELK_EVENT_CALL_ENDED);
        return ended ? static_cast<int>(ended->b) : -1;
    }

    // Cuts the first request of this method out of sipp's message log, from its request line to
    // the next dashed separator. The result starts with the method, so the text up to the first
    // line end is the request line. Without a separator it runs to the end of the log, and without
    // a match it is empty.
    std::string received(const std::string& method) const
    {
        const std::string trace = sipp->messages();
        const size_t at = trace.find(method + " sip:");
        if (at == std::string::npos)
            return std::string();
        return trace.substr(at, trace.find("-----------------------------------------------", at) - at);
    }

    SipHarness& sip() { return *harness; }

    /* A new core and no sipp: each case of a table gets its own. */
    void fresh()
    {
        sipp.reset();
        // The old core is destroyed in a step of its own. reset(new SipHarness) alone would build
        // the new core while the old one still exists.
        harness.reset();
        harness.reset(new SipHarness);
        // Comes last, so that events raised while the old core was taken down are forgotten too.
        SetUp();
    }

    // Declared before sipp, so it is destroyed after it: members go in reverse order, which
    // matches fresh().
    std::unique_ptr<SipHarness> harness{new SipHarness};
    std::unique_ptr<Testbed::Sipp> sipp;
    int mediaPort = 0; // the far end's RTP port in its SDP; RTCP is one above
};

TEST_F(CallPeer, GroupCallIsOfferedAnsweredAndHungUp)
{
    start("uas_answer.xml");
    VelkCall call = placeGroupCall();
    ASSERT_FALSE(call.isNull());
    EXPECT_EQ(call.type(), VELK_CALL_TYPE_UNKNOWN); // a group known by its URI alone
    EXPECT_EQ(onLoopValue([&] { return call.state(); }), VELK_CALL_STATE_CALLING);
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ESTABLISHED)) << sipp->report();
    EXPECT_TRUE(onLoopValue([&] { return call.isConnected(); }));
    EXPECT_EQ(onLoopValue([&] { return call.state(); }), VELK_CALL_STATE_FLOOR_IDLE);
    EXPECT_TRUE(onLoopValue([&] { return call.isActive(); }));
    // The call's packet time in milliseconds when the answer sets the terms.
    EXPECT_EQ(onLoopValue([&] { return call.data()->ptime; }), 20);
    EXPECT_EQ(codecOf(call), "opus");
    // The second call to the same group is refused while this one runs.
    EXPECT_TRUE(placeGroupCall().isNull());

    const std::string invite = received("INVITE");
    for (const char* line : {"Content-Type: application/sdp", "Content-Disposition: session",
                             "Priv-Answer-Mode: Auto", "Session-Expires: 3600;refresher=uac", "Min-SE: 120",
                             "To: <sip:team@poc.test>", "m=application ", " udp TBCP"})
        EXPECT_NE(invite.find(line), std::string::npos) << line << "\n" << invite;
    // The offer is compared with the port the call really uses, and floor control has to be
    // offered on the port right above it.
    const uint16_t rtp = velk_call_get_local_rtp_port(call.data());
    EXPECT_NE(invite.find("m=audio " + std::to_string(rtp) + " RTP/AVP 96 97 98"), std::string::npos) << invite;
    EXPECT_NE(invite.find("m=application " + std::to_string(rtp + 1) + " udp TBCP"), std::string::npos) << invite;

    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
    EXPECT_EQ(endReason(), VELK_CALL_END_LOCAL);
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    EXPECT_FALSE(onLoopValue([&] { return call.isActive(); }));
    EXPECT_FALSE(call.answer(0)); // ended: nothing to answer
    const std::vector<Raised> events = raised();
    // Asserted first because the next line dereferences the result.
    ASSERT_NE(find(events, VELK_EVENT_CALL_OUTGOING), nullptr);
    EXPECT_EQ(find(events, VELK_EVENT_CALL_OUTGOING)->call, call.data());
}

TEST_F(CallPeer, SessionRefreshComesAheadOfExpiryButNeverBeforeHalfOfIt)
{
    struct Case {
        const char* expires;
        // The refresh comes 100 s before expiry, but not before half the time has passed. 1800
        // gives 1700; 150 would give 50, so half of it, 75, is used; 90 would give a negative time
        // and becomes 45.
        int ahead; // seconds from now
    } cases[] = {{"1800", 1700}, {"150", 75}, {"90", 45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expires);
        fresh();
        start("uas_answer.xml", {{"session_expires", c.expires}});
        VelkCall call = placeGroupCall();
        ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ESTABLISHED)) << sipp->report();
        // Read after the call was established, so it can be later than the clock reading the
        // refresh time was based on. The tolerance of 3 s absorbs this.
        const int now = static_cast<int>(time(nullptr));
        EXPECT_NEAR(onLoopValue([&] { return call.data()->session_refresh_time; }), now + c.ahead, 3);
        call.hangup();
        ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
        EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    }
}

TEST_F(CallPeer, AdhocCallsGoToTheConferenceFactoryWithTheirInvitationList)
{
    struct Case {
        std::vector<const char*> users;
        const char* request_line;
        // The type follows from the number of invited users: one makes a one-to-one call, whose
        // request URI carries session=1-1, and two make an ad-hoc call without that parameter.
        int type;
    } cases[] = {
        {{"sip:bob@poc.test"}, "INVITE sip:poc.test;session=1-1 SIP/2.0", VELK_CALL_TYPE_ONE_TO_ONE},
        {{"sip:bob@poc.test", "sip:carol@poc.test"}, "INVITE sip:poc.test SIP/2.0", VELK_CALL_TYPE_ADHOC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_line);
        fresh();
        start("uas_answer.xml");
        VelkList<VelkUser> users;
        for (const char* uri : c.users)
            users.append(VelkUser(uri, ""));
        sip().onLoop([&] { velk_call_adhoc(sip().core, users); });
        ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ESTABLISHED)) << sipp->report();
        // The handle is built from the pointer in the outgoing event, since the result of
        // velk_call_adhoc() was not kept.
        VelkCall call(find(raised(), VELK_EVENT_CALL_OUTGOING)->call);
        EXPECT_EQ(call.type(), c.type);
        ASSERT_EQ(call.participants().size(), static_cast<int>(c.users.size()));
        for (size_t i = 0; i < c.users.size(); ++i)
            EXPECT_STREQ(call.participants().at(static_cast<int>(i)).uri(), c.users[i]);
        // A contact is expected only for the one-to-one call, where it is the single invited user.
        if (c.type == VELK_CALL_TYPE_ONE_TO_ONE) {
            EXPECT_STREQ(call.contact().uri(), c.users[0]);
        }

        const std::string invite = received("INVITE");
        // The whole request line is compared. It names the host alone, although the factory URI
        // set in start() has the user part ad-hoc.
        EXPECT_EQ(invite.substr(0, invite.find("\r\n")), c.request_line);
        for (const char* line : {"Content-Type: multipart/mixed;boundary=MessageBoundary", "To: <sip:poc.test>",
                                 "Priv-Answer-Mode: Auto", "Min-SE: 120"})
            EXPECT_NE(invite.find(line), std::string::npos) << line << "\n" << invite;
        // The body begins after the first blank line; the 4 skips its two line ends.
        const size_t body = invite.find("\r\n\r\n") + 4;
        const std::string opening = "--MessageBoundary\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n";
        EXPECT_EQ(invite.compare(body, opening.size(), opening), 0) << invite.substr(body);
        EXPECT_NE(invite.find("\r\n--MessageBoundary\r\nContent-Type: application/resource-lists+xml\r\n\r\n<?xml"),
                  std::string::npos) << invite;
        EXPECT_NE(invite.find("\r\n--MessageBoundary--\r\n"), std::string::npos) << invite;
        // A group call's INVITE has this header, but the multipart offer must not.
        EXPECT_EQ(invite.find("Content-Disposition"), std::string::npos);
        for (const char* uri : c.users)
            EXPECT_NE(invite.find(uri), std::string::npos) << uri;
        call.hangup();
        ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
        EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    }
}

TEST_F(CallPeer, PreEstablishedSessionRaisesNoCallEvents)
{
    start("uas_answer.xml");
    sip().onLoop([&] { velk_sessions_call_pre_established(sip().core); });
    VelkSessions sessions = velk_get_sessions(sip().core);
    // No event tells when the session is up: poll its state where it is written.
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) {
        // The list and the connection state are read together on the events thread, so one check
        // cannot mix two moments.
        return onLoopValue([&] {
            VelkList<VelkCall> pre = velk_sessions_get_pre_established(sessions.data());
            return pre.size() == 1 && pre.at(0).isConnected();
        });
    }, 8000)) << sipp->report();
    // A second connect makes no second session.
    sip().onLoop([&] { velk_sessions_call_pre_established(sip().core); });
    EXPECT_EQ(velk_sessions_get_pre_established(sessions.data()).size(), 1);
    // The pre-established session is kept out of the list of ordinary calls.
    EXPECT_EQ(velk_sessions_get_calls(sip().core).size(), 0);
    const std::string invite = received("INVITE");
    EXPECT_EQ(invite.substr(0, invite.find("\r\n")), "INVITE sip:poc.test SIP/2.0");
    EXPECT_NE(invite.find("Session-Expires: 3600;refresher=uac"), std::string::npos) << invite;
    // These headers belong to the INVITE of a user's call; a session set up in advance goes out
    // without them.
    for (const char* absent : {"Priv-Answer-Mode", "Min-SE", "Content-Disposition"})
        EXPECT_EQ(invite.find(absent), std::string::npos) << absent;
    velk_sessions_get_pre_established(sessions.data()).at(0).hangup();
    // With no ended event to wait for, the end of the sipp run shows that the hangup went through.
    // Only then does an empty event list mean anything.
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    EXPECT_TRUE(raised().empty());
}

TEST_F(CallPeer, FinalRefusalsEndTheCallWithTheirReason)
{
    struct Case {
        // The status also picks the scenario: "486" runs refuse/uas_486.xml. 486 has no reason of
        // its own here and ends as OTHER.
        const char* status;
        int end;
    } cases[] = {
        {"486", VELK_CALL_END_OTHER},   {"480", VELK_CALL_END_UNAVAILABLE}, {"487", VELK_CALL_END_TERMINATED},
        {"408", VELK_CALL_END_TIMEOUT}, {"603", VELK_CALL_END_DECLINED},    {"404", VELK_CALL_END_NOT_FOUND},
        {"403", VELK_CALL_END_FORBIDDEN}, {"400", VELK_CALL_END_BAD_REQUEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        fresh();
        start(std::string("refuse/uas_") + c.status + ".xml");
        VelkCall call = placeGroupCall();
        ASSERT_FALSE(call.isNull());
        ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
        EXPECT_EQ(endReason(), c.end);
        // A refusal must not pass through the established state on its way to the end.
        EXPECT_EQ(find(raised(), VELK_EVENT_CALL_ESTABLISHED), nullptr);
        EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    }
}

TEST_F(CallPeer, InviteNobodyAnswersTimesOut)
{
    // The script may run for 45 s, longer than both the 32 s the INVITE needs to give up and the
    // 40 s the test waits. The default of 20 s would stop it too early.
    start("uas_silent.xml", {}, 45);
    VelkCall call = placeGroupCall();
    ASSERT_FALSE(call.isNull());
    // The INVITE transaction gives up after 64 x T1 = 32 s.
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED, 40000)) << sipp->report();
    EXPECT_EQ(endReason(), VELK_CALL_END_TIMEOUT);
    EXPECT_EQ(find(raised(), VELK_EVENT_CALL_ESTABLISHED), nullptr);
    // The call that timed out must also be gone from the session list.
    EXPECT_EQ(velk_sessions_get_calls(sip().core).size(), 0);
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
}

TEST_F(CallPeer, ProgressDoesNotEndTheCallAndTheServersByeDoes)
{
    start("uas_progress_bye.xml");
    VelkCall call = placeGroupCall();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ESTABLISHED)) << sipp->report();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
    // The test does not hang up itself, so the reason has to be the BYE of the far end.
    EXPECT_EQ(endReason(), VELK_CALL_END_BYE_RECEIVED);
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
}

TEST_F(CallPeer, ServerReinviteIsAnsweredWithOurSdp)
{
    start("uas_reinvite.xml");
    VelkCall call = placeGroupCall();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ESTABLISHED)) << sipp->report();
    // The server's offer names Speex only: our answer follows it.
    ASSERT_TRUE(sip().waitFor(
        [&](const SipHarness::Outcomes&) {
            // Polled, because the new offer is taken after the call was established and no
            // separate event is waited for. A call to uas_answer.xml starts with Opus, so a change
            // to Speex shows that the second offer was followed.
            return codecOf(call) == "speex";
        },
        5000))
        << sipp->report();
    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
}

TEST_F(CallPeer, HangingUpARingingCallCancelsIt)
{
    start("uas_cancel.xml");
    VelkCall call = placeGroupCall();
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) { return sipp->messages().find("180 Ringing") != std::string::npos; }, 5000));
    // sipp's log shows that the 180 was sent, not that the core has handled it. The pause gives
    // the core time, so that the hangup meets a ringing call and becomes a CANCEL.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
    EXPECT_EQ(endReason(), VELK_CALL_END_LOCAL);
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    // The CANCEL names the INVITE: same sequence number, same branch.
    const std::string invite = received("INVITE");
    const std::string cancel = received("CANCEL");
    // Returns the first header of this name from the line feed before it up to its carriage
    // return, name included, or an empty string. The leading line feed keeps a name from matching
    // in the middle of a line.
    auto field = [](const std::string& message, const std::string& name) {
        const size_t at = message.find("\n" + name + ": ");
        return at == std::string::npos ? std::string() : message.substr(at, message.find('\r', at + 1) - at);
    };
    const std::string inviteCseq = field(invite, "CSeq");
    ASSERT_FALSE(inviteCseq.empty()) << invite;
    // The INVITE's method is cut off at the last blank and replaced, so "CSeq: 20 INVITE" becomes
    // "CSeq: 20 CANCEL".
    EXPECT_EQ(field(cancel, "CSeq"), inviteCseq.substr(0, inviteCseq.rfind(' ')) + " CANCEL") << cancel;
    // The whole Via line is compared, and with it the branch that ties the CANCEL to its INVITE.
    EXPECT_EQ(field(cancel, "Via"), field(invite, "Via")) << cancel;
}

/* Incoming calls: the far end takes the registration first and offers the call on it. */
class IncomingCall : public CallPeer {
protected:
    /* How many times the far end got the 200 to its INVITE. */
    int okToInviteCount() const
    {
        // The log also holds 200s to other requests, so each one is cut out and counted only when
        // its CSeq names INVITE. Repeated copies count one by one.
        const std::string trace = sipp->messages();
        int count = 0;
        for (size_t at = trace.find("SIP/2.0 200 OK"); at != std::string::npos;
             at = trace.find("SIP/2.0 200 OK", at + 1)) {
            const std::string message = trace.substr(at, trace.find("-----", at) - at);
            count += message.find(" INVITE\r\n") != std::string::npos && message.find("\nCSeq: ") != std::string::npos;
        }
        return count;
    }

    // Registers, which makes the far end place its call, and returns the call once it rings.
    // start() must have run before. When nothing rings within the default wait, the handle is
    // null.
    VelkCall ringingCall()
    {
        sip().startRegistration();
        if (!waitForEvent(VELK_EVENT_CALL_INCOMING))
            return VelkCall();
        const std::vector<Raised> events = raised();
        return VelkCall(find(events, VELK_EVENT_CALL_INCOMING)->call);
    }

    /* The call of `scenario`, answered, with voice allowed to flow to `peer` on the far end's
     * media ports; a null call (and a failure) when it did not get that far. */
    VelkCall answeredWithVoice(const std::string& scenario, int timeoutSeconds = 20)
    {
        start(scenario, {}, timeoutSeconds);
        // No sipp object means that start() gave up before creating one, so there is nothing to
        // talk to.
        if (!sipp)
            return VelkCall();
        // Swapped in after start() has connected and before the call comes in, on the events
        // thread, which uses the service.
        sip().onLoop([&] { sip().core->sip_service = std::make_shared<ConnectedSipService>(); });
        // The ports are bound before the call is answered, so packets sent right after the answer
        // wait in the sockets.
        peer.reset(new MediaPeer(mediaPort));
        if (!peer->bound) {
            ADD_FAILURE() << "the far end's media ports are taken";
            return VelkCall();
        }
        VelkCall call = ringingCall();
        // The order matters: the call must ring before it can be answered, and it is established
        // only after the answer. The first step that fails ends the chain.
        if (call.isNull() || !call.answer(0) || !waitForEvent(VELK_EVENT_CALL_ESTABLISHED)) {
            ADD_FAILURE() << "the call was not established: " << sipp->report();
            return VelkCall();
        }
        return call;
    }

    std::unique_ptr<MediaPeer> peer;
};

TEST_F(IncomingCall, AcceptedCallRingsAnswersWithTheOfferedCodecAndEndsOnBye)
{
    start("uac_incoming_accept.xml");
    // The calls that follow read the offer's data while the call is still unanswered.
    VelkCall call = ringingCall();
    ASSERT_FALSE(call.isNull()) << sipp->report();
    EXPECT_TRUE(call.isIncoming());
    EXPECT_EQ(call.type(), VELK_CALL_TYPE_ONE_TO_ONE);
    EXPECT_EQ(onLoopValue([&] { return call.state(); }), VELK_CALL_STATE_EARLY_INCOMING);
    EXPECT_STREQ(call.user().uri(), "sip:carol@poc.test");
    EXPECT_STREQ(call.contact().uri(), "sip:carol@poc.test");
    EXPECT_STREQ(call.group().uri(), "sip:team@poc.test");
    // For an incoming call the event carries the call type as its second value.
    EXPECT_EQ(find(raised(), VELK_EVENT_CALL_INCOMING)->b, VELK_CALL_TYPE_ONE_TO_ONE);

    EXPECT_TRUE(call.answer(0));
    EXPECT_FALSE(call.answer(0)); // one answer per INVITE
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ESTABLISHED)) << sipp->report();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
    EXPECT_EQ(endReason(), VELK_CALL_END_BYE_RECEIVED);
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();

    // The 180 and the 200 carry one To tag; the answer names Speex by the offer's number, in the
    // offer's two m-lines.
    const std::string trace = sipp->messages();
    const size_t ringing = trace.find("SIP/2.0 180 Ringing");
    // Searched from the 180 onwards, so that an earlier 200 in the log is not taken for the answer
    // to the INVITE.
    const size_t ok = trace.find("SIP/2.0 200 OK", ringing);
    ASSERT_NE(ringing, std::string::npos);
    ASSERT_NE(ok, std::string::npos);
    // Takes the tag of the first To header after the given offset, up to a semicolon or the end of
    // the line.
    auto toTag = [&](size_t from) {
        const size_t to = trace.find("\nTo: ", from);
        const size_t tag = trace.find("tag=", to);
        return trace.substr(tag, trace.find_first_of(";\r\n", tag) - tag);
    };
    EXPECT_EQ(toTag(ringing), toTag(ok));
    // Both dialog-making responses name the proxies that record-routed the INVITE, in order.
    for (size_t response : {ringing, ok}) {
        const std::string message = trace.substr(response, trace.find("-----", response) - response);
        const size_t edge = message.find("<sip:edge.poc.test;lr>");
        const size_t core = message.find("<sip:core.poc.test;transport=tcp;lr>");
        EXPECT_NE(message.find("Record-Route: "), std::string::npos) << message;
        EXPECT_NE(edge, std::string::npos) << message;
        EXPECT_NE(core, std::string::npos) << message;
        // Both proxies being present is not enough: swapped, they would give later requests of the
        // dialog a wrong route.
        EXPECT_LT(edge, core) << message;
    }
    EXPECT_NE(trace.find("a=rtpmap:110 speex/8000", ok), std::string::npos);
    EXPECT_NE(trace.find("\r\nm=application ", ok), std::string::npos);
    // A caller that does session timers, as a PoC server does, refreshes the session itself.
    const std::string answer = trace.substr(ok, trace.find("-----", ok) - ok);
    EXPECT_NE(answer.find("\nSession-Expires: 3600;refresher=uac\r\n"), std::string::npos) << answer;
}

TEST_F(IncomingCall, StandardCallerIsAnsweredWithWhatWeDoAndAByeAfterTheCallGets481)
{
    start("uac_incoming_standard.xml");
    VelkCall call = ringingCall();
    ASSERT_FALSE(call.isNull()) << sipp->report();
    EXPECT_TRUE(call.answer(0));
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
    EXPECT_EQ(endReason(), VELK_CALL_END_BYE_RECEIVED);
    // The second BYE, for the dialog that is over, gets 481: the scenario fails on any other answer.
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();

    const std::string trace = sipp->messages();
    // If there is no 180, the inner find() gives npos and the outer search from there finds
    // nothing either, so the assertion below catches both cases.
    const size_t ok = trace.find("SIP/2.0 200 OK", trace.find("SIP/2.0 180 Ringing"));
    ASSERT_NE(ok, std::string::npos) << trace;
    const std::string answer = trace.substr(ok, trace.find("-----", ok) - ok);
    // The caller lists no "timer": we refresh the session, and say so.
    EXPECT_NE(answer.find("\nSession-Expires: 3600;refresher=uas\r\n"), std::string::npos) << answer;
    // Every packet carries 100 ms, whatever the offer asked for.
    EXPECT_NE(answer.find("\r\na=ptime:100\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("a=ptime:20"), std::string::npos) << answer;
    // Our own Opus parameters, mono without DTX, not the caller's wish for stereo with DTX.
    EXPECT_NE(answer.find("a=fmtp:111 maxplaybackrate=8000; sprop-maxcapturerate=8000; useinbandfec=1\r\n"),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("stereo"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("usedtx"), std::string::npos) << answer;
}

TEST_F(IncomingCall, PlainOfferGetsOneLineAnswerAndVoiceUnderItsNumbers)
{
    VelkCall call = answeredWithVoice("uac_incoming_plain.xml");
    ASSERT_FALSE(call.isNull());

    // One m-line answers one m-line, and Opus keeps the offer's 111.
    auto answered = [&] {
        // Gives the offset of the 200 that follows the 180, or npos while sipp's log does not hold
        // it yet. The log is polled for it, since the established event comes from the core and
        // not from that log.
        const std::string text = sipp->messages();
        const size_t ringing = text.find("SIP/2.0 180 Ringing");
        return ringing == std::string::npos ? std::string::npos : text.find("SIP/2.0 200 OK", ringing);
    };
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) { return answered() != std::string::npos; }, 5000))
        << sipp->report();
    const std::string trace = sipp->messages();
    const size_t ok = answered();
    const std::string answer = trace.substr(ok, trace.find("-----", ok) - ok);
    EXPECT_NE(answer.find("\r\nm=audio "), std::string::npos) << answer;
    EXPECT_EQ(answer.find("\r\nm=application"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=rtpmap:111 opus/48000/2"), std::string::npos) << answer;
    // 97 is a number from our own offers; an answer has to use the numbers of the offer it
    // answers.
    EXPECT_EQ(answer.find("rtpmap:97"), std::string::npos) << answer;

    // Voice goes out as 111 on a 48 kHz clock, floor control to the port above RTP.
    g_microphone = true;
    ASSERT_EQ(velk_talk_request(sip().core), 1);
    std::vector<std::string> packets;
    // Three packets give two timestamp differences to compare.
    for (int i = 0; i < 3; ++i) {
        const std::string packet = peer->receive(0, 5000);
        ASSERT_GT(packet.size(), 12u) << "packet " << i;
        packets.push_back(packet);
    }
    // Control was sent around the same time as the voice and has been waiting in its own socket,
    // so reading voice first loses nothing.
    const std::string control = peer->receive(1, 5000);
    velk_talk_stop(sip().core);
    g_microphone = false;
    // The timestamp is bytes 4 to 7 of the RTP header, highest byte first. The casts to uint8_t
    // keep a char above 0x7f from being sign-extended into the other bytes.
    auto timestamp = [](const std::string& p) {
        return (uint32_t(uint8_t(p[4])) << 24) | (uint32_t(uint8_t(p[5])) << 16) | (uint32_t(uint8_t(p[6])) << 8) |
            uint8_t(p[7]);
    };
    for (size_t i = 0; i < packets.size(); ++i) {
        // The top bit of the second header byte is the marker; the lower seven are the payload
        // type.
        EXPECT_EQ(uint8_t(packets[i][1]) & 0x7f, 111) << i;
        if (i > 0) {
            // 100 ms of a 48000 Hz clock are 4800 ticks. The unsigned subtraction stays right when
            // the timestamp wraps around.
            EXPECT_EQ(timestamp(packets[i]) - timestamp(packets[i - 1]), 4800u) << i;
        }
    }
    EXPECT_NE(control.find("PoC1"), std::string::npos) << "no TBCP request on the RTCP port";

    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
}

TEST_F(IncomingCall, PeerHoldingTheCallIsAnsweredInKindAndGetsNoVoiceUntilItResumes)
{
    // Three changes of direction and four rounds of talk need more than the default time, so the
    // script gets 60 s.
    VelkCall call = answeredWithVoice("uac_incoming_hold.xml", 60);
    ASSERT_FALSE(call.isNull());
    auto peerDirection = [&] {
        return onLoopValue([&] {
            // The direction is read under rtp_mutex, the lock of the call's media fields, as well
            // as on the events thread.
            std::lock_guard<std::mutex> lock(call.data()->rtp_mutex);
            return call.data()->remote_direction;
        });
    };
    // A held round: the send thread takes blocks of the microphone and sends none of them.
    auto talkWhileHeld = [&](const char* round) {
        SCOPED_TRACE(round);
        // Empties the socket of voice from earlier rounds, which would otherwise be counted
        // against this one.
        peer->takeWaitingVoice();
        // Reset before the microphone goes on, so that the four blocks awaited below belong to
        // this round.
        g_blocks = 0;
        g_microphone = true;
        ASSERT_EQ(velk_talk_request(sip().core), 1);
        // The fourth pull comes after the first three blocks were dealt with.
        ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) { return g_blocks >= 4; }, 10000));
        velk_talk_stop(sip().core);
        g_microphone = false;
        // A datagram sent is on the peer's socket by the time the send call returned.
        EXPECT_EQ(peer->takeWaitingVoice(), 0);
    };
    auto talkAndHear = [&](const char* round) {
        SCOPED_TRACE(round);
        peer->takeWaitingVoice();
        g_microphone = true;
        ASSERT_EQ(velk_talk_request(sip().core), 1);
        std::string packet;
        // Skips keep-alives, which are no longer than an RTP header. An empty string means that
        // nothing came for about 5 s, and it ends the loop so that the check below fails.
        while (packet.size() <= 12) {
            packet = peer->receive(0, 5000);
            if (packet.empty())
                break;
        }
        velk_talk_stop(sip().core);
        g_microphone = false;
        EXPECT_GT(packet.size(), 12u) << "no voice reached the peer";
    };
    // Each round ends with a re-INVITE of ours, whose offer carries on the direction of the round.
    auto nextRound = [&](VelkSdpDirection expected) {
        // The previous talk must have come to its end first: stopping it is a request, and the
        // re-INVITE should not overtake it.
        ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) { return !velk_talkburst_record_continue_p(call.data()->talkburst); }, 5000));
        // Our re-INVITE moves the script on to its next step, in which the peer makes the offer
        // with the new direction. That direction showing up in the call is the sign that the next
        // round may start.
        sip().onLoop([&] { velk_sip_reinvite(sip().core, call.data(), false); });
        ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) { return peerDirection() == expected; }, 20000))
            << sipp->report();
    };

    // An ASSERT inside a lambda leaves only that lambda. This wrapper makes the test stop too, so
    // that later rounds do not run in the wrong state.
    ASSERT_NO_FATAL_FAILURE(talkAndHear("before the hold"));
    ASSERT_NO_FATAL_FAILURE(nextRound(VELK_SDP_SENDONLY));
    ASSERT_NO_FATAL_FAILURE(talkWhileHeld("held with sendonly"));
    ASSERT_NO_FATAL_FAILURE(nextRound(VELK_SDP_INACTIVE));
    ASSERT_NO_FATAL_FAILURE(talkWhileHeld("held with inactive"));
    ASSERT_NO_FATAL_FAILURE(nextRound(VELK_SDP_SENDRECV));
    ASSERT_NO_FATAL_FAILURE(talkAndHear("resumed"));

    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
    // The scenario checked each of our answers (recvonly, inactive, sendrecv) and each offer.
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
}

TEST_F(IncomingCall, UnacknowledgedAnswerOverUdpIsRepeatedThenEndedWithABye)
{
    // The 60 s cover the 32 s of repeated answers and the BYE after them; the wait for the end
    // below is 50 s for the same reason.
    start("uac_incoming_no_ack.xml", {}, 60, Testbed::Transport::Udp);
    VelkCall call = ringingCall();
    ASSERT_FALSE(call.isNull()) << sipp->report();
    EXPECT_TRUE(call.answer(0));
    // Sent at 0, then at T1, 3, 7 T1 and every T2 up to 64 x T1, when the BYE goes instead.
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED, 50000)) << sipp->report();
    EXPECT_EQ(endReason(), VELK_CALL_END_LOCAL);
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    // With T1 = 0.5 s and T2 = 4 s the copies leave at 0, 0.5, 1.5, 3.5 and 7.5 s and then each 4
    // s up to 31.5 s, which makes 11. The next would be due at 35.5 s, after the limit of 32 s.
    EXPECT_EQ(okToInviteCount(), 11) << sipp->messages();
}

TEST_F(IncomingCall, AcknowledgedAnswerOverUdpIsNotRepeated)
{
    start("uac_incoming_acked.xml", {}, 30, Testbed::Transport::Udp);
    VelkCall call = ringingCall();
    ASSERT_FALSE(call.isNull()) << sipp->report();
    EXPECT_TRUE(call.answer(0));
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED, 20000)) << sipp->report();
    EXPECT_EQ(endReason(), VELK_CALL_END_BYE_RECEIVED);
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    // Eight seconds without the ACK would have been five copies; a slow ACK may cross one or two.
    EXPECT_LE(okToInviteCount(), 3) << sipp->messages();
    // The lower bound shows that the count found the answer at all, so the upper bound cannot pass
    // on an empty log.
    EXPECT_GE(okToInviteCount(), 1) << sipp->messages();
}

TEST_F(IncomingCall, RefusedAndUnansweredCallsEndWithTheirReason)
{
    struct Case {
        // The argument of answer(): 0 accepts in the other tests, 1 rejects and 2 reports that
        // nobody answered.
        int answer;
        int end;
    } cases[] = {{1, VELK_CALL_END_REJECTED}, {2, VELK_CALL_END_NOT_ANSWERED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        fresh();
        start("uac_incoming_refuse.xml");
        VelkCall call = ringingCall();
        ASSERT_FALSE(call.isNull()) << sipp->report();
        EXPECT_TRUE(call.answer(c.answer));
        ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
        EXPECT_EQ(endReason(), c.end);
        EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    }
}

TEST_F(IncomingCall, CancelledCallEndsAndItsInviteGets487)
{
    start("uac_incoming_cancel.xml");
    VelkCall call = ringingCall();
    ASSERT_FALSE(call.isNull()) << sipp->report();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
    EXPECT_EQ(endReason(), VELK_CALL_END_CANCEL_RECEIVED);
    // Once the CANCEL has ended the call there is no INVITE left to answer, so answer() must
    // report failure.
    EXPECT_FALSE(call.answer(0));
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
}

TEST_F(IncomingCall, AnAnswerCrossingTheServersCancelGivesTheInviteOneFinalAnswer)
{
    start("uac_incoming_cancel_crossing.xml");
    sip().startRegistration();
    // Polls each millisecond, with a deadline of its own, to bring the answer as close as possible
    // to the CANCEL that is on its way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!find(raised(), VELK_EVENT_CALL_INCOMING) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // answer as soon as it rings
    ASSERT_NE(find(raised(), VELK_EVENT_CALL_INCOMING), nullptr) << sipp->report();
    // Taken from the sessions: the CANCEL may have ended and freed the call already.
    const VelkList<VelkCall> ringing = velk_sessions_get_calls(sip().core);
    // On this thread, while the events thread takes the CANCEL.
    const bool answered = ringing.size() == 1 && ringing.at(0).answer(0);
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED)) << sipp->report();
    EXPECT_EQ(endReason(), VELK_CALL_END_CANCEL_RECEIVED);
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    // Provisional responses such as the 180 are left out; the test is about final answers.
    std::vector<int> finals;
    for (int status : sipp->receivedStatusCodes())
        if (status >= 200)
            finals.push_back(status);
    // The CANCEL's 200, and the INVITE's answer: ours when it went first, else the 487.
    const std::vector<int> expected = answered ? std::vector<int>{200, 200} : std::vector<int>{200, 487};
    // The two answers may arrive in either order, so they are sorted and compared as a set. A
    // second final answer to the INVITE would make the list longer and fail.
    std::sort(finals.begin(), finals.end());
    EXPECT_EQ(finals, expected) << sipp->report();
}

TEST_F(IncomingCall, InviteWithoutSdpIsRefusedWith488AndNeverRings)
{
    start("uac_incoming_no_sdp.xml");
    sip().startRegistration();
    // The finished script is the point at which ringing can be ruled out: until then the INVITE
    // might not have been handled yet.
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    EXPECT_EQ(find(raised(), VELK_EVENT_CALL_INCOMING), nullptr);
}

/* The conference subscription against the SIP side of the PoC test server. */
class ConferenceFocus : public CallPeer {
protected:
    // Starts the Python server, then points the core at it and connects; false when either fails.
    // It takes the place of start(), so sipp stays null in these tests and failures print trace()
    // instead of a sipp report.
    bool startFocus(const std::vector<std::string>& options = {})
    {
        const int port = Testbed::freePort();
        const int media = Testbed::freePort(2);
        mediaPort = media;
        // The port number in the names keeps the files of different servers apart.
        tracePath = Testbed::dir() + "/sip_side-" + std::to_string(port) + ".trace";
        const std::string out = Testbed::dir() + "/sip_side-" + std::to_string(port) + ".out";
        std::string error;
        std::vector<std::string> command = {"python3", Testbed::sourceDir() + "/testbed/pocserver/sip_side.py",
                                            "--port", std::to_string(port), "--media-port", std::to_string(media),
                                            "--member", "sip:bob@poc.test", "--member", "sip:carol@poc.test",
                                            "--trace", tracePath};
        // Options of a test come after the defaults, such as a status for the subscription or a
        // reason to terminate it.
        command.insert(command.end(), options.begin(), options.end());
        if (!focus.start(command, out, &error))
            return false;
        sip().configure("alice", "poc.test", "secret", "sip:127.0.0.1:" + std::to_string(port) + ";transport=tcp",
                        VELK_TRANSPORT_TCP);
        // The account settings and the factory URI are set on the events thread before connecting,
        // so that they are in place for the first request.
        sip().onLoop([&] {
            VelkSettingsData* settings = sip().core->settings.data();
            velk_settings_set_string(settings, VELK_SETTINGS_POC_SCHEME, "sip");
            velk_settings_set_string(settings, VELK_SETTINGS_POC_USER, "alice");
            velk_settings_set_string(settings, VELK_SETTINGS_POC_DOMAIN, "poc.test");
            free(sip().core->conference_factory_uri);
            sip().core->conference_factory_uri = strdup("sip:ad-hoc@poc.test");
        });
        return sip().connect(VELK_TRANSPORT_TCP);
    }

    // Reads the file again on each call, so a polling test sees what the server has added.
    std::string trace() const { return Testbed::readFile(tracePath); }

    // Returns the sequence number of the first message that begins with start. "CSeq: " has 6
    // characters and the number ends at the next blank, so "CSeq: 20 INVITE" gives "20". When
    // either text is missing the result is empty.
    static std::string cseqOf(const std::string& text, const std::string& start)
    {
        const size_t at = text.find(start);
        const size_t cseq = text.find("CSeq: ", at);
        return at == std::string::npos || cseq == std::string::npos
            ? std::string()
            : text.substr(cseq + 6, text.find(' ', cseq + 6) - cseq - 6);
    }

    Testbed::Process focus;
    std::string tracePath;
};

TEST_F(ConferenceFocus, SubscribesOnceEstablishedAndTakesTheParticipantsFromTheNotify)
{
    ASSERT_TRUE(startFocus());
    VelkCall call = placeGroupCall();
    ASSERT_FALSE(call.isNull());
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CONFERENCE_SUBSCRIBED)) << trace();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_USER_STATUS)) << trace();
    EXPECT_FALSE(call.conferenceSubscriptionCallId().isEmpty());
    // The subscription is a dialog beside the call and needs a Call-ID of its own.
    EXPECT_NE(call.conferenceSubscriptionCallId(), call.callId());
    const VelkList<VelkUser> participants = call.participantUris();
    ASSERT_EQ(participants.size(), 2) << trace();
    // The participants come in the order in which startFocus() named the members.
    EXPECT_STREQ(participants.at(0).uri(), "sip:bob@poc.test");
    EXPECT_STREQ(participants.at(1).uri(), "sip:carol@poc.test");
    EXPECT_GT(onLoopValue([&] { return call.data()->subscription_refresh_time; }), 0);

    const std::string before = trace();
    EXPECT_NE(before.find("Event: conference"), std::string::npos);
    // The ACK of the 200 carries the INVITE's sequence number.
    const size_t ack = before.find("ACK sip:");
    ASSERT_NE(ack, std::string::npos) << before;
    EXPECT_NE(before.find("CSeq: " + cseqOf(before, "INVITE sip:") + " ACK", ack), std::string::npos) << before;
    EXPECT_NE(before.find("SUBSCRIBE sip:team@poc.test SIP/2.0"), std::string::npos) << before;

    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED));
    // Hanging up also ends the subscription: after the BYE a message with Expires: 0 has to
    // follow.
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) {
        const std::string now = trace();
        const size_t bye = now.find("BYE sip:");
        return bye != std::string::npos && now.find("Expires: 0", bye) != std::string::npos;
    }, 5000)) << trace();
    const std::vector<Raised> events = raised();
    int established = 0;
    for (const Raised& event : events)
        established += event.code == VELK_EVENT_CALL_ESTABLISHED;
    // Neither the subscription nor its NOTIFY may raise the established event a second time.
    EXPECT_EQ(established, 1);
}

TEST_F(ConferenceFocus, A202AcceptsTheSubscriptionAsA200Does)
{
    ASSERT_TRUE(startFocus({"--subscribe-status", "202"}));
    VelkCall call = placeGroupCall();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CONFERENCE_SUBSCRIBED)) << trace();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_USER_STATUS)) << trace();
    EXPECT_EQ(call.participantUris().size(), 2);
    EXPECT_FALSE(call.conferenceSubscriptionCallId().isEmpty());
    EXPECT_GT(onLoopValue([&] { return call.data()->subscription_refresh_time; }), 0);
    EXPECT_TRUE(onLoopValue([&] { return call.data()->conference_dialog != nullptr; }));
    EXPECT_NE(trace().find("SIP/2.0 202 Accepted"), std::string::npos) << trace();
    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED));
}

TEST_F(ConferenceFocus, ARefusedSubscriptionIsForgotten)
{
    ASSERT_TRUE(startFocus({"--subscribe-status", "403"}));
    VelkCall call = placeGroupCall();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ESTABLISHED)) << trace();
    // Both conditions are needed: the trace shows that the server sent the 403, and the cleared
    // Call-ID shows that the core has acted on it.
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) {
        return trace().find("SIP/2.0 403 Refused") != std::string::npos &&
            onLoopValue([&] { return call.data()->conference_callid == nullptr; });
    }, 5000)) << trace();
    EXPECT_EQ(find(raised(), VELK_EVENT_CONFERENCE_SUBSCRIBED), nullptr);
    EXPECT_EQ(onLoopValue([&] { return call.data()->subscription_refresh_time; }), 0);
    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED));
}

TEST_F(ConferenceFocus, ATerminatedSubscriptionIsForgottenAndRenewedAnew)
{
    ASSERT_TRUE(startFocus({"--terminate", "deactivated"}));
    VelkCall call = placeGroupCall();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CONFERENCE_SUBSCRIBED)) << trace();
    // "terminated;reason=deactivated": the subscription, its dialog and its renewal go.
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) {
        return onLoopValue([&] {
            return call.data()->conference_callid == nullptr && call.data()->conference_dialog == nullptr &&
                call.data()->subscription_refresh_time == 0;
        });
    }, 5000)) << trace();
    // The next renewal, after a refresh re-INVITE, is a new subscription outside any dialog.
    sip().onLoop([&] {
        // Second 1 of the Unix epoch is long past, so the refresh is due at once.
        call.data()->session_refresh_time = 1;
        velk_sessions_refresh(sip().core, static_cast<int>(time(nullptr)));
    });
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) {
        int subscribed = 0;
        for (const Raised& event : raised())
            subscribed += event.code == VELK_EVENT_CONFERENCE_SUBSCRIBED;
        // The count includes the subscription from the start of the call, so 2 means that one new
        // one was accepted.
        return subscribed == 2;
    }, 8000)) << trace();
    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED));
}

TEST_F(ConferenceFocus, RefreshReinviteEstablishesAgainInsideTheDialog)
{
    ASSERT_TRUE(startFocus());
    VelkCall call = placeGroupCall();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_USER_STATUS)) << trace();
    const int now = static_cast<int>(time(nullptr));
    // The 200 granted 3600 s: the refresh is due 100 s before that.
    EXPECT_NEAR(onLoopValue([&] { return call.data()->session_refresh_time; }), now + 3500, 5);
    sip().onLoop([&] {
        // One second before the time passed to velk_sessions_refresh(), so the refresh counts as
        // due.
        call.data()->session_refresh_time = now - 1;
        velk_sessions_refresh(sip().core, now);
    });
    EXPECT_EQ(onLoopValue([&] { return call.data()->session_refresh_time; }), 0); // cleared before the re-INVITE
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) {
        int established = 0;
        for (const Raised& event : raised())
            established += event.code == VELK_EVENT_CALL_ESTABLISHED;
        // The first event is the call itself and the second is the 200 to the re-INVITE.
        return established == 2;
    }, 5000)) << trace();
    EXPECT_GT(onLoopValue([&] { return call.data()->session_refresh_time; }), now);
    const std::string text = trace();
    const size_t first = text.find("INVITE sip:team@poc.test SIP/2.0");
    // A request inside the dialog goes to the address the server gave as its contact, not to the
    // group. Together with the unchanged Call-ID this tells a re-INVITE from a new call.
    const size_t second = text.find("INVITE sip:focus@127.0.0.1", first);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_NE(text.find("Call-ID: " + std::string(call.callId().constData()), second), std::string::npos);
    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED));
}

TEST_F(ConferenceFocus, StateReadsStaySafeWhileEach200ReplacesTheDialog)
{
    ASSERT_TRUE(startFocus());
    VelkCall call = placeGroupCall();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ESTABLISHED)) << trace();
    // The application reads the call's state on its own thread while refresh re-INVITEs'
    // 200s make new dialogs on the events thread.
    std::atomic<bool> reading{true};
    std::atomic<int> connectedReads{0};
    // These reads deliberately bypass onLoopValue(): the test is about reading from another thread
    // while the dialog is being replaced.
    std::thread reader([&] {
        while (reading) {
            const bool connected = call.isConnected() && velk_call_is_connected(call.data());
            connectedReads += connected && call.state() != VELK_CALL_STATE_NONE;
        }
    });
    const int rounds = 8;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        sip().onLoop([&] {
            call.data()->session_refresh_time = 1;
            velk_sessions_refresh(sip().core, static_cast<int>(time(nullptr)));
        });
        ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) {
            int established = 0;
            for (const Raised& event : raised())
                established += event.code == VELK_EVENT_CALL_ESTABLISHED;
            // The call itself raised one event and each finished round adds one, so round 0 waits
            // for 2 and round 7 for 9.
            return established == round + 2;
        }, 8000)) << trace();
    }
    // Cleared before join(), because the reader loops until it sees the change.
    reading = false;
    reader.join();
    // Shows that the reader did find the call connected at least once; otherwise the test could
    // pass without a real read.
    EXPECT_GT(connectedReads.load(), 0);
    EXPECT_TRUE(call.isConnected());
    call.hangup();
    ASSERT_TRUE(waitForEvent(VELK_EVENT_CALL_ENDED));
}

TEST_F(ConferenceFocus, SnapshotRestoresEachCallAsWhatItWas)
{
    ASSERT_TRUE(startFocus());
    VelkCall group = placeGroupCall();
    VelkList<VelkUser> bob;
    bob.append(VelkUser("sip:bob@poc.test", "Bob"));
    // Placed after the group call, which gives the numbering in the snapshot: the group is 1 and
    // bob is 2.
    sip().onLoop([&] { velk_call_adhoc(sip().core, bob); });
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) {
        int established = 0;
        for (const Raised& event : raised())
            established += event.code == VELK_EVENT_CALL_ESTABLISHED;
        return established == 2;
    }, 8000)) << trace();
    // Adds a third session that the snapshot must leave out, as the saved count of 2 below shows.
    sip().onLoop([&] { velk_sessions_call_pre_established(sip().core); });

    LogCapture log;
    // Saved and cleared in one closure on the events thread, so no message is handled there in
    // between. Saving comes first, as clearing takes away the calls to be saved.
    sip().onLoop([&] {
        velk_sessions_save_snapshot(sip().core);
        // The connection is gone: the calls end here without signalling.
        velk_sessions_clear(velk_get_sessions(sip().core).data());
    });
    EXPECT_TRUE(log.contains("[session]: snapshot: Saved 2 session(s):")) << trace();
    EXPECT_TRUE(log.contains("[session]: snapshot: 1. sip:team@poc.test"));
    EXPECT_TRUE(log.contains("[session]: snapshot: 2. sip:bob@poc.test"));

    SetUp(); // forget the events so far
    sip().onLoop([&] { velk_sessions_restore_snapshot(sip().core); });
    // The restored calls are in the list as soon as the restore returns, before the server has
    // answered them.
    const VelkList<VelkCall> calls = velk_sessions_get_calls(sip().core);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_STREQ(calls.at(0).group().uri(), "sip:team@poc.test");
    EXPECT_EQ(calls.at(1).type(), VELK_CALL_TYPE_ONE_TO_ONE);
    EXPECT_STREQ(calls.at(1).contact().uri(), "sip:bob@poc.test");
    int outgoing = 0;
    for (const Raised& event : raised())
        outgoing += event.code == VELK_EVENT_CALL_OUTGOING;
    EXPECT_EQ(outgoing, 2);
    // The one-to-one call goes back to the conference factory, not to an empty group URI.
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) {
        const std::string now = trace();
        size_t count = 0;
        for (size_t at = now.find("INVITE sip:poc.test;session=1-1"); at != std::string::npos;
             at = now.find("INVITE sip:poc.test;session=1-1", at + 1))
            ++count;
        // The trace still holds the INVITE of the first call to bob, so the restored one is the
        // second.
        return count == 2;
    }, 5000)) << trace();
    // What the restored calls set going must be over before the events are forgotten: each
    // is established and has had the NOTIFY of its own subscription, the last message the
    // focus sends for it (a join's NOTIFY to the other call goes out before the joiner's 200).
    ASSERT_TRUE(sip().waitFor([&](const SipHarness::Outcomes&) {
        const std::vector<Raised> events = raised();
        // The pointers of the restored calls are compared as well as the codes, so two events of
        // one call cannot stand in for the other call.
        for (int i = 0; i < calls.size(); ++i) {
            bool established = false, informed = false;
            for (const Raised& event : events) {
                established |= event.code == VELK_EVENT_CALL_ESTABLISHED && event.call == calls.at(i).data();
                informed |= event.code == VELK_EVENT_CALL_USER_STATUS && event.call == calls.at(i).data();
            }
            if (!established || !informed)
                return false;
        }
        return true;
    }, 8000)) << trace();
    // A second restore has nothing left to call.
    SetUp();
    sip().onLoop([&] { velk_sessions_restore_snapshot(sip().core); });
    EXPECT_TRUE(raised().empty());
    (void)group;
}

} // namespace
