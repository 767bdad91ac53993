// I/O priorities of tasks: the value rules, the better of two, and the two calls.
#include "vfs/block/io_priority.h"

#include "base/security_hooks.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/io_context.h"

namespace kern {

namespace {

// Every thread a selector names, under the task list lock: fn returns false to stop. The
// result is -3 when nothing was named, -22 for a bad selector, else 0.
template <typename F>
int io_targets(int which, int who, F&& fn) {
    task_record* self = current_task();
    bool any = false;
    auto threads = [&](task_record* leader) {
        task_record* t = leader;
        do {
            any = true;
            if (!fn(t)) return false;
            t = thread_group_next(t);
        } while (t != leader);
        return true;
    };
    switch (which) {
    case io_which_process: {
        task_record* t = who ? task_by_number(who) : self;
        if (!t) return -3;
        fn(t);
        return 0;
    }
    case io_which_group: {
        process_id_record* group = who ? id_record_lookup(who) : task_id_record(self, id_link_group);
        if (!group) return -3;
        for (hash_link* l = hash_first(&group->tasks[id_link_group]); l; l = hash_next(l))
            if (!threads(container_of(l, task_record, id_links[id_link_group].link))) break;
        return any ? 0 : -3;
    }
    case io_which_user: {
        u32 uid = who ? u32(who) : current_creds()->real_uid;
        per_user_record* user = nullptr;
        if (who && !(user = user_record_find(uid))) return -3;
        bool go = true;
        for (list_node* n = all_tasks.next; go && n != &all_tasks; n = n->next) {
            task_record* leader = container_of(n, task_record, all_tasks_link);
            task_record* t = leader;
            do {
                if (__atomic_load_n(&t->real_credentials, __ATOMIC_ACQUIRE)->real_uid == uid) {
                    any = true;
                    if (!(go = fn(t))) break;
                }
                t = thread_group_next(t);
            } while (t != leader);
        }
        user_record_put(user);
        return any ? 0 : -3;
    }
    default:
        return -22;
    }
}

u32 class_rank(u32 v) {
    u32 c = io_priority_class(v);
    return c ? c : 2;
}

}  // namespace

int io_priority_check(u32 value) {
    u32 level = io_priority_level(value);
    switch (io_priority_class(value)) {
    case 1:
        if (!capability_check(capability_sys_admin)) return -1;
        [[fallthrough]];
    case 2:
        return level <= 7 ? 0 : -22;
    case 3:
        return 0;
    case 0:
        return level == 0 ? 0 : -22;
    default:
        return -22;
    }
}

u32 io_priority_best(u32 a, u32 b) {
    u32 ca = class_rank(a), cb = class_rank(b);
    if (ca != cb) return ca < cb ? a : b;
    return a < b ? a : b;
}

int task_io_priority_set(task_record* task, u32 value) {
    const credentials* self = current_creds();
    const credentials* target = __atomic_load_n(&task->real_credentials, __ATOMIC_ACQUIRE);
    if (target->real_uid != self->effective_uid && target->real_uid != self->real_uid &&
        !capability_check(capability_sys_nice))
        return -1;
    if (int r = sechook_task_set_io_priority(task, value)) return r;
    io_context_record* c = io_context_get_for_task(task, alloc_atomic, -1);
    // A priority that could not be recorded was not set: say so.
    if (!c) return -12;
    io_context_priority_changed(c, u16(value));
    io_context_put(c);
    return 0;
}

int task_io_priority_get(task_record* task) {
    if (int r = sechook_task_get_io_priority(task)) return r;
    io_context_record* c = task_io_context(task);
    return c ? int(__atomic_load_n(&c->priority, __ATOMIC_ACQUIRE)) : int(io_priority_none_value);
}

long io_priority_set_call(int which, int who, u32 value) {
    if (int r = io_priority_check(value)) return r;
    int result = 0;
    rcu_reader_enter();
    rwlock_read_acquire(&task_list_lock);
    int named = io_targets(which, who, [&](task_record* t) { return (result = task_io_priority_set(t, value)) == 0; });
    rwlock_read_release(&task_list_lock);
    rcu_reader_exit();
    return named ? named : result;
}

long io_priority_get_call(int which, int who) {
    int best = -3;
    rcu_reader_enter();
    rwlock_read_acquire(&task_list_lock);
    int named = io_targets(which, who, [&](task_record* t) {
        int v = task_io_priority_get(t);
        if (which == io_which_process) best = v;
        else if (v >= 0) best = best < 0 ? v : int(io_priority_best(u32(best), u32(v)));
        return true;
    });
    rwlock_read_release(&task_list_lock);
    rcu_reader_exit();
    return named ? named : best;
}

}  // namespace kern
