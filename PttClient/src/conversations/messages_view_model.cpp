/*
 * Holds the store's last messages, one per conversation, in messages_, and those that pass the
 * filter in filteredMessages_. A load fills the first list, indexes it by conversation and derives
 * the second from it; a received message or a deletion then changes both lists and the index in
 * step, without another load. Unread counts are asked of the message service when a row wants
 * them, and kept until something may have changed them. No signal tells of changed rows, so the
 * caller has to redraw after a load's completion, a received message or a deletion.
 */
#include "messages_view_model.h"

#include <algorithm>

#include <QPointer>

#include "app_log.h"
#include "binding.h"
#include "main_queue.h"
#include "message_service.h"
#include "ptt_service.h"
#include "string_table.h"

namespace {

MessageService* programMessageService()
{
    // Looks for a service that already exists, and the result may be null, so callers test it at
    // each use instead of keeping it.
    PttService* ptt = PttService::existingInstance();
    return ptt ? ptt->im() : nullptr;
}

} // namespace

MessagesViewModel::MessagesViewModel(QObject* parent, MessageService* service)
    : QObject(parent), givenService_(service)
{
    title_ = localized("Menu_Messages");
    tabs_ = QStringList{localized("MainCall_All"), localized("MainCall_Users"), localized("MainCall_Groups")};
    // Bound before anyone else can bind, so that the held rows are filtered anew before any
    // other observer of the filter hears of it.
    bind<int>(this, "filterType", this, [this](int) { reloadFilteredMessages(); });
}

MessagesViewModel::~MessagesViewModel() = default;

MessageService* MessagesViewModel::service() const
{
    return givenService_ ? givenService_ : programMessageService();
}

void MessagesViewModel::setFilterType(int filterType)
{
    // Stored before the signal goes out: the handler bound in the constructor filters by
    // filterType_, not by a value passed along.
    filterType_ = filterType;
    Q_EMIT filterTypeChanged();
}

void MessagesViewModel::setChanged(bool changed)
{
    changed_ = changed;
    Q_EMIT changedChanged();
}

// A conversation with the server is a row only under AllConversations, and a filter value outside
// the enum keeps no row at all.
bool MessagesViewModel::filterKeeps(int filterType, int context)
{
    switch (filterType) {
    case AllConversations:
        return context != VELK_MESSAGE_CONTEXT_NONE;
    case UserConversations:
        return context == VELK_MESSAGE_CONTEXT_USER;
    case GroupConversations:
        return context == VELK_MESSAGE_CONTEXT_GROUP;
    default:
        return false;
    }
}

int MessagesViewModel::count() const
{
    return int(filteredMessages_.size());
}

VelkMessage MessagesViewModel::getMessageForIndex(int row) const
{
    return isRow(row) ? filteredMessages_[size_t(row)]->velkMessage() : VelkMessage();
}

VelkContact MessagesViewModel::otherParty(const VelkMessage& message)
{
    return message.isIncoming() ? message.sender() : message.peer();
}

MessagesViewModel::Conversation MessagesViewModel::conversationOf(const VelkMessage& message)
{
    const int context = message.context();
    return {context, context == VELK_MESSAGE_CONTEXT_GROUP ? QByteArray(message.group().uri())
                                                           : QByteArray(message.peer().uri())};
}

// Answers from unreadCounts_ where it can and asks the service only for a conversation not counted
// yet, since a table asks again at each repaint.
unsigned MessagesViewModel::getUnreadCountForIndex(int row) const
{
    if (!isRow(row)) {
        appLog(QString::asprintf("[MessagesViewModel] getUnreadCountForIndex invalid index. Got: %ld. Max: %ld",
                                 long(row), long(count())));
        return 0;
    }
    MessageService* messages = service();
    if (!messages)
        return 0;
    const VelkMessage message = getMessageForIndex(row);
    const Conversation conversation = conversationOf(message);
    // The service's generation number moves when its counts change. It does not say which count
    // changed, so all the kept ones are dropped.
    if (messages->unreadCountsGeneration() != unreadCountsGeneration_) {
        unreadCounts_.clear();
        unreadCountsGeneration_ = messages->unreadCountsGeneration();
    }
    const auto known = unreadCounts_.find(conversation);
    if (known != unreadCounts_.end())
        return known->second;
    int unread = 0;
    switch (message.context()) {
    case VELK_MESSAGE_CONTEXT_GROUP:
        unread = messages->countGroupUnreadMessagesFor(QString::fromUtf8(message.group().uri()));
        break;
    case VELK_MESSAGE_CONTEXT_USER:
        unread = messages->countUserUnreadMessagesFor(QString::fromUtf8(otherParty(message).uri()));
        break;
    case VELK_MESSAGE_CONTEXT_SERVER:
        unread = messages->countServerUnreadMessages();
        break;
    default:
        break;
    }
    // A negative answer counts as 0; cast directly, -1 would become a huge unsigned number.
    const unsigned count = unread > 0 ? unsigned(unread) : 0u;
    unreadCounts_[conversation] = count;
    return count;
}

VelkContact MessagesViewModel::getSenderForIndex(int row) const
{
    if (!isRow(row)) {
        appLog(QString::asprintf("[MessagesViewModel] getSenderForIndex invalid index. Got: %ld. Max: %ld", long(row),
                                 long(count())));
        return VelkContact();
    }
    const VelkMessage message = getMessageForIndex(row);
    if (message.context() == VELK_MESSAGE_CONTEXT_GROUP)
        return message.group();
    return otherParty(message);
}

