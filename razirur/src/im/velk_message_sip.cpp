// How a message fills an outgoing MESSAGE request and how a received one is read.
#include <cstdlib>

#include "velk_im_core.h"
#include "velk_log.h"
#include "velk_message.h"
#include "velk_sip_message.h"
#include "velk_xml_builders.h"

namespace {

/* A quoted string as display names are written: a backslash before a double quote or a
 * backslash, CR and LF replaced by spaces, so no value can end the header early. */
QByteArray quoted(const char* text)
{
    // A null text gives just the two quotes; a"b gives "a\"b".
    QByteArray out("\"");
    for (const char* c = text ? text : ""; *c; ++c) {
        if (*c == '\r' || *c == '\n') {
            out += ' ';
            continue;
        }
        if (*c == '"' || *c == '\\')
            out += '\\';
        out += *c;
    }
    return out + "\"";
}

void setBody(osip_message_t* request, const QByteArray& body)
{
    // An empty body is skipped, which leaves the request without one.
    if (!body.isEmpty())
        (void)osip_message_set_body(request, body.constData(), static_cast<size_t>(body.size()));
}

} // namespace

namespace {

/* From, To and Call-ID, which every kind writes first. */
void writeCommon(const VelkMessageImpl& message, osip_message_t* request)
{
    // The outgoing bit decides the direction: set, the message goes from the local party to
    // outgoingRecipient(); clear, from the peer to the local party.
    const bool outgoing = (message.flags() & VELK_MESSAGE_FLAG_OUTGOING) != 0;
    const VelkContact from = outgoing ? message.localParty() : message.peer();
    const VelkContact to = outgoing ? message.outgoingRecipient() : message.localParty();
    // A From already present stays: the SIP library refuses a second one.
    if (!from.isNull())
        velk_sip_message_set_from(request, from.uri(), from.name());
    if (!to.isNull())
        velk_sip_message_set_to(request, to.uri(), to.name());
    const QByteArray id(message.callId());
    // Without a Call-ID of its own the message leaves the request's as it is.
    if (!id.isEmpty())
        (void)velk_sip_message_set_call_id(request, id.constData());
}

// The cast to the text class is unchecked. It holds because the writer is registered for the text
// type alone; the group advert and media writers rely on the same pairing.
void writeText(const VelkMessageImpl& message, osip_message_t* request)
{
    writeCommon(message, request);
    (void)osip_message_set_content_type(request, "text/plain; charset=utf-8");
    setBody(request, QByteArray(static_cast<const VelkTextMessageImpl&>(message).text()));
}

void writeCallbackRequest(const VelkMessageImpl& message, osip_message_t* request)
{
    // No Content-Type and no body are written: the missing Content-Type is what
    // velk_message_kind_of_request recognises this kind by.
    writeCommon(message, request);
}

void writeGroupAdvert(const VelkMessageImpl& message, osip_message_t* request)
{
    writeCommon(message, request);
    (void)osip_message_set_content_type(request, "application/vnd.poc.group-advertisement+xml");
    // The builder's string is released with free() here, once setBody is done with it. If it
    // returns null, the request keeps its Content-Type but gets no body.
    char* document =
        velk_xml_build_group_advertisement(static_cast<const VelkGroupAdvertImpl&>(message).advertisedGroup());
    if (document)
        setBody(request, QByteArray(document));
    free(document);
}

void writeMedia(const VelkMessageImpl& message, osip_message_t* request)
{
    writeCommon(message, request);
    const auto& media = static_cast<const VelkMediaMessageImpl&>(message);
    // The remote URL travels as a parameter of the Content-Type, so it has to be quoted;
    // fromRequest takes it from the same URL parameter. The local URL is not sent.
    const QByteArray type = QByteArray("message/external-body;URL=") + quoted(media.remoteUrl());
    (void)osip_message_set_content_type(request, type.constData());
    // The media's own type is written as a header inside the body. For image/png that is
    // "content-type: image/png", the line end that closes it and two empty lines.
    setBody(request, QByteArray("content-type: ") + media.mimeType() + "\r\n\r\n\r\n");
}

} // namespace

