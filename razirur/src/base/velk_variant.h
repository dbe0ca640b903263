#ifndef VELK_VARIANT_H
#define VELK_VARIANT_H

#include <QVariant>

/* The value handed to settings-change listeners: a boolean, an integer or, for a string
 * setting, its text. */
typedef QVariant VelkVariant;

#endif
