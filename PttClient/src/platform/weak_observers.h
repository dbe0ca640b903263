/*
 * Keeps a mutex-guarded list of weak_ptr observers and calls those still alive. Each operation
 * clears expired entries on the way, so no separate cleanup is needed. forEach() collects strong
 * references under the lock and makes the calls without it, so an observer may call add() or
 * remove() on the same list.
 */
#ifndef PTT_WEAK_OBSERVERS_H
#define PTT_WEAK_OBSERVERS_H

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

/* Observers held weakly: an observer that is gone is skipped and forgotten. forEach calls
 * each live one outside the lock, holding it alive for the call. */
template <typename T>
class WeakObservers {
public:
    /* Duplicates aren't filtered: an observer added twice is called twice, and one remove() takes
       out both entries. */
    void add(const std::shared_ptr<T>& observer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prune();
        observers_.push_back(observer);
    }

    void remove(const T* observer)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                        [observer](const std::weak_ptr<T>& weak) {
                                            /* In a call from the observer's own destructor lock()
                                               already gives null, and the entry goes through the
                                               first test. */
                                            auto strong = weak.lock();
                                            return !strong || strong.get() == observer;
                                        }),
                         observers_.end());
    }

    template <typename F>
    void forEach(F call)
    {
        /* This is a snapshot: an observer removed during the calls is still called in this round,
           and one added waits for the next. */
        std::vector<std::shared_ptr<T>> live;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            prune();
            for (const auto& weak : observers_) {
                if (auto strong = weak.lock())
                    live.push_back(strong);
            }
        }
        for (const auto& observer : live)
            call(*observer);
    }

    size_t liveCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prune();
        return observers_.size();
    }

private:
    /* The caller must hold mutex_, which isn't recursive and so can't be locked again here. */
    void prune()
    {
        observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                        [](const std::weak_ptr<T>& weak) { return weak.expired(); }),
                         observers_.end());
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<T>> observers_;
};

#endif
