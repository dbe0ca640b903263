#ifndef PTT_MESSAGE_GENERIC_VISITOR_H
#define PTT_MESSAGE_GENERIC_VISITOR_H

#include <functional>

#include "velk.h"

/* One callable per message kind; accept() of a message calls the one of its kind with the
 * typed handle (sharing the message's data). A kind without a callable is ignored, and so is
 * a message without data. The callables capture whatever context they need. Made on the
 * stack for one accept() and then dropped. */
class MessageGenericVisitor : public VelkMessageVisitor {
public:
    using TextCallable = std::function<void(const VelkTextMessage&)>;
    using GroupAdvertCallable = std::function<void(const VelkGroupAdvert&)>;
    using CallbackRequestCallable = std::function<void(const VelkCallbackRequest&)>;
    using MediaCallable = std::function<void(const VelkMediaMessage&)>;

    MessageGenericVisitor() = default;
    MessageGenericVisitor(TextCallable text, GroupAdvertCallable groupAdvert, CallbackRequestCallable callbackRequest,
                          MediaCallable media);

    void visit(const VelkTextMessage& message) override;
    void visit(const VelkGroupAdvert& message) override;
    void visit(const VelkCallbackRequest& message) override;
    void visit(const VelkMediaMessage& message) override;

    /* Builds the visitor and lets the message accept it. */
    static void dispatch(const VelkMessage& message, TextCallable text, GroupAdvertCallable groupAdvert,
                         CallbackRequestCallable callbackRequest, MediaCallable media);

    TextCallable onText;
    GroupAdvertCallable onGroupAdvert;
    CallbackRequestCallable onCallbackRequest;
    MediaCallable onMedia;
};

#endif
