// The least read-copy-update: one reader count and one callback list.
//
// A callback queued at time T may run once the count was zero at some moment after T: every
// reader that began before T has then left. Readers that begin later cannot reach what the
// writer unlinked before queueing.
#include "sched/rcu.h"

#include "base/hw.h"
#include "base/preempt.h"
#include "base/spinlock.h"
#include "core/warn.h"
#include "memory/sized_alloc.h"
#include "sched/cpu_stop.h"
#include "sched/cross_call.h"
#include "sched/run_queue.h"

namespace kern {

u8 rcu_test_no_grace_periods;

namespace {
u32 rcu_readers;
spinlock rcu_list_lock = SPINLOCK_INIT("rcu_least");
rcu_callback_head* rcu_pending;
}  // namespace

void rcu_reader_enter() {
    preempt_disable();
    __atomic_fetch_add(&rcu_readers, 1, __ATOMIC_SEQ_CST);
}

void rcu_reader_exit() {
    bool last = __atomic_sub_fetch(&rcu_readers, 1, __ATOMIC_SEQ_CST) == 0;
    preempt_enable();
    if (last && __atomic_load_n(&rcu_pending, __ATOMIC_ACQUIRE))
        rcu_callbacks_run();
}

u32 rcu_callbacks_run() {
    u32 flags = spinlock_acquire_irqsave(&rcu_list_lock);
    rcu_callback_head* list = nullptr;
    if (__atomic_load_n(&rcu_readers, __ATOMIC_SEQ_CST) == 0 || rcu_test_no_grace_periods) {
        list = rcu_pending;
        __atomic_store_n(&rcu_pending, static_cast<rcu_callback_head*>(nullptr), __ATOMIC_RELEASE);
    }
    spinlock_release_irqrestore(&rcu_list_lock, flags);
    u32 n = 0;
    while (list) {
        rcu_callback_head* next = list->next;
        // A "function" below 4096 is the head's offset in an object to free.
        uptr f = reinterpret_cast<uptr>(list->func);
        if (f < 4096) object_free(reinterpret_cast<char*>(list) - f);
        else list->func(list);
        list = next;
        ++n;
    }
    return n;
}

void rcu_wait_grace_period() {
    // Readers never sleep in a section here, so the count drops to zero soon.
    while (__atomic_load_n(&rcu_readers, __ATOMIC_SEQ_CST) != 0 && !rcu_test_no_grace_periods) cpu_relax();
    rcu_callbacks_run();
}

namespace {
void nothing(void*) {}
}  // namespace

void rcu_wait_grace_sched_flavour() {
    if (__builtin_popcount(cpu_online_word & 0xf) <= 1) return;
    // Without the flavour's own grace-period machinery, the stoppers force one. Before they
    // exist (early start-up) a call on every CPU at least orders memory everywhere.
    if (__atomic_load_n(&stopper_threads_ready, __ATOMIC_ACQUIRE)) rcu_wait_grace_sched_expedited();
    else cross_call_all(nothing, nullptr, true);
}

void rcu_defer_free(rcu_callback_head* head, u32 offset) {
    if (offset >= 4096) {
        KERN_WARN_ONCE_IF_FMT(true, "deferred free with offset %u\n", offset);
        return;
    }
    rcu_defer_call(head, reinterpret_cast<void (*)(rcu_callback_head*)>(uptr(offset)));
}

void rcu_defer_call(rcu_callback_head* head, void (*func)(rcu_callback_head* head)) {
    head->func = func;
    u32 flags = spinlock_acquire_irqsave(&rcu_list_lock);
    head->next = rcu_pending;
    __atomic_store_n(&rcu_pending, head, __ATOMIC_RELEASE);
    spinlock_release_irqrestore(&rcu_list_lock, flags);
    rcu_callbacks_run();
}

// Grace periods end when the reader count drops; the tick has nothing to add.
void rcu_tick_check(int, int) {}

}  // namespace kern
