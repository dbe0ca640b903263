#ifndef PTT_CONVERSATION_VIEW_MODEL_H
#define PTT_CONVERSATION_VIEW_MODEL_H

#include <functional>
#include <mutex>

#include <QColor>
#include <QByteArray>
#include <QObject>
#include <QSet>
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

    /* A received message of any conversation, on the thread that delivered it. While someone
     * follows the received rows (observeReceived) and the list is as last loaded, a message of
     * this conversation, stored by the engine before it is told, is put in the list, appended
     * or in place of the row of its Call-ID; the followers are told, and told again once the store has it
     * marked read, as a load marks what it reads. A message of another conversation changes
     * nothing in the list. Otherwise (nobody follows, no load yet, a row taken out since the
     * load) `changed` is set, which loads the whole conversation where someone observes it. */
    void receivedMessage(const VelkMessage& message);
    /* `told` gets, on the delivering thread, the Call-ID of each received message put in the
     * list with `read` false, then with `read` true once it is marked read; for a message of
     * another conversation it is told once, with an empty Call-ID and `read` true. Stopped with
     * stopObservingChanged. */
    NotificationCenter::Token observeReceived(const void* owner,
                                              std::function<void(const QString& callId, bool read)> told);
    /* The message of that Call-ID, looked for from the newest, with its index and the message
     * above it (null at the top); null when the list has none. */
    ChatMessagePtr messageWithCallId(const QString& callId, int* index = nullptr, ChatMessagePtr* above = nullptr) const;
    /* Whether the message is filed in this conversation (the one a load reads). */
    bool isOfConversation(const VelkMessage& message) const;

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
    /* The same rule for a message at `index` below `previous` (null at the top). */
    static bool shouldDisplayTopLabel(const ChatMessagePtr& message, const ChatMessagePtr& previous, int index);

    ChatBubble outgoingBubbleImageData() const { return outgoingBubble_; }
    ChatBubble incomingTextBubbleImageData() const { return incomingTextBubble_; }
    ChatBubble incomingSpecialBubbleImageData() const { return incomingSpecialBubble_; }

    /* The bubble colours, also those of the send button. */
    static QColor lightGrayBubbleColor() { return QColor::fromHsvF(240.0 / 360, 0.02, 0.92, 1.0); }
    static QColor greenBubbleColor() { return QColor::fromHsvF(130.0 / 360, 0.68, 0.84, 1.0); }
    static QColor blueBubbleColor() { return QColor::fromHsvF(210.0 / 360, 0.94, 1.0, 1.0); }

private:
    bool load(const std::function<void(const ChatMessageList&)>& loaded);
    /* False, and nothing placed, when the list is not as last loaded. */
    bool place(const ChatMessagePtr& stored);
    /* Makes callIds_ for the list of load number `load`, unless another has come since. */
    void indexCallIds(const ChatMessageList& loaded, quint64 load);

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

    mutable std::mutex mutex_; // messages_, callIds_, changed_, loaded_ and rowsRemoved_
    ChatMessageList messages_;
    // The Call-IDs of messages_, once ready after a load: a received message is looked for
    // among thousands at once (reading each message's own would take each message's locks).
    QSet<QByteArray> callIds_;
    bool callIdsReady_ = false;
    quint64 loads_ = 0;
    bool changed_ = false;
    bool loaded_ = false;      // a load has filled the list
    bool rowsRemoved_ = false; // since that load: the list is no longer the stored conversation
    NotificationCenter changedObservers_;
};

#endif
