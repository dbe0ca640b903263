// Cost of the shared values and of one event delivery: copying handles, sorting a contact
// list, and building, visiting and handing over one event.
#include <string>

#include <benchmark/benchmark.h>

#include "velk_event_delivery.h"
#include "velk_list.h"
#include "velk_user.h"

namespace {

void BM_UserCopy(benchmark::State& state)
{
    VelkUser user("sip:alice@example.org", "Alice");
    for (auto _ : state) {
        // The copy is destroyed at the end of each pass, so the time covers making and dropping a
        // handle.
        VelkUser copy(user);
        benchmark::DoNotOptimize(copy.data());
    }
}

void BM_UserNameRead(benchmark::State& state)
{
    VelkUser user("sip:alice@example.org", "Alice");
    for (auto _ : state)
        benchmark::DoNotOptimize(user.name());
}

void BM_SortedUnique(benchmark::State& state)
{
    VelkList<VelkUser> list;
    for (int i = 0; i < state.range(0); ++i) {
        // 7919 shares no factor with 1000, so names stay distinct below 1,000 contacts yet come
        // out of order: 0, 919, 838 for the first three.
        VelkUser user(("sip:user" + std::to_string(i) + "@x").c_str(), ("User " + std::to_string(i * 7919 % 1000)).c_str());
        user.setPresence(VelkPresencePoc(i % 4));
        list.append(user);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(VelkList<VelkUser>::sortedUnique(list).size());
    // Counts contacts rather than sorts, so the rates for 50 and 500 compare directly.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DeliverCallEvent(benchmark::State& state)
{
    velk_object call;
    // The callback does nothing because the object lives on the stack and must not be freed.
    velk_object_init(&call, [](velk_object*) {});
    NoopEventHandler handler;
    for (auto _ : state)
        velk_event_deliver(&handler, VELK_EVENT_TALKBURST_GRANTED, reinterpret_cast<intptr_t>(&call), 0, nullptr);
    // Comes after the loop, since every delivery passes this object's address.
    velk_object_deinit(&call);
}

BENCHMARK(BM_UserCopy);
BENCHMARK(BM_UserNameRead);
BENCHMARK(BM_SortedUnique)->Arg(50)->Arg(500);
BENCHMARK(BM_DeliverCallEvent);

} // namespace

BENCHMARK_MAIN();
