/*
 * Builds one contact row and fills it again for each contact it shows. A load stores the contact
 * and the call the engine has for it, then picks the call button's picture and its single action
 * by whether that call is null. The whole name is kept apart from the label and cut again at every
 * load and resize, since what fits depends on the label's width. Subclasses supply the icon name
 * and the message action, and can add widgets beside or under the name.
 */
#include "uri_cell.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHash>
#include <QIcon>
#include <QPixmap>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "ptt_service.h"
#include "string_table.h"

namespace {

constexpr int kIconSize = 32;
constexpr int kButtonIconSize = 28;

QToolButton* makeButton(QWidget* parent, const QString& name)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setIconSize(QSize(kButtonIconSize, kButtonIconSize));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

/* Named images drawn once per name and size: rows are loaded at every scroll. */
const QIcon& namedIcon(const QString& name)
{
    // The reference returned points into this hash, so it must be used at once: a later insert may
    // move the entries.
    static QHash<QString, QIcon> icons;
    auto found = icons.find(name);
    if (found == icons.end())
        found = icons.insert(name, QIcon(":/images/" + name));
    return found.value();
}

QPixmap namedPixmap(const QString& name, int size)
{
    static QHash<QString, QPixmap> pixmaps;
    // The size is part of the key, so "contact-online" at 32 is kept as "contact-online@32", apart
    // from other sizes.
    const QString key = name + QLatin1Char('@') + QString::number(size);
    auto found = pixmaps.find(key);
    if (found == pixmaps.end())
        found = pixmaps.insert(key, namedIcon(name).pixmap(size, size));
    return found.value();
}

} // namespace

UriCell::UriCell(const QString& reuseIdentifier, QWidget* parent) : CallableCell(reuseIdentifier, parent)
{
    content_ = new QWidget(this);
    content_->setObjectName("contentView");
    // On the dark grey of the lists; the window's style sheets override a palette colour.
    content_->setStyleSheet("QLabel { color: white; }");
    row_ = new QHBoxLayout(content_);
    row_->setContentsMargins(10, 4, 8, 4);
    selectionMark_ = new QCheckBox(content_);
    selectionMark_->setObjectName("selectionMark");
    selectionMark_->setAttribute(Qt::WA_TransparentForMouseEvents); // the row's click picks it
    selectionMark_->setFocusPolicy(Qt::NoFocus);
    selectionMark_->hide();
    row_->addWidget(selectionMark_);
    icon_ = new QLabel(content_);
    icon_->setObjectName("icon");
    icon_->setFixedSize(kIconSize, kIconSize);
    icon_->setAlignment(Qt::AlignCenter);
    row_->addWidget(icon_);
    texts_ = new QVBoxLayout;
    texts_->setSpacing(1);
    name_ = new QLabel(content_);
    name_->setObjectName("name");
    name_->setTextFormat(Qt::PlainText); // names come from peers and servers
    // With an ignored width the layout may make the label narrower than its text; otherwise a long
    // name would push the buttons out of the row.
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont font = name_->font();
    font.setBold(true);
    name_->setFont(font);
    texts_->addWidget(name_);
    row_->addLayout(texts_, 1);
    callButton_ = makeButton(content_, "callButton");
    imButton_ = makeButton(content_, "imButton");
    imButton_->setIcon(namedIcon("button-call-message"));
    imButton_->setToolTip(localized("ContactList_SendText"));
    row_->addWidget(callButton_);
    row_->addWidget(imButton_);
    // The inherited hang-up button is the same widget, as one button serves both actions.
    hangupButton_ = callButton_;
    // The buttons take clicks; the rest of the row selects it.
    for (QLabel* label : {name_, icon_})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(imButton_, &QToolButton::clicked, this, [this] { sendText(); });
}

void UriCell::setSelectionMarkShown(bool shown)
{
    selectionMark_->setVisible(shown);
}

void UriCell::setSelectionMarkTicked(bool ticked)
{
    selectionMark_->setChecked(ticked);
}

void UriCell::prepareForReuse()
{
    // This level resets only the selection mark; name, icon and call action stay until the next
    // load replaces them.
    CallableCell::prepareForReuse();
    selectionMark_->hide();
    selectionMark_->setChecked(false);
}

void UriCell::insertBeforeButtons(QWidget* widget)
{
    // The call button's index is looked up at each call, so widgets keep the order they were added
    // in: first, second, call button.
    row_->insertWidget(row_->indexOf(callButton_), widget);
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void UriCell::addTextLine(QWidget* widget)
{
    texts_->addWidget(widget);
    widget->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void UriCell::loadContentFrom(const VelkContact& contact)
{
    fullName_ = QString::fromUtf8(contact.name());
    elideName();
    managedContact_ = contact;
    PttService* service = PttService::existingInstance();
    // Without a service the call is null, and the row offers to call.
    managedCall_ = service ? service->callForContact(contact) : VelkCall();
    if (managedCall_.isNull()) {
        callButtonImage_ = "button-call";
        setCallAction(CallAction::Call);
    } else {
        callButtonImage_ = "button-hangup";
        setCallAction(CallAction::Hangup);
    }
    // The name of the picture is kept on the button as a property, so the icon is set again only
    // when it changes, as from "button-call" to "button-hangup".
    if (callButton_->property("image").toString() != callButtonImage_) {
        callButton_->setIcon(namedIcon(callButtonImage_));
        callButton_->setProperty("image", callButtonImage_);
    }
}

void UriCell::setCallAction(CallAction action)
{
    // One action at a time: a reused row that called must not also hang up.
    QObject::disconnect(callConnection_);
    callAction_ = action;
    // None matches neither branch and leaves the button without an action.
    if (action == CallAction::Call)
        callConnection_ = connect(callButton_, &QToolButton::pressed, this, &CallableCell::call);
    else if (action == CallAction::Hangup)
        callConnection_ = connect(callButton_, &QToolButton::pressed, this, &CallableCell::hangup);
}

void UriCell::setIconName(const QString& name)
{
    if (iconName_ == name)
        return;
    iconName_ = name;
    icon_->setPixmap(namedPixmap(name, kIconSize));
}

void UriCell::elideName()
{
    // elidedText cuts between whole characters (never inside a surrogate pair) and keeps the
    // text's direction.
    const int width = qMax(0, name_->width());
    // At width 0 there is no room to measure against, so the whole name is set and a later resize
    // cuts it.
    name_->setText(width > 0 ? name_->fontMetrics().elidedText(fullName_, Qt::ElideRight, width) : fullName_);
    name_->setToolTip(fullName_);
}

void UriCell::resizeEvent(QResizeEvent* event)
{
    CallableCell::resizeEvent(event);
    content_->setGeometry(rect());
    // Lays the row out now, so that elideName measures the label's new width and not the one
    // before the resize.
    content_->layout()->activate();
    elideName();
}
