// The message store on a real SQLite file: rows, queries, flags, counts, deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QVariant>

#include "lambda_runnable.h"
#include "log_capture.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_im_core.h"
#include "velk_log.h"
#include "velk_message_db.h"
#include "velk_settings.h"

namespace {

// Callbacks for velk_init: events are dropped and noAudio returns 0 without touching the buffer,
// since these tests watch only the store and the log.
void noEvent(int, intptr_t, intptr_t, void*) {}
int noAudio(int, int, int16_t*) { return 0; }

/* A real core whose store lives in a directory of the test's own. */
class MessageStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_EQ(velk_init(noEvent, noAudio), 1);
        velk_set_settings_path((dir.path() + "/ptt_settings.ini").toUtf8().constData());
        core = velk_new();
        ASSERT_NE(core, nullptr);
        velk_settings_set_string(core->settings.data(), VELK_SETTINGS_POC_SCHEME, "sip");
        velk_settings_set_string(core->settings.data(), VELK_SETTINGS_POC_USER, "alice");
        velk_settings_set_string(core->settings.data(), VELK_SETTINGS_POC_DOMAIN, "poc.test");
        velk_settings_set_string(core->settings.data(), VELK_SETTINGS_POC_USER_NICKNAME, "Alice");
        // Two levels that do not exist yet, so the store has to create both.
        storeDir = dir.path() + "/store/nested";
        velk_settings_set_string(core->settings.data(), VELK_SETTINGS_MESSAGE_DATABASE_DIR,
                                 storeDir.toUtf8().constData());
        db = velk_get_message_db(core);
        ASSERT_NE(db, nullptr);
    }

    void TearDown() override
    {
        velk_free(core);
        // Qt keeps named connections for the whole process, so the probe connection is dropped
        // here to let the next test add one under the same name. A test that never probed has
        // none, and the call then does nothing.
        QSqlDatabase::removeDatabase("probe");
    }

    QString file() const { return storeDir + "/messages.db"; }

    /* The engine stops and starts again on the same settings and store folder. */
    void restart()
    {
        // core and db are both replaced here, so a pointer to either kept from before the call
        // must not be used again.
        velk_free(core);
        core = velk_new();
        ASSERT_NE(core, nullptr);
        velk_settings_set_string(core->settings.data(), VELK_SETTINGS_MESSAGE_DATABASE_DIR,
                                 storeDir.toUtf8().constData());
        db = velk_get_message_db(core);
    }

    static int permissionsOf(const QString& path)
    {
        struct stat info {};
        EXPECT_EQ(stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
        return info.st_mode & 0777;
    }

    /* The first column of the first row of a statement run on a connection of the test's own;
     * the statement is finished at once, so that it holds no lock on the file. */
    QVariant probeValue(const QString& statement)
    {
        QSqlQuery query = probe(statement);
        // INSERT and UPDATE statements are run through here too; they have no row, so next() is
        // false and the value is an invalid QVariant.
        const QVariant value = query.next() ? query.value(0) : QVariant();
        query.finish();
        return value;
    }

    /* A connection of the test's own on the same file, to look at or plant raw rows. */
    QSqlQuery probe(const QString& statement)
    {
        // The connection is added once per test and then reused, its file name set again each time
        // to follow storeDir. The returned query may still hold a lock on the file, so a caller
        // that keeps it has to finish() it before the store writes.
        QSqlDatabase connection = QSqlDatabase::contains("probe") ? QSqlDatabase::database("probe")
                                                                   : QSqlDatabase::addDatabase("QSQLITE", "probe");
        connection.setDatabaseName(file());
        EXPECT_TRUE(connection.open());
        QSqlQuery query(connection);
        EXPECT_TRUE(query.exec(statement)) << statement.toStdString();
        return query;
    }

    // Flags are the bits 1 outgoing, 2 pending, 4 failed and 8 unread. The insert may change the
    // message itself, such as its Call-ID or the name of its group, and the returned handle shows
    // those changes.
    VelkMessage stored(VelkMessage message, const char* callId, uint32_t flags, const char* date = "Jan 1, 1:00:00")
    {
        message.setCallId(callId);
        message.setFlags(flags);
        message.setDate(date);
        velk_message_db_insert(db, message);
        return message;
    }

    std::vector<std::string> callIds(const VelkList<VelkMessage>& messages)
    {
        std::vector<std::string> ids;
        for (int i = 0; i < messages.size(); ++i)
            ids.push_back(messages.at(i).callId());
        return ids;
    }

    QTemporaryDir dir;
    QString storeDir;
    velk* core = nullptr;
    VelkMessageDb* db = nullptr;
};

