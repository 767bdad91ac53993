// Generating signals: queued entries under the per-user pending limit, the ignore decision at
// send time, the choice of the thread that takes a process-wide signal, and the fatal shortcut
// that starts a group exit at once.
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/security_hooks.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/signals/signal_trace.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab.h"
#include "base/sched_api.h"
#include "core/process/task_life.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/waits/wait.h"

namespace kern {

// Moves a signal from a sender to a pending queue and wakes a thread for it. The public senders
// check the number, the permission or both, lock the target's handler table and meet in
// signal_send_core. There signal_prepare applies the effects a stop or continue has at send time
// and decides whether the signal is ignored, an entry is queued, and signal_complete picks the
// thread to wake or starts a group exit. Queues, actions and job-control words change under that
// table lock, while entries are charged to a per-user count until they are freed. POSIX timers use
// their own preallocated entry, which bypasses the allocation on each expiry.
u32 fatal_signal_report_switch;
// Optional hook, skipped when null; signal_force_info calls it before taking the lock.
void (*signal_force_observer)(int sig, const signal_info_record* info, task_record* task);

namespace {

slab_cache_record* entry_cache;

// Creates the cache on first use and returns null while the slab layer is not ready, which makes
// entry allocation fail. If two callers race, the compare-exchange picks one cache and the loser
// uses it too, so entries go back to the cache they came from in signal_queue_entry_free.
slab_cache_record* entry_cache_get() {
    slab_cache_record* c = __atomic_load_n(&entry_cache, __ATOMIC_ACQUIRE);
    if (c || !slab_ready()) return c;
    c = slab_cache_create("queued_signal_entry", sizeof(queued_signal_entry), 0, 0, nullptr);
    slab_cache_record* expected = nullptr;
    if (c && !__atomic_compare_exchange_n(&entry_cache, &expected, c, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return expected;
    return c;
}

bool task_is_traced(const task_record* t) { return t->trace_flags & 0x1; }
bool task_stopped_or_traced(const task_record* t) {
    return __atomic_load_n(&t->run_state, __ATOMIC_RELAXED) & (task_state_stopped | task_state_traced);
}
bool on_cpu(const task_record* t) { return __atomic_load_n(&t->running_on_cpu, __ATOMIC_RELAXED); }

// Signals count from 1 and the table from 0; sig must be in 1 to 64.
u32 handler_of(const task_record* t, int sig) { return t->handler_table->actions[sig - 1].handler; }

// Removes every instance of the signals in mask from a queue; whether any was pending.
bool queue_remove(pending_signal_queue* q, u64 mask) {
    // An entry is not queued without its bit, so a clear bit saves the walk over the list.
    u64 had = q->signals.bits & mask;
    if (!had) return false;
    q->signals.bits &= ~mask;
    list_for_each_safe(pos, tmp, &q->queued) {
        auto* e = list_entry(pos, queued_signal_entry, link);
        if (signal_number_ok(e->info.signal_number) && (signal_bit(e->info.signal_number) & mask)) {
            list_del_init(&e->link);
            signal_queue_entry_free(e);
        }
    }
    return true;
}

// Visits t first and then the others, so a process with one thread gets one call. The caller must
// hold a lock that keeps the thread list steady.
template <typename F>
void for_each_thread(task_record* t, F f) {
    task_record* p = t;
    do {
        f(p);
        p = thread_group_next(p);
    } while (p != t);
}

// Says whether waking p for sig makes sense. sig_kill passes even a stopped or traced thread. For
// others, a thread that is off the CPU with the pending flag already set is passed over, since it
// is busy with an earlier signal.
bool task_wants(int sig, task_record* p) {
    if (p->blocked.bits & signal_bit(sig)) return false;
    if (p->task_flags & task_flag_exiting) return false;
    if (sig == sig_kill) return true;
    if (task_stopped_or_traced(p)) return false;
    return on_cpu(p) || !thread_flag_test(p->stack, tif_signal_pending);
}

bool sig_ignored(int sig, task_record* t, bool forced) {
    // A blocked signal is kept even if ignored now, as its action may change before it is
    // unblocked. The mask saved by a wait counts as well.
    if ((t->blocked.bits | t->wait_saved_blocked.bits) & signal_bit(sig)) return false;
    u32 h = handler_of(t, sig);
    bool ignored = (t->signal_record->flags & process_flag_unkillable && h == signal_handler_default && !forced) ||
                   h == signal_handler_ignore ||
                   (h == signal_handler_default && signal_in(signal_classes_ignored, sig));
    if (!ignored) return false;
    // A traced task gets the signal queued anyway, so that its tracer can see it at delivery.
    return !task_is_traced(t);
}

// The number is the one the target would see for the sender in its own namespace; without a
// current task it is 0.
s32 sender_tgid_in(task_record* target) {
    task_record* cur = current_task();
    if (!cur) return 0;
    return task_process_number_ns(cur, task_id_namespace(target));
}

u32 sender_uid() {
    task_record* cur = current_task();
    return cur && cur->active_credentials ? cur->active_credentials->real_uid : 0;
}

void info_kill(signal_info_record* i, int sig, s32 code, s32 pid, u32 uid) {
    memset(i, 0, sizeof(*i));
    i->signal_number = sig;
    i->code = code;
    i->sender_pid = pid;
    i->sender_uid = uid;
}

}  // namespace

// ---------------------------------------------------------------- entries

void signal_entry_cache_init() { entry_cache_get(); }

// Charges the entry to the task's user first and checks afterwards, so that parallel senders
// cannot all slip under the limit. With a limit of 100 and 100 entries charged, the count becomes
// 101 and the entry is refused unless override_limit is set. The entry owns a reference to the
// user record until it is freed.
queued_signal_entry* signal_queue_entry_alloc(int sig, task_record* task, u32 alloc_flags, bool override_limit) {
    rcu_reader_enter();
    per_user_record* user = user_record_get(task->real_credentials->user);
    rcu_reader_exit();
    s32 count = __atomic_add_fetch(&user->pending_signals, 1, __ATOMIC_ACQ_REL);
    queued_signal_entry* e = nullptr;
    u32 limit = task->signal_record ? task->signal_record->limits[resource_limit_pending_signals].current : 0;
    if (override_limit || limit == resource_unlimited || u32(count) <= limit) {
        if (slab_cache_record* c = entry_cache_get())
            e = static_cast<queued_signal_entry*>(slab_cache_alloc_plain(c, allocation_flags(alloc_flags)));
    } else if (fatal_signal_report_switch) {
        static ratelimit_state rs = KERN_RATELIMIT_INIT(500, 10);
        task_record* cur = current_task();
        if (ratelimit_allow(&rs, __func__))
            log_printf(KERN_INFO "%s/%d: signal %d dropped: pending-signal limit reached\n",
                       cur ? cur->command_name : "?", cur ? cur->id_number : 0, sig);
    }
    // Covers both the limit and a failed allocation: the charge and the user reference are undone
    // together.
    if (!e) {
        __atomic_sub_fetch(&user->pending_signals, 1, __ATOMIC_ACQ_REL);
        user_record_put(user);
        return nullptr;
    }
    list_init(&e->link);
    e->flags = 0;
    e->owner = user;
    return e;
}

void signal_queue_entry_free(queued_signal_entry* e) {
    // An entry owned by a POSIX timer outlives its time in the queue. This lets the dequeue and
    // flush paths call this function for every entry without freeing the timer's own.
    if (e->flags & queued_entry_preallocated) return;
    __atomic_sub_fetch(&e->owner->pending_signals, 1, __ATOMIC_ACQ_REL);
    user_record_put(e->owner);
    cache_object_free(entry_cache, e);
}

// ---------------------------------------------------------------- locking

signal_handler_table* task_handler_table_lock(task_record* task, u32* saved_flags) {
    // Returns with the lock held and interrupts off, or null when the task has given up its table.
    // The table can be swapped between reading the pointer and getting its lock, so the pointer is
    // read again under the lock and a mismatch starts over. The RCU section keeps the old table's
    // memory valid meanwhile.
    for (;;) {
        u32 f = irq_save();
        rcu_reader_enter();
        signal_handler_table* h = __atomic_load_n(&task->handler_table, __ATOMIC_ACQUIRE);
        if (!h) {
            rcu_reader_exit();
            irq_restore(f);
            return nullptr;
        }
        spinlock_acquire(&h->lock);
        if (__atomic_load_n(&task->handler_table, __ATOMIC_ACQUIRE) == h) {
            rcu_reader_exit();
            *saved_flags = f;
            return h;
        }
        spinlock_release(&h->lock);
        rcu_reader_exit();
        irq_restore(f);
    }
}

void task_handler_table_unlock(signal_handler_table* table, u32 saved_flags) {
    spinlock_release_irqrestore(&table->lock, saved_flags);
}

// ---------------------------------------------------------------- waking and choosing

void signal_wake(task_record* t, u32 extra_states) {
    // The flag goes up before the wake, so the woken task finds it. If no sleeper was woken, the
    // task may be running, and the kick makes its CPU notice the flag.
    thread_flag_set(t->stack, tif_signal_pending);
    if (!task_try_wake(t, task_state_interruptible | extra_states, 0)) task_kick_cpu(t);
}

void signal_wake_quiet(task_record* t) {
    if (signal_pending_recalc(t)) task_try_wake(t, task_state_interruptible, 0);
}

// The stop and continue effects happen even when the signal is then blocked or ignored, so an
// ignored sig_cont still resumes a stopped process. Returns false if the signal should be dropped.
int signal_prepare(int sig, task_record* t, bool forced) {
    process_signal_record* s = t->signal_record;
    if (s->flags & process_flag_group_exit) {
        // A dying process cancels nothing.
    } else if (signal_in(signal_classes_stop, sig)) {
        // A new stop cancels pending continues, and the branch below does the reverse, so the
        // later of the two wins.
        queue_remove(&s->shared_pending, signal_bit(sig_cont));
        for_each_thread(t, [](task_record* p) { queue_remove(&p->pending, signal_bit(sig_cont)); });
    } else if (sig == sig_cont) {
        queue_remove(&s->shared_pending, signal_classes_stop);
        for_each_thread(t, [](task_record* p) {
            // Also clears the mark of a dequeued stop signal, so a thread between taking a stop
            // signal and acting on it does not stop after this continue.
            jobctl_clear_pending(p, jobctl_stop_pending);
            queue_remove(&p->pending, signal_classes_stop);
            // A seized thread's tracer hears of the continue through a notify trap (a
            // listening thread is woken from its traced stop for it).
            if (p->trace_flags & 0x10000) {
                if (jobctl_set_pending(p, jobctl_trap_notify))
                    signal_wake(p, (p->job_control_flags & jobctl_listening) ? task_state_traced : 0);
            } else {
                task_try_wake(p, task_state_stopped, 0);
            }
        });
        // The notice is just recorded here; the first thread back in signal_next_for_delivery
        // sends it. A stop still being counted was not yet reported, so the parent hears of the
        // stop instead of the continue.
        if (s->flags & process_flag_stopped) {
            process_flags_set_stop_state(s, process_flag_continued | process_flag_report_continued);
            s->group_stop_count = 0;
            s->group_exit_code = 0;
        } else if (s->group_stop_count) {
            process_flags_set_stop_state(s, process_flag_continued | process_flag_report_stopped);
            s->group_stop_count = 0;
            s->group_exit_code = 0;
        }
    }
    return !sig_ignored(sig, t, forced);
}

// The signal is already in its queue. If no thread wants it, this returns without a wake and the
// signal stays pending until a thread can take it.
void signal_complete(int sig, task_record* p, bool group) {
    process_signal_record* s = p->signal_record;
    task_record* t = nullptr;
    if (task_wants(sig, p)) {
        t = p;
    } else if (!group || list_empty(&p->thread_group_link)) {
        return;
    } else {
        // The search starts from the thread chosen last time and goes round the group once; start
        // is not null, so the loop ends when it returns there.
        task_record* start = s->current_target ? s->current_target : p;
        task_record* c = start;
        do {
            if (task_wants(sig, c)) {
                t = c;
                break;
            }
            c = thread_group_next(c);
        } while (c != start);
        if (!t) return;
        s->current_target = t;
    }
    // A signal whose default is to kill without a dump starts the group exit at once instead of
    // waiting for its taker to run. For sig_term, group_exit_code becomes 15 and each thread gets
    // a private sig_kill. Core signals go the normal way, because the taker has to write the dump.
    // A traced taker is spared unless the signal is sig_kill, so the tracer can step in.
    if (!signal_in(signal_classes_ignored | signal_classes_stop | signal_classes_core, sig) &&
        handler_of(t, sig) == signal_handler_default &&
        !(s->flags & (process_flag_unkillable | process_flag_group_exit)) &&
        !(t->wait_saved_blocked.bits & signal_bit(sig)) && (sig == sig_kill || !task_is_traced(t))) {
        s->flags = process_flag_group_exit;
        s->group_exit_code = u32(sig);
        s->group_stop_count = 0;
        for_each_thread(p, [](task_record* o) {
            // Pending stops and traps are dropped first; otherwise a thread could stop on its way
            // to dying.
            jobctl_clear_pending(o, jobctl_pending_mask);
            o->pending.signals.bits |= signal_bit(sig_kill);
            signal_wake(o, task_state_wakekill);
        });
        return;
    }
    signal_wake(t, sig == sig_kill ? task_state_wakekill : 0);
}

// ---------------------------------------------------------------- sending

int signal_send_core(int sig, signal_info_record* info, task_record* t, bool group) {
    // Every send ends up here or in the timer path, and both edit queues without locking
    // themselves; a caller that forgot the lock is stopped at once.
    if (!spinlock_is_held(&t->handler_table->lock)) __builtin_trap();
    bool forced = info == signal_info_forced;
    if (!signal_prepare(sig, t, forced)) {
        tracepoint_fire(tracepoint_signal_generate, sig, info, t, int(group), int(signal_generate_ignored));
        return 0;
    }
    pending_signal_queue* q = group ? &t->signal_record->shared_pending : &t->pending;
    // Classic signals merge: a second sig_term before the first is taken adds nothing. Signals
    // from 32 up queue one entry per send.
    if (!signal_is_realtime(sig) && (q->signals.bits & signal_bit(sig))) {
        tracepoint_fire(tracepoint_signal_generate, sig, info, t, int(group), int(signal_generate_already_pending));
        return 0;
    }
    int result = signal_generate_delivered;
    // A forced signal allocates nothing and sets just its bit, so it cannot fail for lack of
    // memory.
    if (!forced) {
        // Classic signals from the kernel or a plain kill may exceed the user's limit; realtime
        // ones and records with a negative code may not.
        bool override = !signal_is_realtime(sig) && (signal_info_is_marker(info) || info->code >= 0);
        queued_signal_entry* e = signal_queue_entry_alloc(sig, t, alloc_atomic, override);
        if (e) {
            list_add_tail(&e->link, &q->queued);
            if (info == signal_info_none) {
                info_kill(&e->info, sig, code_user, sender_tgid_in(t), sender_uid());
            } else if (info == signal_info_private) {
                info_kill(&e->info, sig, code_kernel, 0, 0);
            } else {
                // Zeroing first matters, since the copy may be shorter than the record and the
                // rest would hold old memory.
                memset(&e->info, 0, sizeof(e->info));
                memcpy(&e->info, info, signal_info_copy_size(info->code));
            }
        } else if (!signal_info_is_marker(info) && signal_is_realtime(sig) && info->code != code_user) {
            tracepoint_fire(tracepoint_signal_generate, sig, info, t, int(group), int(signal_generate_overflow));
            return -eagain;
        } else if (!signal_info_is_marker(info)) {
            result = signal_generate_info_lost;
        }
    }
    wait_head_record* w = &t->handler_table->signal_file_waiters;
    if (wait_head_has_waiters(w)) wait_queue_wake(w, task_interruptible | task_uninterruptible, 1, nullptr);
    q->signals.bits |= signal_bit(sig);
    signal_complete(sig, t, group);
    tracepoint_fire(tracepoint_signal_generate, sig, info, t, int(group), result);
    return 0;
}

// Returns -esrch when the task has no handler table any more, and 0 also for a signal that was
// ignored or merged.
int signal_send_info(int sig, signal_info_record* info, task_record* t, bool group) {
    if (!signal_number_ok(sig)) return -einval;
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return -esrch;
    int r = signal_send_core(sig, info, t, group);
    task_handler_table_unlock(h, f);
    return r;
}

int signal_send_info_task(int sig, signal_info_record* info, task_record* t) {
    return signal_send_info(sig, info, t, false);
}

int signal_send(int sig, task_record* t, bool private_info) {
    return signal_send_info_task(sig, private_info ? signal_info_private : signal_info_none, t);
}

// Signal 0 passes the range check and serves as a probe: permission is tested and nothing is sent.
int signal_send_permitted(int sig, signal_info_record* info, task_record* t) {
    if (sig < 0 || sig > signal_count) return -einval;
    if (!signal_info_from_kernel(info)) {
        task_record* cur = current_task();
        if (!cur || cur->signal_record != t->signal_record) {
            const credentials* s = cur->active_credentials;
            const credentials* tc = t->real_credentials;
            // The sender's real or effective uid must equal the target's real or saved uid in the
            // same user namespace: a sender with real uid 1000 reaches a target with saved uid
            // 1000. The target's effective uid is not looked at. The kill capability overrides
            // this.
            bool ok = (s->user_ns == tc->user_ns &&
                       (s->effective_uid == tc->saved_uid || s->effective_uid == tc->real_uid ||
                        s->real_uid == tc->saved_uid || s->real_uid == tc->real_uid)) ||
                      task_capability_test(cur, tc->user_ns, capability_kill);
            if (!ok) {
                process_id_record* ts = task_id_record(t, id_link_session);
                // sig_cont gets an exception within the sender's own session, so a shell can
                // resume jobs that changed their uid.
                if (sig != sig_cont || (ts && ts != task_id_record(cur, id_link_session))) return -eperm;
            }
        }
    }
    return security_task_kill(t, info, sig, 0);
}

int signal_send_group(int sig, signal_info_record* info, task_record* t) {
    rcu_reader_enter();
    int r = signal_send_permitted(sig, info, t);
    rcu_reader_exit();
    if (r || !sig) return r;
    return signal_send_info(sig, info, t, true);
}

// For callers that already hold the table lock; there is no permission check here.
int signal_send_group_locked(int sig, signal_info_record* info, task_record* t) {
    if (!signal_number_ok(sig)) return -einval;
    return signal_send_core(sig, info, t, true);
}

int signal_send_by_id(int sig, signal_info_record* info, process_id_record* id) {
    for (;;) {
        rcu_reader_enter();
        task_record* t = id_record_first_task(id, id_link_task);
        int r = -esrch;
        if (t) {
            task_record_get(t);
            rcu_reader_exit();
            r = signal_send_group(sig, info, t);
            bool same = false;
            // The task may have exited while the id passed to another one, as when a thread takes
            // over the leader's number in an exec. If the id now leads elsewhere, the send is
            // retried. The reference on t keeps its address from being reused, which makes the
            // comparison valid.
            if (r == -esrch) {
                rcu_reader_enter();
                same = id_record_first_task(id, id_link_task) == t;
                rcu_reader_exit();
            }
            task_record_put(t);
            if (r != -esrch || same) return r;
            continue;
        }
        rcu_reader_exit();
        return r;
    }
}

int signal_send_by_number_info(int sig, signal_info_record* info, s32 number) {
    rcu_reader_enter();
    process_id_record* id = id_record_lookup(number);
    // The reference is taken inside the RCU section; after it ends, the record could otherwise be
    // freed under the send.
    if (id) id_record_get(id);
    rcu_reader_exit();
    if (!id) return -esrch;
    int r = signal_send_by_id(sig, info, id);
    id_record_put(id);
    return r;
}

int signal_send_by_number(s32 number, int sig, bool private_info) {
    return signal_send_by_number_info(sig, private_info ? signal_info_private : signal_info_none, number);
}

// The caller holds task_list_lock for the walk. One success is enough for 0: results of -eperm, 0
// and -eperm give 0, while with no success the last error is returned.
int signal_send_process_group_locked(int sig, signal_info_record* info, process_id_record* group) {
    if (!group) return -esrch;
    bool any = false, ok = false;
    int last = -esrch;
    for (hash_link* l = hash_first(&group->tasks[id_link_group]); l; l = hash_next(l)) {
        task_record* p = container_of(l, task_record, id_links[id_link_group].link);
        any = true;
        int r = signal_send_group(sig, info, p);
        if (!r) ok = true;
        else last = r;
    }
    if (!any) return -esrch;
    return ok ? 0 : last;
}

int signal_send_process_group(process_id_record* group, int sig, bool private_info) {
    rwlock_read_acquire_irq(&task_list_lock);
    int r = signal_send_process_group_locked(sig, private_info ? signal_info_private : signal_info_none, group);
    rwlock_read_release_irq(&task_list_lock);
    return r;
}

int signal_send_to_process(s32 tgid, s32 tid, int sig, signal_info_record* info) {
    rcu_reader_enter();
    task_record* t = task_by_number(tid);
    // Checking the process number too guards against a thread number that has been reused in
    // another process; a tgid of 0 or less skips the check.
    if (!t || (tgid > 0 && task_process_number_ns(t, nullptr) != tgid)) {
        rcu_reader_exit();
        return -esrch;
    }
    task_record_get(t);
    int r = signal_send_permitted(sig, info, t);
    rcu_reader_exit();
    if (!r && sig) {
        r = signal_send_info(sig, info, t, false);
        if (r == -esrch) r = 0;   // the thread is exiting
    }
    task_record_put(t);
    return r;
}

// The record can live on the stack because signal_send_core copies it into the queued entry.
int signal_send_to_thread(s32 tgid, s32 tid, int sig) {
    signal_info_record info;
    info_kill(&info, sig, code_thread_kill, task_process_number_ns(current_task(), nullptr), sender_uid());
    return signal_send_to_process(tgid, tid, sig, &info);
}

// Judges by the credentials passed in rather than those of the running task, with no exception for
// a capability or a shared session. No reference is taken on the task, so the RCU section has to
// span the whole send.
int signal_send_with_creds(int sig, signal_info_record* info, process_id_record* id, const credentials* c,
                           u32 security_id) {
    if (sig < 0 || sig > signal_count) return -einval;
    rcu_reader_enter();
    task_record* t = id_record_first_task(id, id_link_task);
    if (!t) {
        rcu_reader_exit();
        return -esrch;
    }
    int r = 0;
    if (signal_info_is_marker(info) ? info == signal_info_none : info->code <= 0) {
        const credentials* tc = t->real_credentials;
        if (c->user_ns != tc->user_ns ||
            !(c->effective_uid == tc->saved_uid || c->effective_uid == tc->real_uid || c->real_uid == tc->saved_uid ||
              c->real_uid == tc->real_uid))
            r = -eperm;
    }
    if (!r) r = security_task_kill(t, info, sig, security_id);
    if (!r && sig) {
        u32 f;
        signal_handler_table* h = task_handler_table_lock(t, &f);
        if (h) {
            r = signal_send_core(sig, info, t, true);
            task_handler_table_unlock(h, f);
        } else {
            r = -esrch;
        }
    }
    rcu_reader_exit();
    return r;
}

// Sends a signal the task cannot escape. If it is ignored or blocked, the action falls back to the
// default and the signal is unblocked, so a blocked sig_segv ends the process instead of staying
// pending. A handler that is set and not blocked is kept.
int signal_force_info(int sig, signal_info_record* info, task_record* t) {
    if (!signal_number_ok(sig)) return -einval;
    if (signal_force_observer) signal_force_observer(sig, info, t);
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return -esrch;
    signal_action& a = h->actions[sig - 1];
    bool blocked = t->blocked.bits & signal_bit(sig);
    if (a.handler == signal_handler_ignore || blocked) {
        a.handler = signal_handler_default;
        if (blocked) {
            t->blocked.bits &= ~signal_bit(sig);
            signal_pending_recalc(t);
        }
    }
    // Without this, the default action would be skipped for an unkillable process, which would
    // then run into the same fault again.
    if (a.handler == signal_handler_default) t->signal_record->flags &= ~process_flag_unkillable;
    int r = signal_send_core(sig, info, t, false);
    task_handler_table_unlock(h, f);
    return r;
}

int signal_force(int sig, task_record* t) { return signal_force_info(sig, signal_info_private, t); }

int signal_force_segv(int sig, task_record* t) {
    // If the failing signal was sig_segv itself, its handler is dropped, otherwise the handler's
    // setup could fail over and over.
    if (sig == sig_segv) {
        u32 f;
        if (signal_handler_table* h = task_handler_table_lock(t, &f)) {
            h->actions[sig_segv - 1].handler = signal_handler_default;
            task_handler_table_unlock(h, f);
        }
    }
    signal_force_info(sig_segv, signal_info_private, t);
    return 0;
}

// The result counts the other threads, including those already exiting, which are not signalled.
// The caller holds the table lock.
int threads_kill_others(task_record* t) {
    t->signal_record->group_stop_count = 0;
    int n = 0;
    for (task_record* o = thread_group_next(t); o != t; o = thread_group_next(o)) {
        jobctl_clear_pending(o, jobctl_pending_mask);
        n++;
        if (o->exit_phase) continue;
        o->pending.signals.bits |= signal_bit(sig_kill);
        signal_wake(o, task_state_wakekill);
    }
    return n;
}

// Offers the signals in set to the other threads, each to the first one that does not block it.
// With 10 and 12 pending, a thread that blocks 12 is woken for 10, and the search goes on for 12.
// Signals that everyone blocks stay in the shared queue.
void signal_shared_hand_over(task_record* t, u64 set) {
    u64 pending = t->signal_record->shared_pending.signals.bits & set;
    for (task_record* o = thread_group_next(t); pending && o != t; o = thread_group_next(o)) {
        if (o->task_flags & task_flag_exiting) continue;
        u64 takes = pending & ~o->blocked.bits;
        if (!takes) continue;
        pending &= ~takes;
        if (!signal_pending_recalc(o)) continue;
        signal_wake(o, 0);
    }
}

// ---------------------------------------------------------------- POSIX-timer entries

queued_signal_entry* signal_timer_entry_alloc() {
    // The user limit applies here, when the timer is made, so a later expiry needs no memory. The
    // number -1 is a placeholder until the timer fills in its own.
    queued_signal_entry* e = signal_queue_entry_alloc(-1, current_task(), alloc_kernel, false);
    if (e) e->flags |= queued_entry_preallocated;
    return e;
}

void signal_timer_entry_free(queued_signal_entry* e) {
    if (!(e->flags & queued_entry_preallocated)) __builtin_trap();
    u32 f;
    // The table lock makes clearing the flag and testing the link one step against a dequeue. An
    // entry still queued is left alone; with its flag gone, whoever takes it off the queue frees
    // it.
    signal_handler_table* h = task_handler_table_lock(current_task(), &f);
    e->flags &= ~queued_entry_preallocated;
    bool queued = !list_empty(&e->link);
    if (h) task_handler_table_unlock(h, f);
    if (!queued) signal_queue_entry_free(e);
}

// Returns 0 when queued or counted as an overrun, 1 when ignored and -1 when the task has no
// table.
int signal_timer_entry_queue(queued_signal_entry* e, task_record* t, bool group) {
    if (!(e->flags & queued_entry_preallocated)) __builtin_trap();
    int sig = e->info.signal_number;
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return -1;
    int r = 0;
    int result = signal_generate_delivered;
    if (!signal_prepare(sig, t, false)) {
        r = 1;
        result = signal_generate_ignored;
    } else if (!list_empty(&e->link)) {
        if (e->info.code != code_posix_timer) __builtin_trap();
        // One timer has one entry, so an expiry that finds it still queued just counts. Three
        // expiries before delivery leave an overrun of 2.
        e->info.overrun++;
        result = signal_generate_already_pending;
    } else {
        e->info.overrun = 0;
        wait_head_record* w = &h->signal_file_waiters;
        if (wait_head_has_waiters(w)) wait_queue_wake(w, task_interruptible | task_uninterruptible, 1, nullptr);
        pending_signal_queue* q = group ? &t->signal_record->shared_pending : &t->pending;
        list_add_tail(&e->link, &q->queued);
        q->signals.bits |= signal_bit(sig);
        signal_complete(sig, t, group);
    }
    tracepoint_fire(tracepoint_signal_generate, sig, &e->info, t, int(group), result);
    task_handler_table_unlock(h, f);
    return r;
}

// ---------------------------------------------------------------- queue maintenance

void signal_queue_flush(pending_signal_queue* q) {
    // The caller holds the lock that guards q. Timer-owned entries are unlinked but survive, as
    // signal_queue_entry_free skips them.
    q->signals.bits = 0;
    list_for_each_safe(pos, tmp, &q->queued) {
        auto* e = list_entry(pos, queued_signal_entry, link);
        list_del_init(&e->link);
        signal_queue_entry_free(e);
    }
}

void signal_flush_all_locked(task_record* t) {
    thread_flag_clear(t->stack, tif_signal_pending);
    signal_queue_flush(&t->pending);
    signal_queue_flush(&t->signal_record->shared_pending);
}

void signal_flush_all(task_record* t) {
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return;
    signal_flush_all_locked(t);
    task_handler_table_unlock(h, f);
}

// Ignoring every signal as well as emptying the queues keeps later unblocked sends from reaching
// the thread, since signal_prepare drops them.
void signal_flush_kernel_thread() {
    task_record* t = current_task();
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return;
    for (auto& a : h->actions) a.handler = signal_handler_ignore;
    signal_flush_all_locked(t);
    task_handler_table_unlock(h, f);
}

// Recomputes the bits from what is left. If signal 14 has both a timer entry and a plain one, it
// is in removed and kept, and its bit stays. A bit that had no entry at all is in neither and
// stays too.
void signal_timer_entries_flush(pending_signal_queue* q) {
    u64 removed = 0, kept = 0;
    list_for_each_safe(pos, tmp, &q->queued) {
        auto* e = list_entry(pos, queued_signal_entry, link);
        u64 bit = signal_number_ok(e->info.signal_number) ? signal_bit(e->info.signal_number) : 0;
        if (e->info.code == code_posix_timer) {
            removed |= bit;
            list_del_init(&e->link);
            signal_queue_entry_free(e);
        } else {
            kept |= bit;
        }
    }
    q->signals.bits = (q->signals.bits & ~removed) | (q->signals.bits & kept);
}

void signal_timer_flush_all() {
    task_record* t = current_task();
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return;
    signal_timer_entries_flush(&t->pending);
    signal_timer_entries_flush(&t->signal_record->shared_pending);
    task_handler_table_unlock(h, f);
}

bool signal_pending_flush_mask(const signal_set* set, pending_signal_queue* q) {
    return queue_remove(q, set->bits);
}

// The word widens to 64 bits, so this form reaches signals 1 to 32.
bool signal_pending_flush_set(u32 word, pending_signal_queue* q) { return queue_remove(q, word); }

// Ignored signals stay ignored unless force is set, while handlers go back to the default. Takes
// no lock, so the caller must make sure nobody else is using the table.
void signal_handlers_reset(task_record* t, bool force) {
    for (auto& a : t->handler_table->actions) {
        if (force || a.handler != signal_handler_ignore) a.handler = signal_handler_default;
        a.flags = 0;
        a.restorer = 0;
        a.mask.bits = 0;
    }
}

// Ignored counts as unhandled, as does any signal to the first process; a tracer counts as
// handling it.
int signal_unhandled_test(task_record* t, int sig) {
    if (task_process_number_ns(t, &initial_id_namespace) == 1) return 1;
    u32 h = handler_of(t, sig);
    if (h != signal_handler_default && h != signal_handler_ignore) return 0;
    return !task_is_traced(t);
}

void signal_notifier_set(signal_notifier_fn fn, void* data, signal_set* set) {
    task_record* t = current_task();
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    // The mask is kept by pointer, so the set must stay valid until the notifier is removed. The
    // function pointer is stored last, since signal_take_from_queue tests it first.
    t->signal_notifier_mask = set;
    t->signal_notifier_data = data;
    t->signal_notifier = reinterpret_cast<void*>(fn);
    if (h) task_handler_table_unlock(h, f);
}

void signal_pending_recalc_locked() {
    task_record* t = current_task();
    // With the notifier gone, a signal it held back counts again, and the recalculation raises the
    // pending flag for it. Takes no lock itself.
    t->signal_notifier = nullptr;
    signal_pending_recalc_current();
}

}  // namespace kern
