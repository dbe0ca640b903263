/*
 * Keeps one conversation's message list in step with the store. A load replaces the whole list; a
 * received message is instead slotted into it and announced in two steps, first as placed and then
 * as read. When the list no longer matches its last load, or nobody follows the received rows, the
 * model raises its changed flag so that an observer can load again. One mutex guards the list, its
 * Call-ID index and the flags, and is released before observers or completions run, so these may
 * call back into the model.
 */
#include "conversation_view_model.h"

#include <algorithm>

#include "app_log.h"
#include "message_service.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"

namespace {

// Changed and received are notification names on the model's own centre; read is the key of the
// flag that a received notification carries.
const char* const kChanged = "changed";
const char* const kReceived = "received";
const char* const kRead = "read";

QString utf8(const char* text)
{
    // A null C string becomes an empty QString.
    return QString::fromUtf8(text ? text : "");
}

} // namespace

ConversationViewModel::ConversationViewModel(const VelkContact& peer, int context, ServiceSource service,
                                             SettingsSource settings, std::function<VelkUser()> myself,
                                             QObject* parent)
    : QObject(parent),
      peer_(peer),
      context_(context),
      title_(utf8(peer.name())),
      service_(std::move(service)),
      settings_(std::move(settings)),
      myself_(std::move(myself)),
      outgoingBubble_{lightGrayBubbleColor(), true},
      incomingTextBubble_{greenBubbleColor(), false},
      incomingSpecialBubble_{blueBubbleColor(), false}
{
    // The server conversation takes a localized title in place of the peer's name, and has no
    // input box.
    if (context_ == ServerContext) {
        inputBoxVisible_ = false;
        title_ = localized("Messages_WebAdmin");
    }
}

namespace {

MessageService* sharedMessages()
{
    // Asks for the existing instance at each call and returns null when there is none, so callers
    // must check the result.
    PttService* service = PttService::existingInstance();
    return service ? service->im() : nullptr;
}

SettingsService* sharedSettings()
{
    PttService* service = PttService::existingInstance();
    return service ? service->settings() : nullptr;
}

} // namespace

ConversationViewModel::ConversationViewModel(const VelkContact& peer, int context, QObject* parent)
    : ConversationViewModel(peer, context, sharedMessages, sharedSettings,
                            [] {
                                PttService* service = PttService::existingInstance();
                                return service ? service->myself() : VelkUser();
                            },
                            parent)
{
}

ConversationViewModel::~ConversationViewModel() = default;

bool ConversationViewModel::fetchData(const std::function<void()>& completion)
{
    appLog(QString("[ConversationViewModel] Fetch messages for: %1 <%2>").arg(utf8(peer_.name()), utf8(peer_.uri())));
    // The completion is captured by reference, so this callback must run before load returns.
    return load([this, &completion](const ChatMessageList& loaded) {
        appLog("[ConversationViewModel] Fetch got results from libvelk");
        quint64 load = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_ = loaded;
            // The old index does not describe the new list. Until indexCallIds finishes, lookups
            // fall back to scanning the rows.
            callIds_.clear();
            callIdsReady_ = false;
            // Numbers this load, so that indexCallIds can tell whether its list is still the
            // current one.
            load = ++loads_;
            changed_ = true; // without telling: a load never starts another
            loaded_ = true;
            rowsRemoved_ = false;
        }
        // Runs without the lock, since a completion that reads messages() would otherwise deadlock
        // on the mutex.
        if (completion)
            completion();
        indexCallIds(loaded, load); // while the screen shows the rows
    });
}

void ConversationViewModel::indexCallIds(const ChatMessageList& loaded, quint64 load)
{
    QSet<QByteArray> callIds;
    callIds.reserve(int(loaded.size()));
    // Collected from the caller's copy before the lock is taken, so a long list does not hold up
    // readers.
    for (const ChatMessagePtr& message : loaded)
        callIds.insert(QByteArray(message->velkMessage().callId()));
    std::lock_guard<std::mutex> lock(mutex_);
    if (load != loads_ || rowsRemoved_)
        return; // another load's list, or one that is no longer as loaded
    // Rows appended since the load are missing from the copy: with 500 loaded and 502 now held,
    // rows 500 and 501 are added here. A row replaced in place kept its Call-ID, so it needs
    // nothing.
    for (size_t i = loaded.size(); i < messages_.size(); ++i)
        callIds.insert(QByteArray(messages_[i]->velkMessage().callId())); // placed meanwhile
    callIds_ = std::move(callIds);
    callIdsReady_ = true;
}

