// The blocking side of read-copy-update: waiting for one grace period through a callback that
// signals a completion on the waiter's stack, the barriers that wait for every callback queued
// so far, and the preemptible flavour's expedited wait, which waits only for the readers that
// are inside sections now (the scheduler flavour's is in sched/rcu/rcu_sched_expedited.cpp).
#include "base/assertion.h"
#include "base/delay.h"
#include "base/hw.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/log/warn.h"
#include "sched/waits/completion.h"
#include "sched/work/cross_call.h"
#include "sched/waits/mutex.h"
#include "sched/rcu/rcu.h"
#include "sched/rcu/rcu_tree.h"
#include "sched/core/run_queue.h"
#include "sched/waits/wait.h"

namespace kern {

namespace {

struct grace_wait_record {
    rcu_callback_head head;
    completion_record done;
};

using queue_op = void (*)(rcu_callback_head*, void (*)(rcu_callback_head*));

bool one_cpu_online() { return __builtin_popcount(cpu_online_word & 0xf) <= 1; }

}  // namespace

sleeping_mutex rcu_barrier_serial_mutex = SLEEPING_MUTEX_INIT(rcu_barrier_serial_mutex);
completion_record rcu_barrier_done = COMPLETION_INIT(rcu_barrier_done);
u32 rcu_barrier_count;
rcu_callback_head rcu_barrier_heads[max_cpus];

sleeping_mutex rcu_expedited_mutex = SLEEPING_MUTEX_INIT(rcu_expedited_mutex);
u32 rcu_expedited_count;
wait_head_record rcu_expedited_wait_queue = WAIT_HEAD_INIT(rcu_expedited_wait_queue);

void rcu_wait_completion_callback(rcu_callback_head* head) {
    completion_signal(&container_of(head, grace_wait_record, head)->done);
}

void rcu_wait_via_callback(queue_op queue) {
    grace_wait_record w;
    completion_init(&w.done);
    queue(&w.head, rcu_wait_completion_callback);
    completion_wait(&w.done);
}

void rcu_wait_grace_period() {
    if (!__atomic_load_n(&rcu_scheduler_started, __ATOMIC_ACQUIRE) || rcu_test_skips_grace()) return;
    rcu_wait_via_callback(rcu_defer_call);
}

// With one CPU online the caller's own context is a grace period of these flavours.
void rcu_wait_grace_sched_flavour() {
    if (one_cpu_online() || rcu_test_skips_grace()) return;
    rcu_wait_via_callback(rcu_defer_call_sched_flavour);
}

void rcu_wait_grace_deferred_flavour() {
    if (one_cpu_online() || rcu_test_skips_grace()) return;
    rcu_wait_via_callback(rcu_queue_call_deferred_flavour);
}

// ---------------------------------------------------------------- barriers

namespace {

void barrier_arrival_callback(rcu_callback_head*) {
    if (__atomic_sub_fetch(&rcu_barrier_count, 1u, __ATOMIC_ACQ_REL) == 0) completion_signal(&rcu_barrier_done);
}

// On every online CPU: a callback behind everything that CPU queued so far. Callbacks run in
// queue order on each CPU, so when it runs, all earlier ones there have run.
void barrier_queue_here(void* op) {
    __atomic_fetch_add(&rcu_barrier_count, 1u, __ATOMIC_ACQ_REL);
    reinterpret_cast<queue_op>(op)(&rcu_barrier_heads[this_cpu_id()], barrier_arrival_callback);
}

void barrier_core(queue_op queue) {
    KERN_ASSERT(!in_hardirq() && !in_serving_softirq());
    mutex_acquire(&rcu_barrier_serial_mutex);
    completion_init(&rcu_barrier_done);
    __atomic_store_n(&rcu_barrier_count, 1u, __ATOMIC_RELEASE);
    cross_call_all(barrier_queue_here, reinterpret_cast<void*>(queue), true);
    barrier_arrival_callback(nullptr);  // drops the initial 1
    completion_wait(&rcu_barrier_done);
    mutex_release(&rcu_barrier_serial_mutex);
}

}  // namespace

void rcu_wait_all_callbacks() { barrier_core(rcu_defer_call); }
void rcu_wait_all_callbacks_sched() { barrier_core(rcu_defer_call_sched_flavour); }
void rcu_wait_all_callbacks_deferred_flavour() { barrier_core(rcu_queue_call_deferred_flavour); }

// ---------------------------------------------------------------- preemptible expedited

namespace {

bool passed_snap(u32 count, u32 snap) { return s32(count - snap) > 0; }

bool expedited_over() {
    rcu_node_record* root = &rcu_preempt_state.nodes[0];
    return !__atomic_load_n(&root->first_expedited, __ATOMIC_ACQUIRE) &&
           !__atomic_load_n(&root->expedited_mask, __ATOMIC_ACQUIRE);
}

}  // namespace

void rcu_wait_grace_expedited() {
    if (rcu_test_skips_grace()) return;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    u32 snap = __atomic_load_n(&rcu_expedited_count, __ATOMIC_ACQUIRE) + 1;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    int tries = 0;
    while (!mutex_try_acquire(&rcu_expedited_mutex)) {
        if (tries == 10) {
            rcu_wait_grace_period();
            return;
        }
        tries++;
        delay_us(u32(tries) * u32(__builtin_popcount(cpu_online_word & 0xf)));
        if (passed_snap(__atomic_load_n(&rcu_expedited_count, __ATOMIC_ACQUIRE), snap)) {
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            return;
        }
    }
    if (passed_snap(__atomic_load_n(&rcu_expedited_count, __ATOMIC_ACQUIRE), snap)) {
        mutex_release(&rcu_expedited_mutex);
        return;
    }
    // Every CPU switches: each reader inside a section is now on its node's blocked list.
    rcu_wait_grace_sched_expedited();
    rcu_flavour_state* fl = &rcu_preempt_state;
    {
        u32 flags = irq_save();
        spinlock_raw_acquire(&fl->setup_lock);
        for (rcu_node_record& n : fl->nodes) {  // the single node is a leaf: no inner masks
            spinlock_raw_acquire(&n.lock);
            if (list_empty(&n.blocked)) {
                rcu_report_expedited_up(&n, false);  // releases the lock
            } else {
                n.first_expedited = n.blocked.next;
                spinlock_raw_release(&n.lock);
            }
        }
        spinlock_raw_release(&fl->setup_lock);
        irq_restore(flags);
    }
    wait_entry_record e;
    wait_entry_init(&e, current_task(), wake_entry_and_unlink);
    for (;;) {
        wait_entry_prepare(&rcu_expedited_wait_queue, &e, task_uninterruptible);
        if (expedited_over()) break;
        run_scheduler();
    }
    wait_entry_finish(&rcu_expedited_wait_queue, &e);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_fetch_add(&rcu_expedited_count, 1u, __ATOMIC_ACQ_REL);
    mutex_release(&rcu_expedited_mutex);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

}  // namespace kern
