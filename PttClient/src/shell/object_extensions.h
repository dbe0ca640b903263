#ifndef PTT_OBJECT_EXTENSIONS_H
#define PTT_OBJECT_EXTENSIONS_H

#include <QMetaObject>

class QObject;

/* Whether the class (for an object, the object's class, including its bases) declares a
 * Q_PROPERTY of that name. Dynamic properties do not count. */
bool hasPropertyNamed(const QMetaObject& type, const char* name);
bool hasPropertyNamed(const QObject* object, const char* name);

#endif
