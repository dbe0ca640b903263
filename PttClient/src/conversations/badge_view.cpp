#include "badge_view.h"

BadgeView::BadgeView(QWidget* parent) : QLabel(parent)
{
    setObjectName("badgeView");
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_TransparentForMouseEvents); // a click goes to the row
    setStyleSheet("QLabel { background: #e0262d; color: white; border-radius: 10px; padding: 0 6px;"
                  " font-weight: bold; min-width: 8px; min-height: 20px; max-height: 20px; }");
    hide();
}

void BadgeView::setBadgeText(const QString& text)
{
    setText(text);
    setVisible(!text.isEmpty());
    place();
}

void BadgeView::setCenter(const QPoint& center)
{
    center_ = center;
    place();
}

void BadgeView::place()
{
    adjustSize();
    move(center_.x() - width() / 2, center_.y() - height() / 2);
    raise();
}
