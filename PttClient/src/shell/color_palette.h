#ifndef PTT_COLOR_PALETTE_H
#define PTT_COLOR_PALETTE_H

#include <QColor>
#include <QLinearGradient>

/* The colours of the screens' dark backgrounds. */
class ColorPalette {
public:
    ColorPalette() = delete;

    static QColor darkGrayColor() { return QColor::fromRgbF(0.2901, 0.2901, 0.2901, 1.0); }
    /* A new vertical gradient from dark gray at the top to a darker gray at the bottom,
     * spanning `height` pixels. */
    static QLinearGradient darkGrayGradient(qreal height)
    {
        QLinearGradient gradient(0, 0, 0, height);
        gradient.setColorAt(0.0, darkGrayColor());
        gradient.setColorAt(1.0, QColor::fromRgbF(0.1686, 0.1686, 0.1686, 1.0));
        return gradient;
    }
};

#endif
