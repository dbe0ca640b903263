// Feeds arbitrary bytes, as a received SIP MESSAGE, through the reading of a message, and
// sends what was read back out: the rebuilt request must parse and carry the same reference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <osipparser2/osip_port.h>

#include "velk_log.h"
#include "velk_im_core.h"
#include "velk_message.h"
#include "velk_sip_message.h"

namespace {

void discardLog(int, const char*) {}

const int kParserReady = parser_init();

osip_message_t* parse(const char* text, size_t length)
{
    osip_message_t* message = nullptr;
    if (osip_message_init(&message) != OSIP_SUCCESS)
        return nullptr;
    if (osip_message_parse(message, text, length) != OSIP_SUCCESS) {
        osip_message_free(message);
        return nullptr;
    }
    return message;
}

std::string withoutLineEnds(std::string text)
{
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

/* The reference read from a hostile request goes out quoted and comes back the same. */
void resend(const VelkMediaMessage& received)
{
    VelkMediaMessage reply(VelkContact("sip:bob@poc.test", received.peer().name()), "/f", received.mimeType());
    reply.setRemoteUrl(received.remoteUrl());
    reply.setLocalParty(VelkContact("sip:alice@poc.test", "Alice"));
    reply.setFlags(VELK_MESSAGE_FLAG_OUTGOING);
    osip_message_t* request = nullptr;
    if (!velk_message_new_request(&request, "MESSAGE", "sip:bob@poc.test", "sip:alice@poc.test", "Alice", "F@h", 1,
                                  "ua", "id", "127.0.0.1", 5060, VELK_TRANSPORT_TCP, false))
        return;
    reply.fillRequest(request);
    char* text = nullptr;
    size_t length = 0;
    if (osip_message_to_str(request, &text, &length) == OSIP_SUCCESS) {
        osip_message_t* again = parse(text, length);
        if (!again)
            abort(); // a request of our own that does not parse
        const std::string url = velk_sip_message_get_content_type_param(again, "URL").toStdString();
        if (url != withoutLineEnds(received.remoteUrl()))
            abort();
        osip_message_free(again);
        osip_free(text);
    }
    osip_message_free(request);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)kParserReady;
    velk_message_register_sip_forms();
    velk_log_set_callback(discardLog);
    osip_message_t* request = parse(reinterpret_cast<const char*>(data), size);
    if (!request)
        return 0;
    if (MSG_IS_REQUEST(request)) {
        const int kind = velk_message_kind_of_request(request);
        if (kind == VELK_MESSAGE_TYPE_MEDIA)
            resend(VelkMediaMessage::fromRequest(request));
        VelkMessage conversation = VelkTextMessage();
        velk_message_set_conversation_from_request(conversation, request);
        (void)conversation.group().uri();
    }
    osip_message_free(request);
    return 0;
}