const VelkContact kBob("sip:bob@poc.test", "Bob");
const VelkContact kCarol("sip:carol@poc.test", "Carol");

} // namespace

TEST_F(MessageStore, FileAndDirectoryAreMadeByTheFirstOperation)
{
    EXPECT_FALSE(QFile::exists(file()));
    LogCapture log;
    EXPECT_EQ(velk_message_db_count_context(db, 1, 8), 0);
    EXPECT_TRUE(QFile::exists(file()));
    EXPECT_TRUE(log.contains("[message_db]: Creating directory: " + storeDir.toStdString()));
    EXPECT_TRUE(log.contains("[message_db]: Database file: " + file().toStdString()));
    // The history is the user's alone: the file and every folder made for it.
    EXPECT_EQ(permissionsOf(file()), 0600);
    EXPECT_EQ(permissionsOf(storeDir), 0700);
    EXPECT_EQ(permissionsOf(dir.path() + "/store"), 0700);
    // An empty table still describes its columns, so no row is needed. finish() comes after the
    // record is taken and releases the statement.
    QSqlQuery columns = probe("SELECT * FROM Messages;");
    const QSqlRecord record = columns.record();
    columns.finish();
    const char* const expected[] = {"CALLID", "DATE", "PEER_URI", "PEER_NAME", "TYPE", "FLAGS", "CONTEXT",
                                    "GROUP_URI", "GROUP_NAME", "TEXT", "ADVERTISED_URI", "ADVERTISED_NAME",
                                    "ADVERTISED_TYPE", "LOCAL_MEDIA_URL", "REMOTE_MEDIA_URL", "MEDIA_MIME_TYPE"};
    // Names are compared by position. The count is asserted first because the loop runs over
    // exactly 16 names, and a new column has to be added to the list in its place.
    ASSERT_EQ(record.count(), 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(record.fieldName(i).toStdString(), expected[i]);
}

TEST_F(MessageStore, EveryKindComesBackAsItWasStored)
{
    VelkGroup advertised("sip:team@poc.test", "Team");
    advertised.setType(1);
    VelkMediaMessage media(kBob, "/photos/a.jpg", "image/jpeg");
    media.setRemoteUrl("http://content.test/a");
    stored(VelkTextMessage(kBob, "h\xC3\xA9llo"), "1@h", 9, "Feb 2, 3:04:05");
    stored(VelkCallbackRequest(kBob), "2@h", 8);
    stored(VelkGroupAdvert(kBob, advertised), "3@h", 1);
    stored(media, "4@h", 3);

    VelkList<VelkMessage> messages = velk_message_db_messages(db, 1, "sip:bob@poc.test");
    ASSERT_EQ(callIds(messages), (std::vector<std::string>{"1@h", "2@h", "3@h", "4@h"}));
    for (int i = 0; i < messages.size(); ++i) {
        const VelkMessage m = messages.at(i);
        EXPECT_STREQ(m.peer().uri(), "sip:bob@poc.test");
        EXPECT_STREQ(m.peer().name(), "Bob");
        EXPECT_EQ(m.context(), 1);
        // The table has no column for the local party; it is rebuilt from the user's settings when
        // a row is read.
        EXPECT_STREQ(m.localParty().uri(), "sip:alice@poc.test");
        // A stored user message has group data with an empty URI and name.
        EXPECT_FALSE(m.group().isNull());
        EXPECT_STREQ(m.group().uri(), "");
    }
    const VelkTextMessage text(messages.at(0));
    EXPECT_STREQ(text.text(), "h\xC3\xA9llo");
    EXPECT_STREQ(text.date(), "Feb 2, 3:04:05");
    EXPECT_EQ(text.flags(), 9u);
    EXPECT_EQ(messages.at(1).type(), VELK_MESSAGE_TYPE_CALLBACK_REQUEST);
    // An advert's group() comes from the ADVERTISED columns, while the conversation group of the
    // same row is empty, as the loop above has checked.
    const VelkGroupAdvert advert(messages.at(2));
    EXPECT_STREQ(advert.group().uri(), "sip:team@poc.test");
    EXPECT_STREQ(advert.group().name(), "Team");
    EXPECT_EQ(advert.group().type(), 1);
    const VelkMediaMessage readMedia(messages.at(3));
    EXPECT_STREQ(readMedia.localUrl(), "/photos/a.jpg");
    EXPECT_STREQ(readMedia.remoteUrl(), "http://content.test/a");
    EXPECT_STREQ(readMedia.mimeType(), "image/jpeg");

    const VelkMessage one = velk_message_db_message_by_call_id(db, "3@h");
    EXPECT_EQ(one.type(), VELK_MESSAGE_TYPE_GROUP_ADVERT);
    EXPECT_TRUE(velk_message_db_message_by_call_id(db, "none@h").isNull());
}

TEST_F(MessageStore, OneCallIdIsOneRowWithTheLastKindsColumns)
{
    stored(VelkTextMessage(kBob, "first"), "same@h", 1);
    // Both are outgoing (flags 1 and 3), so the second takes the row of the first: TYPE becomes 5
    // for media and the TEXT of the old kind becomes NULL. A received message whose Call-ID is
    // taken is stored differently, as a later test shows.
    stored(VelkMediaMessage(kBob, "/f.png", "image/png"), "same@h", 3);
    EXPECT_EQ(probeValue("SELECT count(*) FROM Messages;").toInt(), 1);
    EXPECT_EQ(probeValue("SELECT TYPE FROM Messages;").toInt(), 5);
    EXPECT_TRUE(probeValue("SELECT TEXT IS NULL FROM Messages;").toBool());
    EXPECT_EQ(probeValue("SELECT LOCAL_MEDIA_URL FROM Messages;").toString().toStdString(), "/f.png");
}

/* Every value from a message reaches SQLite as a bound value, never as statement text. */
TEST_F(MessageStore, HostileTextAndSenderAreStoredAsData)
{
    const char* evil = "x'); DROP TABLE Messages; --";
    VelkContact sender("sip:o'brien@poc.test\" OR 1=1 --", "Robert'); DELETE FROM Messages; --");
    stored(VelkTextMessage(kBob, "harmless"), "keep@h", 8);
    stored(VelkTextMessage(sender, evil), "id' OR '1'='1", 8);

    EXPECT_EQ(velk_message_db_count_context(db, 1, 8), 2);
    VelkList<VelkMessage> read = velk_message_db_messages(db, 1, sender.uri());
    ASSERT_EQ(read.size(), 1);
    EXPECT_STREQ(VelkTextMessage(read.at(0)).text(), evil);
    EXPECT_STREQ(read.at(0).peer().name(), "Robert'); DELETE FROM Messages; --");
    EXPECT_EQ(velk_message_db_count(db, 1, "sip:bob@poc.test' OR '1'='1", 8), 0);
    // Clears unread on the one row whose Call-ID is this very string, so the count goes from 2 to
    // 1. Had the OR taken effect, it would be 0.
    velk_message_db_update_message_flags(db, "id' OR '1'='1", 8, false);
    EXPECT_EQ(velk_message_db_count_context(db, 1, 8), 1);
    velk_message_db_delete(db, "keep@h' OR '1'='1");
    // No row has that Call-ID, so nothing is deleted; mask 0 counts rows whatever their flags,
    // hence 2.
    EXPECT_EQ(velk_message_db_count_context(db, 1, 0), 2);
}

TEST_F(MessageStore, ConversationsAreSelectedByContextAndExactUri)
{
    stored(VelkTextMessage(kBob, "a"), "b1@h", 0);
    stored(VelkTextMessage(VelkContact("sip:BOB@poc.test", "Bob"), "b"), "b2@h", 0);
    stored(VelkTextMessage(kCarol, "c"), "c1@h", 0);
    stored(VelkTextMessage(kBob, VelkGroup("sip:team@poc.test", "Team"), "g"), "g1@h", 0);
    VelkMessage server = VelkGroupAdvert(VelkGroup("sip:srv@poc.test", "S"));
    stored(server, "s1@h", 0);

    // Context 1 is keyed by the peer and context 2 by the group, so Bob's own URI finds nothing in
    // context 2 although he wrote g1@h. An empty URI stands for the whole context.
    struct Case {
        int context;
        const char* uri;
        std::vector<std::string> ids;
    } cases[] = {
        {1, "sip:bob@poc.test", {"b1@h"}},
        {1, "sip:BOB@poc.test", {"b2@h"}},
        {1, "", {"b1@h", "b2@h", "c1@h"}},
        {2, "sip:team@poc.test", {"g1@h"}},
        {2, "sip:bob@poc.test", {}},
        {3, "", {"s1@h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.context) + " " + c.uri);
        EXPECT_EQ(callIds(velk_message_db_messages(db, c.context, c.uri)), c.ids);
    }
    // Contexts 0 and 4 have no conversations to list: the result is an empty list and a log line.
    for (int context : {0, 4}) {
        LogCapture log;
        EXPECT_EQ(velk_message_db_messages(db, context, "").size(), 0);
        EXPECT_TRUE(log.contains("[message_db]: Getting messages from context " + std::to_string(context) +
                                 " is not implemented"));
    }
}

TEST_F(MessageStore, UnknownKindRowsComeBackAsNullMessages)
{
    stored(VelkTextMessage(kBob, "a"), "ok@h", 0);
    probeValue("INSERT INTO Messages (CALLID, PEER_URI, TYPE, CONTEXT) VALUES ('four@h', 'sip:bob@poc.test', 4, 1);");
    probeValue("INSERT INTO Messages (CALLID, PEER_URI, TYPE, CONTEXT) VALUES ('zero@h', 'sip:bob@poc.test', 0, 1);");
    VelkList<VelkMessage> messages = velk_message_db_messages(db, 1, "sip:bob@poc.test");
    // Rows of type 4 and 0 keep their place in the list as null messages, so code walking the
    // result must test isNull() before using an entry.
    ASSERT_EQ(messages.size(), 3);
    EXPECT_FALSE(messages.at(0).isNull());
    EXPECT_TRUE(messages.at(1).isNull());
    EXPECT_TRUE(messages.at(2).isNull());
}

TEST_F(MessageStore, FlagsAreSetClearedAndCountedByMask)
{
    stored(VelkTextMessage(kBob, "a"), "a@h", 3);
    stored(VelkTextMessage(kBob, "b"), "b@h", 8 | 1);
    stored(VelkTextMessage(kBob, "c"), "c@h", 8 | 4);
    stored(VelkTextMessage(kCarol, "d"), "d@h", 8);

    // A row counts when it has every bit of the mask. Bob's rows hold 3, 9 and 12: mask 8 matches
    // 9 and 12, mask 9 only the second, mask 1 matches 3 and 9, and mask 0 matches the three of
    // them. The empty URI adds Carol's row for mask 8.
    struct Count {
        const char* uri;
        int mask;
        int count;
    } counts[] = {
        {"sip:bob@poc.test", 8, 2}, {"sip:bob@poc.test", 9, 1}, {"sip:bob@poc.test", 1, 2},
        {"", 8, 3},                 {"sip:nobody@x", 8, 0},     {"sip:bob@poc.test", 0, 3},
    };
    for (const Count& c : counts)
        EXPECT_EQ(velk_message_db_count(db, 1, c.uri, c.mask), c.count) << c.uri << " " << c.mask;

    velk_message_db_update_message_flags(db, "a@h", 2, false);
    EXPECT_EQ(velk_message_db_message_by_call_id(db, "a@h").flags(), 1u);
    velk_message_db_update_message_flags(db, "a@h", 4, true);
    EXPECT_EQ(velk_message_db_message_by_call_id(db, "a@h").flags(), 5u);
    // Clears unread across Bob's conversation; c@h goes from 12 to 4, so its failed bit stays, and
    // Carol's row is not touched.
    velk_message_db_update_flags(db, 1, "sip:bob@poc.test", 8, false);
    EXPECT_EQ(velk_message_db_count(db, 1, "sip:bob@poc.test", 8), 0);
    EXPECT_EQ(velk_message_db_count(db, 1, "sip:carol@poc.test", 8), 1);
    EXPECT_EQ(velk_message_db_message_by_call_id(db, "c@h").flags(), 4u);
}

/* The latest message of each conversation is the one written last, whatever its date text
 * says: "Sep 1" sorts after "Oct 9" as text; the conversation written to last comes first. */
TEST_F(MessageStore, LastMessagesGiveTheLatestOfEachConversation)
{
    stored(VelkTextMessage(kBob, "old"), "bob-old@h", 0, "Sep 1, 9:00:00");
    stored(VelkTextMessage(kBob, "new"), "bob-new@h", 0, "Oct 9, 10:00:00");
    stored(VelkTextMessage(kCarol, "only"), "carol@h", 0, "Dec 1, 1:00:00");
    // Group conversations are keyed by the group's URI, so this message from Bob and the next from
    // Carol belong to one conversation.
    stored(VelkTextMessage(kBob, VelkGroup("sip:team@poc.test", "T"), "g-old"), "g-old@h", 0, "Jun 3, 3:00:00");
    stored(VelkTextMessage(kCarol, VelkGroup("sip:team@poc.test", "T"), "g-new"), "g-new@h", 0, "Jun 3, 12:00:00");
    stored(VelkGroupAdvert(VelkGroup("sip:srv@poc.test", "S")), "srv@h", 0, "Jan 1, 1:00:00");
    stored(VelkTextMessage(), "no-context@h", 0, "Jan 1, 1:00:00");
    // Sending again replaces the row: it becomes the latest of its conversation.
    stored(VelkTextMessage(kBob, "old"), "bob-old@h", 3, "Sep 1, 9:00:01");

    // By order of writing, bob-old@h was rewritten last, then come srv@h, g-new@h and carol@h;
    // bob-new@h and g-old@h are no longer the latest of theirs. The message without a context
    // belongs to no conversation and is left out.
    EXPECT_EQ(callIds(velk_message_db_last_messages(db)),
              (std::vector<std::string>{"bob-old@h", "srv@h", "g-new@h", "carol@h"}));
    const VelkList<VelkMessage> last = velk_message_db_last_messages(db);
    ASSERT_EQ(last.size(), 4);
    EXPECT_STREQ(VelkTextMessage(last.at(0)).text(), "old");
    EXPECT_STREQ(last.at(0).localParty().uri(), "sip:alice@poc.test");
    EXPECT_STREQ(last.at(0).peer().name(), "Bob");
}

/* One conversation's last message, as the list of last messages has it; an empty URI is the
 * conversation of that very URI, not the whole context. */
TEST_F(MessageStore, LastMessageOfOneConversation)
{
    stored(VelkTextMessage(kBob, "first"), "b1@h", 8);
    stored(VelkTextMessage(kCarol, "carol's"), "c1@h", 8);
    stored(VelkTextMessage(kBob, "second"), "b2@h", 8);
    stored(VelkTextMessage(kBob, VelkGroup("sip:team@poc.test", "Team"), "in the team"), "g1@h", 0);
    stored(VelkGroupAdvert(VelkGroup("sip:srv@poc.test", "S")), "s1@h", 0);
    // An advert with a sender is stored with context 1; the raw UPDATE then moves it to context 3,
    // which gives a service row that has a peer URI.
    stored(VelkGroupAdvert(VelkContact("sip:admin@poc.test", "Admin"), VelkGroup("sip:g@poc.test", "G")), "s2@h", 0);
    probeValue("UPDATE Messages SET CONTEXT=3 WHERE CALLID='s2@h';");

    // Unlike the list query, an empty URI is matched literally: in context 3 it finds s1@h,
    // although s2@h was written later, and in context 1 it finds nothing, as the rows stored there
    // have a peer URI.
    struct Case {
        int context;
        const char* uri;
        const char* callId; // "" for none
    } cases[] = {
        {1, "sip:bob@poc.test", "b2@h"}, {1, "sip:carol@poc.test", "c1@h"}, {1, "sip:nobody@poc.test", ""},
        {2, "sip:team@poc.test", "g1@h"}, {2, "sip:bob@poc.test", ""},     {3, "", "s1@h"},
        {3, "sip:admin@poc.test", "s2@h"}, {1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.context) + " " + c.uri);
        const VelkMessage last = velk_message_db_last_message(db, c.context, c.uri);
        EXPECT_STREQ(last.callId(), c.callId);
        EXPECT_EQ(last.isNull(), *c.callId == '\0');
    }
    // The flags are left as they are.
    EXPECT_EQ(velk_message_db_last_message(db, 1, "sip:bob@poc.test").flags(), 8u);
}

TEST_F(MessageStore, DeletesTakeOneMessageAConversationOrAll)
{
    stored(VelkTextMessage(kBob, "a"), "b1@h", 0);
    stored(VelkTextMessage(kBob, "b"), "b2@h", 0);
    stored(VelkTextMessage(kCarol, "c"), "c1@h", 0);
    VelkMessage group = stored(VelkTextMessage(kBob, VelkGroup("sip:team@poc.test", "T"), "g"), "g1@h", 0);
    VelkMessage server = stored(VelkGroupAdvert(VelkGroup("sip:srv@poc.test", "S")), "s1@h", 0);
    // A row of context 0: deleting its conversation below must leave the table as it was, and
    // delete_all is what removes it.
    VelkMessage none = stored(VelkTextMessage(), "n1@h", 0);

    velk_message_db_delete(db, "b2@h");
    EXPECT_EQ(callIds(velk_message_db_messages(db, 1, "")), (std::vector<std::string>{"b1@h", "c1@h"}));
    // The message only names the conversation by its context and URI: passing b1@h clears what is
    // left of Bob's and leaves Carol's.
    velk_message_db_delete_conversation(db, velk_message_db_message_by_call_id(db, "b1@h"));
    EXPECT_EQ(callIds(velk_message_db_messages(db, 1, "")), (std::vector<std::string>{"c1@h"}));
    velk_message_db_delete_conversation(db, group);
    EXPECT_EQ(velk_message_db_messages(db, 2, "").size(), 0);
    velk_message_db_delete_conversation(db, none);
    // carol, the server message and the one of context 0
    EXPECT_EQ(probeValue("SELECT count(*) FROM Messages;").toInt(), 3);
    velk_message_db_delete_conversation(db, server);
    EXPECT_EQ(velk_message_db_messages(db, 3, "").size(), 0);
    velk_message_db_delete_all(db);
    EXPECT_EQ(probeValue("SELECT count(*) FROM Messages;").toInt(), 0);
}

TEST_F(MessageStore, GroupTextTakesTheLocalGroupOfThatUri)
{
    VelkGroup local("sip:team@poc.test", "Team Local");
    // local_groups is changed on the core's own thread, and waiting makes sure the group is there
    // before the inserts look for it.
    core->loop->runOnThreadAndWait(new Lambda([&] { core->local_groups.append(local); }));
    VelkMessage text = VelkTextMessage(kBob, VelkGroup("sip:team@poc.test", ""), "hi");
    VelkMessage media = VelkMediaMessage(VelkGroup("sip:team@poc.test", ""), "/f", "image/png");
    stored(text, "t@h", 0);
    stored(media, "m@h", 0);
    // The insert completes the caller's own message, not just the row; media sent to the same
    // group keeps its empty name in both.
    EXPECT_STREQ(text.group().name(), "Team Local");
    EXPECT_STREQ(media.group().name(), "");
    EXPECT_STREQ(velk_message_db_message_by_call_id(db, "t@h").group().name(), "Team Local");
    EXPECT_STREQ(velk_message_db_message_by_call_id(db, "m@h").group().name(), "");
}

/* Application threads and the events thread share the store; every write arrives. */
TEST_F(MessageStore, WritersOnManyThreadsAreSerialised)
{
    const int perThread = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on counting while the thread runs; the rest
        // may be captured by reference since the threads are joined before the test returns.
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Thread and index make the Call-ID unique, as in 2-7@h; two equal ones from Bob
                // would share a row and lower the count.
                const std::string id = std::to_string(t) + "-" + std::to_string(i) + "@h";
                stored(VelkTextMessage(kBob, "x"), id.c_str(), 8);
                (void)velk_message_db_count(db, 1, "sip:bob@poc.test", 8);
            }
        });
    }
    // Blocks until the events thread has made its 25 inserts, while the four writers are free to
    // run, so both sides compete for the store.
    core->loop->runOnThreadAndWait(new Lambda([&] {
        for (int i = 0; i < perThread; ++i)
            stored(VelkTextMessage(kCarol, "y"), ("loop-" + std::to_string(i) + "@h").c_str(), 8);
    }));
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(velk_message_db_count(db, 1, "sip:bob@poc.test", 8), 4 * perThread);
    EXPECT_EQ(velk_message_db_count(db, 1, "sip:carol@poc.test", 8), perThread);
}

