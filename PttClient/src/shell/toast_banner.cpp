#include "toast_banner.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QTimer>

namespace {

const int kNavigationBarHeight = 44;
const int kSlideMs = 450;

} // namespace

ToastBanner* ToastBanner::show(QWidget* host, const QString& text)
{
    auto* banner = new ToastBanner(host, text);
    banner->slideIn();
    return banner;
}

ToastBanner::ToastBanner(QWidget* host, const QString& text)
    : QWidget(host), icon_(new QLabel(this)), label_(new QLabel(this))
{
    setObjectName("toastBanner");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font("Helvetica Neue");
    font.setPointSize(16);
    label_->setFont(font);
    label_->setTextFormat(Qt::PlainText); // notices carry names from peers
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    label_->setStyleSheet("color: white;");
    label_->setText(text);
    const QPixmap image(":/images/hud-info");
    if (!image.isNull())
        icon_->setPixmap(image.scaledToHeight(24, Qt::SmoothTransformation));
    else
        icon_->hide();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->addWidget(icon_);
    layout->addWidget(label_, 1);

    // At most four lines: the label is cut to four lines' height.
    const QFontMetrics metrics(font);
    label_->setMaximumHeight(metrics.lineSpacing() * kMaxLines);
    const int width = host->width();
    const int wanted = qMax(kNavigationBarHeight, label_->heightForWidth(width - 60) + 12);
    resize(width, qMin(wanted, metrics.lineSpacing() * kMaxLines + 12));
    move(-width, 0);
    QWidget::show();
    raise();
}

QString ToastBanner::text() const
{
    return label_->text();
}

void ToastBanner::slideIn()
{
    auto* animation = new QPropertyAnimation(this, "pos", this);
    animation->setDuration(kSlideMs);
    animation->setStartValue(QPoint(-width(), 0));
    animation->setEndValue(QPoint(0, 0));
    animation->setEasingCurve(QEasingCurve::OutBack); // a little spring past the edge and back
    connect(animation, &QPropertyAnimation::finished, this,
            [this] { QTimer::singleShot(kShownMs, this, [this] { slideOut(); }); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ToastBanner::slideOut()
{
    auto* animation = new QPropertyAnimation(this, "pos", this);
    animation->setDuration(kSlideMs);
    animation->setStartValue(pos());
    animation->setEndValue(QPoint(parentWidget() ? parentWidget()->width() : width(), 0));
    animation->setEasingCurve(QEasingCurve::InBack);
    connect(animation, &QPropertyAnimation::finished, this, [this] {
        Q_EMIT finished();
        deleteLater();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ToastBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(255, 140, 0));
}
