// The call record and the sessions of a core: creation, lookups with their references, the
// end of a call with its events, the active call, the SSRC map, and floor traffic from four
// threads at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <QJsonArray>

#include "log_capture.h"
#include "test_session_support.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_event.h"
#include "velk_event_delivery.h"
#include "velk_session.h"
#include "velk_call.h"
#include "velk_call_handle.h"
#include "velk_xml_sip.h"
#include "velk_talkburst.h"

using namespace SessionTest;

namespace {

// Reads the count under the object's own mutex, because other threads may take or drop references
// meanwhile. The result is a snapshot, so comparing two of them means something only while nothing
// else is using the call.
int refcount(VelkCallData* call)
{
    pthread_mutex_lock(&call->object.mutex);
    int count = call->object.refcount;
    pthread_mutex_unlock(&call->object.mutex);
    return count;
}

// Gives each test a connected core of its own. Events from connecting are cleared in SetUp, so
// tests can count and index events from zero. A test owns a reference to each call it creates and
// drops it before TearDown frees the core.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = newConnectedCore();
        ASSERT_NE(core, nullptr);
        clearEvents();
    }
    void TearDown() override { velk_free(core); }
    void remove(VelkCallData* call, int reason)
    {
        // Calls are removed on the events thread. The lambda holds this function's parameters by
        // reference, so it must have run before the function returns; the tests also read the
        // events right after.
        onEventsThread(core, [&] { velk_sessions_remove_call(core->sessions, call, reason); });
    }
    velk* core = nullptr;
};

TEST_F(Sessions, CreationRefusesAnUnknownDirection)
{
    LogCapture log;
    // A broken precondition is logged and answered with null. The logged name is that of
    // velk_call_new_full, which the call made here ends up in.
    EXPECT_EQ(velk_call_new_with_id(core, "nodir@127.0.0.1", VELK_CALL_DIRECTION_UNKNOWN), nullptr);
    EXPECT_TRUE(log.contains("Assumption 'direction != VELK_CALL_DIRECTION_UNKNOWN' failed in velk_call_new_full"));
    VelkCallData* call = velk_call_new_with_id(core, "fresh@127.0.0.1", VELK_CALL_DIRECTION_INCOMING);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->type, VELK_CALL_TYPE_UNKNOWN);
    EXPECT_EQ(call->ptime, 160);
    EXPECT_EQ(call->maxptime, 400u);
    // Real RTP sequence numbers run from 0 to 65535, so -1 cannot be taken for one that was
    // received.
    EXPECT_EQ(call->last_recv_seq, -1);
    EXPECT_EQ(call->last_tbcp_subtype, -1);
    EXPECT_EQ(call->tbcp_priority, 3);
    EXPECT_EQ(floorState(call), VELK_TB_IDLE_NOT_PLAYING);
    // The one reference is the caller's, so the unref at the end of the test is the last.
    EXPECT_EQ(refcount(call), 1);
    uint16_t port = velk_call_get_local_rtp_port(call);
    // RTP takes the even port by convention, which leaves the odd one above it for control
    // traffic.
    EXPECT_EQ(port % 2, 0);
    EXPECT_GE(port, 40000);
    velk_call_unref(call);
}

TEST_F(Sessions, LookupsHandOutReferences)
{
    VelkCallData* group = newCall(core, "group@127.0.0.1", 0);
    VelkCallData* pre = newCall(core, "pre@127.0.0.1", 0, false);
    // The type is changed by hand after creation. The lists further down depend on it: this call
    // is missing from the ordinary ones and is counted among the pre-established sessions.
    pre->type = VELK_CALL_TYPE_PRE_ESTABLISHED;
    velk_call_set_conference_subscription_id(group, "sub-1@127.0.0.1");
    // Taken once both calls are set up, so later differences come from the lookups alone.
    int before = refcount(group);

    VelkCallData* found = velk_call_get_by_callid(core, "group@127.0.0.1");
    EXPECT_EQ(found, group);
    // A successful lookup adds a reference that the caller must drop. Three lookups and three
    // unrefs bring the count back to before, which is checked below.
    EXPECT_EQ(refcount(group), before + 1);
    velk_call_unref(found);
    // The id is one character short, so a comparison by prefix would wrongly find the call.
    EXPECT_EQ(velk_call_get_by_callid(core, "group@127.0.0.") , nullptr) << "exact comparison";
    found = velk_call_get_by_rtp_session(core, group->rtp_session);
    EXPECT_EQ(found, group);
    velk_call_unref(found);
    found = velk_call_get_by_conference_state_callid(core, "sub-1@127.0.0.1");
    EXPECT_EQ(found, group);
    velk_call_unref(found);
    EXPECT_EQ(refcount(group), before);

    VelkList<VelkCall> calls = velk_sessions_get_calls(core);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.at(0).data(), group);
    EXPECT_EQ(velk_sessions_get_pre_established(core->sessions).size(), 1);
    EXPECT_EQ(velk_sessions_find_call_for_contact(core, VelkGroup("sip:group@poc.test", "Other name")).data(), group);
    // A URI that no call has gives a null handle.
    EXPECT_TRUE(velk_sessions_find_call_for_contact(core, VelkGroup("sip:else@poc.test", "")).isNull());
    velk_call_unref(group);
    velk_call_unref(pre);
}