TEST_F(MessageStore, DirectoryThatCannotBeMadeIsReported)
{
    // A plain file stands where a folder is needed, so creating "sub" under it fails whatever the
    // permissions are.
    QFile blocker(dir.path() + "/plainfile");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // SetUp has not opened the store's file, so the new directory still applies to its first
    // operation.
    velk_settings_set_string(core->settings.data(), VELK_SETTINGS_MESSAGE_DATABASE_DIR,
                             (dir.path() + "/plainfile/sub").toUtf8().constData());
    LogCapture log;
    EXPECT_EQ(databaseFilename(core), QString());
    EXPECT_TRUE(log.contains("[message_db]: Cannot create directory: "));

    // The store then works in memory only, and says so at error level: nothing outlives it.
    log.clear();
    stored(VelkTextMessage(kBob, "kept for now"), "mem@h", 8);
    EXPECT_EQ(velk_message_db_count(db, 1, "sip:bob@poc.test", 8), 1);
    const int fallback = log.find("[message_db]: No database file: messages are kept in memory and lost at exit");
    ASSERT_GE(fallback, 0);
    EXPECT_EQ(log.lines()[fallback].level, VELK_LOG_ERROR);
    EXPECT_FALSE(QFile::exists(dir.path() + "/plainfile/sub"));
    storeDir = dir.path() + "/plainfile/sub";
    // The same unusable folder is set for the new core, so it starts with an empty store in memory
    // and the count is 0.
    restart();
    EXPECT_EQ(velk_message_db_count(db, 1, "sip:bob@poc.test", 8), 0);
}

