#include "chat_composer.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTextDocument>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>

#include "conversation_view_model.h"
#include "string_table.h"

namespace {

const int kDefaultRightButtonWidth = 60;

} // namespace

ComposerTextView::ComposerTextView(QWidget* parent) : QPlainTextEdit(parent)
{
    setObjectName("chatComposerText");
    setTabChangesFocus(true);
}

bool ComposerTextView::canInsertFromMimeData(const QMimeData* source) const
{
    return source && (source->hasImage() || QPlainTextEdit::canInsertFromMimeData(source));
}

void ComposerTextView::insertFromMimeData(const QMimeData* source)
{
    if (!source || (pasteHook_ && !pasteHook_(*source)))
        return;
    QPlainTextEdit::insertFromMimeData(source);
}

void ComposerTextView::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter || isReadOnly()) {
        QPlainTextEdit::keyPressEvent(event);
        return;
    }
    if (event->modifiers() & Qt::ShiftModifier)
        textCursor().insertBlock(); // a new line, as a plain Enter gives in other editors
    else
        Q_EMIT sendRequested();
    event->accept();
}

ChatComposer::ChatComposer(QWidget* parent) : QWidget(parent)
{
    setObjectName("chatComposer");
    setAutoFillBackground(true);
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(6, 6, 6, 6);
    leftButton_ = new QToolButton(this);
    leftButton_->setObjectName("chatAttachButton");
    leftButton_->setIcon(QIcon(":/images/button-attach"));
    leftButton_->setText("+");
    leftButton_->setToolTip(localized("MessagesViewer_Attach"));
    connect(leftButton_, &QToolButton::clicked, this, &ChatComposer::leftButtonPressed);
    textView_ = new ComposerTextView(this);
    textView_->setPlaceholderText(defaultPlaceholder());
    // The growing behaviour measures in this font and adds these insets.
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSizeF(14.0);
    textView_->setFont(font);
    textView_->document()->setDocumentMargin(8);
    textView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    textView_->setFixedHeight(int(QFontMetricsF(font).height()) + 16 + 12);
    connect(textView_, &QPlainTextEdit::textChanged, this, &ChatComposer::updateRightButton);
    connect(textView_, &ComposerTextView::sendRequested, this, [this] {
        if (rightButton_ && rightButton_->isEnabled() && isSendable(textView_->toPlainText()))
            rightButton_->click();
    });
    layout_->addWidget(leftButton_, 0, Qt::AlignBottom);
    layout_->addWidget(textView_, 1, Qt::AlignBottom);
    auto* send = new QPushButton(localized("MessagesViewer_Send"), this);
    setRightButton(send);
    setRightButtonWidth(kDefaultRightButtonWidth);
}

QString ChatComposer::defaultPlaceholder()
{
    return localized("new_message");
}

void ChatComposer::removeLeftButton()
{
    if (!leftButton_)
        return;
    layout_->removeWidget(leftButton_);
    delete leftButton_;
}

void ChatComposer::setRightButton(QPushButton* button)
{
    if (!button)
        return;
    const int width = rightButton_ ? rightButton_->width() : kDefaultRightButtonWidth;
    if (rightButton_) {
        layout_->removeWidget(rightButton_);
        rightButton_->deleteLater();
    }
    rightButton_ = button;
    button->setParent(this);
    button->setObjectName("chatSendButton");
    button->setFixedWidth(width);
    layout_->addWidget(button, 0, Qt::AlignBottom);
    button->show();
    connect(button, &QPushButton::clicked, this, [this] {
        Q_EMIT rightButtonPressed(textView_->toPlainText(), senderId_, displayName_, QDateTime::currentDateTime());
    });
    updateRightButton();
}

void ChatComposer::setRightButtonWidth(int width)
{
    if (rightButton_)
        rightButton_->setFixedWidth(width);
}

int ChatComposer::rightButtonWidth() const
{
    return rightButton_ ? rightButton_->width() : 0;
}

void ChatComposer::setSender(const QString& senderId, const QString& displayName)
{
    senderId_ = senderId;
    displayName_ = displayName;
}

void ChatComposer::finishSending()
{
    textView_->clear();
    updateRightButton();
}

bool ChatComposer::isSendable(const QString& text)
{
    return !text.trimmed().isEmpty();
}

void ChatComposer::updateRightButton()
{
    if (rightButton_)
        rightButton_->setEnabled(isSendable(textView_->toPlainText()));
}