bool ConversationViewModel::load(const std::function<void(const ChatMessageList&)>& loaded)
{
    MessageService* messages = service();
    // Without a service the load still succeeds, with an empty list, so fetchData clears the rows
    // and runs its completion.
    if (!messages) {
        loaded({});
        return true;
    }
    const QString uri = utf8(peer_.uri());
    switch (context_) {
    case GroupContext:
        return messages->loadGroupMessagesFor(uri, loaded);
    case UserContext:
        return messages->loadUserMessagesFor(uri, loaded);
    default:
        return messages->loadServerMessages(loaded);
    }
}

ChatMessageList ConversationViewModel::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

int ConversationViewModel::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return int(messages_.size());
}

ChatMessagePtr ConversationViewModel::messageAt(int index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= int(messages_.size()))
        return nullptr;
    return messages_[size_t(index)];
}

bool ConversationViewModel::removeMessageAt(int index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= int(messages_.size()))
        return false;
    messages_.erase(messages_.begin() + index);
    // From here on place refuses and receivedMessage asks for a load, until the next load resets
    // this. The removed Call-ID stays in the index, which is harmless: a lookup then scans and
    // finds no row.
    rowsRemoved_ = true;
    return true;
}

bool ConversationViewModel::removeMessage(const ChatMessagePtr& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Finds the message by pointer, not by content, so another object with the same Call-ID is not
    // removed. This holds even if rows have moved since the caller read the list.
    const auto found = std::find(messages_.begin(), messages_.end(), message);
    if (!message || found == messages_.end())
        return false;
    messages_.erase(found);
    rowsRemoved_ = true;
    return true;
}

bool ConversationViewModel::isOfConversation(const VelkMessage& message) const
{
    // As a load reads: contexts other than a user's or a group's read the server conversation,
    // which is every server message; without a URI, every message of the context.
    const int loaded = context_ == UserContext || context_ == GroupContext ? context_ : int(ServerContext);
    if (message.context() != loaded)
        return false;
    const QByteArray uri(peer_.uri());
    if (loaded == ServerContext || uri.isEmpty())
        return true;
    return uri == (loaded == GroupContext ? message.group().uri() : message.peer().uri());
}

void ConversationViewModel::receivedMessage(const VelkMessage& message)
{
    bool asLoaded = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a snapshot: the lock is released afterwards, so place checks the same flags again
        // before it touches the list.
        asLoaded = loaded_ && !rowsRemoved_;
    }
    if (!asLoaded || changedObservers_.observerCount(kReceived) == 0) {
        setChanged(true);
        return;
    }
    if (!isOfConversation(message)) {
        // Nothing was placed, hence the empty Call-ID; followers still learn that a message
        // arrived.
        changedObservers_.post(kReceived, QString(), {{kRead, true}});
        return;
    }
    // The message as the engine stored it (its handle shows the key it was stored under):
    // what a load would read back, without the round trip to the store.
    const QString callId = utf8(message.callId());
    MessageService* messages = service();
    const ChatMessagePtr stored = messages ? messages->chatMessageOf(message) : nullptr;
    if (!stored || !place(stored)) {
        setChanged(true); // a load shows what the store holds
        return;
    }
    changedObservers_.post(kReceived, callId, {{kRead, false}});
    // Shown first: the write waits for the disk.
    messages->markMessageRead(callId);
    changedObservers_.post(kReceived, callId, {{kRead, true}});
}

bool ConversationViewModel::place(const ChatMessagePtr& stored)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A load or a removal may have come in since receivedMessage looked.
    if (!loaded_ || rowsRemoved_)
        return false;
    const QByteArray callId(stored->velkMessage().callId());
    // A ready index without this Call-ID proves the message is new, so it is appended without a
    // scan.
    if (callIdsReady_ && !callIds_.contains(callId)) {
        messages_.push_back(stored);
        callIds_.insert(callId);
        return true;
    }
    // The index is not ready, or it holds this Call-ID: scan from the newest row for one to
    // replace.
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (callId == (*it)->velkMessage().callId()) {
            *it = stored; // a retransmission, rewritten where it stands
            return true;
        }
    }
    // No row has this Call-ID, so the message is new. An unfinished index is left alone, as
    // indexCallIds picks up appended rows itself.
    messages_.push_back(stored);
    if (callIdsReady_)
        callIds_.insert(callId);
    return true;
}

