// Batched per-CPU counters.
#include "base/lib/batched_counter.h"

namespace kern {

namespace {

// Changes the total (lock held, or the counter not yet shared) inside an odd stretch of
// `changes`, so that lock-free readers never take the halves of two different totals.
template <typename Change>
void total_change(batched_counter* c, Change change) {
    __atomic_store_n(&c->changes, c->changes + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    change(&c->count);
    __atomic_store_n(&c->changes, c->changes + 1, __ATOMIC_RELEASE);
}

}  // namespace

int batched_counter_init(batched_counter* c, s64 value) {
    spinlock_init(&c->lock, "batched_counter");
    c->changes = 0;
    atomic_u64_set(&c->count, u64(value));
    for (batched_counter_delta& d : c->deltas)
        d.value = 0;
    return 0;
}

void batched_counter_destroy(batched_counter* c) {
    // Nothing is allocated; clearing makes a use after destruction read as empty.
    total_change(c, [](atomic_u64* t) { atomic_u64_set(t, 0); });
    for (batched_counter_delta& d : c->deltas)
        d.value = 0;
}

void batched_counter_add_batch(batched_counter* c, s64 amount, s32 batch) {
    // Interrupts off: an interrupt on this CPU may update the same delta.
    u32 flags = irq_save();
    s32* delta = &c->deltas[this_cpu_id()].value;
    s64 next = s64(*delta) + amount;
    if (next >= batch || next <= -batch) {
        spinlock_acquire(&c->lock);
        total_change(c, [next](atomic_u64* t) { atomic_u64_add(t, u64(next)); });
        *delta = 0;
        spinlock_release(&c->lock);
    } else {
        *delta = s32(next);
    }
    irq_restore(flags);
}

s64 batched_counter_sum(batched_counter* c) {
    u32 flags = spinlock_acquire_irqsave(&c->lock);
    s64 v = s64(atomic_u64_read(&c->count));
    for (int cpu = 0; cpu < max_cpus; ++cpu)
        v += __atomic_load_n(&c->deltas[cpu].value, __ATOMIC_RELAXED);
    spinlock_release_irqrestore(&c->lock, flags);
    return v;
}

void batched_counter_set(batched_counter* c, s64 value) {
    u32 flags = spinlock_acquire_irqsave(&c->lock);
    for (batched_counter_delta& d : c->deltas)
        __atomic_store_n(&d.value, 0, __ATOMIC_RELAXED);
    total_change(c, [value](atomic_u64* t) { atomic_u64_set(t, u64(value)); });
    spinlock_release_irqrestore(&c->lock, flags);
}

int batched_counter_compare(batched_counter* c, s64 rhs, s32 batch) {
    s64 approx = batched_counter_read(c);
    s64 slack = s64(batch) * max_cpus;
    if (approx - rhs > slack)
        return 1;
    if (rhs - approx > slack)
        return -1;
    s64 exact = batched_counter_sum(c);
    return exact > rhs ? 1 : exact < rhs ? -1 : 0;
}

}  // namespace kern
