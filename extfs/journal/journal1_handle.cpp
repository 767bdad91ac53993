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
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/wait.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

namespace {

// Counts who is inside the running transaction and how much of the log it may use.
// journal1_handle_open makes the task's handle or nests in the one it has, and
// journal1_handle_begin loops until that handle fits into a running transaction with enough log
// space. Closing or renewing takes the handle out of the counts and wakes those who wait for zero.
// The journal's state_lock is taken before the transaction's handle_lock. Tasks waiting for
// handles to end sleep on updates_queue, those waiting to start on start_queue.
constexpr allocation_flags handle_flags = 0x50;
constexpr allocation_flags transaction_flags = 0x8050;
constexpr u32 task_flag_reclaiming = 0x800;

// Cut to 32 bits, so the value wraps; times are compared by signed difference, as in
// journal1_handle_close.
u32 ticks_now() { return u32(tick_count); }

// Sleeps on `q` until `done()` holds (checked after queueing, so no wake-up is lost). Without
// a commit thread the commit the caller waits for is run by `idle()` instead of sleeping.
template <typename F>
void wait_until(wait_head_record* q, F done) {
    for (;;) {
        wait_entry_record w;
        wait_entry_init(&w, current_task(), wait_entry_default_wake);
        wait_entry_prepare(q, &w, task_state_uninterruptible);
        // The task is already marked as sleeping here, so done() must not sleep itself.
        bool ok = done();
        if (!ok)
            run_scheduler();
        wait_entry_finish(q, &w);
        if (ok)
            return;
    }
}

void updates_drained_wake(journal1_journal* j, journal1_transaction* tr) {
    if (tr->open_handles == 0) {
        // Waiters join this queue holding the state and handle locks, as the caller does: an
        // empty queue here has no one who could still miss the wake-up.
        if (wait_head_has_waiters(&j->updates_queue))
            wait_queue_wake(&j->updates_queue, wake_mode_normal, 1, nullptr);
        if (j->updates_locked)
            wait_queue_wake(&j->start_queue, wake_mode_normal, 1, nullptr);
    }
}

void transaction_install(journal1_journal* j, journal1_transaction* tr) {
    tr->journal = j;
    tr->state = j1_running;
    tr->start_time = u64(mono_time_ns());
    tr->tid = j->next_tid++;
    tr->commit_due = ticks_now() + j->commit_period;
    spinlock_init(&tr->handle_lock, "transaction handles");
    list_init(&tr->inodes);
    list_init(&tr->callbacks);
    if (j->commit_timer.base_ref)
        timer_modify(&j->commit_timer, tick_round_up_to_second_here(tr->commit_due));
    // The caller holds state_lock for writing, so others who take that lock find the transaction
    // completely filled in.
    j->running = tr;
}

}  // namespace

// Returns 0 with the handle counted in the running transaction, -28 for a request no transaction
// could hold and -30 on a failed journal. Each obstacle drops the locks, waits and starts again
// from the top, because anything may have changed. The caller sets h->credits itself.
int journal1_handle_begin(journal1_journal* j, journal1_handle* h, s32 credits) {
    if (credits < 0 || u32(credits) > j->max_credits) {
        log_printf(KERN_ERR "journal: %s wants %d credits, a transaction holds %u\n", current_task()->command_name,
                   credits, j->max_credits);
        return -28;
    }
    journal1_transaction* fresh = nullptr;
    // Frees a transaction that was allocated but not needed because another task installed one
    // first.
    auto give_back = [&]() {
        if (fresh)
            object_free(fresh);
    };
    for (;;) {
        // No look at `running` before the lock: that line is the lock's, and a read first makes
        // every begin fetch it twice. A begin that finds none allocates one and comes back.
        rwlock_write_acquire(&j->state_lock);
        if ((j->flags & j1_flag_aborted) || (j->error && !(j->flags & j1_flag_error_acked))) {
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
                // The allocation is retried until it succeeds, without the state lock. Another
                // task may install a transaction meanwhile, hence the new pass.
                while (!(fresh = static_cast<journal1_transaction*>(sized_alloc(sizeof(journal1_transaction), transaction_flags))))
                    device_congestion_sleep(0, 2);
                continue;
            }
            transaction_install(j, fresh);
            fresh = nullptr;
        }
        journal1_transaction* tr = j->running;
        if (tr->state == j1_locked) {
            rwlock_write_release(&j->state_lock);
            wait_until(&j->start_queue, [j, tr]() {
                // tr is only compared, not followed, because the transaction may be freed while
                // this task sleeps.
                return __atomic_load_n(&j->running, __ATOMIC_ACQUIRE) != tr || (j->flags & j1_flag_aborted);
            });
            continue;
        }
        spinlock_acquire(&tr->handle_lock);
        // With a limit of 1024 and 1000 reserved, a request for 24 still fits, while 30 would make
        // 1030 and has to go to the next transaction.
        if (tr->reserved_credits + u32(credits) > j->max_credits) {
            // This transaction is full: commit it and start in the next one.
            spinlock_release(&tr->handle_lock);
            // Kept in a local because tr may be gone once state_lock is released.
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
        u32 committing_reserved = j->committing ? j->committing->reserved_credits : 0;
        // Room is wanted for a transaction of full size, not just for this handle, plus what the
        // committing one has reserved. With a limit of 1024 and 300 reserved there, fewer than
        // 1324 free blocks mean waiting.
        if (journal1_log_free_blocks(j) < j->max_credits + committing_reserved) {
            spinlock_release(&tr->handle_lock);
            journal1_log_wait_space(j);
            // Read while state_lock is still held, so an abort during the wait ends in -30 instead
            // of another round.
            bool aborted = j->flags & j1_flag_aborted;
            rwlock_write_release(&j->state_lock);
            if (aborted) {
                give_back();
                return -30;
            }
            continue;
        }
        h->transaction = tr;
        tr->reserved_credits += u32(credits);
        tr->open_handles++;
        tr->handles_started++;
        spinlock_release(&tr->handle_lock);
        rwlock_write_release(&j->state_lock);
        give_back();
        return 0;
    }
}

