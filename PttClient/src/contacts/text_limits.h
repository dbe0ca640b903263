#ifndef PTT_TEXT_LIMITS_H
#define PTT_TEXT_LIMITS_H

#include <QString>

/* Lengths as the user counts them: in characters as seen (a letter with its combining marks,
 * a pair of UTF-16 halves, count once each). */
namespace TextLimits {

int characterCount(const QString& text);
/* The first `limit` characters of the text, never splitting one; the text itself when it is
 * not longer. */
QString firstCharacters(const QString& text, int limit);

} // namespace TextLimits

#endif
