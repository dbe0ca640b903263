/*
 * Paints a schematic map picture for a user's position and reports clicks on it. centerAt stores
 * the position and pin and asks for a repaint; paintEvent then draws a grid, a scale bar and, once
 * a position is known, the pin with its coordinates.
 */
#include "map_preview.h"

#include <cmath>

#include <QMouseEvent>
#include <QPainter>

namespace {

constexpr double kSpanMetres = 1000;
constexpr double kScaleMetres = 250;

// The sign becomes the letter: -13.40495 with 'E' and 'W' gives "13.40495° W", and zero counts as
// positive.
QString degrees(double value, char positive, char negative)
{
    return QString::fromUtf8("%1\u00b0 %2").arg(std::fabs(value), 0, 'f', 5).arg(QChar(value < 0 ? negative : positive));
}

} // namespace

MapPreview::MapPreview(QWidget* parent) : QWidget(parent)
{
    setObjectName("mapPreview");
    setCursor(Qt::PointingHandCursor);
}

void MapPreview::centerAt(double latitude, double longitude, const QImage& pin)
{
    centered_ = true;
    latitude_ = latitude;
    longitude_ = longitude;
    pin_ = pin;
    update();
}

QString MapPreview::coordinatesText() const
{
    return degrees(latitude_, 'N', 'S') + ", " + degrees(longitude_, 'E', 'W');
}

void MapPreview::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    painter.fillRect(area, QColor(0xd8, 0xe6, 0xd0));
    // A grid of 250 m squares, so the picture reads as a map at the preview's scale.
    painter.setPen(QPen(QColor(0xb8, 0xc8, 0xb0), 1));
    // Pixels for 250 m: at a width of 200 the step is 50. The fmod offsets make a grid line pass
    // through the centre both ways; a height of 120 starts at 10 and so reaches 60.
    const double step = area.width() * kScaleMetres / kSpanMetres;
    for (double x = std::fmod(area.width() / 2, step); x < area.width(); x += step)
        painter.drawLine(QPointF(x, 0), QPointF(x, area.height()));
    for (double y = std::fmod(area.height() / 2, step); y < area.height(); y += step)
        painter.drawLine(QPointF(0, y), QPointF(area.width(), y));
    painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 2));
    const QPointF scaleStart(6, area.height() - 8);
    painter.drawLine(scaleStart, scaleStart + QPointF(step, 0));
    QFont small = font();
    small.setPointSizeF(qMax(6.0, small.pointSizeF() - 2));
    painter.setFont(small);
    painter.drawText(scaleStart + QPointF(step + 4, 4), QStringLiteral("250 m"));
    if (!centered_)
        return;
    const QPointF centre = area.center();
    // The middle of the pin's bottom edge marks the position.
    if (!pin_.isNull())
        painter.drawImage(QPointF(centre.x() - pin_.width() / 2.0, centre.y() - pin_.height()), pin_);
    painter.drawText(QRectF(0, 2, area.width() - 4, 16), Qt::AlignRight | Qt::AlignTop, coordinatesText());
}

void MapPreview::mousePressEvent(QMouseEvent* event)
{
    pressed_ = event->button() == Qt::LeftButton;
}

void MapPreview::mouseReleaseEvent(QMouseEvent* event)
{
    // A click needs the left button pressed here and released inside; dragging out cancels it.
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->pos());
    pressed_ = false;
    if (click)
        Q_EMIT clicked();
}
