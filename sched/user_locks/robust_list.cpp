// Robust lists: a thread registers the head of a user-space list of the locks it holds; at
// its exit every lock on it that still names the thread is marked owner-died and one waiter
// woken, so that the others learn the owner is gone. Only checked user reads touch the list:
// a list that cycles, faults or aims its offset anywhere ends the walk, never the system.
#include "base/sched_api.h"
#include "base/user_atomic.h"
#include "base/user_copy.h"
#include "core/process/process_id.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "core/signals/trace_access.h"
#include "sched/rcu/rcu.h"
#include "sched/user_locks/robust_walk.h"
#include "sched/user_locks/user_lock.h"
#include "sched/user_locks/user_lock_pi.h"

namespace kern {

long robust_list_set_call(u32 head, u32 length) {
    if (!user_lock_cmpxchg_available) return -enosys;
    if (length != sizeof(robust_list_head)) return -einval;
    current_task()->robust_lock_list = head;
    return 0;
}

long robust_list_get_call(s32 tid, u32* user_head, u32* user_length) {
    if (!user_lock_cmpxchg_available) return -enosys;
    task_record* self = current_task();
    u32 head;
    if (!tid) {
        head = self->robust_lock_list;
    } else {
        rcu_reader_enter();
        task_record* t = id_record_first_task(id_record_lookup(tid), id_link_task);
        if (!t) {
            rcu_reader_exit();
            return -esrch;
        }
        // A thread of the caller's own process shares the memory the head points into; any
        // other is read only by whoever may inspect it (all of its ids the caller's, and a
        // space it may dump, or the capability).
        bool allowed = t->leader_task == self->leader_task || trace_access_allowed(t, trace_mode_read);
        head = t->robust_lock_list;
        rcu_reader_exit();
        if (!allowed) return -eperm;
    }
    if (user_write_4(user_length, sizeof(robust_list_head))) return -efault;
    return user_write_4(user_head, head) ? -efault : 0;
}

int robust_word_handle(u32* word, u32 tid, bool pi) {
    // A word other threads keep changing is given up after a while: the exit goes on.
    for (int tries = 0; tries < 1000; tries++) {
        u32 v;
        if (user_read_4(word, &v)) return -efault;
        if ((v & user_lock_tid_mask) != tid) return 0;
        u32 old;
        if (user_word_cmpxchg(word, v, (v & user_lock_waiters_bit) | user_lock_owner_died_bit, &old)) {
            if (user_lock_fault_in(word)) return -efault;
            continue;
        }
        if (old != v) {
            // User space changed the word meanwhile: let others run before trying again, so
            // that a busy writer cannot hold the exit here.
            voluntary_resched();
            continue;
        }
        if (!pi && (v & user_lock_waiters_bit)) user_lock_wake(word, user_lock_flag_shared, 1, user_lock_bitset_any);
        return 0;
    }
    return -eagain;
}

namespace {

struct walk_context {
    u32 tid;
};

int walk_read(void*, u32 address, u32* value) { return user_read_4(reinterpret_cast<const void*>(uptr(address)), value); }
int walk_handle(void* ctx, u32 word, bool pi) {
    return robust_word_handle(reinterpret_cast<u32*>(uptr(word)), static_cast<walk_context*>(ctx)->tid, pi);
}
void walk_pause(void*) { voluntary_resched(); }
const robust_walk_ops user_walk_ops = {walk_read, walk_handle, walk_pause};

}  // namespace

void user_lock_exit_robust_walk(task_record* task) {
    if (!user_lock_cmpxchg_available || !task->robust_lock_list) return;
    // The words hold the thread's number in its own id namespace, as its lock calls wrote it.
    walk_context ctx = {u32(task_number_ns(task, id_link_task, task_id_namespace(task))) & user_lock_tid_mask};
    robust_walk(task->robust_lock_list, robust_list_max_entries, &user_walk_ops, &ctx);
}

}  // namespace kern
