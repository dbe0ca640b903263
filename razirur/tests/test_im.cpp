// The IM service of a real core against scripted SIP peers (sipp) and the content test server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QTemporaryDir>

#include "event_recorder.h"
#include "log_capture.h"
#include "test_media_upload_server.h"
#include "test_sip_support.h"
#include "testbed.h"
#include "velk.h"
#include "velk_event_delivery.h"
#include "velk_im_core.h"
#include "velk_session.h"
#include "velk_message_db.h"
#include "velk_settings.h"

namespace {

// One event as the handler saw it. The Call-ID and the flags are taken out at once, so that a
// later change to the message cannot alter what was noted.
struct Posted {
    int code;
    VelkMessage message;
    std::string callId;
    uint32_t flags; // as the message showed when it was posted
    bool onEventsThread;
};

// Shared by the fixture and the handler given to the core, and locked because events are posted
// from the thread that calls send as well as from the events thread.
struct PostedLog {
    std::mutex mutex;
    std::vector<Posted> events;
};

/* The application's handler: notes every message event with the message as it then was. */
class MessageEvents : public VelkEventHandler {
public:
    MessageEvents(std::shared_ptr<PostedLog> log, velk* core) : log_(std::move(log)), core_(core) {}
    void handle(const VelkEvent& event) override
    {
        // The recorder is visited by the event and ends up holding its code and message.
        KindRecorder kind;
        event.accept(kind);
        // Relies on the message event codes lying in one unbroken range from RECEIVED to ERROR; a
        // code outside it is ignored.
        if (kind.code < VELK_EVENT_MESSAGE_RECEIVED || kind.code > VELK_EVENT_MESSAGE_ERROR)
            return;
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->events.push_back({kind.code, kind.message, kind.message.callId(), kind.message.flags(),
                                velk_is_events_thread(core_)});
    }

private:
    std::shared_ptr<PostedLog> log_;
    velk* core_;
};

const VelkContact kBob("sip:bob@poc.test", "Bob");

// Holds one core with its own message store and, once startPeer() has run, a scripted peer
// connected to it. Without a peer there is no transport, which some failure tests use on purpose.
class ImService : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }

    // Replaces the core, the store and the event log, so a test can run several cases from a clean
    // start.
    void fresh()
    {
        sipp.reset();
        // The old core has to be gone before the next is built; a single reset(new SipHarness)
        // would build the new one first.
        harness.reset();
        harness.reset(new SipHarness);
        ASSERT_NE(core(), nullptr);
        ASSERT_TRUE(storeDir.isValid());
        VelkSettingsData* settings = core()->settings.data();
        velk_settings_set_string(settings, VELK_SETTINGS_POC_SCHEME, "sip");
        velk_settings_set_string(settings, VELK_SETTINGS_POC_USER, "alice");
        velk_settings_set_string(settings, VELK_SETTINGS_POC_DOMAIN, "poc.test");
        velk_settings_set_string(settings, VELK_SETTINGS_POC_USER_NICKNAME, "Alice");
        // A new directory per run, db1, db2 and so on, gives each core an empty store inside the
        // one temporary directory.
        dbDir = storeDir.path() + "/db" + QString::number(++runs);
        velk_settings_set_string(settings, VELK_SETTINGS_MESSAGE_DATABASE_DIR, dbDir.toUtf8().constData());
        posted = std::make_shared<PostedLog>();
        velk_set_event_handler(core(), new MessageEvents(posted, core()));
        harness->onLoop([] {}); // the handler is installed on the events thread
        im = VelkIm::im(core());
    }

    VelkCore* core() { return harness->core; }

    /* sipp plays the proxy; the core's transport is connected to it. */
    void startPeer(const std::string& scenario, std::map<std::string, std::string> keys = {}, int timeout = 20)
    {
        Testbed::Sipp::Options options;
        options.scenario = "messages/" + scenario;
        options.remote = "127.0.0.1:" + std::to_string(Testbed::freePort());
        options.transport = Testbed::Transport::Tcp;
        options.localPort = Testbed::freePort();
        // emplace leaves a service key given by the caller as it is.
        keys.emplace("service", "alice");
        options.keys = keys;
        options.timeoutSeconds = timeout;
        sipp.reset(new Testbed::Sipp(options));
        std::string error;
        // The peer must be listening before the core connects over TCP.
        ASSERT_TRUE(sipp->start(&error)) << error;
        harness->configure("alice", "poc.test", "secret",
                           "sip:127.0.0.1:" + std::to_string(options.localPort) + ";transport=tcp", VELK_TRANSPORT_TCP);
        ASSERT_TRUE(harness->connect(VELK_TRANSPORT_TCP)) << sipp->report();
    }

    std::vector<Posted> events()
    {
        // Returns a copy, so callers can search it while further events arrive.
        std::lock_guard<std::mutex> lock(posted->mutex);
        return posted->events;
    }

    std::vector<Posted> eventsOf(int code)
    {
        std::vector<Posted> chosen;
        for (const Posted& p : events())
            if (p.code == code)
                chosen.push_back(p);
        return chosen;
    }

    bool waitForEvents(int code, size_t count, int ms = 10000)
    {
        // Looks at the recorded events again until there are at least count of them, or gives up
        // after ms. More than count also passes.
        return harness->waitFor([&](const SipHarness::Outcomes&) { return eventsOf(code).size() >= count; }, ms);
    }

    VelkMessage storedMessage(const char* callId)
    {
        // Reads the row from the store, which can differ from a message object the test still
        // holds.
        return velk_message_db_message_by_call_id(velk_get_message_db(core()), callId);
    }

    /* A statement on the core's store file through a connection of the test's own (the core's
     * store makes the table first). */
    void runOnStore(const char* statement)
    {
        (void)velk_message_db_count_context(velk_get_message_db(core()), VELK_MESSAGE_CONTEXT_USER, 8);
        {
            // The inner block ends the life of the connection object and its query before
            // removeDatabase, which Qt requires.
            QSqlDatabase probe = QSqlDatabase::addDatabase("QSQLITE", "probe");
            probe.setDatabaseName(dbDir + "/messages.db");
            ASSERT_TRUE(probe.open());
            EXPECT_TRUE(QSqlQuery(probe).exec(statement)) << statement;
            probe.close();
        }
        QSqlDatabase::removeDatabase("probe");
    }

    std::string receivedMessageRequest()
    {
        const std::string trace = sipp->messages();
        const size_t start = trace.find("MESSAGE sip:");
        // Cuts the first MESSAGE out of the trace, up to the dashes that set off the next entry.
        // No MESSAGE gives an empty string, which then fails the caller's searches.
        return start == std::string::npos ? std::string() : trace.substr(start, trace.find("----", start) - start);
    }

    std::string makeFile(const char* name)
    {
        const QString path = storeDir.path() + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // 1500 bytes of filler: the content is no image, and the MIME type comes from the test.
        file.write(QByteArray(1500, 'p'));
        return path.toStdString();
    }

    // Members are destroyed in reverse order: the peer before the core, and the directory last, so
    // the store's files exist until the core is closed.
    QTemporaryDir storeDir;
    QString dbDir;
    int runs = 0;
    std::unique_ptr<SipHarness> harness;
    std::unique_ptr<Testbed::Sipp> sipp;
    std::shared_ptr<PostedLog> posted;
    // Comes from the current core, so fresh() must fetch it again.
    VelkIm* im = nullptr;
};

} // namespace

