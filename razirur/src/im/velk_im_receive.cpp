// Incoming MESSAGE requests: read into a message of their kind, stored unread, announced.
#include <QByteArray>

#include "velk_record.h"
#include "velk_event.h"
#include "velk_im_core.h"
#include "velk_log.h"
#include "velk_message_db.h"
#include "velk_sip_message.h"

namespace {

// A callback request needs nothing but its sender: the body is not read, and a request without a
// From identity gives a null message, which is not stored.
VelkMessage callbackRequest(velk* core, osip_message_t* request)
{
    velk_log(VELK_LOG_DEBUG, "[im]: IPA\n");
    const VelkContact from = velk_sip_message_get_from_identity(request);
    if (from.isNull()) {
        velk_log(VELK_LOG_WARNING, "[im]: Cannot get callback request sender\n");
        return VelkMessage();
    }
    const VelkUser sender = velk_get_user(core, from);
    VelkCallbackRequest message(sender);
    velk_log(VELK_LOG_DEBUG, "[im]: Got callback request sender: %s <%s>", sender.name(), sender.uri());
    message.setCallId(velk_sip_message_call_id(request).constData());
    return message;
}

VelkMessage groupAdvert(velk* core, osip_message_t* request)
{
    VelkGroup* parsed = velk_sip_message_get_group_advert(request);
    if (!parsed) {
        velk_log(VELK_LOG_WARNING, "[im]: Cannot parse group advertisement body\n");
        return VelkMessage();
    }
    // The parser's result belongs to this function. Copying it and deleting the original at once
    // means that the early return below has nothing to free.
    const VelkGroup group = *parsed;
    delete parsed;
    velk_log(VELK_LOG_DEBUG, "[im]: Got group advertisement group: %s-%s-%d\n", group.uri(), group.name(),
             group.type());
    const VelkContact from = velk_sip_message_get_from_identity(request);
    if (from.isNull()) {
        velk_log(VELK_LOG_WARNING, "[im]: Cannot get group advertisement sender\n");
        return VelkMessage();
    }
    velk_log(VELK_LOG_DEBUG, "[im]: Got group advertisement sender: %s <%s>", from.name(), from.uri());
    VelkMessage message;
    // An advert whose sender is the advertised group itself counts as coming from the server and
    // gets no user; with another sender, that user is kept beside the group.
    if (from == group) {
        velk_log(VELK_LOG_DEBUG, "[im]: From server\n");
        message = VelkGroupAdvert(group);
    } else {
        velk_log(VELK_LOG_DEBUG, "[im]: From user\n");
        message = VelkGroupAdvert(velk_get_user(core, from), group);
    }
    // The sender's Call-ID is kept, as it is the message's key in the store; both branches need
    // it, so it is set after them.
    message.setCallId(velk_sip_message_call_id(request).constData());
    return message;
}

VelkMessage textMessage(velk* core, osip_message_t* request)
{
    velk_log(VELK_LOG_DEBUG, "[im]: Received Text Message\n");
    char* body = velk_sip_message_get_body(request, 0, nullptr);
    if (!body) {
        velk_log(VELK_LOG_WARNING, "[im]: Cannot get message text\n");
        return VelkMessage();
    }
    // The text is copied before the body is released. The body is allocated by the osip library,
    // so it is freed with osip_free and not with delete or free.
    const QByteArray text(body); // up to the first NUL
    osip_free(body);
    velk_log(VELK_LOG_DEBUG, "[im]: Got message text:%s\n", text.constData());
    const VelkContact from = velk_sip_message_get_from_identity(request);
    if (from.isNull()) {
        velk_log(VELK_LOG_WARNING, "[im]: Cannot get text message sender\n");
        return VelkMessage();
    }
    const VelkUser sender = velk_get_user(core, from);
    velk_log(VELK_LOG_DEBUG, "[im]: Got text message sender: %s <%s>", sender.name(), sender.uri());
    // The From URI's group-uri parameter decides the conversation: without it the text belongs to
    // the sender's own conversation, with it to that group's, while the sender is still recorded
    // as its author.
    const QByteArray groupUri = velk_sip_message_get_from_uri_param(request, "group-uri");
    VelkMessage message;
    if (groupUri.isEmpty()) {
        velk_log(VELK_LOG_DEBUG, "[im]: From user\n");
        message = VelkTextMessage(sender, text.constData());
    } else {
        velk_log(VELK_LOG_DEBUG, "[im]: From group: %s\n", groupUri.constData());
        // The request gives only the group's URI, so the group is made with an empty name.
        message = VelkTextMessage(sender, VelkGroup(groupUri.constData(), ""), text.constData());
    }
    message.setCallId(velk_sip_message_call_id(request).constData());
    return message;
}

/* While the received-MESSAGE event runs, the route lends the request the status it will
 * answer with, through the request's application data. */
void answerWith(osip_message_t* request, int status)
{
    // Without application data there is nowhere to put a status, and the call does nothing.
    if (request->application_data)
        *static_cast<int*>(request->application_data) = status;
}

// Picks the reader by the request's kind. A null result stands for an unknown kind as well as for
// a request that could not be read, and onMessage stores nothing in either case.
VelkMessage readRequest(velk* core, osip_message_t* request)
{
    switch (velk_message_kind_of_request(request)) {
    case VELK_MESSAGE_TYPE_CALLBACK_REQUEST:
        return callbackRequest(core, request);
    case VELK_MESSAGE_TYPE_GROUP_ADVERT:
        return groupAdvert(core, request);
    case VELK_MESSAGE_TYPE_TEXT:
        return textMessage(core, request);
    case VELK_MESSAGE_TYPE_MEDIA:
        // Media messages build themselves from the request, without the core, unlike the three
        // kinds above that look up the sender through it.
        return VelkMediaMessage::fromRequest(request);
    default:
        velk_log(VELK_LOG_DEBUG, "[im]: Unknown content type\n");
        return VelkMessage();
    }
}

} // namespace

// Takes the message by value because it completes it with the local party, the time of receipt and
// the unread flag. These are set before the insert, so the stored row and the event carry the same
// values.
bool VelkImPrivate::storeIncoming(VelkMessage message)
{
    message.setLocalParty(velk_get_myself(core));
    message.setDate(velk_im_date_now().constData());
    message.setFlag(VELK_MESSAGE_FLAG_UNREAD);
    // The event is posted only once the message is stored, so the application is not told of a
    // message it could not find again. On false the caller turns the answer into an error.
    if (!velk_message_db_insert(velk_get_message_db(core), message)) {
        velk_log(VELK_LOG_ERROR, "[im]: Cannot store received message %s\n", message.callId());
        return false;
    }
    post(VelkMessageReceivedEvent(message));
    return true;
}

/* The SIP route answers after this handler; a message that could not be kept is answered
 * with a server error, so that its sender learns it was not delivered. */
void VelkImPrivate::onMessage(velk* core, osip_message_t* request)
{
    auto* im = static_cast<VelkImPrivate*>(VelkIm::im(core));
    if (im->isNull() || !request)
        return;
    // Only a failed store changes the answer to 500. A request that gives a null message, for
    // example one of unknown content type, leaves the status the route has chosen, since sending
    // it again would not make it readable.
    const VelkMessage message = readRequest(core, request);
    if (!message.isNull() && !im->storeIncoming(message))
        answerWith(request, 500);
}
