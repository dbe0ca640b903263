#ifndef PTT_TEXT_LIMIT_H
#define PTT_TEXT_LIMIT_H

#include <QString>

/* Input length limits counted in UTF-16 code units, as the inputs count them. */
namespace TextLimit {

/* The longest start of `text` of at most `maxUnits` code units that ends between two
 * characters as the user sees them: a surrogate pair or a letter with its combining marks is
 * kept whole or left out whole. The text itself when it fits. */
QString cutToLength(const QString& text, int maxUnits);

} // namespace TextLimit

#endif