/* 100 Trying changes nothing; any 2xx is a success, every other final answer a failure. */
TEST_F(ImService, FinalAnswerDecidesSentOrFailed)
{
    // The flags are bits: 1 outgoing, 2 pending, 4 failed, 8 unread. A sent message goes from 3 to
    // 1 as pending is cleared, a failed one from 3 to 5 as failed takes the place of pending.
    struct Case {
        const char* status;
        int event;
        uint32_t storedFlags;
    } cases[] = {
        {"200", VELK_EVENT_MESSAGE_SENT, 1},
        {"202", VELK_EVENT_MESSAGE_SENT, 1},
        {"404", VELK_EVENT_MESSAGE_ERROR, 5},
        {"486", VELK_EVENT_MESSAGE_ERROR, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case counts events from zero, so it needs a core and a log of its own.
        fresh();
        startPeer(std::string("uas_answer_") + c.status + ".xml");
        VelkTextMessage message(kBob, "Hello \"Bob\"");
        im->send(message);

        const std::string callId = message.callId();
        // 128 random bits: another sender cannot guess the key of our row.
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}@127\\.0\\.0\\.1$").match(QString::fromStdString(callId)).hasMatch())
            << callId;
        // No waiting is needed: the pending event is posted inside send(), on the calling thread.
        ASSERT_EQ(eventsOf(VELK_EVENT_MESSAGE_PENDING).size(), 1u);
        EXPECT_EQ(eventsOf(VELK_EVENT_MESSAGE_PENDING)[0].flags, 3u);
        EXPECT_FALSE(eventsOf(VELK_EVENT_MESSAGE_PENDING)[0].onEventsThread);
        // "MMM d, h:mm:ss": no leading zero on day or hour, no year.
        const QRegularExpression dateForm(R"(^\S+ [1-9]\d?, (1?\d|2[0-3]):[0-5]\d:[0-5]\d$)");
        EXPECT_TRUE(dateForm.match(QString(message.date())).hasMatch())
            << message.date();
        EXPECT_STREQ(message.localParty().uri(), "sip:alice@poc.test");

        ASSERT_TRUE(waitForEvents(c.event, 1)) << sipp->report();
        // The peer has to finish first, so that its trace holds the complete request when it is
        // read below.
        EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
        const std::vector<Posted> outcome = eventsOf(c.event);
        EXPECT_EQ(outcome[0].callId, callId);
        EXPECT_EQ(outcome[0].flags, 3u); // read before the change
        EXPECT_TRUE(outcome[0].onEventsThread);
        // Exactly one outcome: a message must not be reported both sent and failed.
        EXPECT_EQ(eventsOf(VELK_EVENT_MESSAGE_SENT).size() + eventsOf(VELK_EVENT_MESSAGE_ERROR).size(), 1u);
        EXPECT_EQ(storedMessage(callId.c_str()).flags(), c.storedFlags);
        EXPECT_EQ(message.flags(), 3u); // the sender's handle is not touched

        const std::string request = receivedMessageRequest();
        EXPECT_NE(request.find("MESSAGE sip:bob@poc.test SIP/2.0"), std::string::npos) << request;
        EXPECT_NE(request.find("Call-ID: " + callId), std::string::npos) << request;
        EXPECT_NE(request.find("To: \"Bob\" <sip:bob@poc.test>"), std::string::npos) << request;
        EXPECT_NE(request.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << request;
        EXPECT_NE(request.find("Hello \"Bob\""), std::string::npos) << request;
    }
}

/* Without a transport the request cannot leave: failed at once rather than pending for ever.
 * Sending the same handle again keeps its Call-ID and replaces its row. */
TEST_F(ImService, MessageThatCannotLeaveFailsAndASecondSendReusesItsCallId)
{
    VelkTextMessage message(kBob, "first");
    // No peer was started, so both the pending and the error event are there when send() returns.
    im->send(message);
    const std::string callId = message.callId();
    ASSERT_EQ(eventsOf(VELK_EVENT_MESSAGE_PENDING).size(), 1u);
    ASSERT_EQ(eventsOf(VELK_EVENT_MESSAGE_ERROR).size(), 1u);
    EXPECT_EQ(eventsOf(VELK_EVENT_MESSAGE_ERROR)[0].callId, callId);
    EXPECT_EQ(storedMessage(callId.c_str()).flags(), 5u);

    message.setText("again");
    im->send(message);
    EXPECT_EQ(std::string(message.callId()), callId);
    // Index 1 is the second send. Flags of 3 show it starting over as outgoing and pending.
    EXPECT_EQ(eventsOf(VELK_EVENT_MESSAGE_PENDING)[1].flags, 3u);
    const VelkList<VelkMessage> rows = im->userMessages("sip:bob@poc.test");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_STREQ(VelkTextMessage(rows.at(0)).text(), "again");
    EXPECT_EQ(rows.at(0).flags(), 5u);

    // update stores the message as it now is, without stamping it or an event.
    const size_t eventsBefore = events().size();
    // The handle is given flags 1 while the row says 5, so the changed row proves that update()
    // wrote it.
    message.setFlags(VELK_MESSAGE_FLAG_OUTGOING);
    im->update(message);
    EXPECT_EQ(storedMessage(callId.c_str()).flags(), 1u);
    EXPECT_EQ(events().size(), eventsBefore);
}

TEST_F(ImService, MessageWithoutRecipientIsStoredAndFails)
{
    LogCapture log;
    // An advert made from a group has context 3, which names no single recipient. It gets its row
    // all the same, and the failure is recorded there.
    VelkGroupAdvert toNobody(VelkGroup("sip:team@poc.test", "Team"));
    im->send(toNobody);
    EXPECT_TRUE(log.contains("[message]: const VelkContact VelkMessageImpl::outgoingRecipient() const: "
                             "Unexpected message context: 3"));
    EXPECT_TRUE(log.contains("[im]: Failed to create MESSAGE request!"));
    ASSERT_EQ(eventsOf(VELK_EVENT_MESSAGE_ERROR).size(), 1u);
    EXPECT_EQ(storedMessage(toNobody.callId()).flags(), 5u);
}

TEST_F(ImService, UnansweredMessageTimesOutAsFailed)
{
    // Both limits are raised above the 32 s: the peer stays for 45 s and the wait lasts 40 s,
    // where the defaults of 20 s and 10 s would end too early.
    startPeer("uas_silent.xml", {}, 45);
    VelkTextMessage message(kBob, "anyone?");
    im->send(message);
    // The transaction gives up after 64 x T1 = 32 s.
    ASSERT_TRUE(waitForEvents(VELK_EVENT_MESSAGE_ERROR, 1, 40000)) << sipp->report();
    EXPECT_EQ(storedMessage(message.callId()).flags(), 5u);
    EXPECT_TRUE(eventsOf(VELK_EVENT_MESSAGE_SENT).empty());
}

/* The peer sends one MESSAGE of each kind, and three the client cannot use. */
TEST_F(ImService, ReceivedMessagesAreStoredUnreadAndAnnounced)
{
    startPeer("uac_incoming.xml");
    LogCapture log;
    log.setEcho(getenv("VELK_TEST_ECHO") != nullptr);
    im->send(VelkTextMessage(kBob, "opening")); // the peer answers it, then sends its own
    // Six of the nine messages are usable; the other three account for the log lines checked
    // below.
    ASSERT_TRUE(waitForEvents(VELK_EVENT_MESSAGE_RECEIVED, 6)) << sipp->report();
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();
    EXPECT_TRUE(log.contains("[im]: Unknown content type"));
    EXPECT_TRUE(log.contains("[im]: Cannot get message text"));
    EXPECT_TRUE(log.contains("[im]: Cannot parse group advertisement body"));
    // The core answered every one of the nine with 200, usable or not.
    const std::string trace = sipp->messages();
    int answered = 0;
    // Takes the Call-ID that follows each 200 and counts those starting with "in". The 200 for our
    // own opening message is left out, as its Call-ID starts with a hex digit and i is none.
    for (size_t at = trace.find("SIP/2.0 200 OK"); at != std::string::npos; at = trace.find("SIP/2.0 200 OK", at + 1))
        answered += trace.compare(trace.find("Call-ID: ", at), 11, "Call-ID: in") == 0 ? 1 : 0;
    EXPECT_EQ(answered, 9) << trace;

    std::map<std::string, Posted> byPrefix;
    for (const Posted& p : eventsOf(VELK_EVENT_MESSAGE_RECEIVED)) {
        EXPECT_TRUE(p.onEventsThread);
        EXPECT_EQ(p.flags, 8u);
        EXPECT_STREQ(p.message.localParty().uri(), "sip:alice@poc.test");
        EXPECT_STRNE(p.message.date(), "");
        // The key is the part before the first dash, so a Call-ID that begins with in1- is filed
        // under in1.
        byPrefix[p.callId.substr(0, p.callId.find('-'))] = p;
    }
    ASSERT_EQ(byPrefix.size(), 6u);
    // Context 1 is a conversation with a user, 2 one with a group and 3 the service. A group
    // message such as in2 names its sender as well as the group, while in4 from the service names
    // neither.
    struct Expected {
        const char* prefix;
        int type;
        int context;
        const char* peer;
        const char* group;
    } expected[] = {
        {"in1", VELK_MESSAGE_TYPE_TEXT, 1, "sip:bob@poc.test", ""},
        {"in2", VELK_MESSAGE_TYPE_TEXT, 2, "sip:bob@poc.test", "sip:team@poc.test"},
        {"in3", VELK_MESSAGE_TYPE_CALLBACK_REQUEST, 1, "sip:bob@poc.test", ""},
        {"in4", VELK_MESSAGE_TYPE_GROUP_ADVERT, 3, "", ""},
        {"in5", VELK_MESSAGE_TYPE_GROUP_ADVERT, 1, "sip:carol@poc.test", ""},
        {"in6", VELK_MESSAGE_TYPE_MEDIA, 1, "sip:bob@poc.test", ""},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.prefix);
        const VelkMessage m = byPrefix[e.prefix].message;
        EXPECT_EQ(m.type(), e.type);
        EXPECT_EQ(m.context(), e.context);
        EXPECT_STREQ(m.peer().uri(), e.peer);
        EXPECT_STREQ(m.group().uri(), e.group);
    }
    EXPECT_NE(std::string(VelkTextMessage(byPrefix["in1"].message).text()).find("Hello Alice"), std::string::npos);
    EXPECT_STREQ(byPrefix["in2"].message.group().name(), "");
    EXPECT_STREQ(VelkGroupAdvert(byPrefix["in4"].message).group().uri(), "sip:team@poc.test");
    EXPECT_STREQ(VelkGroupAdvert(byPrefix["in5"].message).group().name(), "Team");
    const VelkMediaMessage media(byPrefix["in6"].message);
    EXPECT_STREQ(media.remoteUrl(), "http://content.test/f/1");
    EXPECT_STREQ(media.mimeType(), "image/png");
    EXPECT_STREQ(media.peer().name(), "Bob B"); // the From header's name, not the known user's
    EXPECT_STREQ(byPrefix["in1"].message.peer().name(), "Bob");

    // Bob's three are in1, in3 and in6. His message in2 went to the team and counts there, so the
    // users' total is 3 plus Carol's 1, which makes 4.
    EXPECT_EQ(im->unreadCountForUser("sip:bob@poc.test"), 3);
    EXPECT_EQ(im->unreadCountForUser("sip:carol@poc.test"), 1);
    EXPECT_EQ(im->unreadCountUsers(), 4);
    EXPECT_EQ(im->unreadCountForGroup("sip:team@poc.test"), 1);
    EXPECT_EQ(im->unreadCountGroups(), 1);
    EXPECT_EQ(im->unreadCountServer(), 1);
    EXPECT_TRUE(im->hasUnread());
    EXPECT_EQ(im->lastMessages().size(), 4); // bob, carol, the team and the service
    // One conversation's last message, and one message marked read: only that one is read.
    const VelkMessage lastOfBob = im->lastMessageOf(VELK_MESSAGE_CONTEXT_USER, "sip:bob@poc.test");
    EXPECT_STREQ(lastOfBob.callId(), byPrefix["in6"].message.callId());
    EXPECT_TRUE(lastOfBob.hasFlag(VELK_MESSAGE_FLAG_UNREAD));
    // The URI alone does not pick a conversation: Bob's URI under the group context finds nothing.
    EXPECT_TRUE(im->lastMessageOf(VELK_MESSAGE_CONTEXT_GROUP, "sip:bob@poc.test").isNull());
    im->markMessageRead(lastOfBob.callId());
    EXPECT_FALSE(storedMessage(lastOfBob.callId()).hasFlag(VELK_MESSAGE_FLAG_UNREAD));
    EXPECT_EQ(im->unreadCountForUser("sip:bob@poc.test"), 2);
    // An unknown Call-ID changes no count.
    im->markMessageRead("nobody@h");
    EXPECT_EQ(im->unreadCountForUser("sip:bob@poc.test"), 2);
    // lastOfBob still carries the unread flag it was read with, so writing it back brings Bob's
    // count from 2 to 3 again.
    im->update(lastOfBob); // unread again, as it came

    // Which conversation a call counts for depends on its type: the two group types take the
    // team's 1, one-to-one takes Bob's 3, and ad hoc takes none although both parties are set.
    struct CallCase {
        int type;
        int direction;
        int unread;
    } calls[] = {
        {VELK_CALL_TYPE_CHAT_GROUP, VELK_CALL_DIRECTION_OUTGOING, 1},
        {VELK_CALL_TYPE_PREARRANGED, VELK_CALL_DIRECTION_OUTGOING, 1},
        {VELK_CALL_TYPE_ONE_TO_ONE, VELK_CALL_DIRECTION_INCOMING, 3},
        {VELK_CALL_TYPE_ADHOC, VELK_CALL_DIRECTION_OUTGOING, 0},
    };
    for (const CallCase& c : calls) {
        SCOPED_TRACE(c.type);
        VelkCallData* data = velk_call_new_with_id(core(), ("call" + std::to_string(c.type) + "@h").c_str(),
                                                   static_cast<unsigned>(c.direction));
        ASSERT_NE(data, nullptr);
        data->type = c.type;
        data->group = VelkGroup("sip:team@poc.test", "Team");
        data->user = velk_get_user(core(), "sip:bob@poc.test", "Bob");
        EXPECT_EQ(im->unreadCountForCall(VelkCall(data)), c.unread);
        // Gives back the reference obtained from velk_call_new_with_id.
        velk_call_unref(data);
    }

    // Fetching a conversation marks it read as a side effect, so the unread counts have to be
    // checked before this point. serverMessages() does the same for the service.
    const VelkList<VelkMessage> withBob = im->userMessages("sip:bob@poc.test");
    ASSERT_EQ(withBob.size(), 4); // the opening message and three received
    for (int i = 0; i < withBob.size(); ++i)
        EXPECT_FALSE(withBob.at(i).hasFlag(VELK_MESSAGE_FLAG_UNREAD));
    EXPECT_EQ(im->unreadCountForUser("sip:bob@poc.test"), 0);
    EXPECT_EQ(im->serverMessages().size(), 1);
    EXPECT_EQ(im->unreadCountServer(), 0);

    // One of its messages is enough to name the conversation to delete; Carol's must remain.
    im->deleteConversation(withBob.at(0));
    EXPECT_EQ(im->userMessages("sip:bob@poc.test").size(), 0);
    EXPECT_EQ(im->unreadCountForUser("sip:carol@poc.test"), 1);
    im->deleteAll();
    EXPECT_EQ(im->lastMessages().size(), 0);
    EXPECT_FALSE(im->hasUnread());
}

