// A charge and its uncharge through three counter levels, beside the floor of the same work
// written without the counter code: at each level an interrupt-saved lock, an add (and for the
// uncharge a subtract), an unlock. The floor's second argument is the passes: 2 is the charge
// and the uncharge, 1 only the adds.
#include <benchmark/benchmark.h>

#include "base/spinlock.h"
#include "services/resource_counter.h"

namespace {

using namespace kern;

void resource_charge_uncharge(benchmark::State& state) {
    int levels = int(state.range(0));
    static resource_counter chain[8];
    for (int i = 0; i < levels; i++) {
        chain[i] = {};
        resource_counter_init(&chain[i], i ? &chain[i - 1] : nullptr);
    }
    resource_counter* leaf = &chain[levels - 1];
    resource_counter* failing;
    for (auto _ : state) {
        int r = resource_counter_charge(leaf, 4096, &failing);
        benchmark::DoNotOptimize(r);
        resource_counter_uncharge(leaf, 4096);
    }
    if (chain[0].usage) state.SkipWithError("usage left behind");
}
BENCHMARK(resource_charge_uncharge)->Arg(3);

struct plain_level {
    u64 usage;
    spinlock lock;
};

void resource_floor_locked_adds(benchmark::State& state) {
    int levels = int(state.range(0));
    bool subtract = state.range(1) > 1;
    static plain_level chain[8];
    for (int i = 0; i < levels; i++) {
        chain[i].usage = 0;
        spinlock_init(&chain[i].lock, "floor");
    }
    for (auto _ : state) {
        for (int i = levels - 1; i >= 0; i--) {
            u32 f = spinlock_acquire_irqsave(&chain[i].lock);
            chain[i].usage += 4096;
            spinlock_release_irqrestore(&chain[i].lock, f);
        }
        if (subtract)
            for (int i = levels - 1; i >= 0; i--) {
                u32 f = spinlock_acquire_irqsave(&chain[i].lock);
                chain[i].usage -= 4096;
                spinlock_release_irqrestore(&chain[i].lock, f);
            }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(resource_floor_locked_adds)->Args({3, 2})->Args({3, 1});

}  // namespace