NotificationCenter::Token ConversationViewModel::observeReceived(const void* owner,
                                                                 std::function<void(const QString& callId, bool read)> told)
{
    // The notification's object carries the Call-ID and its user info the read flag.
    return changedObservers_.addObserver(kReceived, owner, [told](const Notification& n) {
        told(n.object.toString(), n.userInfo.value(kRead).toBool());
    });
}

ChatMessagePtr ConversationViewModel::messageWithCallId(const QString& callId, int* index, ChatMessagePtr* above) const
{
    const QByteArray wanted = callId.toUtf8();
    std::lock_guard<std::mutex> lock(mutex_);
    // A ready index rules out an unknown Call-ID without a scan. On a null return, index and above
    // are left as the caller set them.
    if (callIdsReady_ && !callIds_.contains(wanted))
        return nullptr;
    for (int i = int(messages_.size()) - 1; i >= 0; --i) {
        if (wanted != messages_[size_t(i)]->velkMessage().callId())
            continue;
        if (index)
            *index = i;
        // Taken under the same lock as the row, so both belong to the same state of the list. The
        // index may be outdated once the lock is released.
        if (above)
            *above = i > 0 ? messages_[size_t(i - 1)] : nullptr;
        return messages_[size_t(i)];
    }
    return nullptr;
}

bool ConversationViewModel::changed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return changed_;
}

void ConversationViewModel::setChanged(bool changed)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_ = changed;
    }
    // Posted after the lock is released, so an observer may call changed() or start a load.
    changedObservers_.post(kChanged, changed);
}

NotificationCenter::Token ConversationViewModel::observeChanged(const void* owner, std::function<void(bool)> apply)
{
    const NotificationCenter::Token token =
        changedObservers_.addObserver(kChanged, owner, [apply](const Notification& n) { apply(n.object.toBool()); });
    // Applied after registering, so a change made in between is not missed, though it may be told
    // twice.
    apply(changed());
    return token;
}

void ConversationViewModel::stopObservingChanged(NotificationCenter::Token token)
{
    // Also ends an observeReceived subscription, since both kinds share this centre.
    changedObservers_.removeObserver(token);
}

QString ConversationViewModel::senderId() const
{
    return myself_ ? utf8(myself_().uri()) : QString();
}

QString ConversationViewModel::senderDisplayName() const
{
    return myself_ ? utf8(myself_().name()) : QString();
}

ChatBubble ConversationViewModel::messageBubbleAt(int index) const
{
    return bubbleFor(messageAt(index));
}

ChatBubble ConversationViewModel::bubbleFor(const ChatMessagePtr& message) const
{
    // A null message, as messageAt gives for an index out of range, gets the outgoing bubble.
    if (!message || !message->velkMessage().isIncoming())
        return outgoingBubble_;
    return message->velkMessage().type() == VELK_MESSAGE_TYPE_TEXT ? incomingTextBubble_ : incomingSpecialBubble_;
}

bool ConversationViewModel::shouldDisplayTopLabelAt(int index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shouldDisplayTopLabel(messages_, index);
}

bool ConversationViewModel::shouldDisplayTopLabel(const ChatMessageList& messages, int index)
{
    if (index < 0 || index >= int(messages.size()))
        return false;
    return shouldDisplayTopLabel(messages[size_t(index)], index > 0 ? messages[size_t(index - 1)] : nullptr, index);
}

bool ConversationViewModel::shouldDisplayTopLabel(const ChatMessagePtr& message, const ChatMessagePtr& previous,
                                                  int index)
{
    if (!message || !message->velkMessage().isIncoming())
        return false;
    // With incoming messages from senders A, A, A, B at indexes 0 to 3, the label shows at 0, 1
    // and 3: index 2 repeats the sender above it.
    if (index < 2 || !previous)
        return true; // the first two always show it
    return previous->senderId() != message->senderId();
}

bool ConversationViewModel::shouldDisallowAttachingContent() const
{
    SettingsService* settings = settings_ ? settings_() : nullptr;
    // Attaching is also disallowed when there are no settings to read the server URL from.
    return !settings || settings->string(VELK_SETTINGS_RCS_SERVER_URL).isEmpty();
}
