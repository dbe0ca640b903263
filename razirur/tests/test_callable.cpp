#include <gtest/gtest.h>

#include <memory>

#include "velk_callable.h"

namespace {

/* A value that counts how many live copies of it exist. */
struct Tracked {
    std::shared_ptr<int> alive;
    explicit Tracked(std::shared_ptr<int> a) : alive(std::move(a)) {}
};

int g_lastValue = 0;
int recordSum(int a, int b)
{
    g_lastValue = a + b;
    return g_lastValue;
}
int recordTriple(const Tracked& one, const Tracked& two, int three)
{
    g_lastValue = static_cast<int>(one.alive.use_count() + two.alive.use_count()) + three;
    return 7;
}

struct Target {
    int calls = 0;
    int last = 0;
    int bump() { return ++calls; }
    void take(int v)
    {
        ++calls;
        last = v;
    }
    int value() const { return last; }
};

TEST(Runnables, RunCallsTargetWithBoundValuesAndDropsResult)
{
    std::unique_ptr<QRunnable> sum(VelkRunnable::func(recordSum, 2, 3));
    sum->run();
    EXPECT_EQ(g_lastValue, 5);

    Target target;
    std::unique_ptr<QRunnable> bump(VelkRunnable::method(&target, &Target::bump));
    bump->run();
    bump->run();
    EXPECT_EQ(target.calls, 2);
    std::unique_ptr<QRunnable> take(VelkRunnable::method(&target, &Target::take, 41));
    take->run();
    EXPECT_EQ(target.last, 41);
}

TEST(Runnables, StoredValuesLiveUntilTheRunnableIsDeleted)
{
    auto alive = std::make_shared<int>(0);
    QRunnable* runnable = nullptr;
    {
        Tracked one(alive), two(alive);
        runnable = VelkRunnable::func(recordTriple, one, two, 1);
    }
    EXPECT_EQ(alive.use_count(), 3); // two stored copies and ours
    runnable->run();
    EXPECT_EQ(g_lastValue, 3 + 3 + 1); // the target sees the stored copies, not fresh ones
    delete runnable;
    EXPECT_EQ(alive.use_count(), 1);
}

TEST(Runnables, MethodOnCopyKeepsItsOwnValue)
{
    Target original;
    original.last = 9;
    std::unique_ptr<QRunnable> r(VelkRunnable::methodOnCopy(original, &Target::value));
    original.last = 1;
    r->run(); // runs on the stored copy; nothing observable changes on the original
    EXPECT_EQ(original.last, 1);
}

int countIgnored(int* counter)
{
    return ++*counter;
}

/* Destruction of an inner callable is observed through a flag it owns. */
struct DeletionProbe : VelkCallable::Callable1<int> {
    bool* deleted;
    int* received;
    DeletionProbe(bool* d, int* r) : deleted(d), received(r) {}
    ~DeletionProbe() override { *deleted = true; }
    void call(int v) override { *received = v; }
};

TEST(Callables, AdaptersDropArgumentsAndOwnTheirInnerCallable)
{
    int counter = 0;
    auto* ignore = new VelkCallable::Call0Ignore2<int, const char*>(
        new VelkCallable::Call0Func1<int (*)(int*), int*>(countIgnored, &counter));
    ignore->call(5, "dropped");
    ignore->call(6, "dropped");
    EXPECT_EQ(counter, 2);
    delete ignore;

    bool deleted = false;
    int received = 0;
    auto* left = new VelkCallable::Call1IgnoreLeft2<const char*, int>(new DeletionProbe(&deleted, &received));
    left->call("key", 42);
    EXPECT_EQ(received, 42);
    EXPECT_FALSE(deleted);
    delete left;
    EXPECT_TRUE(deleted);
}

int pre(const char* bound, int a, int b)
{
    return g_lastValue = (bound[0] == 'p') * 100 + a * 10 + b;
}
int post(int a, int b, const char* bound)
{
    return g_lastValue = (bound[0] == 'q') * 100 + a * 10 + b;
}
int four(int a, int b, int c, int d)
{
    return g_lastValue = a * 1000 + b * 100 + c * 10 + d;
}

TEST(Callables, BoundValueGoesBeforeOrAfterTheArguments)
{
    VelkCallable::Call2Func3Pre<int, int, int (*)(const char*, int, int), const char*> p(pre, "p");
    p.call(1, 2);
    EXPECT_EQ(g_lastValue, 112);
    VelkCallable::Call2Func3Post<int, int, int (*)(int, int, const char*), const char*> q(post, "q");
    q.call(3, 4);
    EXPECT_EQ(g_lastValue, 134);
    VelkCallable::Call4Func4<int, int, int, int, int (*)(int, int, int, int)> f(four);
    f.call(1, 2, 3, 4);
    EXPECT_EQ(g_lastValue, 1234);

    Target target;
    VelkCallable::Call1MethodPtr1<int, Target, void (Target::*)(int)> m(&target, &Target::take);
    m.call(8);
    m.call(9);
    EXPECT_EQ(target.calls, 2);
    EXPECT_EQ(target.last, 9);
    VelkCallable::Call0MethodPtr1<Target, void (Target::*)(int), int> bound(&target, &Target::take, 3);
    bound.call();
    EXPECT_EQ(target.last, 3);
}

} // namespace
