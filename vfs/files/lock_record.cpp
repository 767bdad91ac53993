// Lock records, the one lock over all inode lock lists, and the list plumbing that the
// byte-range locks, whole-file locks and leases share: insertion, removal, waiters and the
// interruptible wait of a queued request.
#include "base/assertion.h"
#include "base/hw.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/file_lock.h"
#include "vfs/pipes/fcntl.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// One spinlock guards the lock lists, and a held record is allocated, inserted at a position in an
// inode's list, removed and freed. A request that meets a conflicting lock hangs on that lock's
// waiters list, with its next field pointing at the blocker. Removing the blocker unhooks its
// waiters and clears that field, which is what lock_wait_unblocked sleeps for. The insert, remove
// and block functions take no lock themselves, so their callers hold lock_list_lock around them.
spinlock lock_lists = SPINLOCK_INIT("lock_list_lock");

// A zeroed list node is not an empty list, since an empty one points at itself; without this step
// the list_empty checks in lock_record_free would fail.
void record_fields_init(lock_record* r) {
    list_init(&r->global);
    list_init(&r->waiters);
    wait_head_init(&r->wait);
}

}  // namespace

list_node held_lock_list = {&held_lock_list, &held_lock_list};
list_node blocked_lock_list = {&blocked_lock_list, &blocked_lock_list};
s32 lock_records_live;
void (*lock_sleep_hook)(lock_record* request);

void lock_list_lock() { spinlock_acquire(&lock_lists); }
void lock_list_unlock() { spinlock_release(&lock_lists); }

lock_record* lock_record_alloc() {
    auto* r = static_cast<lock_record*>(sized_alloc(sizeof(lock_record), alloc_kernel | alloc_zero));
    if (!r) return nullptr;
    record_fields_init(r);
    __atomic_fetch_add(&lock_records_live, 1, __ATOMIC_RELAXED);
    return r;
}

void lock_record_init(lock_record* r) {
    *r = {};
    record_fields_init(r);
}

void lock_record_release_private(lock_record* r) {
    if (r->ops) {
        if (r->ops->release_private) r->ops->release_private(r);
        r->ops = nullptr;
    }
    if (r->agent_ops) {
        if (r->agent_ops->release_private) r->agent_ops->release_private(r);
        r->agent_ops = nullptr;
    }
}

void lock_record_free(lock_record* r) {
    if (!r) return;
    lock_record_release_private(r);
    KERN_ASSERT(list_empty(&r->waiters));
    KERN_ASSERT(list_empty(&r->global));
    KERN_ASSERT(!wait_head_has_waiters(&r->wait));
    __atomic_fetch_sub(&lock_records_live, 1, __ATOMIC_RELAXED);
    object_free(r);
}

// The copy carries no file or ops, so releasing it runs no callback. Private state the target had
// is overwritten without being released, which is why lock_record_copy releases it first.
void lock_conflict_copy(lock_record* to, const lock_record* from) {
    to->owner = from->owner;
    to->pid = from->pid;
    to->flags = from->flags;
    to->type = from->type;
    to->start = from->start;
    to->end = from->end;
    to->file = nullptr;
    to->ops = nullptr;
    to->agent_ops = nullptr;
}

void lock_record_copy(lock_record* to, lock_record* from) {
    lock_record_release_private(to);
    lock_conflict_copy(to, from);
    to->file = from->file;
    to->ops = from->ops;
    to->agent_ops = from->agent_ops;
    if (from->ops && from->ops->copy_private) from->ops->copy_private(to, from);
}

bool lock_owner_match_by_agent(lock_record* a, lock_record* b) {
    return b->agent_ops == a->agent_ops && a->agent_ops->compare_owner(a, b);
}

// position is the address of a link, either the list head or some record's next, and the record
// lands before whatever that link names.
void lock_entry_insert(lock_record** position, lock_record* r) {
    list_add(&r->global, &held_lock_list);
    // The holder's thread-group leader's number, kept for the listing and the get command.
    if (task_record* t = current_task())
        r->pid_record = id_record_get(task_id_record(t->leader_task ? t->leader_task : t, id_link_task));
    r->next = *position;
    *position = r;
}

