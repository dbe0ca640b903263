/*
 * Routes a message to one of four stored callables: dispatch moves them into a visitor on the
 * stack, and the message's accept calls back the visit overload for its kind.
 */
#include "message_generic_visitor.h"

#include <utility>

MessageGenericVisitor::MessageGenericVisitor(TextCallable text, GroupAdvertCallable groupAdvert,
                                             CallbackRequestCallable callbackRequest, MediaCallable media)
    : onText(std::move(text)),
      onGroupAdvert(std::move(groupAdvert)),
      onCallbackRequest(std::move(callbackRequest)),
      onMedia(std::move(media))
{
}

void MessageGenericVisitor::visit(const VelkTextMessage& message)
{
    // Calling an empty std::function throws std::bad_function_call, so each overload tests its
    // callable first.
    if (onText)
        onText(message);
}

void MessageGenericVisitor::visit(const VelkGroupAdvert& message)
{
    if (onGroupAdvert)
        onGroupAdvert(message);
}

void MessageGenericVisitor::visit(const VelkCallbackRequest& message)
{
    if (onCallbackRequest)
        onCallbackRequest(message);
}

void MessageGenericVisitor::visit(const VelkMediaMessage& message)
{
    if (onMedia)
        onMedia(message);
}

void MessageGenericVisitor::dispatch(const VelkMessage& message, TextCallable text, GroupAdvertCallable groupAdvert,
                                     CallbackRequestCallable callbackRequest, MediaCallable media)
{
    // The callables come by value and are moved on, so what they captured is not copied again
    // here.
    MessageGenericVisitor visitor(std::move(text), std::move(groupAdvert), std::move(callbackRequest),
                                  std::move(media));
    message.accept(visitor);
}
