// Sleepable read-copy-update. Readers count themselves on their CPU in one of two counters;
// a writer flips which counter new readers use and waits for the old one to drain:
//
//   scheduler grace period      (orders earlier updates before the flip on every CPU)
//   completed + 1               (new readers take the other counter)
//   scheduler grace period      (every reader that took the old counter is now visible)
//   wait until the old counter's sum is 0 (a tick's sleep between looks)
//   scheduler grace period      (the readers' last accesses are done before the writer goes on)
//
// A counter may go negative on one CPU (a reader that moved); only the sum matters.
#include "sched/rcu/sleepable_rcu.h"

#include "base/delay.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/log/warn.h"
#include "memory/objects/slab.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {

sleepable_rcu_counters* counters_of(const sleepable_rcu_record* r, int cpu) {
    return per_cpu_ptr(r->per_cpu, cpu);
}

void wait_core(sleepable_rcu_record* r, void (*wait_op)()) {
    u32 snap = __atomic_load_n(&r->completed, __ATOMIC_ACQUIRE);
    mutex_acquire(&r->mutex);
    // Two grace periods ended while we waited for the mutex: our readers are gone.
    if (__atomic_load_n(&r->completed, __ATOMIC_ACQUIRE) - snap >= 2) {
        mutex_release(&r->mutex);
        return;
    }
    wait_op();
    int index = int(r->completed & 1);
    __atomic_store_n(&r->completed, r->completed + 1, __ATOMIC_RELEASE);
    wait_op();
    if (sleepable_rcu_readers(r, index) != 0) {
        delay_us(10);
        // Nothing here ends early on a signal, so the tick's sleep must not either: a writer
        // with one pending (a killed process closing its last watch) would run through the
        // loop for as long as a reader sleeps inside.
        while (sleepable_rcu_readers(r, index) != 0) sleep_timeout_uninterruptible(1);
    }
    wait_op();
    mutex_release(&r->mutex);
}

}  // namespace

int sleepable_rcu_init(sleepable_rcu_record* r) {
    r->completed = 0;
    mutex_init(&r->mutex);
    r->per_cpu = static_cast<sleepable_rcu_counters*>(
        percpu_area_alloc(sizeof(sleepable_rcu_counters), alignof(sleepable_rcu_counters)));
    return r->per_cpu ? 0 : -enomem;
}

void sleepable_rcu_destroy(sleepable_rcu_record* r) {
    if (KERN_WARN_IF_FMT(sleepable_rcu_readers(r, 0) + sleepable_rcu_readers(r, 1) != 0,
                         "sleepable read-copy-update record destroyed with readers inside\n"))
        return;
    percpu_area_free(r->per_cpu);
    r->per_cpu = nullptr;
}

int sleepable_rcu_reader_enter(sleepable_rcu_record* r) {
    preempt_disable();
    int index = int(__atomic_load_n(&r->completed, __ATOMIC_RELAXED) & 1);
    __atomic_fetch_add(&counters_of(r, this_cpu_id())->c[index], 1, __ATOMIC_RELAXED);
    compiler_barrier();  // the section's loads stay after the count
    preempt_enable();
    return index;
}

void sleepable_rcu_reader_exit(sleepable_rcu_record* r, int index) {
    preempt_disable();
    compiler_barrier();
    __atomic_fetch_sub(&counters_of(r, this_cpu_id())->c[index], 1, __ATOMIC_RELAXED);
    preempt_enable();
}

void sleepable_rcu_wait(sleepable_rcu_record* r) { wait_core(r, rcu_wait_grace_sched_flavour); }
void sleepable_rcu_wait_fast(sleepable_rcu_record* r) { wait_core(r, rcu_wait_grace_sched_expedited); }

u32 sleepable_rcu_completed(const sleepable_rcu_record* r) { return __atomic_load_n(&r->completed, __ATOMIC_ACQUIRE); }

s32 sleepable_rcu_readers(const sleepable_rcu_record* r, int index) {
    s32 sum = 0;
    // A CPU without an area of its own shares the template's (offset 0): counted once.
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu == 0 || percpu_offsets[cpu] != 0)
            sum += __atomic_load_n(&counters_of(r, cpu)->c[index], __ATOMIC_RELAXED);
    return sum;
}

}  // namespace kern
