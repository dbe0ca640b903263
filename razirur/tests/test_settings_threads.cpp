/*
 * Shares one settings store between two writers, two readers and a syncing thread while a listener
 * reads and writes the same store from inside the writers' calls. The writers do a fixed number of
 * rounds; the others run until a stop flag is set after the writers are joined. Atomic counters
 * collect listener calls and malformed reads, and they are checked once the threads are gone.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_settings_support.h"
#include "velk_settings.h"

namespace {

class CountingListener : public VelkSettingsCallable {
public:
    CountingListener(VelkSettingsData* store, std::atomic<int>* calls) : store_(store), calls_(calls) {}
    void call(VelkSettingsKey key, VelkVariant) override
    {
        // Listeners run on the writing thread, inside the write, and may use the store.
        (void)velk_settings_get_string(store_, VELK_SETTINGS_POC_DOMAIN);
        // The nested write calls this listener again with another key, so the recursion ends after
        // one level. It needs the store to accept a write from a thread that is already inside
        // one.
        if (key == VELK_SETTINGS_POC_USER)
            velk_settings_set_int(store_, VELK_SETTINGS_AMPLIFY_VOLUME, 7);
        ++*calls_;
    }

private:
    VelkSettingsData* store_;
    std::atomic<int>* calls_;
};

class SettingsThreads : public SettingsTest {};

TEST_F(SettingsThreads, WritersReadersListenersAndSyncShareOneStore)
{
    const int rounds = 400;
    VelkSettings shared(velk_settings_new_with_path(path().c_str()));
    VelkSettingsData* store = shared.data();
    std::atomic<int> calls{0};
    store->addChangeCallback(VELK_SETTINGS_ALL, new CountingListener(store, &calls));

    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < 2; ++writer) {
        threads.emplace_back([&, writer] {
            for (int i = 0; i < rounds; ++i) {
                // Names repeat after 25 rounds, so earlier texts come back while readers may still
                // hold a pointer to one.
                std::string user = "user-" + std::to_string(writer) + "-" + std::to_string(i % 25);
                velk_settings_set_string(store, VELK_SETTINGS_POC_USER, user.c_str());
                velk_settings_set_int(store, VELK_SETTINGS_STILL_ALIVE_1, i);
            }
        });
    }
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            while (!stop) {
                // A text handed out stays readable while other threads change the setting.
                const char* user = velk_settings_get_string(store, VELK_SETTINGS_POC_USER);
                std::string copy(user);
                // Empty is allowed because a reader may run before the first write.
                if (!copy.empty() && copy.compare(0, 5, "user-") != 0)
                    ++badReads;
                VelkSettings copyOfHandle = shared;
                (void)copyOfHandle.intValue(VELK_SETTINGS_STILL_ALIVE_1);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop)
            shared.sync();
    });
    // The writers were started first, so they are threads 0 and 1. They must be joined before stop
    // is set, since the other loops end on that flag.
    const size_t writers = 2;
    for (size_t i = 0; i < writers; ++i)
        threads[i].join();
    stop = true;
    for (size_t i = writers; i < threads.size(); ++i)
        threads[i].join();

    EXPECT_EQ(badReads.load(), 0);
    // Each writer round: poc_user, the nested amplify_volume, still_alive_1.
    EXPECT_EQ(calls.load(), 2 * rounds * 3);
    EXPECT_EQ(velk_settings_get_int(store, VELK_SETTINGS_AMPLIFY_VOLUME), 7);
    EXPECT_TRUE(shared.sync());
}

} // namespace
