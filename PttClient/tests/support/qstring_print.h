#ifndef PTT_QSTRING_PRINT_H
#define PTT_QSTRING_PRINT_H

#include <ostream>

#include <QString>

/* Failure messages show texts, not their bytes. */
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

#endif
