#ifndef PTT_BINDING_H
#define PTT_BINDING_H

#include <functional>

#include <QObject>
#include <QVariant>

/* How a binding delivers a value: on the thread that changed the property, or queued to the
 * main thread (for views). */
enum class Delivery { Direct, MainThread };

/* Calls `apply` with the current value of `source`'s Q_PROPERTY `property` at once, then at
 * every change signalled by its NOTIFY signal, until `context` or `source` is destroyed.
 * With MainThread the changes are delivered on the main thread, reading the property when
 * the delivery runs; the first value is applied at once when bound on the main thread, else
 * queued as well. Returns false (and binds nothing) for an unknown property or one without
 * a NOTIFY signal. */
bool bindProperty(QObject* source, const char* property, QObject* context,
                  std::function<void(const QVariant&)> apply, Delivery delivery = Delivery::Direct);

/* The same for a property whose changes `apply` receives converted to T. */
template <typename T, typename F>
bool bind(QObject* source, const char* property, QObject* context, F apply, Delivery delivery = Delivery::Direct)
{
    return bindProperty(
        source, property, context, [apply](const QVariant& value) { apply(value.value<T>()); }, delivery);
}

#endif
