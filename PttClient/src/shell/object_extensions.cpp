#include "object_extensions.h"

#include <QObject>

bool hasPropertyNamed(const QMetaObject& type, const char* name)
{
    return name && type.indexOfProperty(name) >= 0;
}

bool hasPropertyNamed(const QObject* object, const char* name)
{
    return object && hasPropertyNamed(*object->metaObject(), name);
}
