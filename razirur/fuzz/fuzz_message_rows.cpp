// Rows of the message store's table as an older version, another program or a damaged file
// may hold them: every column of any SQLite type. Each input holds up to four rows; each
// column is a type byte (null, integer, text, blob), a length byte and that many bytes. The
// store reads them back as messages the ways the application asks, and stores them again.
#include <cstdint>
#include <cstring>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include "fuzz_core.h"
#include "velk_message.h"
#include "velk_message_db.h"

namespace {

const int kColumns = 16;
const int kRows = 4;

/* The store's file, opened a second time as another writer would. */
QSqlDatabase& writer(velk* core)
{
    static QSqlDatabase db = [core] {
        (void)velk_message_db_count_context(velk_get_message_db(core), VELK_MESSAGE_CONTEXT_USER, 0); // makes the table
        QSqlDatabase made = QSqlDatabase::addDatabase("QSQLITE", "fuzz-rows");
        made.setDatabaseName(databaseFilename(core));
        if (!made.open())
            abort();
        QSqlQuery(made).exec("PRAGMA synchronous=OFF");
        return made;
    }();
    return db;
}

QVariant column(const uint8_t*& at, const uint8_t* end)
{
    if (end - at < 2)
        return QVariant();
    const uint8_t type = at[0] % 4;
    const size_t length = std::min<size_t>(at[1], static_cast<size_t>(end - at - 2));
    const char* bytes = reinterpret_cast<const char*>(at + 2);
    at += 2 + length;
    switch (type) {
    case 1: {
        int64_t value = 0;
        memcpy(&value, bytes, std::min(length, sizeof value));
        return QVariant(static_cast<qlonglong>(value));
    }
    case 2:
        return QVariant(QString::fromUtf8(bytes, static_cast<int>(length)));
    case 3:
        return QVariant(QByteArray(bytes, static_cast<int>(length)));
    default:
        return QVariant(QVariant::String); // NULL
    }
}

void writeRows(velk* core, const uint8_t* data, size_t size)
{
    QSqlDatabase& db = writer(core);
    QSqlQuery(db).exec("DELETE FROM Messages");
    const uint8_t* at = data;
    const uint8_t* end = data + size;
    for (int row = 0; row < kRows && at < end; ++row) {
        QSqlQuery insert(db);
        insert.prepare("INSERT OR REPLACE INTO Messages VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        for (int i = 0; i < kColumns; ++i)
            insert.addBindValue(column(at, end));
        insert.exec();
    }
}

void touch(const VelkMessage& message)
{
    (void)strlen(message.callId() ? message.callId() : "");
    (void)strlen(message.date() ? message.date() : "");
    (void)message.flags();
    (void)message.peer().uri();
    (void)message.group().uri();
}

} // namespace

VELK_FUZZ_LEAK_CHECK_AT_EXIT_ONLY

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzCore& fuzz = FuzzCore::instance();
    writeRows(fuzz.core, data, size);
    VelkMessageDb* store = velk_get_message_db(fuzz.core);
    const VelkList<VelkMessage> last = velk_message_db_last_messages(store);
    for (const VelkMessage& message : last.elements()) {
        touch(message);
        const QByteArray peer(message.peer().uri() ? message.peer().uri() : "");
        for (const VelkMessage& one : velk_message_db_messages(store, message.context(), peer.constData()).elements())
            touch(one);
        touch(velk_message_db_message_by_call_id(store, message.callId()));
        (void)velk_message_db_count(store, message.context(), peer.constData(), 1);
        (void)velk_message_db_insert(store, message);
    }
    return 0;
}
