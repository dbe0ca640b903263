#ifndef VELK_OBSERVABLE_H
#define VELK_OBSERVABLE_H

#include <QSet>

/* A set of borrowed observer pointers, filled while the core is built and only read after. */
template <typename T>
class VelkObservable {
public:
    virtual ~VelkObservable() = default;
    void addObserver(T observer) { observers_.insert(observer); }
    void removeObserver(T observer) { observers_.remove(observer); }

protected:
    /* A copy, so an observer may change the set while it is being told. */
    QSet<T> observers() const { return observers_; }

private:
    QSet<T> observers_;
};

#endif
