// Handles and the running transaction. A handle reserves credits in the running transaction
// (made here when none runs); its close gives back what it did not use and decides whether the
// transaction should commit now. The updates lock keeps every handle out.
#include "base/assertion.h"
#include "base/journal/journal1.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "core/process/time_convert.h"
#include "extfs/journal/journal1_handle.h"
#include "irq_time/tick.h"
#include "irq_time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "sched/wait.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

namespace {

constexpr allocation_flags handle_flags = 0x50;
constexpr allocation_flags transaction_flags = 0x8050;
constexpr u32 task_flag_reclaiming = 0x800;

u32 ticks_now() { return u32(tick_count); }

// Sleeps on `q` until `done()` holds (checked after queueing, so no wake-up is lost). Without
// a commit thread the commit the caller waits for is run by `idle()` instead of sleeping.
template <typename F>
void wait_until(wait_head_record* q, F done) {
    for (;;) {
        wait_entry_record w;
        wait_entry_init(&w, current_task(), wait_entry_default_wake);
        wait_entry_prepare(q, &w, task_state_uninterruptible);
        bool ok = done();
        if (!ok)
            run_scheduler();
        wait_entry_finish(q, &w);
        if (ok)
            return;
    }
}

// Gives back a closing handle's unused credits and its place among the transaction's open
// handles; the last one out wakes who waits for them to drain. Once the count is down the
// transaction may be committed and freed by another CPU: only the journal is touched after.
// A waiter queues itself (a full barrier) before it looks at the count again, and the count
// goes down by a full barrier before the queue is looked at: either the waiter sees no open
// handles or the close sees the waiter.
void handle_leave(journal1_journal* j, journal1_transaction* tr, journal1_handle* h) {
    // (No bound to assert on the reservation here: a begin that overshoots gives back its
    // credits a moment later; the commit checks the drained total.)
    __atomic_sub_fetch(&tr->reserved_credits, u32(h->credits), __ATOMIC_RELAXED);
    u32 was_open = __atomic_fetch_sub(&tr->open_handles, 1, __ATOMIC_SEQ_CST);
    KERN_ASSERT(was_open > 0);
    if (was_open == 1) {
        if (wait_head_has_waiters(&j->updates_queue))
            wait_queue_wake(&j->updates_queue, wake_mode_normal, 1, nullptr);
        if (__atomic_load_n(&j->updates_locked, __ATOMIC_RELAXED))
            wait_queue_wake(&j->start_queue, wake_mode_normal, 1, nullptr);
    }
}

// Takes `credits` of the running transaction and one of its open handles. The state lock is
// held for reading, which keeps the transaction running and installed; other handles move the
// counts beside us under the same read side, so only atomics touch them. A reservation over
// the limit is given back and the caller goes the slow way, under the write side.
bool transaction_join_shared(journal1_journal* j, journal1_transaction* tr, journal1_handle* h, u32 credits) {
    u32 reserved = __atomic_add_fetch(&tr->reserved_credits, credits, __ATOMIC_RELAXED);
    if (reserved > j->max_credits) {
        __atomic_sub_fetch(&tr->reserved_credits, credits, __ATOMIC_RELAXED);
        return false;
    }
    __atomic_add_fetch(&tr->open_handles, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&tr->handles_started, 1, __ATOMIC_RELAXED);
    h->transaction = tr;
    return true;
}

bool journal_refuses_handles(const journal1_journal* j) {
    return (j->flags & j1_flag_aborted) || (j->error && !(j->flags & j1_flag_error_acked));
}

bool log_has_room(journal1_journal* j) {
    u32 committing_reserved = j->committing ? j->committing->reserved_credits : 0;
    return journal1_log_free_blocks(j) >= j->max_credits + committing_reserved;
}

// A handle's begin on a running transaction with room needs only the read side; anything
// else (no transaction, one locked or full, the updates lock, too little log) is false.
bool handle_begin_shared(journal1_journal* j, journal1_handle* h, u32 credits) {
    rwlock_read_guard guard(&j->state_lock);
    journal1_transaction* tr = j->running;
    if (!tr || tr->state != j1_running || j->updates_locked || journal_refuses_handles(j) || !log_has_room(j))
        return false;
    return transaction_join_shared(j, tr, h, credits);
}

void transaction_install(journal1_journal* j, journal1_transaction* tr) {
    tr->journal = j;
    tr->state = j1_running;
    tr->start_time = u64(mono_time_ns());
    tr->tid = j->next_tid++;
    tr->commit_due = ticks_now() + j->commit_period;
    list_init(&tr->inodes);
    list_init(&tr->callbacks);
    if (j->commit_timer.base_ref)
        timer_modify(&j->commit_timer, tick_round_up_to_second_here(tr->commit_due));
    j->running = tr;
}

}  // namespace

