#include "text_limit.h"

#include <QTextBoundaryFinder>

namespace TextLimit {

QString cutToLength(const QString& text, int maxUnits)
{
    if (maxUnits <= 0)
        return QString();
    if (text.size() <= maxUnits)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(maxUnits);
    // At a boundary already, or back to the one before the character that would be split.
    const int end = finder.isAtBoundary() ? maxUnits : finder.toPreviousBoundary();
    return text.left(end < 0 ? 0 : end);
}

} // namespace TextLimit
