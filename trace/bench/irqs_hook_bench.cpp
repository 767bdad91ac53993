// A spin-lock irqsave/irqrestore pair while no latency tracer runs (the interrupt-state and
// preemption hooks each a load and test) beside the same pair built without hooks, both out
// of line as the lock's own routines are.
#include <benchmark/benchmark.h>

#include "base/hw.h"
#include "base/preempt.h"
#include "base/spinlock.h"

namespace {

using namespace kern;

spinlock bench_lock = SPINLOCK_INIT("bench_lock");

__attribute__((noinline)) u32 floor_acquire_irqsave(spinlock* lock) {
    u32 flags = flags_read();
    irq_disable_untraced();
    current_thread()->nesting_count += preempt_unit;
    compiler_barrier();
    spinlock_raw_acquire(lock);
    return flags;
}

__attribute__((noinline)) void floor_release_irqrestore(spinlock* lock, u32 flags) {
    spinlock_raw_release(lock);
    if (flags & eflags_if) irq_enable_untraced();
    compiler_barrier();
    current_thread()->nesting_count -= preempt_unit;
    preempt_check_resched();
}

void spinlock_irqsave_pair_hooks_off(benchmark::State& state) {
    for (auto _ : state) {
        u32 f = spinlock_acquire_irqsave(&bench_lock);
        spinlock_release_irqrestore(&bench_lock, f);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(spinlock_irqsave_pair_hooks_off);

void spinlock_irqsave_pair_floor(benchmark::State& state) {
    for (auto _ : state) {
        u32 f = floor_acquire_irqsave(&bench_lock);
        floor_release_irqrestore(&bench_lock, f);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(spinlock_irqsave_pair_floor);

}  // namespace