int journal1_handle_begin(journal1_journal* j, journal1_handle* h, s32 credits) {
    if (credits < 0 || u32(credits) > j->max_credits) {
        log_printf(KERN_ERR "journal: %s wants %d credits, a transaction holds %u\n", current_task()->command_name,
                   credits, j->max_credits);
        return -28;
    }
    if (handle_begin_shared(j, h, u32(credits)))
        return 0;
    journal1_transaction* fresh = nullptr;
    auto give_back = [&]() {
        if (fresh)
            object_free(fresh);
    };
    for (;;) {
        if (!j->running && !fresh) {
            while (!(fresh = static_cast<journal1_transaction*>(sized_alloc(sizeof(journal1_transaction), transaction_flags))))
                device_congestion_sleep(0, 2);
        }
        rwlock_write_acquire(&j->state_lock);
        if (journal_refuses_handles(j)) {
            rwlock_write_release(&j->state_lock);
            give_back();
            return -30;
        }
        if (j->updates_locked) {
            rwlock_write_release(&j->state_lock);
            wait_until(&j->start_queue, [j]() { return __atomic_load_n(&j->updates_locked, __ATOMIC_ACQUIRE) == 0; });
            continue;
        }
        if (!j->running) {
            if (!fresh) {
                rwlock_write_release(&j->state_lock);
                continue;
            }
            transaction_install(j, fresh);
            fresh = nullptr;
        }
        journal1_transaction* tr = j->running;
        if (tr->state == j1_locked) {
            rwlock_write_release(&j->state_lock);
            wait_until(&j->start_queue, [j, tr]() {
                return __atomic_load_n(&j->running, __ATOMIC_ACQUIRE) != tr || (j->flags & j1_flag_aborted);
            });
            continue;
        }
        if (__atomic_load_n(&tr->reserved_credits, __ATOMIC_RELAXED) + u32(credits) > j->max_credits) {
            // This transaction is full: commit it and start in the next one.
            u32 tid = tr->tid;
            journal1_start_commit_locked(j, tid);
            rwlock_write_release(&j->state_lock);
            if (!j->commit_task)
                journal1_wait_commit(j, tid);
            else
                wait_until(&j->start_queue, [j, tr]() {
                    return __atomic_load_n(&j->running, __ATOMIC_ACQUIRE) != tr || (j->flags & j1_flag_aborted);
                });
            continue;
        }
        if (!log_has_room(j)) {
            journal1_log_wait_space(j);
            bool aborted = j->flags & j1_flag_aborted;
            rwlock_write_release(&j->state_lock);
            if (aborted) {
                give_back();
                return -30;
            }
            continue;
        }
        // Closes run without the state lock: the counts move by atomics even here.
        h->transaction = tr;
        __atomic_add_fetch(&tr->reserved_credits, u32(credits), __ATOMIC_RELAXED);
        __atomic_add_fetch(&tr->open_handles, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&tr->handles_started, 1, __ATOMIC_RELAXED);
        rwlock_write_release(&j->state_lock);
        give_back();
        return 0;
    }
}

journal1_handle* journal1_handle_open(journal1_journal* j, s32 credits) {
    if (!j)
        return err_ptr<journal1_handle>(-30);
    if (journal1_handle* h = journal1_current_handle()) {
        KERN_ASSERT(h->journal == j);
        h->nesting++;
        return h;
    }
    auto* h = static_cast<journal1_handle*>(sized_alloc(sizeof(journal1_handle), handle_flags | alloc_zero));
    if (!h)
        return err_ptr<journal1_handle>(-12);
    h->credits = credits;
    h->nesting = 1;
    h->journal = j;
    journal1_current_handle_set(h);
    int err = journal1_handle_begin(j, h, credits);
    if (err) {
        object_free(h);
        journal1_current_handle_set(nullptr);
        return err_ptr<journal1_handle>(err);
    }
    return h;
}