// A task has one handle at a time. A nested call returns the same handle and ignores its credits
// argument, so the outer call must reserve enough for both. Failures come back as error pointers:
// -30 without a journal, -12 without memory, or the error of journal1_handle_begin.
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

// Inner closes only lower the nesting count. The outermost one leaves the transaction and frees
// the handle, which must not be used afterwards. The result is -5 on an aborted handle, else 0 or
// the error of the commit it waited for.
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
            // Starts from the mean commit time, at most one tick, then applies the limits, the
            // minimum last. A mean of 6 ms with a 4 ms tick gives 4 ms; max_batch_us of 1500 makes
            // it 1.5 ms; min_batch_us of 2000 raises it to 2 ms. A maximum of 0 sets no limit.
            u64 bound = mean < tick_ns ? mean : tick_ns;
            // The owner's bounds on that wait, when it set them.
            if (j->max_batch_us && bound > u64(j->max_batch_us) * 1000)
                bound = u64(j->max_batch_us) * 1000;
            if (bound < u64(j->min_batch_us) * 1000)
                bound = u64(j->min_batch_us) * 1000;
            s64 now = mono_time_ns();
            // A transaction older than the bound has had its time to gather company, so the sleep
            // is skipped.
            if (u64(now) - tr->start_time < bound) {
                u64 until = u64(now) + bound;
                // The sleeping state has to be set first, or hires_sleep() would return without
                // having slept.
                __atomic_store_n(&me->run_state, s32(task_state_uninterruptible), __ATOMIC_SEQ_CST);
                hires_sleep(&until, 0);
            }
        }
        tr->commit_flags |= 1;
    }
    journal1_current_handle_set(nullptr);
    rwlock_write_acquire(&j->state_lock);
    spinlock_acquire(&tr->handle_lock);
    // Checked here, on the line the lock brought in, not read before it from another CPU's.
    KERN_ASSERT(aborted || tr->open_handles > 0);
    // h->credits holds what was not used: of 8 reserved with 3 spent, 5 go back and 3 stay charged
    // to the transaction.
    tr->reserved_credits -= u32(h->credits);
    tr->open_handles--;
    updates_drained_wake(j, tr);
    // The signed difference survives a wrap of the tick count: due at 0xfffffff0 and now at 0x10
    // gives 0x20, so the time has come.
    bool commit = (h->flags & j1_handle_sync) || tr->reserved_credits > j->max_credits ||
                  s32(ticks_now() - tr->commit_due) >= 0;
    if (commit) {
        // Read under the locks, since the transaction may be committed and freed before the wait
        // below.
        u32 tid = tr->tid;
        spinlock_release(&tr->handle_lock);
        journal1_start_commit_locked(j, tid);
        rwlock_write_release(&j->state_lock);
        // A task that is reclaiming memory starts the commit but does not wait, as the commit may
        // itself need memory.
        if ((h->flags & j1_handle_sync) && !(me->task_flags & task_flag_reclaiming)) {
            int err = journal1_wait_commit(j, tid);
            if (!result)
                result = err;
        }
    } else {
        spinlock_release(&tr->handle_lock);
        rwlock_write_release(&j->state_lock);
    }
    object_free(h);
    return result;
}

