/*
 * Lets MessageGenericVisitor pick the lambda for the message's kind; each builds the matching chat
 * message into one local, which is then returned.
 */
#include "message_factory.h"

#include "message_generic_visitor.h"

MessageFactory& MessageFactory::sharedInstance()
{
    static MessageFactory factory;
    return factory;
}

ChatMessagePtr MessageFactory::chatMessageFor(const VelkMessage& message) const
{
    // Stays null when dispatch calls none of the lambdas. They capture it by reference, so they
    // must run before this method returns.
    ChatMessagePtr chat;
    MessageGenericVisitor::dispatch(
        message,
        [&chat, &message](const VelkTextMessage& text) {
            chat = BaseChatMessage::initWithVelkMessage(message, QString::fromUtf8(text.text()), message.peer());
        },
        [&chat](const VelkGroupAdvert& advert) { chat = BaseChatMessage::initWithVelkGroupAdd(advert); },
        [&chat](const VelkCallbackRequest& request) { chat = BaseChatMessage::initWithVelkCallback(request); },
        [&chat](const VelkMediaMessage& media) { chat = BaseChatMessage::initWithVelkMediaMessage(media); });
    return chat;
}