/* The MESSAGE of a media message goes out only once the upload has given its URL. */
/* A crash between two statements of one change must not leave a half-changed or lost row:
 * the store is made to refuse the second step, as a crash there would cut it off. */
TEST_F(ImService, FailingAndResendingChangeTheRowAtOnceOrNotAtAll)
{
    // Marking failed: clearing pending must not go through without setting failed.
    runOnStore("CREATE TRIGGER cut BEFORE UPDATE ON Messages WHEN NEW.FLAGS & 4 = 4 BEGIN SELECT RAISE(ABORT, 'cut'); END;");
    VelkTextMessage message(kBob, "first");
    im->send(message); // no transport: it fails at once
    // The event is posted even though the store refused to record the failure.
    ASSERT_EQ(eventsOf(VELK_EVENT_MESSAGE_ERROR).size(), 1u);
    EXPECT_EQ(storedMessage(message.callId()).flags(), 3u); // still pending, never shown as sent
    runOnStore("DROP TRIGGER cut;");
    // With the trigger gone the same path reaches 5, which shows that the trigger alone held the
    // row at 3.
    im->send(message);
    EXPECT_EQ(storedMessage(message.callId()).flags(), 5u);

    // Sending again: the old row must not be deleted without the new one written.
    runOnStore("CREATE TRIGGER cut BEFORE INSERT ON Messages BEGIN SELECT RAISE(ABORT, 'cut'); END;");
    message.setText("again");
    im->send(message);
    // The object already says "again", but the row still has the text of the first send, so the
    // replacement was undone as a whole.
    const VelkMessage kept = storedMessage(message.callId());
    ASSERT_FALSE(kept.isNull());
    EXPECT_STREQ(VelkTextMessage(kept).text(), "first");
}

