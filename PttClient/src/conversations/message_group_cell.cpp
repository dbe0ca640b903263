#include "message_group_cell.h"

#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "badge_view.h"
#include "string_table.h"
#include "utils.h"

namespace {

QLabel* textLabel(QWidget* parent, const char* name, int pointSize, bool bold, const QColor& color)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText); // names and texts come from peers
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    label->setStyleSheet(QString("QLabel { color: %1; }").arg(color.name()));
    return label;
}

} // namespace

MessageGroupCell::MessageGroupCell(QWidget* parent) : TableViewCell(kReuseIdentifier, parent)
{
    // The icon's box leaves room beyond the picture's corner for the badge centred on it: a
    // child is clipped to its parent.
    icon_ = new QLabel(this);
    icon_->setObjectName("icon");
    icon_->setFixedSize(kIconSide + 14, kIconSide + 14);
    icon_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    groupName_ = textLabel(this, "groupName", 13, true, Qt::white);
    date_ = textLabel(this, "date", 10, false, QColor(200, 200, 200));
    date_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lastMessage_ = textLabel(this, "lastMessage", 11, false, QColor(220, 220, 220));
    lastMessage_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // long texts are cut

    auto* top = new QHBoxLayout;
    top->addWidget(groupName_, 1);
    top->addWidget(date_);
    auto* texts = new QVBoxLayout;
    texts->addStretch();
    texts->addLayout(top);
    texts->addWidget(lastMessage_);
    texts->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 11, 12, 0);
    layout->addWidget(icon_, 0, Qt::AlignTop);
    layout->addLayout(texts, 1);
}

void MessageGroupCell::setIcon(const QString& name)
{
    if (name == iconName_)
        return; // a reused row of the same kind
    // Read from the resources once: rows are filled at every update of the list.
    static QHash<QString, QPixmap> pixmaps;
    auto known = pixmaps.find(name);
    if (known == pixmaps.end())
        known = pixmaps.insert(name, QIcon(":/images/" + name).pixmap(kIconSide, kIconSide));
    iconName_ = name;
    icon_->setPixmap(*known);
}

QString MessageGroupCell::summaryOf(const VelkMessage& message)
{
    switch (message.type()) {
    case VELK_MESSAGE_TYPE_TEXT:
        return QString::fromUtf8(VelkTextMessage(message).text());
    case VELK_MESSAGE_TYPE_CALLBACK_REQUEST:
        return localized("MessagesViewer_CallbackRequest");
    case VELK_MESSAGE_TYPE_GROUP_ADVERT:
        return localized("GroupDialog_GroupAdvertisement");
    default:
        return QString(""); // a photo has no words to show
    }
}

void MessageGroupCell::loadContentFrom(const VelkMessage& message, long unreadCount)
{
    switch (message.context()) {
    case VELK_MESSAGE_CONTEXT_GROUP: {
        const VelkGroup group = message.group();
        const QString name = QString::fromUtf8(group.name());
        groupName_->setText(name.isEmpty() ? QString::fromUtf8(group.uri()) : name);
        setIcon("im-group");
        break;
    }
    case VELK_MESSAGE_CONTEXT_USER: {
        // A party without a display name is named by its address, as in its chat screen.
        const VelkContact party = message.isIncoming() ? message.sender() : message.peer();
        const QString name = QString::fromUtf8(party.name());
        groupName_->setText(name.isEmpty() ? QString::fromUtf8(party.uri()) : name);
        setIcon("im-user");
        break;
    }
    case VELK_MESSAGE_CONTEXT_SERVER:
        groupName_->setText(localized("Messages_WebAdmin"));
        setIcon("im-server");
        break;
    default:
        break; // nothing known to show: the row keeps what it had
    }
    date_->setText(Utils::shortDateFromDateString(QString::fromUtf8(message.date())));
    lastMessage_->setText(summaryOf(message));
    if (!badgeView_) {
        badgeView_ = new BadgeView(icon_);
        badgeView_->setCenter(QPoint(kIconSide, kIconSide));
    }
    badgeView_->setBadgeText(unreadCount >= 1 ? QString::asprintf("%ld", unreadCount) : QString(""));
}

void MessageGroupCell::paintEvent(QPaintEvent*)
{
    // The row stays clear over the screen's background when pressed; a row chosen with the
    // keyboard is marked, since Delete acts on it.
    if (!isSelected())
        return;
    QPainter painter(this);
    painter.fillRect(rect(), QColor(255, 255, 255, 40));
}