void lock_blocked_wake_all(lock_record* blocker) {
    while (!list_empty(&blocker->waiters)) {
        lock_record* w = container_of(blocker->waiters.next, lock_record, waiters);
        list_del_init(&w->waiters);
        list_del_init(&w->global);
        // The record leaves both lists before next is cleared, and the sleeper tests next with
        // acquire, so on seeing null it also sees the unlinked state.
        __atomic_store_n(&w->next, nullptr, __ATOMIC_RELEASE);
        if (w->agent_ops && w->agent_ops->notify)
            w->agent_ops->notify(w);
        else
            wait_queue_wake(&w->wait, wake_mode_normal, 1, nullptr);
    }
}

// Afterwards *position names the following record, so a loop can go on from the same position
// without advancing. The record is freed here and must not be touched again.
void lock_entry_remove(lock_record** position) {
    lock_record* r = *position;
    *position = r->next;
    list_del_init(&r->global);
    r->next = nullptr;
    if (r->file) {
        async_notify_switch(-1, r->file, 0, &r->notify_list);
        if (r->notify_list) {
            log_printf(KERN_WARNING "locks: notification entry %p left on a removed lease\n", r->notify_list);
            r->notify_list = nullptr;
        }
    }
    if (r->pid_record) {
        id_record_put(r->pid_record);
        r->pid_record = nullptr;
    }
    lock_blocked_wake_all(r);
    lock_record_free(r);
}

// waiters is the list head in a blocker but the link in a waiter, hence the check that the waiter
// is not queued already. Adding at the tail wakes the requests in arrival order.
void lock_block_insert(lock_record* blocker, lock_record* waiter) {
    KERN_ASSERT(list_empty(&waiter->waiters));
    list_add_tail(&waiter->waiters, &blocker->waiters);
    __atomic_store_n(&waiter->next, blocker, __ATOMIC_RELEASE);
    // Deadlock detection walks the waiters on byte-range locks only.
    if (lock_is_range(blocker)) list_add(&waiter->global, &blocked_lock_list);
}

// May run on a request that a waker has already unhooked, because the removed nodes then point at
// themselves.
void lock_block_remove(lock_record* waiter) {
    list_del_init(&waiter->waiters);
    list_del_init(&waiter->global);
    __atomic_store_n(&waiter->next, nullptr, __ATOMIC_RELEASE);
}

// Returns 0 once unblocked, 1 when the ticks run out and -512 when a signal ends the wait; zero
// ticks means no time limit.
int lock_wait_unblocked(lock_record* request, long ticks) {
    task_record* self = current_task();
    int rc = 0;
    if (lock_sleep_hook) {
        // The seam stands for the time asleep: a timed sleep ends after one step, an untimed one
        // when the request is woken or a signal comes (a bounded number of steps).
        for (int steps = 0; steps < 100; ++steps) {
            lock_sleep_hook(request);
            if (!__atomic_load_n(&request->next, __ATOMIC_ACQUIRE)) return 0;
            if (thread_flag_test(self->stack, tif_signal_pending)) return -512;
            if (ticks) return 1;
        }
        return -512;
    }
    wait_entry_record e;
    wait_entry_init(&e, self, wait_entry_default_wake);
    long left = ticks ? ticks : sleep_no_limit;
    for (;;) {
        // Queueing and marking the task interruptible come before the test of next; in the reverse
        // order a wake between the test and the sleep would be lost.
        wait_entry_prepare(&request->wait, &e, task_interruptible);
        if (!__atomic_load_n(&request->next, __ATOMIC_ACQUIRE)) break;
        if (thread_flag_test(self->stack, tif_signal_pending)) {
            rc = -512;
            break;
        }
        if (ticks) {
            left = sleep_timeout(left);
            if (left == 0) {
                // The blocker may have gone just as the time ran out, so next decides between 0
                // and 1.
                rc = __atomic_load_n(&request->next, __ATOMIC_ACQUIRE) ? 1 : 0;
                break;
            }
        } else {
            run_scheduler();
        }
    }
    wait_entry_finish(&request->wait, &e);
    return rc;
}

}  // namespace kern
