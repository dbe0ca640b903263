#ifndef PTT_MESSAGES_VIEW_MODEL_H
#define PTT_MESSAGES_VIEW_MODEL_H

#include <functional>
#include <map>
#include <utility>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include "chat_message.h"
#include "velk.h"

class MessageService;

/* The conversations tab's model: the last message of every conversation as the message store
 * returns them, and the rows that pass the filter (all, users or groups). A row's party,
 * unread count and deletion go through the message service. Main thread. */
class MessagesViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QStringList tabs READ tabs CONSTANT)
    Q_PROPERTY(int filterType READ filterType WRITE setFilterType NOTIFY filterTypeChanged)
    Q_PROPERTY(bool changed READ changed WRITE setChanged NOTIFY changedChanged)
public:
    enum FilterType { AllConversations = 0, UserConversations = 1, GroupConversations = 2 };

    /* Without a service the program's PttService's is used, looked up at each use (it may be
     * shut down before the screens go); none: every load is empty and every count 0. */
    explicit MessagesViewModel(QObject* parent = nullptr, MessageService* service = nullptr);
    ~MessagesViewModel() override;

    QString title() const { return title_; }
    QStringList tabs() const { return tabs_; }
    int filterType() const { return filterType_; }
    /* Every set notifies, also with the same value; the held rows are filtered anew first. */
    void setFilterType(int filterType);
    bool changed() const { return changed_; }
    /* Every set notifies, also with the same value. */
    void setChanged(bool changed);
    MessageService* service() const;

    /* Whether a message of that context is a row under that filter. */
    static bool filterKeeps(int filterType, int context);

    int count() const;
    /* The engine message of the row; an empty one outside the rows. */
    VelkMessage getMessageForIndex(int row) const;
    /* The unread messages of the row's conversation; 0 (logged) outside the rows. */
    unsigned getUnreadCountForIndex(int row) const;
    /* The group of a group conversation, else the other party; an empty contact (logged)
     * outside the rows. */
    VelkContact getSenderForIndex(int row) const;
    /* Removes the row and deletes its whole conversation from the store; false (logged, and
     * nothing removed) outside the rows. */
    bool deleteMessageAtIndex(int row);

    /* Reads the last messages from the store, filters them, clears `changed` without telling
     * anyone, and queues the completion on the main thread. */
    void fetchData(std::function<void()> completion);
    void reloadFilteredMessages();
    /* A received message was stored (as a new row, or a retransmission rewritten in place):
     * only its conversation's row is read again, from the store, and put where a load would
     * put it: on top, unless the conversation's last message stayed the same. Its unread count
     * is read again when next asked. */
    void applyReceivedMessage(const VelkMessage& message);

Q_SIGNALS:
    void filterTypeChanged();
    void changedChanged();

private:
    /* A conversation as the store files its rows: the context and the peer's URI, or the
     * group's in a group conversation. */
    using Conversation = std::pair<int, QByteArray>;
    static Conversation conversationOf(const VelkMessage& message);

    bool isRow(int row) const { return row >= 0 && row < count(); }
    static VelkContact otherParty(const VelkMessage& message);
    /* Puts `latest` in the place of `held` (its conversation's row; null: none) in the list:
     * where it stands when it is the same message, else on top; null `latest` takes it out. */
    static void placeConversation(ChatMessageList& list, const ChatMessagePtr& held, const ChatMessagePtr& latest);
    void indexConversations();

    QString title_;
    QStringList tabs_;
    int filterType_ = AllConversations;
    bool changed_ = false;
    MessageService* givenService_;
    ChatMessageList messages_;
    ChatMessageList filteredMessages_;
    // The row of each conversation in messages_, for finding one among thousands.
    std::map<Conversation, ChatMessagePtr> byConversation_;
    // The unread counts asked for since the last load, while the message service has changed
    // none: a repaint of the rows reads none again.
    mutable std::map<Conversation, unsigned> unreadCounts_;
    mutable quint64 unreadCountsGeneration_ = 0;
};

#endif
