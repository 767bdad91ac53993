// Waiting for children: a waiter sleeps on its process's child-wait queue and scans the
// children of every thread of its process until one has an end, a stop or a continuation to
// report. Collecting an ended child exchanges its exit phase from zombie to dead, so among
// racing waiters exactly one reaps it.
#include "base/rwlock.h"
#include "base/security_hooks.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "core/identity/credentials.h"
#include "core/process/process_control.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/task_exit.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/process/wait_child.h"

#include "core/signals/trace.h"
#include "sched/core/cpu_times.h"
#include "sched/core/sched_trace.h"

namespace kern {

namespace {

// Child-class codes of the information record.

bool id_matches(const wait_request* r, task_record* p) {
    switch (r->id_type) {
    case wait_id_any: return true;
    case wait_id_task: return task_id_record(p, id_link_task) == r->id;
    case wait_id_group: return task_id_record(p, id_link_group) == r->id;
    case wait_id_session: return task_id_record(p, id_link_session) == r->id;
    default: return false;
    }
}

// A child counts as a clone child when its exit signal is not SIGCHLD. Unless wait_all_children
// lets both kinds through, the two sides must agree: a child with exit signal 0 passes only with
// wait_clone_children set, one with SIGCHLD only with it clear.
bool eligible(const wait_request* r, task_record* p) {
    if (!id_matches(r, p)) return false;
    if (r->options & wait_all_children) return true;
    return (p->exit_notify_signal != sig_chld) == bool(r->options & wait_clone_children);
}

// Runs on the waker's side, with the child that has news as the key. Returning 0 leaves this
// waiter asleep, so children it did not ask for cost it no rescan. Only the id and the parent
// thread are tested; wait_examine_child makes the full choice after the wake-up.
int wait_wake_filter(wait_entry_record* entry, u32 mode, int flags, void* key) {
    auto* r = container_of(entry, wait_request, entry);
    auto* child = static_cast<task_record*>(key);
    if (child) {
        if (!id_matches(r, child)) return 0;
        if ((r->options & wait_this_thread_only) && child->parent != entry->private_data) return 0;
    }
    return wait_entry_default_wake(entry, mode, flags, key);
}

// Splits an exit word: the low 7 bits hold the ending signal, bit 7 marks a core dump, bits 8 to
// 15 hold the exit value. 0x0300 gives child_exited with 3, 0x0009 child_killed with 9, 0x008b
// child_dumped with 11.
void decode(u32 word, u32* code, u32* status) {
    if ((word & 0x7f) == 0) {
        *code = child_exited;
        *status = (word >> 8) & 0xff;
    } else {
        *code = (word & 0x80) ? child_dumped : child_killed;
        *status = word & 0x7f;
    }
}

// Writes the six information words (signal, error, code, id, user, status).
int info_write(uptr address, u32 code, s32 pid, u32 uid, u32 status) {
    // A null address means that no record is wanted, which counts as success.
    if (!address) return 0;
    u32 words[6] = {code ? u32(sig_chld) : 0, 0, code, u32(pid), uid, status};
    return copy_to_user_space(reinterpret_cast<void*>(address), words, sizeof(words)) ? -efault : 0;
}

int usage_write(wait_request* r, task_record* p) {
    if (!r->usage_address) return 0;
    resource_usage_record self, children;
    rusage_fill(p, rusage_self, &self);
    rusage_fill(p, rusage_children, &children);
    u32* a = reinterpret_cast<u32*>(&self);
    const u32* b = reinterpret_cast<const u32*>(&children);
    for (u32 i = 0; i < sizeof(self) / 4; i++)
        if (i != 1 && i != 3 && i != 4) a[i] += b[i];
    // Microseconds carry into seconds.
    for (int i : {0, 2})
        if (a[i + 1] >= 1000000) {
            a[i + 1] -= 1000000;
            a[i]++;
        }
    if (children.max_resident_kb > self.max_resident_kb) self.max_resident_kb = children.max_resident_kb;
    return copy_to_user_space(reinterpret_cast<void*>(r->usage_address), &self, sizeof(self)) ? -efault : 0;
}

int status_write(wait_request* r, u32 status) {
    if (!r->status_address) return 0;
    return user_write_4(reinterpret_cast<void*>(r->status_address), status) ? -efault : 0;
}

// Reports an event without consuming it; drops the use of p the caller took.
s32 report_keep(wait_request* r, task_record* p, s32 pid, u32 uid, u32 code, u32 status, u32 word) {
    // Each write is tried only while the earlier ones succeeded, but the use of p is dropped in
    // either case. The status word is written only for callers without an information record.
    int err = usage_write(r, p);
    if (!err && !r->info_address) err = status_write(r, word);
    if (!err) err = info_write(r->info_address, code, pid, uid, status);
    task_record_put(p);
    return err ? err : pid;
}

// Folds an ended process into the totals of the one that reaps it: p's own counters, those
// gathered in its process record, and those it had collected from its own children. It must run
// once per process, or the usage counts twice.
void child_totals_add(task_record* parent, task_record* p) {
    process_signal_record* ps = parent->signal_record;
    process_signal_record* cs = p->signal_record;
    if (!ps || !cs || !parent->handler_table) return;
    u32 user, system;
    process_cpu_times_scaled(p, &user, &system);
    // Threads of the parent can reap different children at the same time under the shared read
    // lock, so the additions need a lock of their own.
    spinlock_irqsave_guard g(&parent->handler_table->lock);
    ps->children_user_time += user + cs->children_user_time;
    ps->children_system_time += system + cs->children_system_time;
    ps->children_guest_time += p->guest_time + cs->guest_time + cs->children_guest_time;
    ps->children_minor_faults += p->minor_faults + cs->minor_faults + cs->children_minor_faults;
    ps->children_major_faults += p->major_faults + cs->major_faults + cs->children_major_faults;
    ps->children_voluntary_switches += p->voluntary_switches + cs->voluntary_switches + cs->children_voluntary_switches;
    ps->children_involuntary_switches +=
        p->involuntary_switches + cs->involuntary_switches + cs->children_involuntary_switches;
    // Divided by 512 to match the block totals, so 4096 adds 8 and a remainder is dropped.
    ps->children_blocks_in += u32(p->io_accounting[4] / 512) + cs->blocks_in + cs->children_blocks_in;
    ps->children_blocks_out += u32(p->io_accounting[5] / 512) + cs->blocks_out + cs->children_blocks_out;
    u32 maxrss = cs->max_resident > cs->children_max_resident ? cs->max_resident : cs->children_max_resident;
    if (maxrss > ps->children_max_resident) ps->children_max_resident = maxrss;
    for (int i = 0; i < 7; i++) ps->io_accounting[i] += p->io_accounting[i] + cs->io_accounting[i];
}

// Entered with task_list_lock held for reading; a non-zero result means the lock is released.
s32 zombie_collect(wait_request* r, task_record* p) {
    if (!(r->options & wait_exited)) return 0;
    s32 pid = task_number_ns(p, id_link_task, task_id_namespace(current_task()));
    u32 uid = p->real_credentials->real_uid;
    process_signal_record* sig = p->signal_record;
    if (r->options & wait_no_reap) {
        // The child stays a zombie that another waiter may reap once the lock is released, so a
        // use is taken first; report_keep drops it.
        task_record_get(p);
        rwlock_read_release(&task_list_lock);
        u32 code, status;
        decode(p->exit_status_word, &code, &status);
        return report_keep(r, p, pid, uid, code, status, p->exit_status_word);
    }
    // This exchange claims the child. The list lock is held only for reading, so several waiters
    // can get here together, and only the one that reads back zombie goes on. No other waiter can
    // reap p after that, so it needs no extra use once the lock is released.
    u32 old = __atomic_exchange_n(&p->exit_phase, exit_phase_dead, __ATOMIC_ACQ_REL);
    if (old != exit_phase_zombie) {
        if (old != exit_phase_dead) __builtin_trap();
        return 0;   // another waiter won
    }
    // A tracer outside the real parent's process collects only for itself: the parent still
    // hears of the end afterwards.
    bool traced_reap = task_traced(p) && p->parent && p->natural_parent &&
                       p->parent->signal_record != p->natural_parent->signal_record;
    // Runs only for a group leader collected on the real parent's side; a tracer from another
    // process must not get the child's usage added to its own totals.
    if (!traced_reap && p->leader_task == p) child_totals_add(current_task(), p);
    rwlock_read_release(&task_list_lock);
    // The child is already claimed, so a failed user write does not stop the steps below; the
    // caller gets the error instead of the number.
    int err = usage_write(r, p);
    u32 word = (sig && (sig->flags & process_flag_group_exit)) ? sig->group_exit_code : p->exit_status_word;
    if (!err) err = status_write(r, word);
    u32 code, status;
    decode(word, &code, &status);
    if (!err) err = info_write(r->info_address, code, pid, uid, status);
    if (traced_reap) {
        rwlock_write_acquire_irq(&task_list_lock);
        // The lock was released for the user writes, so the trace state is tested again before the
        // unlink.
        if (task_traced(p)) tracee_unlink(p);
        bool reap = true;
        if (p->exit_notify_signal >= 0) {
            // A true result means that the real parent wants no zombie, so p is reaped below.
            // Otherwise the phase goes back to zombie, still under the write lock, and the real
            // parent can collect the child in its turn. With a negative exit signal nobody is told
            // and p is reaped directly.
            reap = parent_notify_exit(p, p->exit_notify_signal);
            if (!reap) __atomic_store_n(&p->exit_phase, exit_phase_zombie, __ATOMIC_RELEASE);
        }
        rwlock_write_release_irq(&task_list_lock);
        if (!reap) return err ? err : pid;
    }
    task_reap(p);
    return err ? err : pid;
}

}  // namespace

// Judges one child with the list lock held for reading. Zero means nothing to report and the lock
// still held; a non-zero result is the child's number or an error, with the lock released. On the
// way it settles no_task_error, which decides whether wait_for_children may sleep.
s32 wait_examine_child(wait_request* r, int traced, task_record* p) {
    if (!eligible(r, p)) return 0;
    int err = security_task_wait(p);
    if (err) {
        // A refusal is remembered only while no waitable child has been seen. If all matching
        // children are refused, the wait ends with this error rather than -echild.
        if (r->no_task_error) r->no_task_error = err;
        return 0;
    }
    // Traced by someone in the real parent's own process: its stops go to the tracer only.
    bool traced_elsewhere = task_traced(p) && p->parent && p->natural_parent &&
                            p->parent->signal_record != p->natural_parent->signal_record;
    u32 phase = __atomic_load_n(&p->exit_phase, __ATOMIC_ACQUIRE);
    if (phase == exit_phase_dead) {
        // A tracer marks the child dead while collecting it and may turn it back into a zombie, so
        // the real parent must keep waiting instead of getting -echild.
        if (!traced && traced_elsewhere) r->no_task_error = 0;
        return 0;
    }
    if (phase == exit_phase_zombie) {
        if (!traced && task_traced(p)) {
            r->no_task_error = 0;
            return 0;
        }
        // A leader that ended before the other threads of its group is not collected yet, since
        // its process still runs. It has to wait until its thread list is empty; a thread that is
        // not a leader does not.
        if (p->leader_task != p || list_empty(&p->thread_group_link)) return zombie_collect(r, p);
        if (!traced || (r->options & (wait_continued | wait_exited))) r->no_task_error = 0;
    } else {
        // Parent and tracer are in one process here, so a scan of all its threads meets the child
        // again on the tracer's list, with traced set.
        if (!traced && task_traced(p) && !traced_elsewhere) return 0;
        r->no_task_error = 0;
    }
    process_signal_record* sig = p->signal_record;
    if (!sig || !p->handler_table) return 0;
    s32 pid = task_number_ns(p, id_link_task, task_id_namespace(current_task()));
    u32 uid = p->real_credentials->real_uid;
    if (traced || (r->options & wait_stopped)) {
        // A tracee's stop is its own and lies in its exit word; a job-control stop belongs to the
        // process and lies in the group code. A listening tracee reports nothing.
        auto stop_code = [&]() -> u32 {
            if (traced) {
                bool stopped = __atomic_load_n(&p->run_state, __ATOMIC_ACQUIRE) & task_state_stop_mask;
                return stopped && !(p->job_control_flags & jobctl_listening) ? p->exit_status_word : 0;
            }
            return (sig->flags & process_flag_stopped) ? sig->group_exit_code : 0;
        };
        u32 code;
        {
            // Reading and clearing under one lock hands each stop to a single waiter. With
            // wait_no_reap the code stays, so a later wait finds it again.
            spinlock_irqsave_guard g(&p->handler_table->lock);
            code = stop_code();
            if (code && !(r->options & wait_no_reap)) {
                if (traced) p->exit_status_word = 0;
                else sig->group_exit_code = 0;
            }
        }
        if (code) {
            s32 why = traced ? child_trapped : child_stopped;
            task_record_get(p);
            rwlock_read_release(&task_list_lock);
            // The status word of a stop has 0x7f in its low byte and the code above it: code 19
            // gives 0x137f.
            if (r->options & wait_no_reap) return report_keep(r, p, pid, uid, why, code & 0x7f, (code << 8) | 0x7f);
            int e = usage_write(r, p);
            if (!e) e = status_write(r, (code << 8) | 0x7f);
            if (!e) e = info_write(r->info_address, why, pid, uid, code & 0x7f);
            task_record_put(p);
            return e ? e : pid;
        }
    }
    // This first look takes no lock, so the flag is read again under it: another waiter may have
    // consumed the continuation in between.
    if ((r->options & wait_continued) && (sig->flags & process_flag_continued)) {
        bool had;
        {
            spinlock_irqsave_guard g(&p->handler_table->lock);
            had = sig->flags & process_flag_continued;
            if (had && !(r->options & wait_no_reap)) sig->flags &= ~process_flag_continued;
        }
        if (had) {
            task_record_get(p);
            rwlock_read_release(&task_list_lock);
            if (!r->info_address) {
                int e = usage_write(r, p);
                task_record_put(p);
                if (!e) e = status_write(r, 0xffff);
                return e ? e : pid;
            }
            return report_keep(r, p, pid, uid, child_continued, sig_cont, 0xffff);
        }
    }
    return 0;
}

s32 wait_for_children(wait_request* r) {
    task_record* self = current_task();
    process_signal_record* sig = self->signal_record;
    if (!sig) return -echild;
    tracepoint_fire(tracepoint_sched_process_wait, r->id);
    wait_entry_init(&r->entry, self, wait_wake_filter);
    // Queued before the first scan and kept queued across sleeps, so a child that changes during a
    // scan still finds this waiter.
    wait_entry_add(&sig->child_wait, &r->entry);
    s32 result;
    for (;;) {
        r->no_task_error = -echild;
        static constexpr int link_of[3] = {id_link_task, id_link_group, id_link_session};
        // An id without any task skips the scan and leaves -echild standing. The type is tested
        // first because wait_id_any has no entry in link_of.
        bool none = r->id_type < wait_id_any && (!r->id || !id_record_first_task(r->id, link_of[r->id_type]));
        if (!none) {
            // The state is set before the children are looked at. A wake-up that arrives after the
            // scan has passed its child then makes this thread runnable again and run_scheduler
            // returns; set after the scan, the state would overwrite that wake-up and the event
            // could be slept through.
            __atomic_store_n(&self->run_state, task_state_interruptible, __ATOMIC_SEQ_CST);
            rwlock_read_acquire(&task_list_lock);
            s32 found = 0;
            task_record* t = self;
            do {
                list_for_each_entry(p, &t->children, task_record, sibling_link) {
                    found = wait_examine_child(r, 0, p);
                    if (found) break;
                }
                if (!found && !traces_nobody(t)) {
                    list_for_each_entry(p, &t->traced_tasks, task_record, tracer_link) {
                        found = wait_examine_child(r, 1, p);
                        if (found) break;
                    }
                }
                if (found || (r->options & wait_this_thread_only)) break;
                t = thread_group_next(t);
            } while (t != self);
            // Whatever was found, wait_examine_child has already released the lock.
            if (found) {
                result = found;
                break;
            }
            rwlock_read_release(&task_list_lock);
        }
        // Zero means that a matching child exists but has no news. Only then is there something to
        // sleep for, and wait_no_hang returns that 0 instead.
        result = r->no_task_error;
        if (result || (r->options & wait_no_hang)) break;
        if (thread_flag_test(self->stack, tif_signal_pending)) {
            result = -erestart_sys;
            break;
        }
        run_scheduler();
    }
    __atomic_store_n(&self->run_state, task_state_running, __ATOMIC_SEQ_CST);
    wait_entry_remove(&sig->child_wait, &r->entry);
    return result;
}

void parent_wake_child_wait(task_record* task, task_record* parent) {
    // The child goes along as the key that wait_wake_filter tests.
    if (parent && parent->signal_record) wait_queue_wake_sync_keyed(&parent->signal_record->child_wait, 3, 1, task);
}

s32 wait4_call(s32 id, u32* user_status, u32 options, resource_usage_record* user_usage) {
    // 0xe0000000 covers wait_this_thread_only, wait_all_children and wait_clone_children.
    // wait_exited is refused from the caller and added below, since this call reports ends
    // unasked.
    if (options & ~(wait_no_hang | wait_stopped | wait_continued | 0xe0000000u)) return -einval;
    wait_request r{};
    r.options = options | wait_exited;
    r.status_address = uptr(user_status);
    r.usage_address = uptr(user_usage);
    // -1 takes any child, a lower id the group of the negated number (-500 is group 500), 0 the
    // caller's own group, and a positive id a single child.
    if (id == -1) {
        r.id_type = wait_id_any;
    } else if (id < -1) {
        // The lowest id has no positive counterpart: no group can match it.
        if (id == s32(0x80000000)) return -echild;
        r.id_type = wait_id_group;
        r.id = id_record_get_by_number(-id);
    } else if (id == 0) {
        r.id_type = wait_id_group;
        r.id = task_id_record_get(current_task(), id_link_group);
    } else {
        r.id_type = wait_id_task;
        r.id = id_record_get_by_number(id);
    }
    s32 result = wait_for_children(&r);
    // Held until now because the scan and the wake filter compare children against this record.
    id_record_put(r.id);
    return result;
}

s32 waitpid_call(s32 id, u32* user_status, u32 options) { return wait4_call(id, user_status, options, nullptr); }

s32 waitid_call(u32 type, s32 id, signal_info_record* user_info, u32 options, resource_usage_record* user_usage) {
    if (options & ~(wait_no_hang | wait_stopped | wait_exited | wait_continued | wait_no_reap)) return -einval;
    if (!(options & (wait_exited | wait_stopped | wait_continued))) return -einval;
    wait_request r{};
    r.options = options;
    r.info_address = uptr(user_info);
    r.usage_address = uptr(user_usage);
    switch (type) {
    case waitid_type_any: r.id_type = wait_id_any; break;
    case waitid_type_process:
    case waitid_type_group:
        if (id <= 0) return -einval;
        r.id_type = type == waitid_type_process ? wait_id_task : wait_id_group;
        r.id = id_record_get_by_number(id);
        break;
    default: return -einval;
    }
    s32 result = wait_for_children(&r);
    // The child's number travels in the information record, so success is plain 0. If wait_no_hang
    // found nothing, a record of zeros is written, which lets the caller tell the two cases apart.
    if (result > 0) result = 0;
    else if (result == 0 && user_info) result = info_write(uptr(user_info), 0, 0, 0, 0);
    id_record_put(r.id);
    return result;
}

}  // namespace kern