TEST_F(Sessions, EndingACallAndTheActiveCall)
{
    VelkCallData* a = newCall(core, "a@127.0.0.1", 0);
    VelkCallData* b = newCall(core, "b@127.0.0.1", 0, false);
    VelkCallData* pre = newCall(core, "pre-end@127.0.0.1", 0, false);
    pre->type = VELK_CALL_TYPE_PRE_ESTABLISHED;
    clearEvents();

    // Two events come in a fixed order: first the change of the active call, then the end of the
    // old one. The active call event carries the new call's address in a, and the end event
    // carries the reason in b.
    remove(a, VELK_CALL_END_BYE_RECEIVED);
    std::vector<RecordedEvent> seen = events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, VELK_EVENT_ACTIVE_CALL);
    EXPECT_EQ(seen[0].a, reinterpret_cast<intptr_t>(b)) << "the other connected call becomes active";
    EXPECT_EQ(seen[1].code, VELK_EVENT_CALL_ENDED);
    EXPECT_EQ(seen[1].b, VELK_CALL_END_BYE_RECEIVED);
    // The call has left its core, but the test's reference keeps the record alive. Its id, type
    // and group stay readable, so whoever still holds an ended call can tell which one it was.
    EXPECT_EQ(velk_call_core(a), nullptr) << "detached";
    EXPECT_STREQ(a->callid, "a@127.0.0.1");
    EXPECT_EQ(a->type, VELK_CALL_TYPE_PREARRANGED);
    EXPECT_STREQ(a->group.uri(), "sip:group@poc.test");

    clearEvents();
    // Removing a call twice must not drop a second reference, or the record would be freed while
    // the test still holds it. The count is taken before and compared after.
    int held = refcount(a);
    remove(a, VELK_CALL_END_LOCAL); // not listed any more
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(refcount(a), held);

    remove(pre, VELK_CALL_END_LOCAL);
    EXPECT_EQ(countEvents(VELK_EVENT_CALL_ENDED), 0) << "a pre-established session ends silently";

    remove(b, VELK_CALL_END_LOCAL);
    seen = events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, VELK_EVENT_ACTIVE_CALL);
    EXPECT_EQ(seen[0].a, 0) << "no call left to make active";
    velk_call_unref(a);
    velk_call_unref(b);
    velk_call_unref(pre);
}

TEST_F(Sessions, AnUnconnectedCallIsNeverMadeActive)
{
    // The last argument leaves the call unconnected. Both the getter and the events are checked,
    // so a brief activation that was taken back would show as well.
    VelkCallData* call = newCall(core, "early@127.0.0.1", 0, true, false);
    EXPECT_EQ(velk_sessions_get_active_call(velk_get_sessions(core)), nullptr);
    EXPECT_EQ(countEvents(VELK_EVENT_ACTIVE_CALL), 0);
    velk_call_unref(call);
}

TEST_F(Sessions, ClearingEndsEveryCallWithReasonEight)
{
    VelkCallData* a = newCall(core, "clear-a@127.0.0.1", 0);
    VelkCallData* b = newCall(core, "clear-b@127.0.0.1", 0, false);
    clearEvents();
    onEventsThread(core, [&] { velk_sessions_clear(core->sessions); });
    // Two calls give three events. The active call is reset once, to 0, before either call ends;
    // removing them one at a time would have made b active in between. Which call ends first is
    // left open.
    std::vector<RecordedEvent> seen = events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].code, VELK_EVENT_ACTIVE_CALL);
    EXPECT_EQ(seen[0].a, 0);
    for (int i : {1, 2}) {
        EXPECT_EQ(seen[i].code, VELK_EVENT_CALL_ENDED);
        EXPECT_EQ(seen[i].b, VELK_CALL_END_LOCAL);
    }
    // The sessions have dropped their references, so one each is left, the test's own.
    EXPECT_EQ(refcount(a), 1);
    EXPECT_EQ(refcount(b), 1);
    velk_call_unref(a);
    velk_call_unref(b);
}

