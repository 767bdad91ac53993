// The signal system calls: sending from user programs, actions, the blocked and pending sets,
// waiting for signals and the alternate stack; plus the blocked-set routines the rest of the
// system uses.
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/process/wait_child.h"
#include "core/log/warn.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {

constexpr int erestart_no_handler = 514;
constexpr u64 never_blocked = signal_classes_unblockable;

bool sig_ok0(int sig) { return sig >= 0 && sig <= signal_count; }


void kill_info(signal_info_record* i, int sig) {
    memset(i, 0, sizeof(*i));
    i->signal_number = sig;
    i->code = code_user;
    i->sender_pid = task_process_number_ns(current_task(), nullptr);
    i->sender_uid = current_task()->real_credentials->real_uid;
}

// Queued sends from user space carry a user code: negative, within the low half, and not the
// thread-kill code that only the system writes.
bool user_code_ok(s32 code) {
    if (code == code_thread_kill) {
        KERN_WARN_ONCE_IF(true);
        return false;
    }
    return code < 0 && code >= -32768;
}

bool on_alt_stack(const task_record* t, u32 sp) {
    return sp > t->alt_stack_base && sp - t->alt_stack_base <= t->alt_stack_size;
}

}  // namespace

// ---------------------------------------------------------------- blocked set

void signal_pending_any_blocked_recalc(task_record* t, const signal_set* set) {
    if (thread_flag_test(t->stack, tif_signal_pending) && !list_empty(&t->thread_group_link)) {
        u64 newly = set->bits & ~t->blocked.bits;
        if (newly) signal_shared_hand_over(t, newly);
    }
    t->blocked = *set;
    signal_pending_recalc_current();
}

void blocked_mask_set(const signal_set* set) {
    task_record* t = current_task();
    signal_handler_table* h = t->handler_table;
    if (!h) {
        t->blocked = *set;
        return;
    }
    u32 f = irq_save();
    spinlock_acquire(&h->lock);
    signal_pending_any_blocked_recalc(t, set);
    spinlock_release(&h->lock);
    irq_restore(f);
}

int blocked_mask_change(int how, const signal_set* set, signal_set* old) {
    task_record* t = current_task();
    signal_set next = t->blocked;
    if (old) *old = t->blocked;
    switch (how) {
    case block_how_block: next.bits |= set->bits; break;
    case block_how_unblock: next.bits &= ~set->bits; break;
    case block_how_set: next = *set; break;
    default: return -einval;
    }
    blocked_mask_set(&next);
    return 0;
}

// ---------------------------------------------------------------- actions

int signal_action_change(int sig, const signal_action* act, signal_action* old) {
    if (!signal_number_ok(sig) || (act && (signal_classes_unblockable & signal_bit(sig)))) return -einval;
    task_record* t = current_task();
    signal_handler_table* h = t->handler_table;
    handler_table_lock_irq(h);
    signal_action* k = &h->actions[sig - 1];
    if (old) *old = *k;
    if (act) {
        *k = *act;
        k->mask.bits &= ~never_blocked;
        if (k->handler == signal_handler_ignore ||
            (k->handler == signal_handler_default && signal_in(signal_classes_ignored, sig))) {
            signal_set one = {signal_bit(sig)};
            signal_pending_flush_mask(&one, &t->signal_record->shared_pending);
            task_record* p = t;
            do {
                signal_pending_flush_mask(&one, &p->pending);
                p = thread_group_next(p);
            } while (p != t);
        }
    }
    handler_table_unlock_irq(h);
    return 0;
}

int sigaction_call(int sig, const signal_action* user_new, signal_action* user_old, u32 size) {
    if (size != sizeof(signal_set)) return -einval;
    signal_action act, old;
    if (user_new && copy_from_user_space(&act, user_new, sizeof(act))) return -efault;
    int r = signal_action_change(sig, user_new ? &act : nullptr, user_old ? &old : nullptr);
    if (!r && user_old && copy_to_user_space(user_old, &old, sizeof(old))) return -efault;
    return r;
}

long signal_simple_call(int sig, u32 handler) {
    signal_action act = {handler, signal_action_reset | signal_action_no_defer, 0, {0}};
    signal_action old;
    int r = signal_action_change(sig, &act, &old);
    return r ? r : long(old.handler);
}

// ---------------------------------------------------------------- sending

