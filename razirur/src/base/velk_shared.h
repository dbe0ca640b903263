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
    VelkConcurrentDataPointer(const VelkConcurrentDataPointer& other) : d(other.shared()) {}
    ~VelkConcurrentDataPointer() = default;

    /* The reference is taken under the source's lock and stored under this handle's, one
     * lock at a time, so that handles copied back and forth can never lock crosswise. */
    VelkConcurrentDataPointer& operator=(const VelkConcurrentDataPointer& other)
    {
        if (&other == this)
            return *this;
        QExplicitlySharedDataPointer<T> taken = other.shared();
        std::lock_guard<std::mutex> target(m);
        d.swap(taken);
        return *this; // the old data is released as `taken` goes, outside the lock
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
    QExplicitlySharedDataPointer<T> shared() const
    {
        std::lock_guard<std::mutex> source(m);
        return d;
    }

    mutable std::mutex m;
    QExplicitlySharedDataPointer<T> d;
};

#endif