TEST_F(Sessions, EndingAGrantedCallReleasesTheFloorOnce)
{
    PocServer server;
    ASSERT_TRUE(server.start(1, {"--copies", "1"}));
    VelkCallData* call = newCall(core, "granted-end@127.0.0.1", server.rtpPort(0));
    server.peer(0, velk_call_get_local_rtp_port(call));
    {
        // The granted state is written directly, without asking the server for the floor. The lock
        // is needed because other threads work on the same state.
        std::lock_guard<std::mutex> lock(call->talkburst->lock);
        call->talkburst->state = VELK_TB_GRANTED;
    }
    clearEvents();
    remove(call, VELK_CALL_END_LOCAL);
    EXPECT_TRUE(server.waitReceived(0, 4, 4, 2000));
    // Waiting for four messages shows that at least four came. The pause gives a fifth time to
    // arrive, so that the equality below means exactly four.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.received(0, 4), 4) << "one release of four copies";
    // Walks through the event codes from granted to revoked and so depends on their being
    // consecutive numbers. The application learns of the end from the call event and gets no floor
    // news with it.
    for (int code = VELK_EVENT_TALKBURST_GRANTED; code <= VELK_EVENT_TALKBURST_REVOKED; ++code)
        EXPECT_EQ(countEvents(code), 0);
    EXPECT_EQ(countEvents(VELK_EVENT_CALL_ENDED), 1);
    // The release is sent without moving the floor state, which still reads granted afterwards.
    EXPECT_EQ(floorState(call), VELK_TB_GRANTED);
    velk_call_unref(call);
}

/* Takes note, when the application hears that a call ended, of whether the engine's
 * statistics line for it was already logged. */
class StatsWitness : public VelkEventHandler {
public:
    // The results live outside the handler because the test gives its pointer away on installing
    // it. They are atomic since the handler may run on another thread than the test that reads
    // them.
    struct Seen {
        std::atomic<int> ended{0};
        std::atomic<bool> loggedFirst{false};
    };
    StatsWitness(Seen* seen, const LogCapture* log) : seen_(seen), log_(log) {}
    void handle(const VelkEvent& event) override
    {
        // Finds out whether the event is the end of a call. The using line brings back the base
        // class's other visit overloads, which the single override would otherwise hide; they do
        // nothing, so other events leave ended false.
        struct Visitor : NoopEventVisitor {
            using NoopEventVisitor::visit;
            void visit(const VelkCallEndedEvent&) override { ended = true; }
            bool ended = false;
        } visitor;
        event.accept(visitor);
        if (!visitor.ended)
            return;
        // The log is looked at before the counter goes up, so a reader that sees the new count
        // also sees the flag that belongs to it.
        seen_->loggedFirst = log_->contains("[call]: stats: peer=sip:group@poc.test ");
        ++seen_->ended;
    }

private:
    Seen* seen_;
    const LogCapture* log_;
};

// Reads one number out of a "name=value" log line. The space before and the equals sign after keep
// a name from matching inside a longer one, and both are skipped with the + 2: for " sent-pkts=12"
// at position 0 the digits begin at 11. stoull stops at the first character that is not a digit. A
// missing field gives 0, which fails the checks that use it.
uint64_t statsField(const std::string& line, const std::string& name)
{
    const size_t at = line.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 2));
}