int kill_call(s32 pid, int sig) {
    if (!sig_ok0(sig)) return -einval;
    signal_info_record info;
    kill_info(&info, sig);
    if (pid > 0) return signal_send_by_number_info(sig, &info, pid);
    if (pid == s32(0x80000000)) return -esrch;
    rwlock_read_acquire_irq(&task_list_lock);
    int r;
    if (pid != -1) {
        process_id_record* group = pid ? id_record_lookup(-pid) : task_id_record(current_task(), id_link_group);
        r = signal_send_process_group_locked(sig, &info, group);
    } else {
        // Every process but the first and the caller's own; when every send was refused the
        // refusal is the answer, not success.
        task_record* cur = current_task();
        int count = 0, last = -eperm;
        bool any_not_refused = false;
        list_for_each_entry(p, &all_tasks, task_record, all_tasks_link) {
            if (task_process_number_ns(p, nullptr) <= 1 || p->signal_record == cur->signal_record) continue;
            count++;
            int e = signal_send_group(sig, &info, p);
            if (e != -eperm) {
                last = e;
                any_not_refused = true;
            }
        }
        r = !count ? -esrch : any_not_refused ? last : -eperm;
    }
    rwlock_read_release_irq(&task_list_lock);
    return r;
}

int thread_kill_in_group_call(s32 tgid, s32 tid, int sig) {
    if (tgid <= 0 || tid <= 0 || !sig_ok0(sig)) return -einval;
    return signal_send_to_thread(tgid, tid, sig);
}

int thread_kill_call(s32 tid, int sig) {
    if (tid <= 0 || !sig_ok0(sig)) return -einval;
    return signal_send_to_thread(0, tid, sig);
}

int signal_queue_info_call(s32 pid, int sig, signal_info_record* user_info) {
    if (!sig_ok0(sig)) return -einval;
    signal_info_record info;
    if (copy_from_user_space(&info, user_info, sizeof(info))) return -efault;
    if (!user_code_ok(info.code)) return -eperm;
    info.signal_number = sig;
    return signal_send_by_number_info(sig, &info, pid);
}

int signal_queue_info_thread_call(s32 tgid, s32 tid, int sig, signal_info_record* user_info) {
    if (!sig_ok0(sig)) return -einval;
    signal_info_record info;
    if (copy_from_user_space(&info, user_info, sizeof(info))) return -efault;
    if (tgid <= 0 || tid <= 0) return -einval;
    if (!user_code_ok(info.code)) return -eperm;
    info.signal_number = sig;
    return signal_send_to_process(tgid, tid, sig, &info);
}

// ---------------------------------------------------------------- masks and pending sets

int blocked_mask_call(int how, const signal_set* user_new, signal_set* user_old, u32 size) {
    if (size != sizeof(signal_set)) return -einval;
    signal_set old = current_task()->blocked;
    if (user_new) {
        signal_set set;
        if (copy_from_user_space(&set, user_new, sizeof(set))) return -efault;
        set.bits &= ~never_blocked;
        if (int r = blocked_mask_change(how, &set, &old)) return r;
    }
    if (user_old && copy_to_user_space(user_old, &old, sizeof(old))) return -efault;
    return 0;
}

int blocked_mask_old_call(int how, const u32* user_new, u32* user_old) {
    task_record* t = current_task();
    u32 old = u32(t->blocked.bits);
    if (user_new) {
        u32 w;
        if (copy_from_user_space(&w, user_new, 4)) return -efault;
        w &= ~u32(never_blocked);
        signal_set next = t->blocked;
        switch (how) {
        case block_how_block: next.bits |= w; break;
        case block_how_unblock: next.bits &= ~u64(w); break;
        case block_how_set: next.bits = (next.bits & ~u64(0xffffffff)) | w; break;
        default: return -einval;
        }
        blocked_mask_set(&next);
    }
    if (user_old && copy_to_user_space(user_old, &old, 4)) return -efault;
    return 0;
}

u32 blocked_mask_get_word() { return u32(current_task()->blocked.bits); }

u32 blocked_mask_set_word(u32 word) {
    u32 old = u32(current_task()->blocked.bits);
    signal_set set = {word & ~u32(never_blocked)};
    blocked_mask_set(&set);
    return old;
}

int signal_pending_set_get(void* user_set, u32 size) {
    if (size > sizeof(signal_set)) return -einval;
    task_record* t = current_task();
    signal_handler_table* h = t->handler_table;
    handler_table_lock_irq(h);
    signal_set p = {t->pending.signals.bits | t->signal_record->shared_pending.signals.bits};
    handler_table_unlock_irq(h);
    p.bits &= t->blocked.bits;
    return copy_to_user_space(user_set, &p, size) ? -efault : 0;
}

int sigpending_call(signal_set* user_set, u32 size) { return signal_pending_set_get(user_set, size); }
int sigpending_old_call(u32* user_word) { return signal_pending_set_get(user_word, 4); }

