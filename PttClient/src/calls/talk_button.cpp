/*
 * Draws a push-to-talk button from two named images, a background with a centred icon on it. A
 * change of floor state or of the pre-empt flag works out the image names and stores them in two
 * looks, one for the button up and one for it held down. Painting only picks a look by isDown(),
 * so a press or release needs no new names.
 */
#include "talk_button.h"

#include <QPainter>

#include "app_log.h"
#include "named_image.h"

namespace {

void drawImage(QPainter& painter, const QString& name, const QRectF& area)
{
    painter.drawImage(area.topLeft(), namedImage(name, area.size().toSize()));
}

} // namespace

TalkButton::TalkButton(QWidget* parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    // Fills both looks, whose names are empty until then.
    setFloorState(Normal);
}

void TalkButton::setCanPreempt(bool canPreempt)
{
    canPreempt_ = canPreempt;
    // The image names depend on the flag, so the current state is set again to rebuild them.
    setFloorState(floorState_);
}

void TalkButton::setFloorState(int state)
{
    floorState_ = state;
    const QString preempt = canPreempt_ ? QStringLiteral("(PREEMPT)") : QString();
    const QString prefix = canPreempt_ ? QStringLiteral("button-talk-preempt") : QStringLiteral("button-talk");
    switch (state) {
    case Deny:
        appLog(QString("[TalkButton] Set status to Deny %1").arg(preempt));
        // Replaces the held-down look only: once released, the button shows its up look again,
        // though the state is still Deny.
        setLook({prefix + "-deny-background", "button-talk-icon-mic-white"}, false, true);
        break;
    case Granted:
        appLog(QString("[TalkButton] Set status to Granted %1").arg(preempt));
        setLook({prefix + "-granted-background", "button-talk-icon-mic-white"}, false, true);
        break;
    // Any value but Deny and Granted gets the normal images, while floorState_ keeps the value as
    // given.
    default:
        appLog(QString("[TalkButton] Set status to Normal \t%1").arg(preempt));
        setLook({prefix + "-background", canPreempt_ ? "button-talk-icon-mic-red" : "button-talk-icon-mic-green"}, true,
                true);
        break;
    }
}

void TalkButton::setLook(const Look& look, bool normal, bool highlighted)
{
    if (normal)
        normal_ = look;
    if (highlighted)
        highlighted_ = look;
    update();
}

QString TalkButton::backgroundImageName(bool highlighted) const
{
    return highlighted ? highlighted_.background : normal_.background;
}

QString TalkButton::iconImageName(bool highlighted) const
{
    return highlighted ? highlighted_.icon : normal_.icon;
}

QSize TalkButton::sizeHint() const
{
    return QSize(120, 60);
}

void TalkButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.5);
    const Look& look = isDown() ? highlighted_ : normal_;
    drawImage(painter, look.background, rect());
    // The icon is a square of 60% of the shorter side: at 120 by 60 it is 36 wide, with its corner
    // at 42, 12.
    const qreal side = qMin(width(), height()) * 0.6;
    drawImage(painter, look.icon, QRectF((width() - side) / 2, (height() - side) / 2, side, side));
    if (hasFocus()) {
        painter.setPen(QPen(QColor(255, 255, 255, 90), 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(4, 4, -4, -4), 8, 8);
    }
}
