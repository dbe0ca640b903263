#include "velk_message_db.h"

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>

#include "velk_record.h"
#include "velk_core.h"
#include "velk_log.h"
#include "velk_settings.h"
#include "velk_task_queue.h"
#include "velk_utils.h"

namespace {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS Messages (CALLID TEXT PRIMARY KEY,DATE TEXT ,PEER_URI TEXT ,PEER_NAME TEXT ,"
    "TYPE NUMBER ,FLAGS NUMBER ,CONTEXT NUMBER ,GROUP_URI TEXT ,GROUP_NAME TEXT ,TEXT TEXT ,ADVERTISED_URI TEXT ,"
    "ADVERTISED_NAME TEXT ,ADVERTISED_TYPE NUMBER ,LOCAL_MEDIA_URL TEXT ,REMOTE_MEDIA_URL TEXT ,"
    "MEDIA_MIME_TYPE TEXT );";

/* ---- the worker that owns the connection ---- */

/* One operation handed to the worker; its caller waits until `done`. */
struct Job {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

thread_local VelkMessageDb* t_runningStore = nullptr; // the store whose worker this thread is

void runJob(void* user_data, int /*type*/, void* data)
{
    auto* job = static_cast<Job*>(data);
    t_runningStore = static_cast<VelkMessageDb*>(user_data);
    job->work();
    std::lock_guard<std::mutex> lock(job->mutex);
    job->done = true;
    job->finished.notify_all();
}

/* Runs the work on the store's worker and waits for it; at once when already there. */
void onWorker(VelkMessageDb* db, const std::function<void()>& work)
{
    if (t_runningStore == db) {
        work();
        return;
    }
    Job job;
    job.work = work;
    if (!velk_task_queue_add(db->queue, 0, &job)) {
        velk_log(VELK_LOG_ERROR, "[message_db]: Cannot reach the database thread\n");
        return;
    }
    std::unique_lock<std::mutex> lock(job.mutex);
    job.finished.wait(lock, [&job] { return job.done; });
}

/* The connection is made, and the SQLite driver loaded, by the first operation on the store:
 * an engine that stores no message keeps the driver and its library out of its memory. */
QSqlDatabase connectionOf(VelkMessageDb* db)
{
    if (!QSqlDatabase::contains(db->connection))
        return QSqlDatabase::addDatabase("QSQLITE", db->connection);
    return QSqlDatabase::database(db->connection, false);
}

void logSqlError(const char* format, const QSqlError& error)
{
    const QString code = error.nativeErrorCode();
    bool numeric = false;
    int number = code.toInt(&numeric);
    velk_log(VELK_LOG_ERROR, format, error.text().toUtf8().constData(), numeric ? number : -1,
             static_cast<int>(error.type()));
}

QVariant textValue(const char* text)
{
    return QString::fromUtf8(text ? text : "");
}

/* ---- pieces of statements ---- */

const char* conversationColumn(int context)
{
    return context == VELK_MESSAGE_CONTEXT_GROUP ? "GROUP_URI" : "PEER_URI";
}

void contextCondition(QueryBuilder& builder, int context)
{
    builder.append("CONTEXT").append("=").appendAndBind(":CONTEXT", context);
}

void conversationCondition(QueryBuilder& builder, int context, const char* uri)
{
    if (velk_str_is_empty(uri)) {
        builder.append("1");
        return;
    }
    const QByteArray column(conversationColumn(context));
    builder.append(column).append("=").appendAndBind((":" + column).constData(), textValue(uri));
}

void callIdCondition(QueryBuilder& builder, const char* callId)
{
    builder.append("CALLID").append("=").appendAndBind(":CALLID", textValue(callId));
}

void flagCondition(QueryBuilder& builder, int mask)
{
    const QByteArray n = QByteArray::number(mask);
    builder.append("FLAGS").append("&").append(n).append("=").append(n);
}

void flagChange(QueryBuilder& builder, int mask, bool set)
{
    builder.append("SET").append("FLAGS").append("=").append("FLAGS");
    builder.append(set ? "|" : "& ~").append(QByteArray::number(mask));
}

/* Only the rows whose flags the change alters: reading a long conversation that is read
 * already then writes nothing. */
void flagsToChange(QueryBuilder& builder, int mask, bool set)
{
    const QByteArray n = QByteArray::number(mask);
    builder.append("FLAGS").append("&").append(n).append("!=").append(set ? n : QByteArray("0"));
}

/* One row per conversation of the context: the one written last, with its rowid after the
 * table's columns. With a single MAX() in a grouped query SQLite takes the bare columns from
 * the row holding the maximum; rowid grows with every insert or replace, while the date text
 * has no year and sorts by month name, so it cannot tell the latest message. */
void lastOfContext(QueryBuilder& builder, int context, const char* placeholder)
{
    builder.append("SELECT *, MAX(rowid) AS LAST_ROW FROM Messages WHERE");
    builder.append("CONTEXT").append("=").appendAndBind(placeholder, context);
    builder.append("GROUP BY").append(conversationColumn(context));
}

/* The conversation column equal to the URI, also when it is empty: one conversation, never
 * the whole context. */
void exactConversationCondition(QueryBuilder& builder, int context, const char* uri)
{
    const QByteArray column(conversationColumn(context));
    builder.append(column).append("=").appendAndBind((":" + column).constData(), textValue(uri));
}

/* The rows of a conversation; with `exact`, an empty URI is a conversation of its own rather
 * than the whole context. */
void selectConversation(QueryBuilder& builder, int context, const char* uri, bool exact)
{
    builder.append("SELECT * FROM Messages WHERE");
    contextCondition(builder, context);
    builder.append("AND");
    if (exact)
        exactConversationCondition(builder, context, uri);
    else
        conversationCondition(builder, context, uri);
}

VelkList<VelkMessage> readRows(QueryBuilder& builder, velk* core)
{
    VelkList<VelkMessage> messages;
    const VelkContact myself = velk_get_myself(core); // the same for every row
    while (builder.query.next())
        messages.append(VelkMessage::fromRow(builder.query, core, &myself));
    return messages;
}

/* ---- storing ---- */

class InsertVisitor : public VelkMessageVisitor {
public:
    explicit InsertVisitor(QueryBuilder* builder) : builder_(builder) {}

    void visit(const VelkTextMessage& message) override
    {
        builder_->append("INSERT OR REPLACE INTO Messages (CALLID,DATE,PEER_URI,PEER_NAME,TYPE,FLAGS,CONTEXT,"
                         "GROUP_URI,GROUP_NAME,TEXT) VALUES (:CALLID,:DATE,:PEER_URI,:PEER_NAME,:TYPE,:FLAGS,"
                         ":CONTEXT,:GROUP_URI,:GROUP_NAME,:TEXT);");
        builder_->bind(":TEXT", textValue(message.text()));
    }

    void visit(const VelkGroupAdvert& message) override
    {
        builder_->append("INSERT OR REPLACE INTO Messages (CALLID,DATE,PEER_URI,PEER_NAME,TYPE,FLAGS,CONTEXT,"
                         "GROUP_URI,GROUP_NAME,ADVERTISED_URI,ADVERTISED_NAME,ADVERTISED_TYPE) VALUES (:CALLID,"
                         ":DATE,:PEER_URI,:PEER_NAME,:TYPE,:FLAGS,:CONTEXT,:GROUP_URI,:GROUP_NAME,:ADVERTISED_URI,"
                         ":ADVERTISED_NAME,:ADVERTISED_TYPE);");
        const VelkGroup advertised = message.group();
        builder_->bind(":ADVERTISED_URI", textValue(advertised.uri()));
        builder_->bind(":ADVERTISED_NAME", textValue(advertised.name()));
        builder_->bind(":ADVERTISED_TYPE", advertised.type());
    }

    void visit(const VelkCallbackRequest&) override
    {
        builder_->append("INSERT OR REPLACE INTO Messages (CALLID,DATE,PEER_URI,PEER_NAME,TYPE,FLAGS,CONTEXT,"
                         "GROUP_URI,GROUP_NAME) VALUES (:CALLID,:DATE,:PEER_URI,:PEER_NAME,:TYPE,:FLAGS,:CONTEXT,"
                         ":GROUP_URI,:GROUP_NAME);");
    }

    void visit(const VelkMediaMessage& message) override
    {
        builder_->append("INSERT OR REPLACE INTO Messages (CALLID,DATE,PEER_URI,PEER_NAME,TYPE,FLAGS,CONTEXT,"
                         "GROUP_URI,GROUP_NAME,LOCAL_MEDIA_URL,REMOTE_MEDIA_URL,MEDIA_MIME_TYPE) VALUES (:CALLID,"
                         ":DATE,:PEER_URI,:PEER_NAME,:TYPE,:FLAGS,:CONTEXT,:GROUP_URI,:GROUP_NAME,:LOCAL_MEDIA_URL,"
                         ":REMOTE_MEDIA_URL,:MEDIA_MIME_TYPE);");
        builder_->bind(":LOCAL_MEDIA_URL", textValue(message.localUrl()));
        builder_->bind(":REMOTE_MEDIA_URL", textValue(message.remoteUrl()));
        builder_->bind(":MEDIA_MIME_TYPE", textValue(message.mimeType()));
    }

private:
    QueryBuilder* builder_;
};

void bindCommonColumns(QueryBuilder& builder, const VelkMessage& message)
{
    const VelkContact peer = message.peer();
    const VelkGroup group = message.group();
    builder.bind(":CALLID", textValue(message.callId()));
    builder.bind(":DATE", textValue(message.date()));
    builder.bind(":PEER_URI", textValue(peer.uri()));
    builder.bind(":PEER_NAME", textValue(peer.name()));
    builder.bind(":TYPE", message.type());
    builder.bind(":FLAGS", static_cast<qlonglong>(message.flags()));
    builder.bind(":CONTEXT", message.context());
    builder.bind(":GROUP_URI", textValue(group.uri()));
    builder.bind(":GROUP_NAME", textValue(group.name()));
}

/* Runs one whole operation on the worker: open, then the body when the store is usable. */
void withOpenStore(VelkMessageDb* db, const std::function<void()>& body)
{
    if (!db) {
        velk_utils_report_assumption("db != NULL", __func__, __LINE__);
        return;
    }
    onWorker(db, [db, &body] {
        if (velk_message_db_open(db))
            body();
    });
}

/* The history is the user's alone: every folder made for it, and the file, are owner-only. */
bool makePrivateDirectory(const QString& directory)
{
    const QString clean = QDir::cleanPath(QDir(directory).absolutePath());
    const QStringList parts = clean.split('/', Qt::SkipEmptyParts);
    QString path;
    for (const QString& part : parts) {
        path += "/" + part;
        const QByteArray local = QFile::encodeName(path);
        if (mkdir(local.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return QFileInfo(clean).isDir();
}

/* SQLite would make a missing file with the process's umask (usually readable by all); its
 * journal files take the permissions of the file. */
void createPrivateFile(const QString& path)
{
    if (path.isEmpty())
        return;
    const int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

/* Messages still pending when the last engine stopped (an upload or a MESSAGE under way)
 * will never hear of their outcome: they are failed, so that the user sees them and can
 * send them again. */
void failLeftoverPending(VelkMessageDb* db)
{
    QSqlQuery query(connectionOf(db));
    const QString statement = QString("UPDATE Messages SET FLAGS = (FLAGS & ~%1) | %2 WHERE FLAGS & %3 = %3;")
                                  .arg(VELK_MESSAGE_FLAG_PENDING)
                                  .arg(VELK_MESSAGE_FLAG_FAILED)
                                  .arg(VELK_MESSAGE_FLAG_OUTGOING | VELK_MESSAGE_FLAG_PENDING);
    if (!query.exec(statement))
        logSqlError("[message_db]: Error executing query: %s: %d: %d\n", query.lastError());
    else if (query.numRowsAffected() > 0)
        velk_log(VELK_LOG_INFO, "[message_db]: %d messages left pending are failed\n", query.numRowsAffected());
}

/* Every operation on one conversation (its messages, its last message, its unread count, its
 * deletion, marking it read) finds the conversation's rows by its context and URI; without
 * an index each reads the whole table. Made once a file is opened; a file without them still
 * works, only slower. */
void createConversationIndexes(const QSqlDatabase& connection)
{
    for (const char* statement : {"CREATE INDEX IF NOT EXISTS MessagesByPeer ON Messages (CONTEXT, PEER_URI);",
                                  "CREATE INDEX IF NOT EXISTS MessagesByGroup ON Messages (CONTEXT, GROUP_URI);"}) {
        QSqlQuery query(connection);
        if (!query.exec(statement)) {
            logSqlError("[message_db]: Error executing query: %s: %d: %d\n", query.lastError());
            velk_log(VELK_LOG_DEBUG, "[message_db]: %s\n", statement);
        }
    }
}

/* Columns 9 to 15 of every kind, NULL where the kind has none, as a replaced row has them. */
void bindKindColumns(QueryBuilder& builder, const VelkMessage& message)
{
    const QVariant none(QVariant::String);
    const QVariant noNumber(QVariant::Int);
    builder.bind(":TEXT", none);
    builder.bind(":ADVERTISED_URI", none);
    builder.bind(":ADVERTISED_NAME", none);
    builder.bind(":ADVERTISED_TYPE", noNumber);
    builder.bind(":LOCAL_MEDIA_URL", none);
    builder.bind(":REMOTE_MEDIA_URL", none);
    builder.bind(":MEDIA_MIME_TYPE", none);
    // The kind's own values are bound after the NULLs; the last binding of a name wins.
    QueryBuilder own(builder.db);
    InsertVisitor visitor(&own);
    message.accept(visitor);
    builder.bindings.append(own.bindings);
}

/* Rewrites the row of the message's Call-ID where it stands, so that it keeps its place in
 * its conversation; false when there is no such row or the statement failed. */
bool updateInPlace(VelkMessageDb* db, const VelkMessage& message)
{
    QueryBuilder builder(db);
    builder.append("UPDATE Messages SET DATE=:DATE,PEER_URI=:PEER_URI,PEER_NAME=:PEER_NAME,"
                   "TYPE=:TYPE,FLAGS=:FLAGS,CONTEXT=:CONTEXT,GROUP_URI=:GROUP_URI,GROUP_NAME=:GROUP_NAME,"
                   "TEXT=:TEXT,ADVERTISED_URI=:ADVERTISED_URI,ADVERTISED_NAME=:ADVERTISED_NAME,"
                   "ADVERTISED_TYPE=:ADVERTISED_TYPE,LOCAL_MEDIA_URL=:LOCAL_MEDIA_URL,"
                   "REMOTE_MEDIA_URL=:REMOTE_MEDIA_URL,MEDIA_MIME_TYPE=:MEDIA_MIME_TYPE WHERE CALLID=:CALLID;");
    bindKindColumns(builder, message);
    bindCommonColumns(builder, message);
    return velk_message_db_exec(builder) && builder.query.numRowsAffected() > 0;
}

bool insertRow(VelkMessageDb* db, const VelkMessage& message)
{
    QueryBuilder builder(db);
    InsertVisitor visitor(&builder);
    message.accept(visitor);
    if (builder.text.isEmpty())
        return false; // a message without data writes nothing
    bindCommonColumns(builder, message);
    if (velk_message_db_exec(builder))
        return true;
    logSqlError("[message_db]: Error inserting message: %s: %d: %d\n", builder.query.lastError());
    return false;
}

enum class KeyHolder { None, SameMessage, Other, Unknown };

/* Who holds a key: a received message of the same sender (its retransmission), another
 * row (our own message, another sender's), or nobody. */
KeyHolder holderOf(VelkMessageDb* db, const QByteArray& key, const VelkMessage& received)
{
    QueryBuilder builder(db);
    builder.append("SELECT FLAGS, PEER_URI FROM Messages WHERE");
    callIdCondition(builder, key.constData());
    builder.append(";");
    if (!velk_message_db_exec(builder))
        return KeyHolder::Unknown;
    if (!builder.query.next())
        return KeyHolder::None;
    const bool outgoing = builder.query.value(0).toLongLong() & VELK_MESSAGE_FLAG_OUTGOING;
    const QByteArray peer = builder.query.value(1).toString().toUtf8();
    return !outgoing && peer == QByteArray(received.peer().uri()) ? KeyHolder::SameMessage : KeyHolder::Other;
}

constexpr int kMaxKeyTries = 64;

/* A received message keeps its Call-ID as key unless another row holds it; then it takes
 * the first free "CALLID/n", so that nothing it did not send is replaced. Its
 * retransmission finds the same key again and rewrites that row in place. */
bool storeReceived(VelkMessageDb* db, VelkMessage& message)
{
    const QByteArray callId(message.callId());
    QByteArray key = callId;
    for (int n = 1; n <= kMaxKeyTries; ++n) {
        const KeyHolder holder = holderOf(db, key, message);
        if (holder == KeyHolder::Unknown)
            return false;
        if (holder != KeyHolder::Other) {
            message.setCallId(key.constData());
            return holder == KeyHolder::SameMessage ? updateInPlace(db, message) : insertRow(db, message);
        }
        key = callId + "/" + QByteArray::number(n);
    }
    velk_log(VELK_LOG_ERROR, "[message_db]: No free key for Call-ID %s\n", callId.constData());
    return false;
}

/* One statement, so that no crash leaves the row half changed. */
void changeMessageFlags(VelkMessageDb* db, const char* callId, int clear, int set)
{
    QueryBuilder builder(db);
    builder.append("UPDATE Messages SET FLAGS = ( FLAGS & ~").append(QByteArray::number(clear));
    builder.append(") |").append(QByteArray::number(set)).append("WHERE");
    callIdCondition(builder, callId);
    builder.append(";");
    (void)velk_message_db_exec(builder);
}

} // namespace

/* ---- QueryBuilder ---- */

QueryBuilder::QueryBuilder(VelkMessageDb* store) : query(connectionOf(store)), db(store)
{
    // Every read walks its rows once: no copy of the rows read is kept for going back.
    query.setForwardOnly(true);
}

QueryBuilder& QueryBuilder::append(const QByteArray& piece)
{
    text += " " + piece + " ";
    return *this;
}

QueryBuilder& QueryBuilder::bind(const char* placeholder, const QVariant& value)
{
    bindings.append(qMakePair(QByteArray(placeholder), value));
    return *this;
}

QueryBuilder& QueryBuilder::appendAndBind(const char* placeholder, const QVariant& value)
{
    append(placeholder);
    return bind(placeholder, value);
}

/* ---- life of the store ---- */

VelkMessageDb* velk_message_db_new(velk* core)
{
    auto* db = new VelkMessageDb;
    db->core = core;
    // One name per store: cores made side by side must not replace each other's connection.
    db->connection = QString("velk_message_db_%1").arg(reinterpret_cast<quintptr>(db), 0, 16);
    db->queue = velk_task_queue_new("message_db", db, runJob);
    if (!db->queue || !velk_worker_start(&db->queue->worker)) {
        velk_log(VELK_LOG_ERROR, "[message_db]: Cannot start the database thread\n");
        if (db->queue)
            velk_task_queue_destroy(db->queue);
        delete db;
        return nullptr;
    }
    // Qt's table of connections is made now, though no driver is loaded yet: made before the
    // holder of this store is complete, it is destroyed after it, so a store freed by a static
    // destructor can still close its connection.
    (void)QSqlDatabase::contains(db->connection);
    return db;
}

void velk_message_db_free(VelkMessageDb* db)
{
    if (!db)
        return;
    onWorker(db, [db] {
        if (!QSqlDatabase::contains(db->connection))
            return;
        {
            QSqlDatabase connection = connectionOf(db);
            if (connection.isOpen())
                connection.close();
        }
        QSqlDatabase::removeDatabase(db->connection);
    });
    velk_worker_stop(&db->queue->worker);
    velk_task_queue_destroy(db->queue);
    delete db;
}

VelkMessageDb* velk_get_message_db(velk* core)
{
    VELK_ASSUME(core != NULL, nullptr);
    return core->message_db;
}

QString databaseFilename(velk* core)
{
    VELK_ASSUME(core != NULL, QString());
    QString directory = QString::fromUtf8(velk_settings_get_string(core->settings.data(),
                                                                   VELK_SETTINGS_MESSAGE_DATABASE_DIR));
    if (directory.isEmpty() && core->settings)
        directory = QFileInfo(core->settings->fileName()).absolutePath();
    if (!QDir(directory).exists()) {
        velk_log(VELK_LOG_INFO, "[message_db]: Creating directory: %s\n", directory.toUtf8().constData());
        if (!makePrivateDirectory(directory)) {
            velk_log(VELK_LOG_ERROR, "[message_db]: Cannot create directory: %s\n", directory.toUtf8().constData());
            return QString();
        }
    }
    return QDir::cleanPath(directory + "/messages.db");
}

bool velk_message_db_open(VelkMessageDb* db)
{
    QSqlDatabase connection = connectionOf(db);
    const bool opening = !connection.isOpen();
    if (opening) {
        const QString path = databaseFilename(db->core);
        velk_log(VELK_LOG_INFO, "[message_db]: Database file: %s\n", path.toUtf8().constData());
        if (path.isEmpty())
            velk_log(VELK_LOG_ERROR, "[message_db]: No database file: messages are kept in memory and lost at exit\n");
        createPrivateFile(path);
        connection.setDatabaseName(path);
        connection.open();
    }
    if (!connection.isOpen()) {
        velk_log(VELK_LOG_ERROR, "[message_db]: Cannot open database: %s\n",
                 connection.lastError().text().toUtf8().constData());
        return false;
    }
    QSqlQuery create(connection);
    if (!create.exec(kCreateTable)) {
        logSqlError("[message_db]: Error creating table: %s: %d: %d\n", create.lastError());
        velk_log(VELK_LOG_DEBUG, "[message_db]: %s\n", kCreateTable);
        return false;
    }
    if (opening) {
        createConversationIndexes(connection);
        failLeftoverPending(db);
    }
    return true;
}

bool velk_message_db_exec(QueryBuilder& builder)
{
    bool ran = builder.query.prepare(QString::fromUtf8(builder.text));
    if (ran) {
        for (const auto& binding : builder.bindings)
            builder.query.bindValue(QString::fromUtf8(binding.first), binding.second, QSql::In);
        ran = builder.query.exec();
    }
    if (!ran) {
        logSqlError("[message_db]: Error executing query: %s: %d: %d\n", builder.query.lastError());
        velk_log(VELK_LOG_DEBUG, "[message_db]: %s\n", builder.text.constData());
    }
    return ran;
}

void velk_message_db_resolve_group(VelkMessageDb* db, VelkMessage& message)
{
    const VelkGroup wanted = message.group();
    const VelkList<VelkGroup> groups = velk_get_local_groups(db->core);
    for (int i = 0; i < groups.size(); ++i) {
        const VelkGroup local = groups.at(i);
        if (local == wanted) {
            message.setGroup(local);
            return;
        }
    }
}

/* ---- operations ---- */

namespace {

/* The group step, then the write; runs on the worker. */
template <typename Write>
bool storeWith(VelkMessageDb* db, const VelkMessage& message, Write write)
{
    VELK_ASSUME(db != NULL, false);
    bool written = false;
    onWorker(db, [db, &message, &written, &write] {
        const bool usable = velk_message_db_open(db);
        VelkMessage stored = message;
        if (stored.context() == VELK_MESSAGE_CONTEXT_GROUP && stored.type() == VELK_MESSAGE_TYPE_TEXT)
            velk_message_db_resolve_group(db, stored);
        if (usable && !stored.isNull())
            written = write(stored);
    });
    return written;
}

} // namespace

bool velk_message_db_insert(VelkMessageDb* db, const VelkMessage& message)
{
    return storeWith(db, message, [db](VelkMessage& stored) {
        return stored.isIncoming() ? storeReceived(db, stored) : insertRow(db, stored);
    });
}

bool velk_message_db_update(VelkMessageDb* db, const VelkMessage& message)
{
    return storeWith(db, message,
                     [db](VelkMessage& stored) { return updateInPlace(db, stored) || insertRow(db, stored); });
}

VelkList<VelkMessage> velk_message_db_messages(VelkMessageDb* db, int context, const char* uri)
{
    VelkList<VelkMessage> messages;
    if (context != VELK_MESSAGE_CONTEXT_USER && context != VELK_MESSAGE_CONTEXT_GROUP &&
        context != VELK_MESSAGE_CONTEXT_SERVER) {
        velk_log(VELK_LOG_ERROR, "[message_db]: Getting messages from context %d is not implemented\n", context);
        return messages;
    }
    withOpenStore(db, [&] {
        QueryBuilder builder(db);
        selectConversation(builder, context, uri, false);
        builder.append("ORDER BY rowid").append(";"); // the order in which they were written
        if (velk_message_db_exec(builder))
            messages = readRows(builder, db->core);
    });
    velk_log(VELK_LOG_DEBUG, "[message_db]: Got %d messages for URI: %s\n", messages.size(), uri ? uri : "");
    return messages;
}

VelkList<VelkMessage> velk_message_db_last_messages(VelkMessageDb* db)
{
    VelkList<VelkMessage> messages;
    withOpenStore(db, [&] {
        // The conversation written to last comes first, as a list of conversations shows them.
        QueryBuilder builder(db);
        lastOfContext(builder, VELK_MESSAGE_CONTEXT_USER, ":userContext");
        builder.append("UNION ALL");
        lastOfContext(builder, VELK_MESSAGE_CONTEXT_GROUP, ":groupContext");
        builder.append("UNION ALL");
        lastOfContext(builder, VELK_MESSAGE_CONTEXT_SERVER, ":serverContext");
        builder.append("ORDER BY LAST_ROW DESC;");
        if (velk_message_db_exec(builder))
            messages = readRows(builder, db->core);
    });
    velk_log(VELK_LOG_DEBUG, "[message_db]: Got %d conversations with messages\n", messages.size());
    return messages;
}

VelkMessage velk_message_db_last_message(VelkMessageDb* db, int context, const char* uri)
{
    VelkMessage message;
    withOpenStore(db, [&] {
        QueryBuilder builder(db);
        selectConversation(builder, context, uri, true);
        // Read from the newest row back: the latest message is found at once.
        builder.append("ORDER BY rowid DESC LIMIT 1").append(";");
        if (velk_message_db_exec(builder) && builder.query.next())
            message = VelkMessage::fromRow(builder.query, db->core);
    });
    return message;
}

VelkMessage velk_message_db_message_by_call_id(VelkMessageDb* db, const char* callId)
{
    VelkMessage message;
    withOpenStore(db, [&] {
        QueryBuilder builder(db);
        builder.append("SELECT * FROM Messages WHERE");
        callIdCondition(builder, callId);
        builder.append(";");
        if (velk_message_db_exec(builder) && builder.query.next()) {
            message = VelkMessage::fromRow(builder.query, db->core);
            velk_log(VELK_LOG_DEBUG, "[message_db]: Got message for Call-ID %s\n", callId ? callId : "");
        }
    });
    return message;
}

void velk_message_db_delete(VelkMessageDb* db, const char* callId)
{
    withOpenStore(db, [&] {
        QueryBuilder builder(db);
        builder.append("DELETE FROM Messages WHERE");
        callIdCondition(builder, callId);
        builder.append(";");
        (void)velk_message_db_exec(builder);
    });
}

void velk_message_db_delete_conversation(VelkMessageDb* db, const VelkMessage& message)
{
    const int context = message.context();
    QByteArray uri;
    if (context == VELK_MESSAGE_CONTEXT_USER)
        uri = message.peer().uri();
    else if (context == VELK_MESSAGE_CONTEXT_GROUP)
        uri = message.group().uri();
    else if (context != VELK_MESSAGE_CONTEXT_SERVER)
        return;
    withOpenStore(db, [&] {
        QueryBuilder builder(db);
        builder.append("DELETE FROM Messages WHERE");
        contextCondition(builder, context);
        builder.append("AND");
        conversationCondition(builder, context, uri.constData());
        builder.append(";");
        (void)velk_message_db_exec(builder);
    });
}

void velk_message_db_delete_all(VelkMessageDb* db)
{
    withOpenStore(db, [&] {
        QueryBuilder builder(db);
        builder.append("DELETE FROM Messages;");
        (void)velk_message_db_exec(builder);
    });
}

void velk_message_db_update_flags(VelkMessageDb* db, int context, const char* uri, int mask, bool set)
{
    withOpenStore(db, [&] {
        QueryBuilder builder(db);
        builder.append("UPDATE Messages");
        flagChange(builder, mask, set);
        builder.append("WHERE");
        contextCondition(builder, context);
        builder.append("AND");
        conversationCondition(builder, context, uri);
        builder.append("AND");
        flagsToChange(builder, mask, set);
        builder.append(";");
        (void)velk_message_db_exec(builder);
    });
}

void velk_message_db_update_message_flags(VelkMessageDb* db, const char* callId, int mask, bool set)
{
    withOpenStore(db, [&] {
        QueryBuilder builder(db);
        builder.append("UPDATE Messages");
        flagChange(builder, mask, set);
        builder.append("WHERE");
        callIdCondition(builder, callId);
        builder.append(";");
        (void)velk_message_db_exec(builder);
    });
}

void velk_message_db_change_message_flags(VelkMessageDb* db, const char* callId, int clear, int set)
{
    withOpenStore(db, [&] { changeMessageFlags(db, callId, clear, set); });
}

int velk_message_db_count(VelkMessageDb* db, int context, const char* uri, int mask)
{
    int count = 0;
    withOpenStore(db, [&] {
        QueryBuilder builder(db);
        builder.append("SELECT count(*) FROM Messages WHERE");
        contextCondition(builder, context);
        builder.append("AND");
        conversationCondition(builder, context, uri);
        builder.append("AND");
        flagCondition(builder, mask);
        builder.append(";");
        if (velk_message_db_exec(builder) && builder.query.next()) {
            count = builder.query.value(0).toInt();
            velk_log(VELK_LOG_DEBUG, "[message_db]: Got %d message count for URI: %s\n", count, uri ? uri : "");
        }
    });
    return count;
}

int velk_message_db_count_context(VelkMessageDb* db, int context, int mask)
{
    return velk_message_db_count(db, context, "", mask);
}
