#pragma once
// Batched counters: each CPU adds into a small delta of its own and folds it into the shared
// total only when the delta reaches the batch, so frequent updates rarely touch a shared line.
// batched_counter_read is the total alone (off by at most cpus x batch); batched_counter_sum
// adds the deltas in as well. The total changes only under the lock, inside an odd stretch of
// `changes`: a reader takes its two halves as plain loads and retries if `changes` moved, so
// that a read (most are an approximate test on a hot path) writes nothing all CPUs share, as a
// locked compare-and-swap of eight bytes would.
#include "base/hw.h"
#include "base/lib/atomic64.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

inline constexpr s32 batched_counter_batch = 32;

// One CPU's delta alone in a cache line's worth of bytes: deltas side by side (or beside the
// lock and total) would make every add write a line all CPUs share. Padding, not alignment, so
// that records holding counters need no over-aligned allocation.
struct batched_counter_delta {
    s32 value;
    u8 pad[60];
};
static_assert(sizeof(batched_counter_delta) == 64);

struct batched_counter {
    spinlock lock;
    atomic_u64 count;  // the folded total, read without the lock
    u32 changes;       // odd while the lock holder changes the total
    u8 header_pad[64];  // keeps the first delta off the line the total is read from
    batched_counter_delta deltas[max_cpus];
};

int batched_counter_init(batched_counter* c, s64 value);
void batched_counter_destroy(batched_counter* c);
void batched_counter_add_batch(batched_counter* c, s64 amount, s32 batch);
inline void batched_counter_add(batched_counter* c, s64 amount) {
    batched_counter_add_batch(c, amount, batched_counter_batch);
}
inline s64 batched_counter_read(const batched_counter* c) {
    const u32* halves = reinterpret_cast<const u32*>(&c->count.value);
    for (;;) {
        u32 seen = __atomic_load_n(&c->changes, __ATOMIC_ACQUIRE);
        if (kern_unlikely(seen & 1)) {
            cpu_relax();
            continue;
        }
        u32 low = __atomic_load_n(&halves[0], __ATOMIC_RELAXED);
        u32 high = __atomic_load_n(&halves[1], __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&c->changes, __ATOMIC_RELAXED) == seen)
            return s64((u64(high) << 32) | low);
    }
}
inline s64 batched_counter_read_positive(const batched_counter* c) {
    s64 v = batched_counter_read(c);
    return v < 0 ? 0 : v;
}
s64 batched_counter_sum(batched_counter* c);
void batched_counter_set(batched_counter* c, s64 value);
// Compares with rhs cheaply when the approximate total is far enough from it: -1, 0 or 1.
int batched_counter_compare(batched_counter* c, s64 rhs, s32 batch);

}  // namespace kern