// Does not wait for space: 0 means granted, 1 that the transaction cannot take more, -5 an aborted
// handle. After a 1 the caller can go on with journal1_handle_renew.
int journal1_credits_add(journal1_handle* h, s32 n) {
    if (journal1_handle_is_aborted(h))
        return -5;
    journal1_journal* j = h->journal;
    journal1_transaction* tr = h->transaction;
    int result = 1;
    rwlock_write_acquire(&j->state_lock);
    // A locked transaction is on its way to commit and must not grow.
    if (tr->state == j1_running) {
        spinlock_acquire(&tr->handle_lock);
        u32 wanted = tr->reserved_credits + u32(n);
        // A negative n is refused here, because as u32 it would spoil the sum. The log must also
        // have room for the whole enlarged reservation.
        if (n >= 0 && wanted <= j->max_credits && wanted <= journal1_log_free_blocks(j)) {
            h->credits += n;
            tr->reserved_credits += u32(n);
            result = 0;
        }
        spinlock_release(&tr->handle_lock);
    }
    rwlock_write_release(&j->state_lock);
    return result;
}

// Splits a long operation: the handle leaves its transaction and joins one with n fresh credits.
// The work so far may commit on its own, so the on-disk structures must be consistent at this
// point, and buffers need access again. If joining fails, the handle is left without a transaction
// and must still be closed.
int journal1_handle_renew(journal1_handle* h, s32 n) {
    if (journal1_handle_is_aborted(h))
        return 0;
    journal1_journal* j = h->journal;
    journal1_transaction* tr = h->transaction;
    KERN_ASSERT(tr->open_handles > 0);
    KERN_ASSERT(journal1_current_handle() == h);
    rwlock_write_acquire(&j->state_lock);
    spinlock_acquire(&tr->handle_lock);
    tr->reserved_credits -= u32(h->credits);
    tr->open_handles--;
    updates_drained_wake(j, tr);
    spinlock_release(&tr->handle_lock);
    // state_lock is still held, and a commit needs it to begin, so tr is still there to read the
    // id from.
    journal1_start_commit_locked(j, tr->tid);
    rwlock_write_release(&j->state_lock);
    h->credits = n;
    h->transaction = nullptr;
    return journal1_handle_begin(j, h, n);
}

// Uses an empty handle whose synchronous close starts the commit and waits for it. Inside an open
// handle it only sets the flag on that one, and the commit follows at the outermost close.
int journal1_sync_commit(journal1_journal* j) {
    journal1_handle* h = journal1_handle_open(j, 1);
    if (is_err(h))
        return int(reinterpret_cast<long>(h));
    h->flags |= j1_handle_sync;
    return journal1_handle_close(h);
}

// Returns once no handle is open and new ones are kept out. A task that has a handle open must not
// call it, as it would wait for itself.
void journal1_updates_lock(journal1_journal* j) {
    for (;;) {
        wait_until(&j->start_queue, [j]() { return __atomic_load_n(&j->updates_locked, __ATOMIC_ACQUIRE) == 0; });
        rwlock_write_acquire(&j->state_lock);
        if (!j->updates_locked)
            break;
        rwlock_write_release(&j->state_lock);
    }
    // Set before the draining starts, so that journal1_handle_begin holds back newcomers and the
    // count can only fall.
    j->updates_locked = 1;
    for (;;) {
        // Read again on each round, because a commit may have taken the transaction away during
        // the sleep.
        journal1_transaction* tr = j->running;
        if (!tr)
            break;
        spinlock_acquire(&tr->handle_lock);
        if (!tr->open_handles) {
            spinlock_release(&tr->handle_lock);
            break;
        }
        wait_entry_record w;
        wait_entry_init(&w, current_task(), wait_entry_default_wake);
        // Joining the queue under both locks means the last close cannot slip by unseen, since it
        // needs them too.
        wait_entry_prepare(&j->updates_queue, &w, task_state_uninterruptible);
        spinlock_release(&tr->handle_lock);
        rwlock_write_release(&j->state_lock);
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
    // Woken after the lock is released. The sleepers test updates_locked again, so a wake-up that
    // comes too early does no harm.
    wait_queue_wake(&j->start_queue, wake_mode_normal, 1, nullptr);
}

}  // namespace kern
