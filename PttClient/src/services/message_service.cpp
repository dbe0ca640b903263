/*
 * Gives the app its chat messages and unread counts from the engine's VelkIm, and passes incoming
 * messages on to observers. Stored conversations are read through load, which runs on the loader
 * queue while the caller waits; the other calls go to the engine directly on the caller's thread.
 * Engine messages become chat messages through MessageFactory. Loading, marking read, updating and
 * deleting each raise unreadCountsGeneration_ after the engine call, so a changed value means that
 * counts taken earlier may be out of date.
 */
#include "message_service.h"

#include "app_log.h"
#include "message_factory.h"

std::unique_ptr<MessageService> MessageService::initWithVelk(velk* core)
{
    return std::unique_ptr<MessageService>(new MessageService(core));
}

MessageService::MessageService(velk* core) : velk_(core), loaderQueue_("messages.loader") {}

MessageService::~MessageService()
{
    // Loads use this object's members, so the queue is closed before any of them is destroyed.
    loaderQueue_.close();
}

VelkIm* MessageService::im() const
{
    // Looked up at each use and not kept, so no pointer to it is held here between calls.
    return VelkIm::im(velk_);
}

void MessageService::addObserver(const std::shared_ptr<MessageServiceObserver>& observer)
{
    if (observer)
        observers_.add(observer);
}

void MessageService::removeObserver(const MessageServiceObserver* observer)
{
    observers_.remove(observer);
}

// Like the three methods below, hands observers the engine's typed message as it came; no chat
// message is built on this path.
void MessageService::notifyReceivedText(const VelkTextMessage& message)
{
    appLog("[MessageService] Notify text message");
    observers_.forEach([&message](MessageServiceObserver& o) { o.receivedTextMessage(message); });
}

void MessageService::notifyReceivedCallback(const VelkCallbackRequest& message)
{
    appLog("[MessageService] Notify callback request");
    observers_.forEach([&message](MessageServiceObserver& o) { o.receivedCallbackRequest(message); });
}

void MessageService::notifyReceivedGroupAdvert(const VelkGroupAdvert& message)
{
    appLog("[MessageService] Notify group add");
    observers_.forEach([&message](MessageServiceObserver& o) { o.receivedGroupAdvert(message); });
}

void MessageService::notifyReceivedMedia(const VelkMediaMessage& message)
{
    appLog("[MessageService] Notify media message");
    observers_.forEach([&message](MessageServiceObserver& o) { o.receivedMediaAdvert(message); });
}

bool MessageService::load(const QString& logLine, std::function<VelkList<VelkMessage>(VelkIm*)> read,
                          const Completion& completed)
{
    // The job captures the parameters by reference, which holds only because sync waits for it; an
    // asynchronous call would leave them dangling. The completion runs inside the job, so it has
    // finished before load returns.
    return loaderQueue_.sync([this, &logLine, &read, &completed] {
        appLog(logLine);
        const VelkList<VelkMessage> stored = read(im());
        // Raised after the read and before the completion, so a callback that looks at the counter
        // already sees the new value.
        ++unreadCountsGeneration_;
        const ChatMessageList messages = velkMessageListToArray(stored);
        if (completed)
            completed(messages);
    });
}

bool MessageService::loadServerMessages(const Completion& completed)
{
    return load("[MessageService] Get server messages", [](VelkIm* im) { return im->serverMessages(); }, completed);
}

bool MessageService::loadGroupMessagesFor(const QString& groupUri, const Completion& completed)
{
    // The engine gets a bare pointer into these bytes, so they need a named local that lives until
    // load returns.
    const QByteArray uri = groupUri.toUtf8();
    return load(QString("[MessageService] Load group messages for: %1...").arg(groupUri),
                [&uri](VelkIm* im) { return im->groupMessages(uri.constData()); }, completed);
}

bool MessageService::loadUserMessagesFor(const QString& userUri, const Completion& completed)
{
    const QByteArray uri = userUri.toUtf8();
    return load(QString("[MessageService] Load user messages for: %1...").arg(userUri),
                [&uri](VelkIm* im) { return im->userMessages(uri.constData()); }, completed);
}

void MessageService::closeLoads()
{
    // Ends loading ahead of destruction. The destructor closes the queue again, so close has to
    // bear a second call.
    loaderQueue_.close();
}

ChatMessageList MessageService::lastMessages()
{
    // Bypasses the loader queue and, unlike load, leaves the generation counter as it is.
    return velkMessageListToArray(im()->lastMessages());
}

ChatMessagePtr MessageService::lastMessageOf(int context, const QString& uri)
{
    // The temporary UTF-8 bytes live until the end of this full expression, long enough for the
    // engine call.
    return chatMessageOf(im()->lastMessageOf(context, uri.toUtf8().constData()));
}

void MessageService::markMessageRead(const QString& callId)
{
    im()->markMessageRead(callId.toUtf8().constData());
    // Follows the engine call: raised earlier, it could let another thread take the old counts
    // under the new generation.
    ++unreadCountsGeneration_;
}

ChatMessagePtr MessageService::chatMessageOf(const VelkMessage& message) const
{
    // A lookup that found nothing gives a null pointer without going through the factory.
    return message.isNull() ? nullptr : MessageFactory::sharedInstance().chatMessageFor(message);
}

void MessageService::send(const ChatMessagePtr& message)
{
    // A null pointer is sent on as an empty VelkMessage, so the engine is still called; update and
    // deleteConversation do the same. Sending does not raise the generation counter.
    im()->send(message ? message->velkMessage() : VelkMessage());
}

void MessageService::update(const ChatMessagePtr& message)
{
    im()->update(message ? message->velkMessage() : VelkMessage());
    ++unreadCountsGeneration_;
}

void MessageService::deleteConversation(const ChatMessagePtr& message)
{
    im()->deleteConversation(message ? message->velkMessage() : VelkMessage());
    ++unreadCountsGeneration_;
}

int MessageService::countUserUnreadMessages()
{
    // This count and the four below are asked of the engine at each call; nothing is cached here.
    return im()->unreadCountUsers();
}

int MessageService::countGroupUnreadMessages()
{
    return im()->unreadCountGroups();
}

int MessageService::countServerUnreadMessages()
{
    return im()->unreadCountServer();
}

int MessageService::countUserUnreadMessagesFor(const QString& userUri)
{
    return im()->unreadCountForUser(userUri.toUtf8().constData());
}

int MessageService::countGroupUnreadMessagesFor(const QString& groupUri)
{
    return im()->unreadCountForGroup(groupUri.toUtf8().constData());
}

ChatMessageList MessageService::velkMessageListToArray(const VelkList<VelkMessage>& list) const
{
    ChatMessageList messages;
    // An upper bound: messages without a kind are skipped, so a list of 5 with one such message
    // gives 4, in the same order.
    messages.reserve(list.size());
    const MessageFactory& factory = MessageFactory::sharedInstance();
    for (int i = 0; i < list.size(); ++i) {
        ChatMessagePtr chat = factory.chatMessageFor(list.at(i));
        if (chat)
            messages.push_back(std::move(chat));
        else
            appLog(AppLog::Warning, "[MessageService] Message of no known kind left out");
    }
    return messages;
}