TEST_F(Sessions, AnEndedCallLogsItsMediaStatisticsBeforeTheApplicationHearsOfIt)
{
    PocServer server;
    ASSERT_TRUE(server.start(1));
    setCapture(pacedTone());
    VelkCallData* call = newCall(core, "stats@127.0.0.1", server.rtpPort(0));
    server.peer(0, velk_call_get_local_rtp_port(call));
    ASSERT_EQ(velk_talk_request(core), 1);
    auto voiceAtServer = [&] { return server.command("stats").value("rtp_received").toArray()[0].toInt(); };
    // Waits for three voice packets at the server, so that the statistics have something to count.
    ASSERT_TRUE(waitUntil([&] { return voiceAtServer() >= 3; }, 5000));
    velk_talk_stop(core);
    // The floor is idle before the server's count is read, so heard belongs to a finished talk
    // burst.
    ASSERT_TRUE(waitForEvents(VELK_EVENT_TALKBURST_IDLE, 1, 5000, call));
    const int heard = voiceAtServer();

    LogCapture log;
    StatsWitness::Seen seen;
    velk_set_event_handler(static_cast<VelkCore*>(core), new StatsWitness(&seen, &log));
    remove(call, VELK_CALL_END_LOCAL); // runs after the installation, which was posted first
    EXPECT_EQ(seen.ended.load(), 1);
    EXPECT_TRUE(seen.loggedFirst.load());
    const int at = log.find("[call]: stats: peer=");
    // A negative index means that the line was not logged, and the test must stop before using it
    // below.
    ASSERT_GE(at, 0);
    const std::string line = log.texts()[static_cast<size_t>(at)];
    // The server may have received fewer packets than were sent, as UDP can lose some, so sent is
    // checked as a lower bound. With three packets, 300 msec means 100 msec each.
    EXPECT_GE(statsField(line, "sent-pkts"), static_cast<uint64_t>(heard)) << line;
    EXPECT_GT(statsField(line, "sent-bytes"), 0u) << line;
    EXPECT_GE(statsField(line, "sent-msec"), 300u) << line;

    // An ended call without a call object has nothing to report.
    log.clear();
    onEventsThread(core, [&] { velk_event_emit(core, VELK_EVENT_CALL_ENDED, 0, VELK_CALL_END_LOCAL, nullptr); });
    EXPECT_FALSE(log.contains("[call]: stats:"));
    // The event without a call still reaches the application; it is just the statistics line that
    // is left out.
    EXPECT_EQ(seen.ended.load(), 2);
    velk_call_unref(call);
    setCapture(nullptr);
}

/* The application reads a call's participants on its own thread while conference NOTIFYs
 * replace them on the events thread. */
TEST_F(Sessions, ParticipantsReadWhileNotifiesReplaceThem)
{
    // Builds one user element of a conference document, with the URI doubling as the display text.
    auto member = [](const std::string& uri) {
        return "<user entity=\"" + uri + "\" state=\"full\"><endpoint><display-text>" + uri +
               "</display-text><status>connected</status></endpoint></user>";
    };
    VelkCallData* call = newCall(core, "members@127.0.0.1", 0);
    ASSERT_NE(call, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        VelkCall handle(call);
        while (!done.load()) {
            const VelkList<VelkUser> users = handle.participantUris();
            // Each NOTIFY lists two users, the steady one and one that changes, and before the
            // first there may be none. Three would mean that an old and a new list had been mixed.
            EXPECT_LE(users.size(), 2);
            ++reads;
        }
    });
    for (int version = 1; version <= 200; ++version) {
        const std::string uri = "sip:member" + std::to_string(version) + "@poc.test";
        const std::string body =
            "<?xml version=\"1.0\"?>\n<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
            "entity=\"sip:team@poc.test\" state=\"full\" version=\"" + std::to_string(version) + "\"><users>"
            + member("sip:steady@poc.test") + member(uri) + "</users></conference-info>";
        // The lambda refers to call and body, and body is gone after this round, so the update
        // must be done before the loop goes on.
        onEventsThread(core, [&] { velk_call_update_participants(call, VelkConferenceInfo(body.c_str())); });
    }
    // The 200 updates may be over before the reader thread gets to run. Waiting for at least one
    // read keeps the test from passing without any.
    while (reads.load() == 0)
        std::this_thread::yield();
    done = true;
    reader.join();
    const VelkList<VelkUser> last = VelkCall(call).participantUris();
    ASSERT_EQ(last.size(), 2);
    // The steady user stands first in the document but second here, so the list does not follow
    // the document's order. The members of the 199 earlier versions are gone.
    EXPECT_STREQ(last.at(0).uri(), "sip:member200@poc.test");
    EXPECT_STREQ(last.at(1).uri(), "sip:steady@poc.test");
    EXPECT_EQ(countEvents(VELK_EVENT_CALL_USER_STATUS, call), 200);
    velk_call_unref(call);
}

