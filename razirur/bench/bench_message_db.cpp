// The message store against bare SQLite: rows written one by one (each its own transaction,
// as messages arrive) and a conversation read back, with the same rows and columns. The
// store prepares every statement anew and looks for a retransmission before it writes a
// received message; the bare side prepares once. Both read a conversation into values of
// their own: the store into messages, the bare side into copies of every column.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "support/bench_ratio.h"
#include "velk.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_message_db.h"
#include "velk_settings.h"

namespace {

constexpr int kConversationRows = 200;
const char* const kPeer = "sip:bob@poc.test";

void noEvent(int, intptr_t, intptr_t, void*) {}
int noAudio(int, int, int16_t*) { return 0; }
void quiet(int, const char*) {}

/* One engine core whose store lives in a folder of its own, and a bare SQLite file beside it. */
struct Bed {
    QTemporaryDir dir;
    velk* core = nullptr;
    VelkMessageDb* db = nullptr;
    sqlite3* bare = nullptr;
    uint64_t serial = 0;

    Bed()
    {
        velk_log_set_callback(quiet); // a line per operation would be measured too
        velk_init(noEvent, noAudio);
        velk_set_settings_path((dir.path() + "/settings.ini").toUtf8().constData());
        core = velk_new();
        velk_settings_set_string(core->settings.data(), VELK_SETTINGS_MESSAGE_DATABASE_DIR,
                                 (dir.path() + "/store").toUtf8().constData());
        db = velk_get_message_db(core);
        sqlite3_open((dir.path() + "/bare.db").toUtf8().constData(), &bare);
        sqlite3_exec(bare,
                     "CREATE TABLE IF NOT EXISTS Messages (CALLID TEXT PRIMARY KEY,DATE TEXT ,PEER_URI TEXT ,"
                     "PEER_NAME TEXT ,TYPE NUMBER ,FLAGS NUMBER ,CONTEXT NUMBER ,GROUP_URI TEXT ,GROUP_NAME TEXT ,"
                     "TEXT TEXT ,ADVERTISED_URI TEXT ,ADVERTISED_NAME TEXT ,ADVERTISED_TYPE NUMBER ,"
                     "LOCAL_MEDIA_URL TEXT ,REMOTE_MEDIA_URL TEXT ,MEDIA_MIME_TYPE TEXT );",
                     nullptr, nullptr, nullptr);
    }
    ~Bed()
    {
        sqlite3_close(bare);
        velk_free(core);
    }

    std::string nextCallId() { return std::to_string(++serial) + "@bench"; }

    void storeOne(const char* peer)
    {
        VelkTextMessage message(VelkContact(peer, "Bob"), "A message of some ordinary length, as people write them.");
        message.setCallId(nextCallId().c_str());
        message.setDate("Dec 26, 20:00:00");
        message.setFlags(8);
        velk_message_db_insert(db, message);
    }
};

Bed& bed()
{
    static Bed instance;
    return instance;
}

void bindText(sqlite3_stmt* statement, int index, const std::string& text)
{
    sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bareInsert(sqlite3_stmt* insert, const std::string& callId, const char* peer)
{
    bindText(insert, 1, callId);
    bindText(insert, 2, "Dec 26, 20:00:00");
    bindText(insert, 3, peer);
    bindText(insert, 4, "Bob");
    sqlite3_bind_int(insert, 5, 1);
    sqlite3_bind_int(insert, 6, 8);
    sqlite3_bind_int(insert, 7, 1);
    bindText(insert, 8, "");
    bindText(insert, 9, "");
    bindText(insert, 10, "A message of some ordinary length, as people write them.");
    sqlite3_step(insert);
    sqlite3_reset(insert);
}

sqlite3_stmt* prepare(const char* text)
{
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(bed().bare, text, -1, &statement, nullptr);
    return statement;
}

const char* const kBareInsert =
    "INSERT OR REPLACE INTO Messages (CALLID,DATE,PEER_URI,PEER_NAME,TYPE,FLAGS,CONTEXT,GROUP_URI,GROUP_NAME,TEXT) "
    "VALUES (?,?,?,?,?,?,?,?,?,?);";

void BM_StoreWrite(benchmark::State& state)
{
    for (auto _ : state)
        bed().storeOne("sip:writer@poc.test");
    state.SetItemsProcessed(state.iterations());
}

void BM_BareInsert(benchmark::State& state)
{
    sqlite3_stmt* insert = prepare(kBareInsert);
    for (auto _ : state)
        bareInsert(insert, bed().nextCallId(), "sip:writer@poc.test");
    sqlite3_finalize(insert);
    state.SetItemsProcessed(state.iterations());
}

/* The conversation read by both: kConversationRows rows of one peer, written once. */
void fillConversations()
{
    static bool filled = false;
    if (filled)
        return;
    filled = true;
    sqlite3_stmt* insert = prepare(kBareInsert);
    sqlite3_exec(bed().bare, "BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < kConversationRows; ++i) {
        bed().storeOne(kPeer);
        bareInsert(insert, bed().nextCallId(), kPeer);
    }
    sqlite3_exec(bed().bare, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
}

void BM_StoreRead(benchmark::State& state)
{
    fillConversations();
    int64_t rows = 0;
    for (auto _ : state) {
        const VelkList<VelkMessage> messages = velk_message_db_messages(bed().db, 1, kPeer);
        rows += messages.size();
        benchmark::DoNotOptimize(messages.size());
    }
    state.SetItemsProcessed(rows);
}

/* What the bare side keeps of a row: every column copied out, as the store's messages
 * hold them. */
struct BareRow {
    std::string texts[12];
    int64_t numbers[4] = {};
};

std::string columnText(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(statement, column)))
                : std::string();
}

void BM_BareSelect(benchmark::State& state)
{
    fillConversations();
    sqlite3_stmt* select = prepare("SELECT * FROM Messages WHERE CONTEXT=? AND PEER_URI=? ORDER BY rowid;");
    // The number columns of the table (TYPE, FLAGS, CONTEXT, ADVERTISED_TYPE); the others are texts.
    const int numberColumns[4] = {4, 5, 6, 12};
    int64_t rows = 0;
    for (auto _ : state) {
        std::vector<BareRow> read;
        sqlite3_bind_int(select, 1, 1);
        sqlite3_bind_text(select, 2, kPeer, -1, SQLITE_STATIC);
        while (sqlite3_step(select) == SQLITE_ROW) {
            BareRow row;
            for (int column = 0, text = 0, number = 0; column < 16; ++column) {
                if (number < 4 && column == numberColumns[number])
                    row.numbers[number++] = sqlite3_column_int64(select, column);
                else
                    row.texts[text++] = columnText(select, column);
            }
            read.push_back(std::move(row));
            ++rows;
        }
        sqlite3_reset(select);
        benchmark::DoNotOptimize(read.data());
    }
    sqlite3_finalize(select);
    state.SetItemsProcessed(rows);
}

// The store works on a thread of its own: rates are by the wall clock.
BENCHMARK(BM_StoreWrite)->UseRealTime();
BENCHMARK(BM_BareInsert)->UseRealTime();
BENCHMARK(BM_StoreRead)->UseRealTime();
BENCHMARK(BM_BareSelect)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return runWithRatios(argc, argv,
                         {{"BM_StoreWrite/real_time", "BM_BareInsert/real_time"},
                          {"BM_StoreRead/real_time", "BM_BareSelect/real_time"}});
}
