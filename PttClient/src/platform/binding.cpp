/*
 * Binds a Qt property to a callback, which gets the current value at the start and again after
 * each notify signal. bindProperty checks the property and creates a watcher that owns the
 * callback; the watcher's changed() serves both the first delivery and the later ones, moving to
 * the main thread when asked to.
 */
#include "binding.h"

#include <QMetaProperty>
#include <QPointer>

#include "main_queue.h"

namespace {

/* Lives as the context's child, so the binding ends with the context; a connection of its
 * own slot ends it with the source. */
class PropertyWatcher : public QObject {
    Q_OBJECT
public:
    PropertyWatcher(QObject* source, QMetaProperty property, std::function<void(const QVariant&)> apply,
                    Delivery delivery, QObject* context)
        : QObject(context), source_(source), property_(property), apply_(std::move(apply)), delivery_(delivery)
    {
    }

public Q_SLOTS:
    void changed()
    {
        // The value is read when the task runs, not when the signal is emitted: if 1 and then 2
        // are set before the main thread gets there, the callback sees 2 twice. The watcher may be
        // deleted meanwhile, hence the guarded pointer.
        if (delivery_ == Delivery::MainThread && !isMainThread()) {
            QPointer<PropertyWatcher> self(this);
            runOnMain([self] {
                if (self)
                    self->applyCurrent();
            });
            return;
        }
        applyCurrent();
    }

public:
    void applyCurrent()
    {
        // The source can be gone by the time a handed-over task runs; the callback is then
        // skipped.
        if (source_)
            apply_(property_.read(source_));
    }

private:
    QPointer<QObject> source_;
    QMetaProperty property_;
    std::function<void(const QVariant&)> apply_;
    Delivery delivery_;
};

} // namespace

bool bindProperty(QObject* source, const char* property, QObject* context,
                  std::function<void(const QVariant&)> apply, Delivery delivery)
{
    if (!source || !context)
        return false;
    const QMetaObject* meta = source->metaObject();
    const int index = meta->indexOfProperty(property);
    if (index < 0)
        return false;
    const QMetaProperty metaProperty = meta->property(index);
    // Without a notify signal later changes would go unseen, so the binding is refused before the
    // callback is ever called.
    if (!metaProperty.hasNotifySignal())
        return false;
    // Qt requires a child to live in its parent's thread, so call this on the context's thread.
    auto* watcher = new PropertyWatcher(source, metaProperty, std::move(apply), delivery, context);
    // The signal is known only at run time, so the slot is looked up by its signature too;
    // renaming changed() means changing this string.
    const int slot = watcher->metaObject()->indexOfSlot("changed()");
    // Direct: the watcher decides itself where the value goes, whichever thread emits.
    QObject::connect(source, metaProperty.notifySignal(), watcher, watcher->metaObject()->method(slot),
                     Qt::DirectConnection);
    QObject::connect(source, &QObject::destroyed, watcher, &QObject::deleteLater);
    watcher->changed();
    return true;
}

#include "binding.moc"
