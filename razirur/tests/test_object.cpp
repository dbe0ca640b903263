/*
 * Checks the reference counting of velk_object: a new object starts with one reference, each ref
 * has to be matched by an unref, and the destroy callback runs at the drop that takes the count to
 * zero. Most cases use a small struct that embeds the header and counts its own destructions
 * through a pointer, so the result can still be read after the struct is gone.
 */
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "velk_object.h"

namespace {

struct Counted {
    // Has to stay the first member, because countingDestroy casts the header's address straight
    // back to Counted.
    velk_object header;
    int* destroyed;
};

void countingDestroy(velk_object* object)
{
    Counted* counted = reinterpret_cast<Counted*>(object);
    ++*counted->destroyed;
    velk_object_deinit(object);
    delete counted;
}

Counted* newCounted(int* destroyed)
{
    Counted* counted = new Counted;
    counted->destroyed = destroyed;
    velk_object_init(&counted->header, countingDestroy);
    return counted;
}

TEST(VelkObject, DestroyRunsOnceAtTheLastDrop)
{
    int destroyed = 0;
    Counted* counted = newCounted(&destroyed);
    EXPECT_EQ(velk_object_ref(counted), &counted->header);
    EXPECT_EQ(velk_object_ref(counted), &counted->header);
    // With the creator's reference the count is three here, so these two drops leave one and only
    // the third destroys.
    velk_object_unref(counted);
    velk_object_unref(counted);
    EXPECT_EQ(destroyed, 0);
    velk_object_unref(counted);
    EXPECT_EQ(destroyed, 1);
}

TEST(VelkObject, DefaultDestroyFreesTheObject)
{
    // Under the address sanitizer a missing free shows as a leak.
    velk_object* object = static_cast<velk_object*>(malloc(sizeof(velk_object)));
    ASSERT_EQ(velk_object_init(object, nullptr), object);
    EXPECT_EQ(object->refcount, 1);
    velk_object_unref(object);
}

TEST(VelkObject, NullObjectIsRefusedWithTheAssumptionLine)
{
    LogCapture log;
    EXPECT_EQ(velk_object_init(nullptr, nullptr), nullptr);
    EXPECT_EQ(velk_object_ref(nullptr), nullptr);
    velk_object_unref(nullptr);
    // Index 0 means the first captured line; the three lines counted next are one for each refused
    // call.
    EXPECT_EQ(log.find("Assumption 'object != NULL' failed"), 0);
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(VelkObject, ConcurrentReferencesDestroyExactlyOnce)
{
    int destroyed = 0;
    Counted* counted = newCounted(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        velk_object_ref(counted); // each thread owns one reference and drops it last
        threads.emplace_back([counted] {
            for (int i = 0; i < 2000; ++i) {
                velk_object_ref(counted);
                velk_object_unref(counted);
            }
            velk_object_unref(counted);
        });
    }
    // The creator may drop its reference while the threads still run, as each one was given its
    // own before it started. Any thread may therefore do the last drop, and the plain int is read
    // only after the joins.
    velk_object_unref(counted);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(destroyed, 1);
}

} // namespace
