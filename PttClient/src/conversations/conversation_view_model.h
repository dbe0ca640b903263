#ifndef PTT_CONVERSATION_VIEW_MODEL_H
#define PTT_CONVERSATION_VIEW_MODEL_H

#include <functional>
#include <mutex>

#include <QColor>
#include <QObject>
#include <QString>

#include "chat_message.h"
#include "notification_center.h"
#include "velk.h"

class MessageService;
class SettingsService;

/* The colour and side of a message's bubble. */
struct ChatBubble {
    QColor color;
    bool outgoing = false;
    bool operator==(const ChatBubble& other) const { return color == other.color && outgoing == other.outgoing; }
};

/* One open conversation: the messages exchanged with one peer in one context (1 user, 2 group,
 * 3 server), as loaded from the store through the message service. Loads may run on any
 * thread (the main thread, the screen's scheduler, an engine thread); the list is replaced
 * and read under a lock, so the screen always reads a whole list. */
class ConversationViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
public:
    enum Context { UserContext = 1, GroupContext = 2, ServerContext = 3 };

    using ServiceSource = std::function<MessageService*()>;
    using SettingsSource = std::function<SettingsService*()>;

    /* The sources are asked at each use (null: no engine). */
    ConversationViewModel(const VelkContact& peer, int context, ServiceSource service, SettingsSource settings,
                          std::function<VelkUser()> myself, QObject* parent = nullptr);
    /* Over PttService's message service, settings and own user, looked up at each use: the
     * service may go before the screen that holds the model. */
    ConversationViewModel(const VelkContact& peer, int context, QObject* parent = nullptr);
    ~ConversationViewModel() override;

    VelkContact peerContact() const { return peer_; }
    int context() const { return context_; }
    QString title() const { return title_; }
    MessageService* service() const { return service_ ? service_() : nullptr; }
    bool inputBoxVisible() const { return inputBoxVisible_; }

    /* Loads the conversation, replaces the list, then runs the completion on this thread.
     * False when the load was refused (a load from inside a load's completion). */
    bool fetchData(const std::function<void()>& completion = {});
    /* A copy of the list as last loaded (shared messages). */
    ChatMessageList messages() const;
    int count() const;
    ChatMessagePtr messageAt(int index) const;
    /* Removes one entry of the list (until the next load); false, and nothing removed, for
     * an index outside it. */
    bool removeMessageAt(int index);
    /* Removes that very message, wherever it is now; false when the list no longer holds it. */
    bool removeMessage(const ChatMessagePtr& message);

    bool changed() const;
    /* Tells the observers of `changed` at every call, with the value, on this thread. */
    void setChanged(bool changed);
    /* `apply` gets the current value at once, then every set of `changed` on the setting
     * thread. Removing the token waits for a call under way. */
    NotificationCenter::Token observeChanged(const void* owner, std::function<void(bool)> apply);
    void stopObservingChanged(NotificationCenter::Token token);

    QString senderId() const;
    QString senderDisplayName() const;

    ChatBubble messageBubbleAt(int index) const;
    bool shouldDisplayTopLabelAt(int index) const;
    bool shouldDisallowAttachingContent() const;
    /* The same rules over a list the caller holds (a copy taken with messages()). */
    ChatBubble bubbleFor(const ChatMessagePtr& message) const;
    static bool shouldDisplayTopLabel(const ChatMessageList& messages, int index);

    ChatBubble outgoingBubbleImageData() const { return outgoingBubble_; }
    ChatBubble incomingTextBubbleImageData() const { return incomingTextBubble_; }
    ChatBubble incomingSpecialBubbleImageData() const { return incomingSpecialBubble_; }

    /* The bubble colours, also those of the send button. */
    static QColor lightGrayBubbleColor() { return QColor::fromHsvF(240.0 / 360, 0.02, 0.92, 1.0); }
    static QColor greenBubbleColor() { return QColor::fromHsvF(130.0 / 360, 0.68, 0.84, 1.0); }
    static QColor blueBubbleColor() { return QColor::fromHsvF(210.0 / 360, 0.94, 1.0, 1.0); }

private:
    bool load(const std::function<void(const ChatMessageList&)>& loaded);

    VelkContact peer_;
    int context_;
    QString title_;
    ServiceSource service_;
    SettingsSource settings_;
    std::function<VelkUser()> myself_;
    bool inputBoxVisible_ = true;
    ChatBubble outgoingBubble_;
    ChatBubble incomingTextBubble_;
    ChatBubble incomingSpecialBubble_;

    mutable std::mutex mutex_; // messages_ and changed_
    ChatMessageList messages_;
    bool changed_ = false;
    NotificationCenter changedObservers_;
};

#endif
