// Notifier chains: insertion by priority, the walk, and the protection of each kind.
//
// Blocks are linked and unlinked with release stores, so a walker without the registration
// lock (atomic chains walk in a read section) sees either the old or the new next pointer,
// never a half-linked block. A removed block keeps its next pointer: a walker standing on it
// goes on; the remover frees it only after a grace period.
#include "sched/waits/notifier.h"

#include "base/hw.h"
#include "sched/rcu/rcu.h"

namespace kern {

notify_chain_atomic fatal_event_chain = NOTIFY_CHAIN_ATOMIC_INIT(fatal_event_chain);
notify_chain_atomic panic_event_chain = NOTIFY_CHAIN_ATOMIC_INIT(panic_event_chain);

namespace {

int chain_insert(notify_block** link, notify_block* block, bool once) {
    for (notify_block* b; (b = *link) != nullptr; link = &b->next) {
        if (once && b == block) return 0;
        if (b->priority < block->priority) break;
    }
    block->next = *link;
    __atomic_store_n(link, block, __ATOMIC_RELEASE);
    return 0;
}

int chain_remove(notify_block** link, notify_block* block) {
    for (notify_block* b; (b = *link) != nullptr; link = &b->next) {
        if (b == block) {
            __atomic_store_n(link, block->next, __ATOMIC_RELEASE);
            return 0;
        }
    }
    return -enoent;
}

}  // namespace

int notifier_chain_run(notify_block** first, unsigned long event, void* data, int nr_to_call,
                       int* nr_calls) {
    int verdict = notify_done;
    int calls = 0;
    notify_block* b = __atomic_load_n(first, __ATOMIC_ACQUIRE);
    while (b && nr_to_call != 0) {
        // Read before the call: the callback may remove its own block.
        notify_block* next = __atomic_load_n(&b->next, __ATOMIC_ACQUIRE);
        verdict = b->callback(b, event, data);
        calls++;
        if (verdict & notify_stop_mask) break;
        if (nr_to_call > 0) nr_to_call--;
        b = next;
    }
    if (nr_calls) *nr_calls = calls;
    return verdict;
}

int notifier_chain_call_atomic(notify_block** first, unsigned long event, void* data) {
    rcu_reader_enter();
    int verdict = notifier_chain_run(first, event, data, -1, nullptr);
    rcu_reader_exit();
    return verdict;
}

// ---- atomic chains

int notify_chain_atomic_add(notify_chain_atomic* chain, notify_block* block) {
    u32 f = spinlock_acquire_irqsave(&chain->lock);
    int r = chain_insert(&chain->first, block, false);
    spinlock_release_irqrestore(&chain->lock, f);
    return r;
}

int notify_chain_atomic_remove(notify_chain_atomic* chain, notify_block* block) {
    u32 f = spinlock_acquire_irqsave(&chain->lock);
    int r = chain_remove(&chain->first, block);
    spinlock_release_irqrestore(&chain->lock, f);
    rcu_wait_grace_period();  // a walker that still sees the block finishes first
    return r;
}

// ---- blocking chains
// Registration always takes the semaphore: start-up already runs other CPUs and asynchronous
// calls, so "no concurrency yet" cannot be assumed; an uncontended take never sleeps.

int notify_chain_blocking_add(notify_chain_blocking* chain, notify_block* block) {
    rw_sem_write(&chain->rwsem);
    int r = chain_insert(&chain->first, block, false);
    rw_sem_release_write(&chain->rwsem);
    return r;
}

int notify_chain_blocking_add_once(notify_chain_blocking* chain, notify_block* block) {
    rw_sem_write(&chain->rwsem);
    int r = chain_insert(&chain->first, block, true);
    rw_sem_release_write(&chain->rwsem);
    return r;
}

int notify_chain_blocking_remove(notify_chain_blocking* chain, notify_block* block) {
    rw_sem_write(&chain->rwsem);
    int r = chain_remove(&chain->first, block);
    rw_sem_release_write(&chain->rwsem);
    return r;
}

int notify_chain_blocking_run_n(notify_chain_blocking* chain, unsigned long event, void* data,
                                int nr_to_call, int* nr_calls) {
    if (!__atomic_load_n(&chain->first, __ATOMIC_ACQUIRE)) {
        if (nr_calls) *nr_calls = 0;
        return notify_done;
    }
    rw_sem_read(&chain->rwsem);
    int r = notifier_chain_run(&chain->first, event, data, nr_to_call, nr_calls);
    rw_sem_release_read(&chain->rwsem);
    return r;
}

// ---- raw chains

int notify_chain_raw_add(notify_chain_raw* chain, notify_block* block) {
    return chain_insert(&chain->first, block, false);
}
int notify_chain_raw_remove(notify_chain_raw* chain, notify_block* block) {
    return chain_remove(&chain->first, block);
}
int notify_chain_raw_run_n(notify_chain_raw* chain, unsigned long event, void* data, int nr_to_call,
                           int* nr_calls) {
    return notifier_chain_run(&chain->first, event, data, nr_to_call, nr_calls);
}

// ---- sleepable chains
// Registration takes the mutex from the start, for the same reason as blocking chains.

void notify_chain_sleepable_init(notify_chain_sleepable* chain) {
    mutex_init(&chain->mutex);
    if (sleepable_rcu_init(&chain->srcu) < 0) __builtin_trap();  // unusable without its counts
    chain->first = nullptr;
}

int notify_chain_sleepable_add(notify_chain_sleepable* chain, notify_block* block) {
    mutex_acquire(&chain->mutex);
    int r = chain_insert(&chain->first, block, false);
    mutex_release(&chain->mutex);
    return r;
}

int notify_chain_sleepable_remove(notify_chain_sleepable* chain, notify_block* block) {
    mutex_acquire(&chain->mutex);
    int r = chain_remove(&chain->first, block);
    mutex_release(&chain->mutex);
    sleepable_rcu_wait(&chain->srcu);
    return r;
}

int notify_chain_sleepable_run_n(notify_chain_sleepable* chain, unsigned long event, void* data,
                                 int nr_to_call, int* nr_calls) {
    int index = sleepable_rcu_reader_enter(&chain->srcu);
    int r = notifier_chain_run(&chain->first, event, data, nr_to_call, nr_calls);
    sleepable_rcu_reader_exit(&chain->srcu, index);
    return r;
}

// ---- the fatal-event chain

int fatal_chain_add(notify_block* block) { return notify_chain_atomic_add(&fatal_event_chain, block); }
int fatal_chain_remove(notify_block* block) { return notify_chain_atomic_remove(&fatal_event_chain, block); }

int panic_chain_add(notify_block* block) { return notify_chain_atomic_add(&panic_event_chain, block); }
int panic_chain_remove(notify_block* block) { return notify_chain_atomic_remove(&panic_event_chain, block); }

}  // namespace kern
