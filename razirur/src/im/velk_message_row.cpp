// A stored message rebuilt from its row of the table Messages.
#include <QSqlQuery>
#include <QVariant>

#include "velk_record.h"
#include "velk_message.h"

namespace {

// Positions in the result row, counted from 0 (CALLID) to 15 (MEDIA_MIME_TYPE). Values are fetched
// by number, not by name, so a query handed to fromRow must select its columns in exactly this
// order.
enum Column {
    CALLID = 0,
    DATE,
    PEER_URI,
    PEER_NAME,
    TYPE,
    FLAGS,
    CONTEXT,
    GROUP_URI,
    GROUP_NAME,
    TEXT,
    ADVERTISED_URI,
    ADVERTISED_NAME,
    ADVERTISED_TYPE,
    LOCAL_MEDIA_URL,
    REMOTE_MEDIA_URL,
    MEDIA_MIME_TYPE,
};

// A NULL column comes out as an empty array, so constData() yields "" and not a null pointer.
QByteArray text(const QSqlQuery& query, int column)
{
    return query.value(column).toString().toUtf8();
}

QByteArray bytes(const QSqlQuery& query, int column)
{
    return query.value(column).toByteArray();
}

// Reads only the columns that belong to one kind; fromRow fills in what all kinds share. A type
// without a case gives a null message.
VelkMessage kindOfRow(const QSqlQuery& query)
{
    switch (query.value(TYPE).toInt()) {
    case VELK_MESSAGE_TYPE_TEXT: {
        VelkTextMessage message;
        message.setText(text(query, TEXT).constData());
        return message;
    }
    case VELK_MESSAGE_TYPE_CALLBACK_REQUEST:
        return VelkCallbackRequest();
    case VELK_MESSAGE_TYPE_GROUP_ADVERT: {
        VelkGroupAdvert message;
        VelkGroup advertised(text(query, ADVERTISED_URI).constData(), text(query, ADVERTISED_NAME).constData());
        advertised.setType(query.value(ADVERTISED_TYPE).toInt());
        message.setGroup(advertised);
        return message;
    }
    case VELK_MESSAGE_TYPE_MEDIA: {
        // The contact stays empty here because fromRow sets the peer afterwards.
        VelkMediaMessage message(VelkContact(), bytes(query, LOCAL_MEDIA_URL).constData(),
                                 bytes(query, MEDIA_MIME_TYPE).constData());
        message.setRemoteUrl(bytes(query, REMOTE_MEDIA_URL).constData());
        return message;
    }
    default:
        return VelkMessage();
    }
}

// Only the user context goes through the core for its contact; the other known contexts build one
// from the two columns alone.
VelkContact peerOfRow(const QSqlQuery& query, velk* core, int context)
{
    const QByteArray uri = text(query, PEER_URI);
    const QByteArray name = text(query, PEER_NAME);
    switch (context) {
    case VELK_MESSAGE_CONTEXT_USER:
        return velk_get_user(core, uri.constData(), name.constData());
    case VELK_MESSAGE_CONTEXT_NONE:
    case VELK_MESSAGE_CONTEXT_GROUP:
    case VELK_MESSAGE_CONTEXT_SERVER:
        return VelkContact(uri.constData(), name.constData());
    default:
        return VelkContact();
    }
}

} // namespace

VelkMessage VelkMessage::fromRow(const QSqlQuery& query, velk* core, const VelkContact* localParty)
{
    VelkMessage message = kindOfRow(query);
    // A row of unknown type ends here, before any setter is called on a null message.
    if (message.isNull())
        return message;
    const int context = query.value(CONTEXT).toInt();
    message.setCallId(text(query, CALLID).constData());
    message.setDate(text(query, DATE).constData());
    message.setPeer(peerOfRow(query, core, context));
    // Read as 64 bits so that bit 31 survives: 2147483648 exceeds a signed int but casts to
    // 0x80000000.
    message.setFlags(static_cast<uint32_t>(query.value(FLAGS).toLongLong()));
    // Without a local party from the caller, the core's own identity stands in.
    message.setLocalParty(localParty ? *localParty : velk_get_myself(core));
    message.setContext(context);
    message.setGroup(VelkGroup(text(query, GROUP_URI).constData(), text(query, GROUP_NAME).constData()));
    return message;
}
