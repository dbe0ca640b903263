/*
 * Walks the text from one grapheme boundary to the next, so both the count and the cut treat a
 * letter with its marks as one.
 */
#include "text_limits.h"

#include <QTextBoundaryFinder>

namespace TextLimits {

int characterCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // Past the end the finder gives -1, so empty text counts 0.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString firstCharacters(const QString& text, int limit)
{
    if (limit <= 0)
        return QString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    int end = 0;
    while ((end = finder.toNextBoundary()) > 0) {
        if (++count == limit)
            return text.left(end);
    }
    return text;
}

} // namespace TextLimits
