#ifndef PTT_NOTIFICATION_CENTER_H
#define PTT_NOTIFICATION_CENTER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QString>
#include <QVariant>
#include <QVariantMap>

/* One posted notification. `object` is what the poster names as its sender (a service's
 * pointer as a QVariant of void*, a call handle, a text); observers copy what they keep. */
struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

/* Named notifications inside the program. Observers run on the posting thread, in the order
 * they registered. An observer removed while a post is running on another thread is not
 * called afterwards, and removal waits until a call of it already under way has returned, so
 * an owner may go right after removing itself. */
class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    static NotificationCenter& defaultCenter();

    /* `owner` groups registrations for removeObserver(owner); it is never dereferenced. */
    Token addObserver(const QString& name, const void* owner, Callback callback);
    /* Removed at its first call, before the callback runs. */
    Token addOneShotObserver(const QString& name, const void* owner, Callback callback);
    void removeObserver(Token token);
    /* Every registration of the owner. */
    void removeObserver(const void* owner);
    /* Registrations still in place for the name (for tests and diagnostics). */
    int observerCount(const QString& name) const;

    void post(const QString& name, const QVariant& object = QVariant(), const QVariantMap& userInfo = {});

private:
    struct Entry {
        Token token = 0;
        QString name;
        const void* owner = nullptr;
        Callback callback;
        bool oneShot = false;
        std::recursive_mutex running; // held while the callback runs
        bool removed = false;         // under `running`
    };

    Token add(const QString& name, const void* owner, Callback callback, bool oneShot);
    void retire(const std::vector<std::shared_ptr<Entry>>& entries);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Token nextToken_ = 1;
};

/* The object of a notification that a service posts about itself. */
inline QVariant notificationObject(const void* sender)
{
    return QVariant::fromValue(const_cast<void*>(sender));
}

#endif