int journal1_handle_close(journal1_handle* h) {
    journal1_journal* j = h->journal;
    journal1_transaction* tr = h->transaction;
    KERN_ASSERT(journal1_current_handle() == h);
    bool aborted = !tr || journal1_handle_is_aborted(h);
    int result = aborted ? -5 : 0;
    if (--h->nesting > 0)
        return result;
    task_record* me = current_task();
    if (!tr) {
        // A renewal that found no transaction to join left the handle without one.
        journal1_current_handle_set(nullptr);
        object_free(h);
        return -5;
    }
    if (h->flags & j1_handle_sync) {
        // Batching: a synchronous close of another task waits a little for company, so that
        // one commit serves several; a task that closes synchronously again does not.
        if (j->last_sync_pid != me->id_number) {
            j->last_sync_pid = me->id_number;
            rwlock_read_acquire(&j->state_lock);
            u64 mean = j->mean_commit_ns;
            rwlock_read_release(&j->state_lock);
            u64 tick_ns = u64(ticks_to_us(1)) * 1000;
            u64 bound = mean < tick_ns ? mean : tick_ns;
            // The owner's bounds on that wait, when it set them.
            if (j->max_batch_us && bound > u64(j->max_batch_us) * 1000)
                bound = u64(j->max_batch_us) * 1000;
            if (bound < u64(j->min_batch_us) * 1000)
                bound = u64(j->min_batch_us) * 1000;
            s64 now = mono_time_ns();
            if (u64(now) - tr->start_time < bound) {
                u64 until = u64(now) + bound;
                __atomic_store_n(&me->run_state, s32(task_state_uninterruptible), __ATOMIC_SEQ_CST);
                hires_sleep(&until, 0);
            }
        }
        tr->commit_flags |= 1;
    }
    journal1_current_handle_set(nullptr);
    // The deadline is fixed when the transaction is made, so whether this close commits is
    // known before any lock; the common close only gives back its credits and handle, which
    // needs no lock at all (our open handle keeps the transaction until we leave it).
    bool commit = (h->flags & j1_handle_sync) || s32(ticks_now() - tr->commit_due) >= 0;
    if (!commit) {
        handle_leave(j, tr, h);
    } else {
        rwlock_write_acquire(&j->state_lock);
        u32 tid = tr->tid;
        handle_leave(j, tr, h);
        journal1_start_commit_locked(j, tid);
        rwlock_write_release(&j->state_lock);
        if ((h->flags & j1_handle_sync) && !(me->task_flags & task_flag_reclaiming)) {
            int err = journal1_wait_commit(j, tid);
            if (!result)
                result = err;
        }
    }
    object_free(h);
    return result;
}

int journal1_credits_add(journal1_handle* h, s32 n) {
    if (journal1_handle_is_aborted(h))
        return -5;
    journal1_journal* j = h->journal;
    journal1_transaction* tr = h->transaction;
    int result = 1;
    rwlock_write_acquire(&j->state_lock);
    if (tr->state == j1_running) {
        // Closes may lower the reservation meanwhile, never raise it.
        u32 wanted = __atomic_load_n(&tr->reserved_credits, __ATOMIC_RELAXED) + u32(n);
        if (n >= 0 && wanted <= j->max_credits && wanted <= journal1_log_free_blocks(j)) {
            h->credits += n;
            __atomic_add_fetch(&tr->reserved_credits, u32(n), __ATOMIC_RELAXED);
            result = 0;
        }
    }
    rwlock_write_release(&j->state_lock);
    return result;
}

int journal1_handle_renew(journal1_handle* h, s32 n) {
    if (journal1_handle_is_aborted(h))
        return 0;
    journal1_journal* j = h->journal;
    journal1_transaction* tr = h->transaction;
    KERN_ASSERT(journal1_current_handle() == h);
    rwlock_write_acquire(&j->state_lock);
    u32 tid = tr->tid;
    handle_leave(j, tr, h);
    journal1_start_commit_locked(j, tid);
    rwlock_write_release(&j->state_lock);
    h->credits = n;
    h->transaction = nullptr;
    return journal1_handle_begin(j, h, n);
}

int journal1_sync_commit(journal1_journal* j) {
    journal1_handle* h = journal1_handle_open(j, 1);
    if (is_err(h))
        return int(reinterpret_cast<long>(h));
    h->flags |= j1_handle_sync;
    return journal1_handle_close(h);
}

void journal1_updates_lock(journal1_journal* j) {
    for (;;) {
        wait_until(&j->start_queue, [j]() { return __atomic_load_n(&j->updates_locked, __ATOMIC_ACQUIRE) == 0; });
        rwlock_write_acquire(&j->state_lock);
        if (!j->updates_locked)
            break;
        rwlock_write_release(&j->state_lock);
    }
    j->updates_locked = 1;
    for (;;) {
        journal1_transaction* tr = j->running;
        if (!tr)
            break;
        if (!__atomic_load_n(&tr->open_handles, __ATOMIC_ACQUIRE))
            break;
        wait_entry_record w;
        wait_entry_init(&w, current_task(), wait_entry_default_wake);
        wait_entry_prepare(&j->updates_queue, &w, task_state_uninterruptible);
        rwlock_write_release(&j->state_lock);
        // A close (it takes no lock) may have drained them since: then it found us queued.
        if (__atomic_load_n(&tr->open_handles, __ATOMIC_ACQUIRE))
            run_scheduler();
        wait_entry_finish(&j->updates_queue, &w);
        rwlock_write_acquire(&j->state_lock);
    }
    rwlock_write_release(&j->state_lock);
}

void journal1_updates_unlock(journal1_journal* j) {
    rwlock_write_acquire(&j->state_lock);
    KERN_ASSERT(j->updates_locked > 0);
    j->updates_locked--;
    rwlock_write_release(&j->state_lock);
    wait_queue_wake(&j->start_queue, wake_mode_normal, 1, nullptr);
}

}  // namespace kern