/* Nothing will report the outcome of a message left pending by the last run: at start-up it
 * becomes failed, so that it can be sent again; other rows keep their flags. */
TEST_F(MessageStore, MessagesLeftPendingAreFailedWhenTheStoreOpensAgain)
{
    stored(VelkTextMessage(kBob, "in flight"), "pending@h", 3);
    stored(VelkTextMessage(kBob, "delivered"), "sent@h", 1);
    stored(VelkTextMessage(kBob, "received"), "in@h", 8);
    EXPECT_EQ(velk_message_db_message_by_call_id(db, "pending@h").flags(), 3u); // same run: unchanged
    restart();
    // This insert is the store's first operation after the restart, so old pending rows have to be
    // failed before the new row is written; otherwise pending2@h would turn to failed too.
    stored(VelkTextMessage(kBob, "new this run"), "pending2@h", 3);
    // Pending (2) is cleared and failed (4) set: 3 becomes 5, with the outgoing bit kept.
    EXPECT_EQ(velk_message_db_message_by_call_id(db, "pending@h").flags(), 5u);
    EXPECT_EQ(velk_message_db_message_by_call_id(db, "sent@h").flags(), 1u);
    EXPECT_EQ(velk_message_db_message_by_call_id(db, "in@h").flags(), 8u);
    EXPECT_EQ(velk_message_db_message_by_call_id(db, "pending2@h").flags(), 3u);
}

