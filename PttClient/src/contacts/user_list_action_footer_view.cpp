/*
 * Builds a dark strip with an icon button and a bold caption, centred by the stretches on both
 * sides. It has no behaviour of its own: its owner fills in icon and text and connects the button.
 */
#include "user_list_action_footer_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "color_palette.h"

UserListActionFooterView::UserListActionFooterView(QWidget* parent) : QWidget(parent)
{
    setObjectName(kIdentifier);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ColorPalette::darkGrayColor());
    palette.setColor(QPalette::WindowText, Qt::white);
    setPalette(palette);
    // A child widget does not paint its palette's background unless told to.
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    actionButton_ = new QToolButton(this);
    actionButton_->setObjectName("actionButton");
    actionButton_->setIconSize(QSize(56, 56));
    actionButton_->setAutoRaise(true);
    actionLabel_ = new QLabel(this);
    actionLabel_->setObjectName("actionLabel");
    actionLabel_->setTextFormat(Qt::PlainText);
    // Clicks on the caption pass to the strip behind it, not to the button.
    actionLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = actionLabel_->font();
    font.setBold(true);
    actionLabel_->setFont(font);
    row->addStretch();
    row->addWidget(actionButton_);
    row->addWidget(actionLabel_);
    row->addStretch();
}
