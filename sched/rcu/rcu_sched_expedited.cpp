// Expedited grace periods of the scheduler flavour: a stopper runs on every online CPU, which
// it can only do once that CPU has left every region with preemption or interrupts disabled.
// Concurrent waiters share the work through two counters: a waiter that finds the stoppers
// busy returns as soon as someone else's completed run started after its own request.
#include "base/delay.h"
#include "base/hw.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/log/warn.h"
#include "sched/work/cpu_stop.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"

namespace kern {

u32 rcu_sched_expedited_started;
u32 rcu_sched_expedited_done;

namespace {
int barrier_only(void*) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return 0;
}
bool reached(u32 counter, u32 snap) { return s32(counter - snap) >= 0; }
}  // namespace

void rcu_wait_grace_sched_expedited() {
    if (rcu_test_skips_grace()) return;
    u32 snap = __atomic_add_fetch(&rcu_sched_expedited_started, 1, __ATOMIC_SEQ_CST);
    cpus_hold_online();
    KERN_WARN_ONCE_IF(!cpu_is_online(this_cpu_id()));
    u32 first = snap;
    int tries = 0;
    while (stop_cpus_try(cpu_online_word & 0xf, barrier_only, nullptr) == -eagain) {
        cpus_release_online();
        if (++tries >= 11) {
            rcu_wait_grace_sched_flavour();
            return;
        }
        delay_us(u32(tries) * u32(__builtin_popcount(cpu_online_word & 0xf)));
        if (reached(__atomic_load_n(&rcu_sched_expedited_done, __ATOMIC_ACQUIRE), first)) {
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            return;
        }
        cpus_hold_online();
        snap = __atomic_load_n(&rcu_sched_expedited_started, __ATOMIC_ACQUIRE);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    u32 done = __atomic_load_n(&rcu_sched_expedited_done, __ATOMIC_ACQUIRE);
    while (!reached(done, snap)) {
        if (__atomic_compare_exchange_n(&rcu_sched_expedited_done, &done, snap, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    cpus_release_online();
}

}  // namespace kern