/* A received message takes the key of no other row: our own message and other senders keep
 * theirs, and only the same sender's retransmission rewrites its row where it stands. */
TEST_F(MessageStore, ReceivedMessageReplacesOnlyItsOwnRetransmission)
{
    const VelkContact kMallory("sip:mallory@poc.test", "Mallory");
    stored(VelkTextMessage(kCarol, "ours"), "k@h", 1); // outgoing, to Carol
    // The received messages share the Call-ID k@h that our own row holds. Bob's goes to k@h/1;
    // Mallory's finds both keys taken by others and goes to k@h/2; Bob's second finds his own row
    // at k@h/1 and rewrites it.
    struct Case {
        VelkContact sender;
        const char* text;
        const char* key; // where it is kept
    } cases[] = {
        {kBob, "bob's", "k@h/1"},
        {kMallory, "mallory's", "k@h/2"},
        {kBob, "bob's again", "k@h/1"}, // his retransmission
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const VelkMessage message = stored(VelkTextMessage(c.sender, c.text), "k@h", 8);
        // The insert writes the chosen key back into the message, so later lookups and flag
        // updates must use callId() and not the Call-ID that came over the wire.
        EXPECT_STREQ(message.callId(), c.key);
        EXPECT_STREQ(VelkTextMessage(velk_message_db_message_by_call_id(db, c.key)).text(), c.text);
    }
    EXPECT_STREQ(VelkTextMessage(velk_message_db_message_by_call_id(db, "k@h")).text(), "ours");
    EXPECT_EQ(probeValue("SELECT count(*) FROM Messages;").toInt(), 3);
    stored(VelkTextMessage(kBob, "later"), "z@h", 8);
    EXPECT_EQ(callIds(velk_message_db_messages(db, 1, "sip:bob@poc.test")),
              (std::vector<std::string>{"k@h/1", "z@h"}));
}

