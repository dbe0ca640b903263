#ifndef VELK_SHARED_H
#define VELK_SHARED_H

#include <QExplicitlySharedDataPointer>
#include <QMutex>

/* The pointer every value handle is built on: explicitly shared data (no copy-on-write,
 * a change through one handle is seen through all) plus a mutex of the handle's own
 * that guards only the move of a reference into or out of this handle. */
template <typename T>
class VelkConcurrentDataPointer {
public:
    VelkConcurrentDataPointer() = default;
    explicit VelkConcurrentDataPointer(T* data) : d(data) {}
    VelkConcurrentDataPointer(const VelkConcurrentDataPointer& other) { *this = other; }
    ~VelkConcurrentDataPointer() = default;

    VelkConcurrentDataPointer& operator=(const VelkConcurrentDataPointer& other)
    {
        if (&other == this)
            return *this;
        QMutexLocker source(&other.m);
        QMutexLocker target(&m);
        d = other.d;
        return *this;
    }

    VelkConcurrentDataPointer& operator=(T* data)
    {
        QMutexLocker target(&m);
        d = QExplicitlySharedDataPointer<T>(data);
        return *this;
    }

    T* data() const { return d.data(); }
    T* operator->() const { return d.data(); }
    T& operator*() const { return *d.data(); }
    explicit operator bool() const { return d.data() != nullptr; }

private:
    mutable QMutex m;
    QExplicitlySharedDataPointer<T> d;
};

#endif
