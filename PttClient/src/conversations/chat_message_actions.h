#ifndef PTT_CHAT_MESSAGE_ACTIONS_H
#define PTT_CHAT_MESSAGE_ACTIONS_H

#include <functional>

#include <QColor>
#include <QImage>
#include <QPointer>

#include "chat_message.h"
#include "velk.h"

class MessageService;
class QMenu;
class QWidget;

/* What a chat message styles of the cell that shows it. */
class ChatMessageCell {
public:
    virtual ~ChatMessageCell() = default;
    virtual void setTextColor(const QColor& color) = 0;
    virtual void setLinkTextAttributes(const BaseChatMessage::LinkTextAttributes& attributes) = 0;
    /* The view showing a media message's picture; null for a text cell. */
    virtual QWidget* mediaView() const = 0;
};

/* What a tap on a chat message does, and how its cell is styled: the action sheet of an
 * incoming message (Call, Add contact or Create group, Cancel), the resend of a failed
 * outgoing one, the preview of a photo. Main thread only. The screen showing the message is
 * its `viewController`; when that is gone nothing is presented (a resend still happens). */
class ChatMessageActions {
public:
    /* Places the contact's call: a user gets a one-to-one ad-hoc call, a group its call. */
    using CallFunction = std::function<void(const VelkContact& contact)>;

    ChatMessageActions(MessageService* messages, CallFunction call);
    /* Calls through PttService's command queue (nothing once it has gone). */
    static ChatMessageActions forPttService(MessageService* messages);

    void configureForCell(const ChatMessagePtr& message, ChatMessageCell& cell, QWidget* viewController) const;
    void didTapOnCell(const ChatMessagePtr& message, ChatMessageCell& cell) const;

    void callToContact(const ChatMessagePtr& message) const;
    void addToContacts(const ChatMessagePtr& message) const;
    void presentPreviewForImage(const ChatMessagePtr& message, const QImage& image) const;

    /* The action sheet open over a screen, or null. */
    static QMenu* actionSheetOf(QWidget* viewController);

private:
    void configureForTextCell(const ChatMessagePtr& message, ChatMessageCell& cell) const;
    void didTapOnTextKind(const ChatMessagePtr& message, BaseChatMessage::Kind kind) const;
    void didTapOnMediaCell(const ChatMessagePtr& message, ChatMessageCell& cell) const;
    void presentActionSheet(const ChatMessagePtr& message, BaseChatMessage::Kind kind) const;
    void resend(const ChatMessagePtr& message) const;

    MessageService* messages_;
    CallFunction call_;
};

#endif