/* An update keeps the message where it stands in its conversation. */
TEST_F(MessageStore, UpdateRewritesTheRowInPlace)
{
    // first shares its data with the stored message, but setting its text and flags does nothing
    // to the database until update() is called.
    VelkTextMessage first(stored(VelkTextMessage(kBob, "one"), "a@h", 8));
    stored(VelkTextMessage(kBob, "two"), "b@h", 8);
    stored(VelkTextMessage(kBob, "three"), "c@h", 8);
    first.setText("one, edited");
    first.setFlags(0);
    VelkIm::im(core)->update(first);
    const VelkList<VelkMessage> rows = velk_message_db_messages(db, 1, "sip:bob@poc.test");
    // a@h is still first, whereas inserting an outgoing message again moves it to the end, as in
    // the test of last messages.
    EXPECT_EQ(callIds(rows), (std::vector<std::string>{"a@h", "b@h", "c@h"}));
    EXPECT_STREQ(VelkTextMessage(rows.at(0)).text(), "one, edited");
    EXPECT_EQ(rows.at(0).flags(), 0u);

    // Of another kind now: the columns of the old kind go, as with a replaced row.
    VelkCallbackRequest callback(kBob);
    callback.setCallId("b@h");
    VelkIm::im(core)->update(callback);
    EXPECT_TRUE(probeValue("SELECT TEXT FROM Messages WHERE CALLID='b@h';").isNull());
    EXPECT_EQ(probeValue("SELECT TYPE FROM Messages WHERE CALLID='b@h';").toInt(), 2);

    VelkTextMessage fresh(kBob, "never stored");
    fresh.setCallId("d@h");
    VelkIm::im(core)->update(fresh); // a message without a row is stored
    EXPECT_EQ(callIds(velk_message_db_messages(db, 1, "sip:bob@poc.test")),
              (std::vector<std::string>{"a@h", "b@h", "c@h", "d@h"}));
}
