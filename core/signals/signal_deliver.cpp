// Taking signals off the queues and acting on them: the order of delivery, default actions,
// the stop and continue of a whole process (group stop), and the parent's child notices.
//
// Group stop, in the process flags and the stop count:
//   idle --stop dequeued--> stopping (count = threads still to stop, each with stop pending)
//        --last thread stops--> stopped (0x1; that thread tells the parent, once)
//   SIGCONT: stopped -> 0x22 (report continued), stopping -> 0x12 (report stopped)
#include "vfs/exec/core_dump.h"
#include "base/hw.h"
#include "irq_time/timers/posix_timers.h"
#include "core/signals/interval_timer.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/signals/signal_trace.h"
#include "core/signals/trace.h"
#include "core/signals/tracer_stop.h"
#include "core/process/task_exit.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/process/wait_child.h"
#include "core/log/warn.h"
#include "sched/waits/rwsem.h"
#include "services/freezer.h"
#include "sched/waits/wait.h"
#include "x86/entry/register_frame.h"

namespace kern {

namespace {

// Runs mostly in the task that takes the signal. signal_next_for_delivery loops under the
// handler-table lock: it settles job control through group_stop_enter, pulls a signal with
// signal_dequeue, then returns a handler's action, stops the process or ends it. That lock guards
// the pending queues, the job-control words and the stop count. It is dropped before a stop or
// continue notice, which needs task_list_lock and then the parent's own table lock.
// signal_exit_prepare takes a leaving thread out of the same bookkeeping, so neither a shared
// signal nor a group stop waits for it.
constexpr u32 task_flag_killed_by_signal = 0x400;


// A job-control request counts as deliverable with no signal queued, so a thread asked to stop or
// trap still enters the delivery loop.
bool deliverable(const task_record* t) {
    if (t->job_control_flags & jobctl_pending_mask) return true;
    u64 b = t->blocked.bits;
    if (t->pending.signals.bits & ~b) return true;
    return t->signal_record && (t->signal_record->shared_pending.signals.bits & ~b);
}

// The sender number is translated into the receiver's id namespace, because that is where it will
// be read. Status holds a signal number or an exit code, depending on why.
void make_child_info(signal_info_record* i, task_record* about, task_record* receiver, s32 why, s32 status,
                     u32 user, u32 system) {
    memset(i, 0, sizeof(*i));
    i->signal_number = sig_chld;
    i->code = child_code(why);
    i->sender_pid = task_number_ns(about, id_link_task, task_id_namespace(receiver));
    i->sender_uid = about->real_credentials ? about->real_credentials->real_uid : 0;
    i->status = status;
    i->user_time = user;
    i->system_time = system;
}

// Sends the child notice to the receiver's process and wakes its child waiters.
void child_notice_send(task_record* about, task_record* receiver, signal_info_record* info, bool stop_notice,
                       int sig) {
    u32 f;
    if (signal_handler_table* h = task_handler_table_lock(receiver, &f)) {
        const signal_action& a = h->actions[sig_chld - 1];
        // A parent that ignores sig_chld or asked for no stop notices gets no signal for a stop,
        // but its child waiters are still woken below, so a parent blocked in a wait can look
        // again.
        bool quiet = sig == sig_chld && stop_notice &&
                     (a.handler == signal_handler_ignore || (a.flags & signal_action_no_stop_notify));
        if (!quiet && signal_number_ok(sig)) signal_send_core(sig, info, receiver, true);
        parent_wake_child_wait(about, receiver);
        task_handler_table_unlock(h, f);
    }
}

}  // namespace

// Takes no lock, so the answer is a snapshot. The private queue is enough even for a process-wide
// kill, since signal_complete marks sig_kill in the private set of each thread.
bool fatal_signal_pending(const task_record* t) {
    return thread_flag_test(t->stack, tif_signal_pending) &&
           (__atomic_load_n(&t->pending.signals.bits, __ATOMIC_RELAXED) & signal_bit(sig_kill));
}

// ---------------------------------------------------------------- pending flag and queues

int signal_pending_recalc(task_record* t) {
    // Sets the flag but does not clear it, because this also runs for tasks other than the current
    // one, whose flag may stand for a freeze request.
    if (!deliverable(t)) return 0;
    thread_flag_set(t->stack, tif_signal_pending);
    return 1;
}

void signal_pending_recalc_current() {
    task_record* t = current_task();
    if (signal_pending_recalc(t)) return;
    // A freeze request has no signal behind it: its flag stays until the task has frozen.
    if (__atomic_load_n(&freeze_in_progress_count, __ATOMIC_ACQUIRE) && task_should_freeze(t)) return;
    thread_flag_clear(t->stack, tif_signal_pending);
}

// Synchronous signals go first, then the lowest number. With 2 and 11 pending, w0 is 0x402; the
// synchronous part is 0x400, so ctz gives 10 and the result is 11, although 2 is lower.
int signal_next_pending(const pending_signal_queue* q, const signal_set* blocked) {
    u64 m = q->signals.bits & ~blocked->bits;
    if (u32 w0 = u32(m)) {
        u32 sync = w0 & u32(signal_classes_synchronous);
        return __builtin_ctz(sync ? sync : w0) + 1;
    }
    // The high word starts at signal 33: signal 34 is bit 1 here, and 1 + 33 gives 34.
    if (u32 w1 = u32(m >> 32)) return __builtin_ctz(w1) + 33;
    return 0;
}

// Must run with the handler-table lock held, since it edits the list and the bit set together.
// Returns 0 and leaves info untouched when nothing can be taken.
int signal_take_from_queue(task_record* t, pending_signal_queue* q, const signal_set* blocked,
                           signal_info_record* info) {
    int sig = signal_next_pending(q, blocked);
    if (!sig) return 0;
    // The notifier can hold back the signals in its mask. When it returns zero, the signal stays
    // queued and just the thread flag is cleared; signal_pending_recalc_locked later removes the
    // notifier and recomputes the flag.
    if (t->signal_notifier && t->signal_notifier_mask && (t->signal_notifier_mask->bits & signal_bit(sig))) {
        auto fn = reinterpret_cast<signal_notifier_fn>(t->signal_notifier);
        if (!fn(t->signal_notifier_data)) {
            thread_flag_clear(t->stack, tif_signal_pending);
            return 0;
        }
    }
    queued_signal_entry* first = nullptr;
    bool second = false;
    // Looks for a second entry of the same signal as well as the first, because the pending bit
    // stands for all of them. With two entries of signal 34 queued, the first take leaves the bit
    // set and the second clears it.
    list_for_each(pos, &q->queued) {
        auto* e = list_entry(pos, queued_signal_entry, link);
        if (e->info.signal_number != sig) continue;
        if (first) {
            second = true;
            break;
        }
        first = e;
    }
    if (!second) q->signals.bits &= ~signal_bit(sig);
    memset(info, 0, sizeof(*info));
    if (first) {
        list_del_init(&first->link);
        memcpy(info, &first->info, signal_info_copy_size(first->info.code));
        signal_queue_entry_free(first);
    } else {
        // A bit can be set with no entry behind it: the group kill in signal_complete sets only
        // the bit, and a classic signal survives a failed entry allocation. The receiver then gets
        // a bare record with zero sender fields.
        info->signal_number = sig;
        info->code = code_user;
    }
    return sig;
}

// Call with the handler-table lock held. The lock may be dropped and retaken inside, so the caller
// must not rely on queue or job-control state read before the call.
int signal_dequeue(task_record* t, const signal_set* not_taken, signal_info_record* info) {
    int sig = signal_take_from_queue(t, &t->pending, not_taken, info);
    if (!sig) {
        sig = signal_take_from_queue(t, &t->signal_record->shared_pending, not_taken, info);
        // Done only for an alarm from the shared queue; a sig_alrm sent to this one thread leaves
        // the interval timer alone.
        if (sig == sig_alrm) interval_timer_real_rearm(t->signal_record);
    }
    if (t == current_task()) signal_pending_recalc_current();
    else signal_pending_recalc(t);
    if (!sig) return 0;
    // Remembers that a stop signal is in hand. A sig_cont arriving while the lock is dropped
    // clears this bit through jobctl_clear_pending, and group_stop_enter then gives up the stop.
    if (signal_in(signal_classes_stop, sig)) t->job_control_flags |= jobctl_stop_dequeued;
    if ((info->code >> 16) == code_class_timer && info->timer_private) {
        // The timer code takes its own lock, which expiries take before this one.
        spinlock_release(&t->handler_table->lock);
        posix_timer_rearm_on_signal(info);
        spinlock_acquire(&t->handler_table->lock);
    }
    return sig;
}

// ---------------------------------------------------------------- job control

bool jobctl_set_pending(task_record* t, u32 mask) {
    // Returns false, changing nothing, for a thread that is exiting or has sig_kill pending.
    // group_stop_enter relies on this: such a thread is not counted, so the stop does not wait for
    // it.
    constexpr u32 allowed = jobctl_signal_mask | jobctl_stop_pending | jobctl_stop_consume | jobctl_trap_stop |
                            jobctl_trap_notify | jobctl_trapping;
    KERN_WARN_ONCE_IF(mask & ~allowed);
    if ((t->task_flags & task_flag_exiting) || (t->pending.signals.bits & signal_bit(sig_kill))) return false;
    // The low 16 bits hold one stop signal, so the old number is wiped first; or-ing 20 onto 19
    // would give 23.
    if (mask & jobctl_stop_pending) t->job_control_flags &= ~jobctl_signal_mask;
    t->job_control_flags |= mask & allowed;
    return true;
}

void jobctl_clear_trapping(task_record* t) {
    if (!(t->job_control_flags & jobctl_trapping)) return;
    t->job_control_flags &= ~jobctl_trapping;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the clear is a plain store
    // 21 is the bit number of jobctl_trapping, the bit the waiters sleep on.
    bit_waiters_wake(&t->job_control_flags, 21);
}

void jobctl_clear_pending(task_record* t, u32 mask) {
    mask &= jobctl_pending_mask;
    // Dropping a pending stop also drops its claim on the stop count and the mark of a dequeued
    // stop signal, so that a cancelled stop cannot start again from leftovers.
    if (mask & jobctl_stop_pending) mask |= jobctl_stop_consume | jobctl_stop_dequeued;
    t->job_control_flags &= ~mask;
    if (!(t->job_control_flags & jobctl_pending_mask)) jobctl_clear_trapping(t);
}

// Takes this thread off the stop count, and returns true just for the one that completes the stop
// and so owes the parent a notice. With three threads counted, the calls leave 2, 1 and 0, and the
// third returns true. A thread without the consume bit was not counted or has already paid.
bool jobctl_stop_participate(task_record* t) {
    process_signal_record* s = t->signal_record;
    KERN_WARN_ONCE_IF(!(t->job_control_flags & jobctl_stop_pending));
    bool consume = t->job_control_flags & jobctl_stop_consume;
    jobctl_clear_pending(t, jobctl_stop_pending);
    if (!consume) return false;
    if (s->group_stop_count == 0) KERN_WARN_ONCE_IF(true);
    else s->group_stop_count--;
    if (s->group_stop_count == 0 && !(s->flags & process_flag_stopped)) {
        process_flags_set_stop_state(s, process_flag_stopped);
        return true;
    }
    return false;
}

// Entered with the handler-table lock held. A return of 0 keeps the lock; a return of 1 means the
// thread has slept as stopped and the lock is released, so the caller has to lock again. The
// argument matters only when this call starts the stop; a thread joining one passes 0.
int group_stop_enter(u32 stop_signal) {
    task_record* t = current_task();
    process_signal_record* s = t->signal_record;
    signal_handler_table* h = t->handler_table;
    if (!(t->job_control_flags & jobctl_stop_pending)) {
        KERN_WARN_ONCE_IF(stop_signal & ~jobctl_signal_mask);
        if (!(t->job_control_flags & jobctl_stop_dequeued) || (s->flags & process_flag_group_exit) ||
            s->group_exit_task)
            return 0;
        // A stop that lands on an already stopped process keeps the signal recorded by the first
        // one, which is what the parent is told.
        if (!(s->flags & process_flag_stopped)) s->group_exit_code = stop_signal;
        s->group_stop_count = 0;
        u32 req = (stop_signal & jobctl_signal_mask) | jobctl_stop_pending | jobctl_stop_consume;
        if (jobctl_set_pending(t, req)) s->group_stop_count++;
        for (task_record* o = thread_group_next(t); o != t; o = thread_group_next(o)) {
            // A thread that is already stopped will not come through here to decrement the count,
            // so counting it would leave the stop unfinished.
            if (__atomic_load_n(&o->run_state, __ATOMIC_RELAXED) & task_state_stopped) continue;
            if (!jobctl_set_pending(o, req)) continue;
            s->group_stop_count++;
            // A seized thread's tracer hears of it instead of the thread waking.
            if (o->trace_flags & trace_flag_seized) {
                jobctl_set_pending(o, jobctl_trap_notify);
                signal_wake(o, (o->job_control_flags & jobctl_listening) ? task_state_traced : 0);
            } else {
                signal_wake(o, 0);
            }
        }
    }
    // A traced thread does not stop here. The trap request makes the delivery loop hand it to
    // tracer_job_control_trap, with the lock still held.
    if (task_traced(t)) {
        jobctl_set_pending(t, jobctl_trap_stop);
        return 0;
    }
    bool notify = jobctl_stop_participate(t);
    // The state is set before the lock is released. A sig_cont sender needs that lock, so it finds
    // the thread stopped and wakes it; in the reverse order the wake could come first and be lost.
    // The wakekill bit lets a fatal signal end the stop.
    __atomic_store_n(&t->run_state, task_state_stopped | task_state_wakekill, __ATOMIC_SEQ_CST);
    handler_table_unlock_irq(h);
    if (notify) {
        rwlock_read_acquire_irq(&task_list_lock);
        parent_notify_stopped(t, false, child_stopped);
        rwlock_read_release_irq(&task_list_lock);
    }
    run_scheduler();
    return 1;
}

// ---------------------------------------------------------------- parent notices

void parent_notify_stopped(task_record* task, bool for_tracer, s32 why) {
    // The real parent is told about the whole process, so the leader stands for any thread; a
    // tracer is told about the single thread it traces.
    task_record* about = for_tracer ? task : (task->leader_task ? task->leader_task : task);
    task_record* receiver = for_tracer ? about->parent : about->natural_parent;
    if (!receiver) return;
    s32 status;
    if (why == child_continued) status = sig_cont;
    else if (why == child_stopped) status = s32(about->signal_record->group_exit_code & 0x7f);
    else if (why == child_trapped) status = s32(about->exit_status_word & 0x7f);
    else __builtin_trap();
    signal_info_record info;
    make_child_info(&info, about, receiver, why, status, about->user_time, about->system_time);
    child_notice_send(about, receiver, &info, true, sig_chld);
}

// The result tells the caller whether to reap the child at once instead of leaving it for a wait.
// An untraced task must be the leader with no other threads left, otherwise this traps.
bool parent_notify_exit(task_record* task, int sig) {
    if (sig == -1) __builtin_trap();
    if (task->run_state & (task_state_stopped | task_state_traced)) __builtin_trap();
    // From the tracing state: a tracer that started the program is its real parent as well.
    bool traced = task_traced(task);
    if (!traced && (task->leader_task != task || !list_empty(&task->thread_group_link))) __builtin_trap();
    task_record* parent = task->parent;
    // An exit signal other than sig_chld holds only while the parent's exec generation matches the
    // one recorded in the child; after a mismatch the parent gets plain sig_chld.
    if (sig != sig_chld && task->parent_exec_generation != parent->self_exec_generation) sig = sig_chld;
    u32 code = task->exit_status_word;
    s32 why, status;
    // The low 7 bits carry a signal, 0x80 a dump, and the next byte the exit code: 0x8b is dumped
    // by 11, 0x0f killed by 15, and 0x300 an exit with 3.
    if (code & 0x80) {
        why = child_dumped;
        status = s32(code & 0x7f);
    } else if (code & 0x7f) {
        why = child_killed;
        status = s32(code & 0x7f);
    } else {
        why = child_exited;
        status = s32(code >> 8);
    }
    process_signal_record* s = task->signal_record;
    signal_info_record info;
    make_child_info(&info, task, parent, why, status, task->user_time + (s ? s->user_time : 0),
                    task->system_time + (s ? s->system_time : 0));
    // make_child_info wrote sig_chld, so the number actually sent is put back.
    info.signal_number = sig;
    bool reap = false;
    u32 f;
    if (signal_handler_table* h = task_handler_table_lock(parent, &f)) {
        const signal_action& a = h->actions[sig_chld - 1];
        if (!traced && sig == sig_chld) {
            // Ignoring sig_chld reaps the child and, with sig now 0, sends nothing; the
            // no-child-wait flag reaps too but still sends the signal. Waiters are woken in both
            // cases.
            if (a.handler == signal_handler_ignore) {
                reap = true;
                sig = 0;
            } else if (a.flags & signal_action_no_child_wait) {
                reap = true;
            }
        }
        if (signal_number_ok(sig)) signal_send_core(sig, &info, parent, true);
        parent_wake_child_wait(task, parent);
        task_handler_table_unlock(h, f);
    }
    return reap;
}

// ---------------------------------------------------------------- the delivery loop

int signal_next_for_delivery(signal_info_record* info, signal_action* action, register_frame* frame) {
    // Returns a signal with a handler to run, its action copied out, or 0 when nothing is left;
    // the lock is free in both cases. Signals that are ignored, stop the process or kill it are
    // dealt with inside the loop.
    task_record* t = current_task();
    signal_handler_table* h = t->handler_table;
    if (!h) return 0;
    process_signal_record* s = t->signal_record;
relock:
    // A freeze request arrives as a bare pending flag: this is where user tasks park.
    task_freezing_check();
    handler_table_lock_irq(h);
    if (s->flags & (process_flag_report_stopped | process_flag_report_continued)) {
        s32 why = (s->flags & process_flag_report_continued) ? child_continued : child_stopped;
        // Cleared under the lock before the notice goes out, so a single thread reports each
        // change even when several arrive together.
        s->flags &= ~(process_flag_report_stopped | process_flag_report_continued);
        handler_table_unlock_irq(h);
        rwlock_read_acquire_irq(&task_list_lock);
        parent_notify_stopped(t, false, why);
        // A tracer in another process than the real parent hears of it too.
        task_record* leader = t->leader_task ? t->leader_task : t;
        if (task_traced(leader) && leader->parent && leader->natural_parent &&
            leader->parent->signal_record != leader->natural_parent->signal_record)
            parent_notify_stopped(leader, true, why);
        rwlock_read_release_irq(&task_list_lock);
        goto relock;
    }
    for (;;) {
        if (t->job_control_flags & jobctl_stop_pending) {
            if (group_stop_enter(0)) goto relock;
        }
        if (t->job_control_flags & (jobctl_trap_stop | jobctl_trap_notify)) {
            if (task_traced(t)) {
                tracer_job_control_trap();
                handler_table_unlock_irq(h);
                goto relock;
            }
            // The request outlived its tracer. Left set, it would keep the thread counted as
            // deliverable and bring the loop back here each time.
            jobctl_clear_pending(t, jobctl_trap_stop | jobctl_trap_notify);
            continue;
        }
        int sig = signal_dequeue(t, &t->blocked, info);
        if (!sig) break;
        // sig_kill bypasses the tracer. For others the tracer's answer replaces the signal, and 0
        // drops it.
        if (task_traced(t) && sig != sig_kill) {
            sig = tracer_signal_report(sig, info);
            if (!sig) continue;
        }
        signal_action* ka = &h->actions[sig - 1];
        tracepoint_fire(tracepoint_signal_deliver, sig, info, ka);
        if (ka->handler == signal_handler_ignore) continue;
        if (ka->handler != signal_handler_default) {
            *action = *ka;
            // The one-shot reset comes after the copy above, so this delivery still runs the
            // handler and the next one meets the default.
            if (ka->flags & signal_action_reset) ka->handler = signal_handler_default;
            handler_table_unlock_irq(h);
            return sig;
        }
        if (signal_in(signal_classes_ignored, sig)) continue;
        if ((s->flags & process_flag_unkillable) && sig != sig_kill && sig != sig_stop) continue;
        if (signal_in(signal_classes_stop, sig)) {
            // sig_stop stops even an orphaned process group, while the terminal stops are dropped
            // there. The test needs task_list_lock, hence the release of the table lock; a
            // sig_cont in that gap is caught in group_stop_enter.
            if (sig != sig_stop) {
                handler_table_unlock_irq(h);
                rwlock_read_acquire_irq(&task_list_lock);
                bool orphaned = process_group_orphaned_test(task_id_record(t, id_link_group), nullptr);
                rwlock_read_release_irq(&task_list_lock);
                if (orphaned) goto relock;
                handler_table_lock_irq(h);
            }
            if (group_stop_enter(u32(info->signal_number))) goto relock;
            continue;
        }
        handler_table_unlock_irq(h);
        __atomic_fetch_or(&t->task_flags, task_flag_killed_by_signal, __ATOMIC_RELAXED);
        if (signal_in(signal_classes_core, sig)) {
            if (fatal_signal_report_switch)
                log_printf(KERN_INFO "%s[%d]: fatal signal %d\n", t->command_name, t->id_number, sig);
            // The dump marks the process as exiting with this signal (and 0x80 once written).
            core_dump(sig, u32(sig), frame);
        }
        // The loop cannot go on from here, as the lock is already released; the task ends in this
        // call.
        group_exit(u32(sig));
    }
    handler_table_unlock_irq(h);
    return 0;
}

// ---------------------------------------------------------------- exit and handler entry

void signal_exit_prepare(task_record* t) {
    // With no other thread left, or the whole group already exiting, there is nobody to hand
    // signals to, and marking the task is enough.
    process_signal_record* s = t->signal_record;
    rw_sem_read(&s->thread_group_change);
    task_record* leader = t->leader_task ? t->leader_task : t;
    if (list_empty(&leader->thread_group_link) || (s->flags & process_flag_group_exit) || s->group_exit_task) {
        __atomic_fetch_or(&t->task_flags, task_flag_exiting, __ATOMIC_SEQ_CST);
        rw_sem_release_read(&s->thread_group_change);
        return;
    }
    signal_handler_table* h = t->handler_table;
    handler_table_lock_irq(h);
    // Set under the table lock, so a sender that picks a thread afterwards sees the mark in
    // task_wants and passes this one over.
    __atomic_fetch_or(&t->task_flags, task_flag_exiting, __ATOMIC_SEQ_CST);
    rw_sem_release_read(&s->thread_group_change);
    if (!thread_flag_test(t->stack, tif_signal_pending)) {
        handler_table_unlock_irq(h);
        return;
    }
    // Only the shared signals this thread could have taken are handed on; for those it blocked, it
    // was not the chosen taker.
    signal_shared_hand_over(t, ~t->blocked.bits);
    // A thread leaving during a group stop still pays its share of the count. If it was the last
    // one awaited, the stop completes here and the notice falls to it.
    bool notify = (t->job_control_flags & jobctl_stop_pending) && jobctl_stop_participate(t);
    handler_table_unlock_irq(h);
    if (notify) {
        rwlock_read_acquire_irq(&task_list_lock);
        parent_notify_stopped(t, false, child_stopped);
        rwlock_read_release_irq(&task_list_lock);
    }
}

// Blocks the action's mask for the handler's run, plus the signal itself unless no-defer is set:
// signal 10 with an empty mask adds 0x200.
void signal_handler_entered(const signal_action* action, int sig) {
    task_record* t = current_task();
    signal_set set = {t->blocked.bits | action->mask.bits};
    if (!(action->flags & signal_action_no_defer)) set.bits |= signal_bit(sig);
    blocked_mask_set(&set);
}

}  // namespace kern
