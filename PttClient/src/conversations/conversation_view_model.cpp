#include "conversation_view_model.h"

#include <algorithm>

#include "app_log.h"
#include "message_service.h"
#include "ptt_service.h"
#include "settings_service.h"
#include "string_table.h"

namespace {

const char* const kChanged = "changed";

QString utf8(const char* text)
{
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
    if (context_ == ServerContext) {
        inputBoxVisible_ = false;
        title_ = localized("Messages_WebAdmin");
    }
}

namespace {

MessageService* sharedMessages()
{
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
    return load([this, &completion](const ChatMessageList& loaded) {
        appLog("[ConversationViewModel] Fetch got results from libvelk");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_ = loaded;
            changed_ = true; // without telling: a load never starts another
        }
        if (completion)
            completion();
    });
}

bool ConversationViewModel::load(const std::function<void(const ChatMessageList&)>& loaded)
{
    MessageService* messages = service();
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
    return true;
}

bool ConversationViewModel::removeMessage(const ChatMessagePtr& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find(messages_.begin(), messages_.end(), message);
    if (!message || found == messages_.end())
        return false;
    messages_.erase(found);
    return true;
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
    changedObservers_.post(kChanged, changed);
}

NotificationCenter::Token ConversationViewModel::observeChanged(const void* owner, std::function<void(bool)> apply)
{
    const NotificationCenter::Token token =
        changedObservers_.addObserver(kChanged, owner, [apply](const Notification& n) { apply(n.object.toBool()); });
    apply(changed());
    return token;
}

void ConversationViewModel::stopObservingChanged(NotificationCenter::Token token)
{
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
    const ChatMessagePtr& message = messages[size_t(index)];
    if (!message->velkMessage().isIncoming())
        return false;
    if (index < 2)
        return true; // the first two always show it
    return messages[size_t(index - 1)]->senderId() != message->senderId();
}

bool ConversationViewModel::shouldDisallowAttachingContent() const
{
    SettingsService* settings = settings_ ? settings_() : nullptr;
    return !settings || settings->string(VELK_SETTINGS_RCS_SERVER_URL).isEmpty();
}
