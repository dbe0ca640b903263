/*
 * Draws a dimmed overlay holding a panel with a title, a message and a column of buttons. Callers
 * set it up before presenting it, adding the option buttons first and the cancel button last,
 * because buttons appear in the order of the calls. A click then takes one path: the sheet is
 * dismissed, and after that the button's action runs if it has one.
 */
#include "settings_option_sheet.h"

#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Alpha 150 of 255 makes the black about 59 percent opaque.
const QColor kDim(0, 0, 0, 150);
// The ids in these selectors must match the object names set in the constructor and in
// addButton().
const char kPanelStyle[] =
    "#optionPanel { background: #2b2b2b; border-radius: 10px; }"
    "QLabel { color: white; }"
    "QPushButton { color: #0a84ff; background: #3a3a3a; border: none; border-radius: 6px; padding: 10px; }"
    "QPushButton#cancelButton { font-weight: bold; }";

} // namespace

SettingsOptionSheet::SettingsOptionSheet(const QString& title, const QString& message, Style style) : style_(style)
{
    setNavigationBarHidden(true);
    panel_ = new QWidget(this);
    panel_->setObjectName("optionPanel");
    panel_->setAttribute(Qt::WA_StyledBackground);
    panel_->setStyleSheet(kPanelStyle);
    panel_->setMaximumWidth(360);
    auto* panelLayout = new QVBoxLayout(panel_);
    titleLabel_ = new QLabel(title, panel_);
    titleLabel_->setObjectName("sheetTitle");
    // QLabel detects rich text by itself, so without this a title holding markup characters could
    // be rendered as HTML.
    titleLabel_->setTextFormat(Qt::PlainText);
    titleLabel_->setAlignment(Qt::AlignCenter);
    titleLabel_->setStyleSheet("font-weight: bold;");
    messageLabel_ = new QLabel(message, panel_);
    messageLabel_->setObjectName("sheetMessage");
    messageLabel_->setTextFormat(Qt::PlainText);
    messageLabel_->setAlignment(Qt::AlignCenter);
    messageLabel_->setWordWrap(true);
    panelLayout->addWidget(titleLabel_);
    panelLayout->addWidget(messageLabel_);
    buttonsLayout_ = new QVBoxLayout;
    panelLayout->addLayout(buttonsLayout_);

    auto* layout = new QVBoxLayout(this);
    // This stretch takes the spare height. Alone it pushes an action sheet down to the bottom
    // edge; an alert gets an equal one below the panel and so ends up centred.
    layout->addStretch(1);
    layout->addWidget(panel_, 0, style == Style::ActionSheet ? Qt::AlignHCenter | Qt::AlignBottom : Qt::AlignCenter);
    if (style == Style::Alert)
        layout->addStretch(1);
}

QString SettingsOptionSheet::sheetTitle() const
{
    return titleLabel_->text();
}

QString SettingsOptionSheet::message() const
{
    return messageLabel_->text();
}

void SettingsOptionSheet::addAction(const QString& title, std::function<void()> action)
{
    addButton(title, std::move(action), false);
}

void SettingsOptionSheet::addCancelAction(const QString& title)
{
    // With an empty action the click only dismisses the sheet.
    addButton(title, {}, true);
}

QList<QPushButton*> SettingsOptionSheet::buttons() const
{
    return buttons_;
}

QPushButton* SettingsOptionSheet::addButton(const QString& title, std::function<void()> action, bool cancel)
{
    auto* button = new QPushButton(title, panel_);
    if (cancel)
        button->setObjectName("cancelButton");
    buttonsLayout_->addWidget(button);
    buttons_ << button;
    // The handler works only with this guarded pointer and its own copy of the action, so it reads
    // no member of the sheet after dismissing it.
    QPointer<SettingsOptionSheet> self(this);
    connect(button, &QPushButton::clicked, this, [self, action] {
        // The action may reload the screen behind, so the sheet goes first.
        if (self)
            self->dismissViewController(true);
        if (action)
            action();
    });
    return button;
}

void SettingsOptionSheet::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), kDim);
}
