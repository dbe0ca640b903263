#ifndef PTT_MESSAGE_SERVICE_H
#define PTT_MESSAGE_SERVICE_H

#include <atomic>
#include <functional>
#include <memory>

#include <QString>

#include "chat_message.h"
#include "serial_queue.h"
#include "velk.h"
#include "weak_observers.h"

/* Told of every received message, by kind, synchronously on the engine thread that delivered
 * it, after it was stored. Observers that touch views move to the main thread themselves. */
class MessageServiceObserver {
public:
    virtual ~MessageServiceObserver() = default;
    virtual void receivedTextMessage(const VelkTextMessage& message) = 0;
    virtual void receivedCallbackRequest(const VelkCallbackRequest& message) = 0;
    virtual void receivedGroupAdvert(const VelkGroupAdvert& message) = 0;
    virtual void receivedMediaAdvert(const VelkMediaMessage& message) = 0;
};

/* The application's access to the engine's instant messages: sends, loads, counts, updates
 * and deletes on behalf of the conversation screens, and spreads received messages to its
 * observers. The IM service is looked up anew for each operation, so a null core gives the
 * engine's do-nothing one (empty lists, counts of 0). */
class MessageService {
public:
    using Completion = std::function<void(const ChatMessageList& messages)>;

    /* The core is not owned and must outlive the service. */
    static std::unique_ptr<MessageService> initWithVelk(velk* core);
    ~MessageService();
    MessageService(const MessageService&) = delete;
    MessageService& operator=(const MessageService&) = delete;

    /* Held weakly; one added twice is called twice; removing drops all its registrations. */
    void addObserver(const std::shared_ptr<MessageServiceObserver>& observer);
    void removeObserver(const MessageServiceObserver* observer);

    void notifyReceivedText(const VelkTextMessage& message);
    void notifyReceivedCallback(const VelkCallbackRequest& message);
    void notifyReceivedGroupAdvert(const VelkGroupAdvert& message);
    void notifyReceivedMedia(const VelkMediaMessage& message);

    /* Each marks the conversation read, converts it and calls the completion on the loader
     * queue while the caller waits; it returns after the completion has returned. False, and
     * the completion is never called, when the queue refuses the load: a load started from a
     * load's completion would wait for itself. */
    bool loadServerMessages(const Completion& completed);
    bool loadGroupMessagesFor(const QString& groupUri, const Completion& completed);
    bool loadUserMessagesFor(const QString& userUri, const Completion& completed);

    /* Refuses loads from now on, after the running and queued ones: before the core goes. */
    void closeLoads();

    /* The last message of every conversation, in the store's order (the conversation written
     * to last first); caller's thread. */
    ChatMessageList lastMessages();
    /* The last message of one conversation: the context and the URI its rows are filed under
     * (the peer's, the group's for a group); null when it has none. Caller's thread. */
    ChatMessagePtr lastMessageOf(int context, const QString& uri);
    /* The chat message of an engine message, as a load makes it; null for a message of no
     * known kind. */
    ChatMessagePtr chatMessageOf(const VelkMessage& message) const;
    /* Marks the message of that Call-ID read. Caller's thread. */
    void markMessageRead(const QString& callId);
    /* A null chat message sends an empty engine message, which the engine does not send. */
    void send(const ChatMessagePtr& message);
    /* Stores the engine message as it is now, replacing the row with its identifier. */
    void update(const ChatMessagePtr& message);
    /* Deletes the whole conversation that the message belongs to. */
    void deleteConversation(const ChatMessagePtr& message);

    /* Changes each time this service may have changed unread counts (a load, which reads a
     * conversation, a message marked read, an update or a deletion), so that a holder of
     * counts knows when to count again. Any thread. */
    quint64 unreadCountsGeneration() const { return unreadCountsGeneration_.load(); }

    int countUserUnreadMessages();
    int countGroupUnreadMessages();
    int countServerUnreadMessages();
    int countUserUnreadMessagesFor(const QString& userUri);
    int countGroupUnreadMessagesFor(const QString& groupUri);

    /* Chat messages for the list, in its order. */
    ChatMessageList velkMessageListToArray(const VelkList<VelkMessage>& list) const;

private:
    explicit MessageService(velk* core);
    VelkIm* im() const;
    bool load(const QString& logLine, std::function<VelkList<VelkMessage>(VelkIm*)> read, const Completion& completed);

    velk* velk_;
    std::atomic<quint64> unreadCountsGeneration_{0};
    WeakObservers<MessageServiceObserver> observers_;
    SerialQueue loaderQueue_;
};

#endif
