#ifndef PTT_MESSAGE_FACTORY_H
#define PTT_MESSAGE_FACTORY_H

#include "chat_message.h"
#include "velk.h"

/* Turns engine messages into chat messages by their kind. Keeps nothing between calls, so it
 * may be used from any thread. */
class MessageFactory {
public:
    /* Made once, on first use, also when first reached from several threads. */
    static MessageFactory& sharedInstance();

    /* Null for a message without data (no kind to show it as). */
    ChatMessagePtr chatMessageFor(const VelkMessage& message) const;

private:
    MessageFactory() = default;
};

#endif