TEST_F(Sessions, TheSsrcMapKeepsTheNewestHundred)
{
    VelkCallData* call = newCall(core, "ssrc@127.0.0.1", 0);
    LogCapture log;
    velk_call_ssrc_add_mapping(call, 5, "sip:five@poc.test", "Five");
    // A second entry for a known SSRC is refused and not merged, so the first name stays.
    velk_call_ssrc_add_mapping(call, 5, "sip:five@poc.test", "Renamed");
    EXPECT_STREQ(velk_call_ssrc_lookup(call, 5).name(), "Five");
    EXPECT_TRUE(log.contains("Already in map"));
    // The loop adds 99 entries, 100 to 198. With the two already there that makes 101, one over
    // the limit, so exactly one has to go; 5 was added after the call's own SSRC and stays.
    for (uint32_t s = 100; s < 199; ++s) // with the own SSRC and 5: 101 entries
        velk_call_ssrc_add_mapping(call, s, "sip:x@poc.test", "X");
    EXPECT_EQ(call->ssrc_map->size(), 100);
    EXPECT_TRUE(velk_call_ssrc_lookup(call, call->ssrc).isNull()) << "the oldest went first";
    EXPECT_FALSE(velk_call_ssrc_lookup(call, 5).isNull());
    // Without a nickname the entry is refused as a whole and the lookup finds nothing.
    velk_call_ssrc_add_mapping(call, 7, "sip:seven@poc.test", nullptr);
    EXPECT_TRUE(log.contains("Assumption 'nickname != NULL' failed"));
    EXPECT_TRUE(velk_call_ssrc_lookup(call, 7).isNull());
    velk_call_unref(call);
}

/* The talk operations on the command thread, TBCP and voice on the events thread, the
 * playback pull on an audio thread and the send thread, all on one call at once. */
TEST(SessionThreads, FloorTrafficFromFourThreads)
{
    PocServer server;
    ASSERT_TRUE(server.start(2));
    velk* core = newConnectedCore();
    ASSERT_NE(core, nullptr);
    setCapture(pacedTone());
    VelkCallData* call = newCall(core, "four-threads@127.0.0.1", server.rtpPort(0));
    int local = velk_call_get_local_rtp_port(call);
    server.peer(0, local);
    clearEvents();

    std::atomic<bool> stop{false};
    // One round takes 350 ms, so about eight fit into the three seconds. The last stop is followed
    // by the next request at once, without a pause. Results are ignored, since a request may well
    // be refused while someone else has the floor.
    std::thread command([&] {
        while (!stop) {
            velk_talk_request(core);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            velk_talk_stop(core);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            velk_talk_preempt(core);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            velk_talk_stop(core);
        }
    });
    std::thread audio([&] {
        int16_t samples[160];
        while (!stop) {
            // The call is named by its id and not by pointer, so it is looked up again at each
            // pull while the other threads use it. 160 samples every 20 ms make 8000 a second.
            velk_audio_get(core, "four-threads@127.0.0.1", 160, samples);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread talker([&] { // another participant's voice and the server's floor news
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(local));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (uint16_t seq = 1; !stop; ++seq) {
            // A 12-byte RTP header and 14 payload bytes left at zero. 0x80 is RTP version 2
            // without extras, and 96 is the payload type with the marker bit clear.
            uint8_t packet[26] = {0x80, 96};
            packet[2] = static_cast<uint8_t>(seq >> 8);
            packet[3] = static_cast<uint8_t>(seq);
            // 800 ticks are 100 ms at 8000 a second, while a packet goes out every 40 ms, so voice
            // arrives faster than its timestamps advance.
            uint32_t ts = seq * 800u;
            // Writes the timestamp in network byte order, highest byte first: for seq 3 it is
            // 2400, or 0x960, stored as 00 00 09 60.
            for (int i = 0; i < 4; ++i)
                packet[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
            // Bytes 8 to 11 hold the SSRC, so this makes it 0x42 in each packet, one and the same
            // speaker.
            packet[11] = 0x42;
            sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            // Every seventh packet, about 280 ms apart, the server changes the floor: take at 7,
            // 21 and so on, idle at 14, 28 and so on.
            if (seq % 7 == 0)
                server.command(seq % 14 ? "take" : "idle");
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        close(fd);
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The three threads use the core and this flag by reference, so they are joined before the
    // events are read and before the call and the core are let go.
    stop = true;
    command.join();
    audio.join();
    talker.join();

    std::set<std::thread::id> raisers;
    for (const RecordedEvent& e : events())
        if (e.code >= VELK_EVENT_TALKBURST_GRANTED && e.code <= VELK_EVENT_PLAYBACK_STARTED)
            raisers.insert(e.thread);
    EXPECT_GE(raisers.size(), 2u) << "floor news from the command thread and the events thread at least";
    // Without a single grant the threads would not have met over a held floor, and the test would
    // show little.
    EXPECT_GT(countEvents(VELK_EVENT_TALKBURST_GRANTED, call), 0);
    velk_call_unref(call);
    velk_free(core);
    setCapture(nullptr);
}

} // namespace
