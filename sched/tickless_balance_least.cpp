// Least form of the tickless balancing bookkeeping: without scheduling domains only the set of
// stopped CPUs and the per-CPU flags are kept.
#include "sched/tickless_balance.h"

#include "base/percpu.h"
#include "sched/run_queue.h"

namespace kern {

u32 tickless_cpu_mask;
s32 tickless_cpu_count;

void tickless_cpu_mark_idle() {
    run_queue* rq = this_run_queue();
    __atomic_fetch_or(&rq->tickless_flags, tickless_counted_idle, __ATOMIC_SEQ_CST);
}

void tickless_balance_join(int stopped) {
    if (!stopped) return;
    run_queue* rq = this_run_queue();
    if (!rq->is_online) return;
    if (__atomic_fetch_or(&rq->tickless_flags, tickless_stopped, __ATOMIC_SEQ_CST) & tickless_stopped) return;
    __atomic_fetch_or(&tickless_cpu_mask, 1u << rq->cpu, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&tickless_cpu_count, 1, __ATOMIC_SEQ_CST);
}

void tickless_balance_leave(int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    if (!(__atomic_fetch_and(&rq->tickless_flags, ~tickless_stopped, __ATOMIC_SEQ_CST) & tickless_stopped)) return;
    __atomic_fetch_and(&tickless_cpu_mask, ~(1u << cpu), __ATOMIC_SEQ_CST);
    __atomic_fetch_sub(&tickless_cpu_count, 1, __ATOMIC_SEQ_CST);
}

}  // namespace kern