/* A received MESSAGE replaces only its own retransmission: not our message whose Call-ID it
 * carries, nor another sender's. One that the store cannot keep is answered 500 and not
 * announced, so that its sender knows it was not delivered. */
TEST_F(ImService, ReceivedMessageReplacesOnlyItsOwnRowAndOneNotKeptIsRefused)
{
    runOnStore("CREATE TRIGGER refuse BEFORE INSERT ON Messages WHEN NEW.TEXT LIKE 'cannot keep%' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    // The trigger is in place before the peer starts, so it covers the first message received.
    startPeer("uac_colliding.xml");
    VelkTextMessage ours(kBob, "opening");
    im->send(ours);
    const std::string callId = ours.callId();
    ASSERT_TRUE(waitForEvents(VELK_EVENT_MESSAGE_RECEIVED, 4)) << sipp->report();
    EXPECT_EQ(sipp->wait(), Testbed::Sipp::kAllCallsPassed) << sipp->report();

    const std::string trace = sipp->messages();
    const size_t refusedAnswer = trace.find("SIP/2.0 500");
    ASSERT_NE(refusedAnswer, std::string::npos) << trace;
    // The refused answer must belong to the message whose Call-ID starts with keep-, and not to
    // one of the others.
    EXPECT_EQ(trace.compare(trace.find("Call-ID: ", refusedAnswer), 14, "Call-ID: keep-"), 0) << trace;
    for (const Posted& p : eventsOf(VELK_EVENT_MESSAGE_RECEIVED))
        EXPECT_FALSE(QByteArray(VelkTextMessage(p.message).text()).startsWith("cannot keep"));

    const VelkMessage kept = storedMessage(callId.c_str());
    EXPECT_TRUE(kept.isOutgoing());
    EXPECT_STREQ(VelkTextMessage(kept).text(), "opening");
    // A message that arrives with a Call-ID already taken by another sender's row is stored under
    // that ID plus /1, here beside our own unchanged row.
    const VelkMessage hijack = storedMessage((callId + "/1").c_str());
    EXPECT_STREQ(hijack.peer().uri(), "sip:mallory@poc.test");
    EXPECT_TRUE(QByteArray(VelkTextMessage(hijack).text()).startsWith("hijack"));

    const std::string dup = "dup-" + callId;
    const VelkList<VelkMessage> fromBob = im->userMessages("sip:bob@poc.test");
    int bobsDup = 0;
    for (int i = 0; i < fromBob.size(); ++i)
        bobsDup += fromBob.at(i).callId() == dup ? 1 : 0;
    EXPECT_EQ(bobsDup, 1); // the retransmission rewrote its own row
    // Carol used the same Call-ID as Bob, so hers gets the suffix.
    const VelkMessage carols = storedMessage((dup + "/1").c_str());
    EXPECT_STREQ(carols.peer().uri(), "sip:carol@poc.test");
    EXPECT_TRUE(QByteArray(VelkTextMessage(carols).text()).startsWith("from carol"));
}

TEST_F(ImService, MediaMessageIsSentWithTheUploadedFilesUrl)
{
    UploadServer server;
    UploadServer::Options options;
    options.user = "alice";
    std::string error;
    ASSERT_TRUE(server.start(options, &error)) << error;
    startPeer("uas_answer_200.xml");
    // The upload client follows the settings it listens to.
    velk_settings_set_string(core()->settings.data(), VELK_SETTINGS_RCS_SERVER_URL, server.url().c_str());

    VelkMediaMessage photo(kBob, makeFile("photo.png").c_str(), "image/png");
    im->send(photo);
    // Pending is announced before send() returns, without waiting for the SIP answer.
    ASSERT_EQ(eventsOf(VELK_EVENT_MESSAGE_PENDING).size(), 1u);
    ASSERT_TRUE(waitForEvents(VELK_EVENT_MESSAGE_SENT, 1)) << sipp->report();

    ASSERT_EQ(server.authorised("POST").size(), 1u);
    // The expected address is built from the tid value that the upload carried, and both the
    // message object and the SIP request must contain that same address.
    const std::string url = server.url() + "/files/" + server.authorised("POST")[0].value("tid").toString().toStdString();
    EXPECT_EQ(std::string(photo.remoteUrl()), url);
    const std::string request = receivedMessageRequest();
    EXPECT_NE(request.find("URL=\"" + url + "\""), std::string::npos) << request;
    EXPECT_NE(request.find("content-type: image/png"), std::string::npos) << request;
    const VelkMediaMessage stored(storedMessage(photo.callId()));
    EXPECT_EQ(stored.flags(), 1u);
    EXPECT_STREQ(stored.remoteUrl(), ""); // the row keeps the URL it was stored with
    EXPECT_STREQ(stored.localUrl(), photo.localUrl());
}

TEST_F(ImService, MediaMessageWhoseUploadFailsIsFailed)
{
    UploadServer server;
    UploadServer::Options options;
    options.user = "alice";
    options.resumeMode = "error";
    std::string error;
    ASSERT_TRUE(server.start(options, &error)) << error;
    velk_settings_set_string(core()->settings.data(), VELK_SETTINGS_RCS_SERVER_URL, server.url().c_str());

    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"server refuses", makeFile("refused.png")},
        {"no such file", storeDir.path().toStdString() + "/missing.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases run on one core, so each waits for one error more than there already were,
        // and back() is then its own.
        const size_t before = eventsOf(VELK_EVENT_MESSAGE_ERROR).size();
        VelkMediaMessage photo(kBob, c.path.c_str(), "image/png");
        im->send(photo);
        ASSERT_TRUE(waitForEvents(VELK_EVENT_MESSAGE_ERROR, before + 1));
        EXPECT_EQ(eventsOf(VELK_EVENT_MESSAGE_ERROR).back().callId, photo.callId());
        EXPECT_EQ(storedMessage(photo.callId()).flags(), 5u);
    }
}

TEST(ImNullService, NullCoreGivesAServiceThatDoesNothing)
{
    VelkIm* null = VelkIm::im(nullptr);
    // A null core gives a usable object rather than a null pointer, so callers can go on without a
    // check.
    ASSERT_NE(null, nullptr);
    EXPECT_TRUE(null->isNull());
    VelkTextMessage message(kBob, "x");
    null->send(message);
    // send() must leave the message untouched: no Call-ID is made and no flag is set.
    EXPECT_STREQ(message.callId(), "");
    EXPECT_EQ(message.flags(), 0u);
    EXPECT_EQ(null->userMessages("sip:bob@poc.test").size(), 0);
    EXPECT_EQ(null->lastMessages().size(), 0);
    EXPECT_TRUE(null->lastMessageOf(VELK_MESSAGE_CONTEXT_USER, "sip:bob@poc.test").isNull());
    null->markMessageRead("x@h");
    EXPECT_EQ(null->unreadCountUsers(), 0);
    EXPECT_EQ(null->unreadCountForCall(VelkCall()), 0);
    EXPECT_FALSE(null->hasUnread());
}
