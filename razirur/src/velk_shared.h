#ifndef VELK_SHARED_H
#define VELK_SHARED_H

#include <mutex>

#include <QExplicitlySharedDataPointer>

/* The pointer every value handle is built on: explicitly shared data (no copy-on-write,
 * a change through one handle is seen through all) plus a mutex of the handle's own
 * that guards only the move of a reference into or out of this handle. A std::mutex rather
 * than QMutex, so that the thread checker sees the ordering it gives. */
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
        std::lock_guard<std::mutex> source(other.m);
        std::lock_guard<std::mutex> target(m);
        d = other.d;
        return *this;
    }

    VelkConcurrentDataPointer& operator=(T* data)
    {
        std::lock_guard<std::mutex> target(m);
        d = QExplicitlySharedDataPointer<T>(data);
        return *this;
    }

    T* data() const { return d.data(); }
    T* operator->() const { return d.data(); }
    T& operator*() const { return *d.data(); }
    explicit operator bool() const { return d.data() != nullptr; }

private:
    mutable std::mutex m;
    QExplicitlySharedDataPointer<T> d;
};

#endif
