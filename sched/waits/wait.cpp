// Wait queues: linking and unlinking sleepers, and the wake walk.
#include "sched/waits/wait.h"

#include "core/process/task_record.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_assert.h"

namespace kern {

namespace {
// Links sleepers into wait queues, publishes their run state and walks the queues to wake them. A
// sleeper prepares its entry, tests its condition, enters the scheduler and repeats until the
// condition holds, then finishes the entry. A waker takes the queue's lock and calls the wake
// routine of one entry after another, which may unlink the entry. The lock guards the list, and
// the order of queueing, setting the state and testing the condition is what keeps a wake-up from
// being missed.
lock_class_key wait_head_class;

// A queue that was never initialised has null links (zeroed memory) or garbage; catch the
// zeroed case before the list code follows a null pointer.
inline void check_head(const wait_head_record* head) {
    sched_assert(head && head->entries.next && head->entries.prev);
}
inline bool link_is_self(const list_node* l) { return __atomic_load_n(&l->next, __ATOMIC_ACQUIRE) == l; }
}  // namespace

void wait_head_init(wait_head_record* head) {
    spinlock_init_named(&head->lock, "wait_head.lock", &wait_head_class);
    list_init(&head->entries);
}

void wait_entry_init(wait_entry_record* entry, task_record* task, wait_wake_fn wake) {
    entry->flags = 0;
    entry->private_data = task;
    entry->wake = wake;
    // The prepare functions take a self-pointing link to mean not queued, so an entry has to pass
    // through here before its first use.
    list_init(&entry->link);
}

void wait_entry_add(wait_head_record* head, wait_entry_record* entry) {
    check_head(head);
    entry->flags &= ~wait_entry_exclusive;
    spinlock_irqsave_guard g(head->lock);
    // Goes to the front, ahead of the exclusive entries, so a walk that stops at its exclusive
    // count has already passed it.
    list_add(&entry->link, &head->entries);
}

void wait_entry_add_exclusive(wait_head_record* head, wait_entry_record* entry) {
    check_head(head);
    entry->flags |= wait_entry_exclusive;
    spinlock_irqsave_guard g(head->lock);
    list_add_tail(&entry->link, &head->entries);
}

void wait_entry_remove(wait_head_record* head, wait_entry_record* entry) {
    check_head(head);
    spinlock_irqsave_guard g(head->lock);
    sched_assert(!list_is_poisoned(&entry->link));
    list_del(&entry->link);
}

static void set_current_state(u32 state) {
    // A sequentially consistent exchange, so the new state is visible before the caller tests its
    // condition. With a weaker store the sleeper could miss the event while the waker still saw a
    // running task.
    __atomic_exchange_n(&current_task()->run_state, s32(state), __ATOMIC_SEQ_CST);
}

void wait_entry_prepare(wait_head_record* head, wait_entry_record* entry, u32 state) {
    check_head(head);
    entry->flags &= ~wait_entry_exclusive;
    spinlock_irqsave_guard g(head->lock);
    // Callers loop over this function: an entry still queued keeps its place, and one unlinked by
    // its wake-up is queued again.
    if (list_empty(&entry->link)) list_add(&entry->link, &head->entries);
    set_current_state(state);
}

void wait_entry_prepare_exclusive(wait_head_record* head, wait_entry_record* entry, u32 state) {
    check_head(head);
    entry->flags |= wait_entry_exclusive;
    spinlock_irqsave_guard g(head->lock);
    if (list_empty(&entry->link)) list_add_tail(&entry->link, &head->entries);
    set_current_state(state);
}

void wait_entry_finish(wait_head_record* head, wait_entry_record* entry) {
    // Needed even if the caller never slept: prepare left the task marked as sleeping.
    __atomic_store_n(&current_task()->run_state, task_state_running, __ATOMIC_RELEASE);
    if (!link_is_self(&entry->link)) {
        spinlock_irqsave_guard g(head->lock);
        list_del_init(&entry->link);
    }
}

// Gives up an exclusive wait. An entry still queued is just unlinked. One already unlinked has
// used up a wake-up meant for a single waiter, so it is passed on to the next; otherwise the
// remaining sleepers could wait for an event that was already signalled.
void wait_entry_abort_exclusive(wait_head_record* head, wait_entry_record* entry, u32 mode, void* key) {
    __atomic_store_n(&current_task()->run_state, task_state_running, __ATOMIC_RELEASE);
    spinlock_irqsave_guard g(head->lock);
    if (!list_empty(&entry->link))
        list_del_init(&entry->link);
    else if (!list_empty(&head->entries))
        wait_queue_wake_locked_keyed(head, mode, key);
}

int wait_entry_default_wake(wait_entry_record* entry, u32 mode, int wake_flags, void*) {
    return task_try_wake(static_cast<task_record*>(entry->private_data), mode, wake_flags);
}

int wake_entry_and_unlink(wait_entry_record* entry, u32 mode, int wake_flags, void* key) {
    int r = wait_entry_default_wake(entry, mode, wake_flags, key);
    // Only a successful wake unlinks; otherwise the entry stays queued for a later wake-up. The
    // walk calls this with the queue's lock held, so the lock is not taken here.
    if (r) list_del_init(&entry->link);
    return r;
}

void wait_queue_wake_walk(wait_head_record* head, u32 mode, int exclusive_count, int wake_flags, void* key) {
    check_head(head);
    list_for_each_safe(pos, tmp, &head->entries) {
        wait_entry_record* e = list_entry(pos, wait_entry_record, link);
        u32 flags = e->flags;   // read before the call: the entry may leave with its sleeper
        // Only exclusive entries that were really woken use up the count. With two non-exclusive
        // and three exclusive sleepers, a count of 1 wakes three tasks. A count of 0 becomes -1 at
        // the first decrement and so does not stop the walk: everyone is woken.
        if (e->wake(e, mode, wake_flags, key) && (flags & wait_entry_exclusive) && !--exclusive_count)
            break;
    }
}

void wait_queue_wake(wait_head_record* head, u32 mode, int exclusive_count, void* key) {
    check_head(head);
    spinlock_irqsave_guard g(head->lock);
    wait_queue_wake_walk(head, mode, exclusive_count, 0, key);
}

void wait_queue_wake_locked(wait_head_record* head, u32 mode, int exclusive_count) {
    wait_queue_wake_walk(head, mode, exclusive_count, 0, nullptr);
}

void wait_queue_wake_locked_keyed(wait_head_record* head, u32 mode, void* key) {
    wait_queue_wake_walk(head, mode, 1, 0, key);
}

void wait_queue_wake_sync_keyed(wait_head_record* head, u32 mode, int exclusive_count, void* key) {
    if (!head) return;
    spinlock_irqsave_guard g(head->lock);
    // The sync hint is given only with a nonzero count; a count of 0, which wakes everyone, goes
    // without it.
    wait_queue_wake_walk(head, mode, exclusive_count, exclusive_count ? wake_flag_sync : 0, key);
}

void wait_queue_wake_sync(wait_head_record* head, u32 mode, int exclusive_count) {
    wait_queue_wake_sync_keyed(head, mode, exclusive_count, nullptr);
}

}  // namespace kern
