#ifndef VELK_MESSAGE_DB_H
#define VELK_MESSAGE_DB_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include "velk_list.h"
#include "velk_message.h"

struct velk;
struct velk_task_queue;

/* The core's message store: the table Messages in "messages.db". A QSqlDatabase belongs to
 * the thread that made it, so the connection lives on a worker thread of its own and every
 * operation runs there, one after the other, while its caller (an application thread or the
 * events thread) waits for the result. The file is opened by the first operation. */
struct VelkMessageDb {
    velk* core = nullptr;
    QString connection;                 // the connection's name, one per store
    velk_task_queue* queue = nullptr;   // the worker that owns the connection
};

/* One statement being built: the text piece by piece and the values bound to it. */
class QueryBuilder {
public:
    explicit QueryBuilder(VelkMessageDb* db);
    /* Adds the piece with one blank before and one after. */
    QueryBuilder& append(const QByteArray& piece);
    QueryBuilder& bind(const char* placeholder, const QVariant& value);
    QueryBuilder& appendAndBind(const char* placeholder, const QVariant& value);

    QSqlQuery query;
    VelkMessageDb* db;
    QByteArray text;
    QList<QPair<QByteArray, QVariant>> bindings;
};

VelkMessageDb* velk_message_db_new(velk* core);
void velk_message_db_free(VelkMessageDb* db);
VelkMessageDb* velk_get_message_db(velk* core);

/* Stores a message; false when nothing could be written. A received message (no outgoing
 * bit) replaces only its own retransmission (same Call-ID and sender); when another row holds
 * its Call-ID it is kept under "CALLID/n", which its handle then shows as its Call-ID. */
bool velk_message_db_insert(VelkMessageDb* db, const VelkMessage& message);
/* Rewrites the message's row where it stands (stored anew when it has none). */
bool velk_message_db_update(VelkMessageDb* db, const VelkMessage& message);
VelkList<VelkMessage> velk_message_db_messages(VelkMessageDb* db, int context, const char* uri);
/* The last message of every conversation, the conversation written to last first. */
VelkList<VelkMessage> velk_message_db_last_messages(VelkMessageDb* db);
/* The last message of one conversation (the conversation column equal to the URI, also an
 * empty one); a null message when it has none. */
VelkMessage velk_message_db_last_message(VelkMessageDb* db, int context, const char* uri);
VelkMessage velk_message_db_message_by_call_id(VelkMessageDb* db, const char* callId);
void velk_message_db_delete(VelkMessageDb* db, const char* callId);
void velk_message_db_delete_conversation(VelkMessageDb* db, const VelkMessage& message);
void velk_message_db_delete_all(VelkMessageDb* db);
void velk_message_db_update_flags(VelkMessageDb* db, int context, const char* uri, int mask, bool set);
void velk_message_db_update_message_flags(VelkMessageDb* db, const char* callId, int mask, bool set);
/* Clears the bits of `clear`, then sets those of `set`, in the row of one Call-ID, at once. */
void velk_message_db_change_message_flags(VelkMessageDb* db, const char* callId, int clear, int set);
int velk_message_db_count(VelkMessageDb* db, int context, const char* uri, int mask);
int velk_message_db_count_context(VelkMessageDb* db, int context, int mask);

/* Steps of the operations; they run on the store's worker thread. */
bool velk_message_db_open(VelkMessageDb* db);
QString databaseFilename(velk* core);
bool velk_message_db_exec(QueryBuilder& builder);
void velk_message_db_resolve_group(VelkMessageDb* db, VelkMessage& message);

#endif
