/*
 * Observers are kept as shared entries in one list in registration order, guarded by mutex_, while
 * each entry has a lock of its own that is held during its callback. A post copies the matching
 * entries under mutex_, releases it and then calls them one by one, so a callback may itself add,
 * remove or post. Removal takes entries out of the list first and then marks them removed under
 * their own lock, which a post checks before each call. An entry's lock may be held when mutex_ is
 * taken, but never the other way round.
 */
#include "notification_center.h"

#include <algorithm>

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, const void* owner, Callback callback)
{
    return add(name, owner, std::move(callback), false);
}

NotificationCenter::Token NotificationCenter::addOneShotObserver(const QString& name, const void* owner,
                                                                 Callback callback)
{
    return add(name, owner, std::move(callback), true);
}

NotificationCenter::Token NotificationCenter::add(const QString& name, const void* owner, Callback callback,
                                                  bool oneShot)
{
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->owner = owner;
    entry->callback = std::move(callback);
    entry->oneShot = oneShot;
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbered under the same lock as the insertion, so tokens are unique and rise in list order.
    entry->token = nextToken_++;
    entries_.push_back(entry);
    return entry->token;
}

void NotificationCenter::retire(const std::vector<std::shared_ptr<Entry>>& entries)
{
    // Taking each entry's running lock waits for a call under way on another thread; the
    // lock is recursive, so an observer may remove itself from inside its own call.
    for (const auto& entry : entries) {
        std::lock_guard<std::recursive_mutex> running(entry->running);
        entry->removed = true;
    }
}

void NotificationCenter::removeObserver(Token token)
{
    std::vector<std::shared_ptr<Entry>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [token](const std::shared_ptr<Entry>& e) { return e->token == token; });
        if (it == entries_.end())
            return;
        gone.push_back(*it);
        entries_.erase(it);
    }
    // Done after mutex_ is released: the callback waited for may need mutex_ itself, for a post or
    // a registration, and the two threads would block each other.
    retire(gone);
}

void NotificationCenter::removeObserver(const void* owner)
{
    std::vector<std::shared_ptr<Entry>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stable, since list order is call order: removing owner A from A1, B1, A2, B2 leaves B1,
        // B2 in front and A1, A2 at the tail to be cut off.
        auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                          [owner](const std::shared_ptr<Entry>& e) { return e->owner != owner; });
        gone.assign(keep, entries_.end());
        entries_.erase(keep, entries_.end());
    }
    retire(gone);
}

int NotificationCenter::observerCount(const QString& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return int(std::count_if(entries_.begin(), entries_.end(),
                             [&name](const std::shared_ptr<Entry>& e) { return e->name == name; }));
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo)
{
    // The copies keep entries alive when they are erased meanwhile; an observer added during this
    // post is first called by the next one.
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->name == name)
                matching.push_back(entry);
        }
    }
    const Notification notification{name, object, userInfo};
    for (const auto& entry : matching) {
        std::lock_guard<std::recursive_mutex> running(entry->running);
        // Removed since the list was copied, perhaps by an earlier callback of this very loop.
        if (entry->removed)
            continue;
        if (entry->oneShot) {
            // Marked before the call: a nested post from the callback passes the recursive lock
            // and must find it spent, as must another thread that copied the entry and waits for
            // its lock.
            entry->removed = true;
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
        }
        entry->callback(notification);
    }
}