// Ties each type to the writer whose cast fits it. A new kind needs an entry here and a matching
// test in velk_message_kind_of_request.
void velk_message_register_sip_forms()
{
    velk_message_register_form_writer(VELK_MESSAGE_TYPE_TEXT, writeText);
    velk_message_register_form_writer(VELK_MESSAGE_TYPE_CALLBACK_REQUEST, writeCallbackRequest);
    velk_message_register_form_writer(VELK_MESSAGE_TYPE_GROUP_ADVERT, writeGroupAdvert);
    velk_message_register_form_writer(VELK_MESSAGE_TYPE_MEDIA, writeMedia);
}

int velk_message_kind_of_request(osip_message_t* request)
{
    if (!request)
        return VELK_MESSAGE_TYPE_NONE;
    // Tested first, since a request without a Content-Type is a callback request whatever its body
    // holds.
    if (!velk_sip_message_has_content_type(request))
        return VELK_MESSAGE_TYPE_CALLBACK_REQUEST;
    if (velk_sip_message_content_type_is(request, nullptr, "vnd.poc.group-advertisement+xml"))
        return VELK_MESSAGE_TYPE_GROUP_ADVERT;
    if (velk_sip_message_content_type_is(request, "text", "plain"))
        return VELK_MESSAGE_TYPE_TEXT;
    if (velk_sip_message_content_type_is(request, "message", "external-body"))
        return VELK_MESSAGE_TYPE_MEDIA;
    // Any other content type gives the same result as a null request.
    return VELK_MESSAGE_TYPE_NONE;
}

// The group-uri parameter of the From URI alone decides between a group and a one-to-one
// conversation.
void velk_message_set_conversation_from_request(VelkMessage& message, osip_message_t* request)
{
    const QByteArray groupUri = velk_sip_message_get_from_uri_param(request, "group-uri");
    if (groupUri.isEmpty()) {
        message.setContext(VELK_MESSAGE_CONTEXT_USER);
        // The message's group is left untouched on this path.
        return;
    }
    message.setContext(VELK_MESSAGE_CONTEXT_GROUP);
    // The name stays empty because only the URI is read from the request.
    message.setGroup(VelkGroup(groupUri.constData(), ""));
}

// Missing parts are logged but do not stop the reading, so the result can have a null peer or
// local party, or an empty URL or MIME type. A caller that needs one of them must check it. Date
// and flags are not set here.
VelkMediaMessage VelkMediaMessage::fromRequest(osip_message_t* request)
{
    VelkMediaMessage message(VelkMessage(new VelkMediaMessageImpl));
    message.setCallId(velk_sip_message_call_id(request).constData());
    const VelkContact from = velk_sip_message_get_from_identity(request);
    if (from.isNull())
        velk_log(VELK_LOG_WARNING, "[message]: Cannot extract sender from SIP MESSAGE\n");
    message.setPeer(from);
    const VelkContact to = velk_sip_message_get_to_identity(request);
    if (to.isNull())
        velk_log(VELK_LOG_WARNING, "[message]: Cannot extract recipient from SIP MESSAGE\n");
    message.setLocalParty(to);
    // Sets the context, and the group if there is one, on this same message.
    velk_message_set_conversation_from_request(message, request);

    const QByteArray url = velk_sip_message_get_content_type_param(request, "URL");
    if (url.isEmpty())
        velk_log(VELK_LOG_WARNING, "[MediaMessage]: Cannot get external URL from SIP MESSAGE\n");
    message.setRemoteUrl(url.constData());
    // Reads the type of the media itself, which writeMedia puts in the body, not the request's
    // outer message/external-body.
    const QByteArray mime = velk_sip_message_get_inner_mime_type(request);
    if (mime.isEmpty())
        velk_log(VELK_LOG_WARNING, "[MediaMessage]: Cannot get mime type from SIP MESSAGE\n");
    message.typed()->setMimeType(mime.constData());
    return message;
}