int signal_info_to_user(signal_info_record* user_info, const signal_info_record* info) {
    // User space sees the low half of the code, sign-extended; the class stays inside.
    signal_info_record out = *info;
    out.code = s32(s16(info->code & 0xffff));
    return copy_to_user_space(user_info, &out, sizeof(out)) ? -efault : 0;
}

// ---------------------------------------------------------------- waiting

int signal_timed_wait(const signal_set* set, signal_info_record* info, const user_timespec32* timeout) {
    long ticks = sleep_no_limit;
    if (timeout) {
        if (timeout->seconds < 0 || u32(timeout->nanoseconds) > 999999999u) return -einval;
        u64 ns = u64(u32(timeout->seconds)) * 1000000000ull + u32(timeout->nanoseconds);
        u64 t = (ns + 9999999) / 10000000;
        if (ns) t++;
        ticks = t >= u64(sleep_no_limit) ? sleep_no_limit - 1 : long(t);
    }
    task_record* cur = current_task();
    signal_handler_table* h = cur->handler_table;
    signal_set waited = {set->bits & ~never_blocked};
    signal_set not_taken = {~waited.bits};
    handler_table_lock_irq(h);
    int sig = signal_dequeue(cur, &not_taken, info);
    if (!sig && ticks) {
        cur->wait_saved_blocked = cur->blocked;
        cur->blocked.bits &= not_taken.bits;
        signal_pending_recalc_current();
        handler_table_unlock_irq(h);
        ticks = sleep_timeout_interruptible(ticks);
        handler_table_lock_irq(h);
        signal_set back = cur->wait_saved_blocked;
        signal_pending_any_blocked_recalc(cur, &back);
        cur->wait_saved_blocked.bits = 0;
        sig = signal_dequeue(cur, &not_taken, info);
    }
    handler_table_unlock_irq(h);
    if (sig) return sig;
    return ticks ? -eintr : -eagain;
}

int signal_timed_wait_call(const signal_set* user_set, signal_info_record* user_info, const user_timespec32* user_timeout,
                           u32 size) {
    if (size != sizeof(signal_set)) return -einval;
    signal_set set;
    if (copy_from_user_space(&set, user_set, sizeof(set))) return -efault;
    user_timespec32 ts;
    if (user_timeout && copy_from_user_space(&ts, user_timeout, sizeof(ts))) return -efault;
    signal_info_record info;
    int r = signal_timed_wait(&set, &info, user_timeout ? &ts : nullptr);
    if (r > 0 && user_info && signal_info_to_user(user_info, &info)) return -efault;
    return r;
}

int pause_call() {
    task_record* t = current_task();
    while (!thread_flag_test(t->stack, tif_signal_pending)) {
        __atomic_store_n(&t->run_state, task_state_interruptible, __ATOMIC_SEQ_CST);
        run_scheduler();
    }
    return -erestart_no_handler;
}

int suspend_with_mask_call(const signal_set* user_set, u32 size) {
    if (size != sizeof(signal_set)) return -einval;
    signal_set set;
    if (copy_from_user_space(&set, user_set, sizeof(set))) return -efault;
    set.bits &= ~never_blocked;
    task_record* t = current_task();
    t->saved_blocked = t->blocked;
    blocked_mask_set(&set);
    __atomic_store_n(&t->run_state, task_state_interruptible, __ATOMIC_SEQ_CST);
    run_scheduler();
    current_thread()->status_word |= ts_restore_sigmask;
    thread_flag_set(t->stack, tif_signal_pending);
    return -erestart_no_handler;
}

long interrupted_call_restart() {
    restart_record* r = &current_thread()->restart;
    return r->callback ? r->callback(r) : -eintr;
}

long no_restart_callback(restart_record*) { return -eintr; }

// ---------------------------------------------------------------- alternate stack

int signal_alt_stack_change(const alt_stack_record* user_new, alt_stack_record* user_old, u32 sp) {
    task_record* t = current_task();
    alt_stack_record old = {t->alt_stack_base, 0, t->alt_stack_size};
    old.flags = !t->alt_stack_size ? alt_stack_disabled : on_alt_stack(t, sp) ? alt_stack_on : 0;
    if (user_new) {
        alt_stack_record n;
        if (copy_from_user_space(&n, user_new, sizeof(n))) return -efault;
        if (on_alt_stack(t, sp)) return -eperm;
        if (n.flags > alt_stack_disabled) return -einval;
        if (n.flags == alt_stack_disabled) {
            n.base = n.size = 0;
        } else if (n.size < alt_stack_min_size) {
            return -enomem;
        }
        t->alt_stack_base = n.base;
        t->alt_stack_size = n.size;
    }
    if (user_old && copy_to_user_space(user_old, &old, sizeof(old))) return -efault;
    return 0;
}

}  // namespace kern
