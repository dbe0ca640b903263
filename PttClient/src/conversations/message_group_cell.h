#ifndef PTT_MESSAGE_GROUP_CELL_H
#define PTT_MESSAGE_GROUP_CELL_H

#include "table_view.h"
#include "velk.h"

class BadgeView;
class QLabel;

/* The row of one conversation: an icon for its kind (user, group, administrator) carrying the
 * unread count, the name of the other party, the date and a summary of the last message.
 * Every text from a peer is shown as plain text. Main thread. */
class MessageGroupCell : public TableViewCell {
    Q_OBJECT
public:
    static constexpr const char* kReuseIdentifier = "MessageGroupCell";
    static constexpr int kHeight = 80;
    static constexpr int kIconSide = 44;

    explicit MessageGroupCell(QWidget* parent = nullptr);

    /* Fills the row from the conversation's last message and its number of unread messages. */
    void loadContentFrom(const VelkMessage& message, long unreadCount);

    QLabel* icon() const { return icon_; }
    QLabel* groupName() const { return groupName_; }
    QLabel* date() const { return date_; }
    QLabel* lastMessage() const { return lastMessage_; }
    /* Null until the row is first filled. */
    BadgeView* badgeView() const { return badgeView_; }
    /* The image name the icon shows ("im-user", "im-group", "im-server"); empty before. */
    QString iconName() const { return iconName_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setIcon(const QString& name);
    static QString summaryOf(const VelkMessage& message);

    QLabel* icon_;
    QLabel* groupName_;
    QLabel* date_;
    QLabel* lastMessage_;
    BadgeView* badgeView_ = nullptr;
    QString iconName_;
};

#endif
