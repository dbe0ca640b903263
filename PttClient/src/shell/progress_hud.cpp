#include "progress_hud.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

ProgressHud::ProgressHud(QWidget* parent)
    : QWidget(parent), caption_(new QLabel(this)), indicator_(new QProgressBar(this))
{
    setObjectName("progressHud");
    setAttribute(Qt::WA_NoSystemBackground);
    caption_->setTextFormat(Qt::PlainText);
    caption_->setAlignment(Qt::AlignCenter);
    caption_->setWordWrap(true);
    caption_->setStyleSheet("color: white; font-size: 13pt;");
    indicator_->setRange(0, 0);
    indicator_->setTextVisible(false);
    indicator_->setFixedSize(120, 8);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(indicator_, 0, Qt::AlignHCenter);
    layout->addWidget(caption_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    hide();
}

void ProgressHud::showWithCaption(const QString& caption)
{
    caption_->setText(caption);
    setGeometry(parentWidget()->rect());
    show();
    raise();
}

QString ProgressHud::caption() const
{
    return caption_->text();
}

bool ProgressHud::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void ProgressHud::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 90));
    const QRect box(width() / 2 - 110, height() / 2 - 60, 220, 120);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(30, 30, 30, 220));
    painter.drawRoundedRect(box, 12, 12);
}