// Takes the conversation out of both lists, the index and the kept counts before the store deletes
// it. Without a service only what is held here goes, and the result is still true.
bool MessagesViewModel::deleteMessageAtIndex(int row)
{
    if (!isRow(row)) {
        appLog(QString::asprintf("[MessagesViewModel] deleteMessageAtIndex invalid index. Got: %ld. Max: %ld",
                                 long(row), long(count())));
        return false;
    }
    appLog(QString::asprintf("[MessagesViewModel] Deleting message at position %ld", long(row)));
    // Copied out before the erase, because the steps below still need the message.
    const ChatMessagePtr doomed = filteredMessages_[size_t(row)];
    filteredMessages_.erase(filteredMessages_.begin() + row);
    // Left in messages_, the row would come back at the next change of filter. The lists share
    // their messages, so comparing the pointers finds it.
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (*it == doomed) {
            messages_.erase(it);
            break;
        }
    }
    const Conversation conversation = conversationOf(doomed->velkMessage());
    unreadCounts_.erase(conversation);
    const auto indexed = byConversation_.find(conversation);
    if (indexed != byConversation_.end() && indexed->second == doomed)
        byConversation_.erase(indexed);
    if (MessageService* messages = service())
        messages->deleteConversation(doomed);
    return true;
}

// Without a service the lists become empty, and the completion is still queued. It runs after this
// method has returned, and is dropped if the model has gone by then.
void MessagesViewModel::fetchData(std::function<void()> completion)
{
    appLog("[messages] (Re)loaded");
    MessageService* messages = service();
    messages_ = messages ? messages->lastMessages() : ChatMessageList();
    unreadCounts_.clear();
    // The index must be rebuilt with each new messages_: applyReceivedMessage uses it to find the
    // row to replace.
    indexConversations();
    reloadFilteredMessages();
    changed_ = false; // quietly: a load must not start another one
    QPointer<MessagesViewModel> self(this);
    runOnMain([self, completion] {
        if (self && completion)
            completion();
    });
}

void MessagesViewModel::reloadFilteredMessages()
{
    // Built aside in the order of messages_, so a filtered list keeps the order in which the store
    // returned the conversations.
    ChatMessageList kept;
    appLog("[MessagesViewModel] Reloading filtered messages");
    for (const ChatMessagePtr& message : messages_)
        if (filterKeeps(filterType_, message->velkMessage().context()))
            kept.push_back(message);
    filteredMessages_ = std::move(kept);
    appLog(QString::asprintf("[MessagesViewModel] Filtered messages: %lu", static_cast<unsigned long>(count())));
}

void MessagesViewModel::applyReceivedMessage(const VelkMessage& message)
{
    const Conversation conversation = conversationOf(message);
    if (conversation.first != VELK_MESSAGE_CONTEXT_USER && conversation.first != VELK_MESSAGE_CONTEXT_GROUP &&
        conversation.first != VELK_MESSAGE_CONTEXT_SERVER)
        return; // no conversation lists it
    appLog(QString("[MessagesViewModel] Reloading the row of: %1").arg(QString::fromUtf8(conversation.second)));
    MessageService* messages = service();
    // Read from the store rather than taken from the argument. Null means that the store has no
    // last message or there is no service, and the conversation then leaves both lists and the
    // index.
    const ChatMessagePtr latest =
        messages ? messages->lastMessageOf(conversation.first, QString::fromUtf8(conversation.second)) : nullptr;
    unreadCounts_.erase(conversation);
    const auto known = byConversation_.find(conversation);
    const ChatMessagePtr held = known == byConversation_.end() ? nullptr : known->second;
    placeConversation(messages_, held, latest);
    // A conversation the filter hides is passed on as null, so it gets no row here while messages_
    // still takes it for a later filter.
    placeConversation(filteredMessages_, held,
                      latest && filterKeeps(filterType_, conversation.first) ? latest : nullptr);
    if (latest)
        byConversation_[conversation] = latest;
    else
        byConversation_.erase(conversation);
}

// With rows A, B, C and a new message in C's conversation, the list becomes C', A, B. If the
// latest message has the same call id as the held one, it becomes A, B, C'. A null `latest` leaves
// A, B.
void MessagesViewModel::placeConversation(ChatMessageList& list, const ChatMessagePtr& held,
                                          const ChatMessagePtr& latest)
{
    const auto at = held ? std::find(list.begin(), list.end(), held) : list.end();
    const bool sameLast =
        at != list.end() && latest && QByteArray(held->velkMessage().callId()) == latest->velkMessage().callId();
    if (sameLast) {
        *at = latest; // rewritten where it stands: the conversation keeps its place
        return;
    }
    if (at != list.end())
        list.erase(at);
    if (latest)
        list.insert(list.begin(), latest); // its newest row is the newest of all
}

void MessagesViewModel::indexConversations()
{
    byConversation_.clear();
    // emplace keeps the first entry of a key, so if a conversation came twice the earlier row
    // would be the indexed one.
    for (const ChatMessagePtr& message : messages_)
        byConversation_.emplace(conversationOf(message->velkMessage()), message);
}
