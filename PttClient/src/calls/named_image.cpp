/*
 * Loads images from the program's resources at a requested size and paints them in a widget that
 * lets mouse events through to what lies beneath.
 */
#include "named_image.h"

#include <QImageReader>
#include <QPainter>

QImage namedImage(const QString& name, const QSize& size)
{
    if (name.isEmpty() || size.isEmpty())
        return QImage();
    QImageReader reader(QStringLiteral(":/images/") + name);
    reader.setScaledSize(size);
    return reader.read();
}

NamedImageView::NamedImageView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void NamedImageView::setImageName(const QString& name)
{
    if (name == name_)
        return;
    name_ = name;
    update();
}

void NamedImageView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Read anew at the current size on each paint, so resizing needs no handling.
    painter.drawImage(0, 0, namedImage(name_, size()));
}
