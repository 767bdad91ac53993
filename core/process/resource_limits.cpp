// Resource limits: reading and changing the pairs of a process, for the caller or another
// process. Limits are read and written under the group leader's task lock inside a task-list
// read section.
#include "core/process/resource_limits.h"
#include "irq_time/timers/cpu_timers.h"

#include "base/rwlock.h"
#include "base/security_hooks.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/process/resource_limit.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"

namespace kern {

u32 task_limit_current(const task_record* task, int resource) {
    if (!task || !task->signal_record || u32(resource) >= u32(resource_limit_count)) return resource_unlimited;
    return __atomic_load_n(&task->signal_record->limits[resource].current, __ATOMIC_RELAXED);
}

u32 resource_limit_current(int which) { return task_limit_current(current_task(), which); }

void resource_limits_default(resource_limit_pair* limits) {
    for (int i = 0; i < resource_limit_count; i++) limits[i] = {resource_unlimited, resource_unlimited};
    limits[3] = {8 * 1024 * 1024, resource_unlimited};   // stack
    limits[4] = {0, resource_unlimited};                 // core size
    limits[7] = {1024, 1024};                            // open files
    limits[8] = {64 * 1024, 64 * 1024};                  // locked memory
    limits[13] = {0, 0};                                 // nice ceiling
    limits[14] = {0, 0};                                 // real-time priority ceiling
}

int rlimit_change(task_record* task, u32 resource, const resource_limit_pair* fresh, resource_limit_pair* old) {
    if (resource >= u32(resource_limit_count)) return -einval;
    if (fresh) {
        if (fresh->current > fresh->maximum) return -einval;
        if (resource == u32(resource_limit_open_files) && fresh->maximum > open_files_max) return -eperm;
    }
    rwlock_read_guard list(&task_list_lock);
    if (!task->handler_table || !task->signal_record) return -esrch;
    task_record* leader = task->leader_task ? task->leader_task : task;
    resource_limit_pair* pair = &task->signal_record->limits[resource];
    resource_limit_pair want{};
    int err = 0;
    {
        spinlock_irqsave_guard g(&leader->task_pointer_lock);
        if (fresh) {
            want = *fresh;
            if (want.maximum > pair->maximum && !capability_check(capability_sys_resource)) err = -eperm;
            if (!err) err = security_task_setrlimit(task, resource, want.current, want.maximum);
            // A CPU-time limit of 0 would never let the process run to its first check.
            if (resource == u32(resource_limit_cpu) && want.current == 0) want.current = 1;
        }
        if (!err) {
            if (old) *old = *pair;
            if (fresh) *pair = want;
        }
    }
    // A finite CPU limit needs the process totals running to be checked by the tick.
    if (!err && fresh && resource == u32(resource_limit_cpu) && want.current != resource_unlimited)
        cpu_limit_timer_update(task, want.current);
    return err;
}

namespace {

int read_own(u32 resource, resource_limit_pair* out) {
    if (resource >= u32(resource_limit_count)) return -einval;
    task_record* t = current_task();
    if (!t->signal_record) {
        *out = {resource_unlimited, resource_unlimited};
        return 0;
    }
    task_record* leader = t->leader_task ? t->leader_task : t;
    spinlock_irqsave_guard g(&leader->task_pointer_lock);
    *out = t->signal_record->limits[resource];
    return 0;
}

u32 narrow(u64 v) { return v >= resource_unlimited ? resource_unlimited : u32(v); }
u64 widen(u32 v) { return v == resource_unlimited ? ~u64(0) : v; }

}  // namespace

int getrlimit_call(u32 resource, resource_limit_pair* user_limit) {
    resource_limit_pair p;
    int err = read_own(resource, &p);
    if (err) return err;
    return copy_to_user_space(user_limit, &p, sizeof(p)) ? -efault : 0;
}

int getrlimit_old_call(u32 resource, resource_limit_pair* user_limit) {
    resource_limit_pair p;
    int err = read_own(resource, &p);
    if (err) return err;
    if (p.current > 0x7fffffff) p.current = 0x7fffffff;
    if (p.maximum > 0x7fffffff) p.maximum = 0x7fffffff;
    return copy_to_user_space(user_limit, &p, sizeof(p)) ? -efault : 0;
}

int setrlimit_call(u32 resource, const resource_limit_pair* user_limit) {
    resource_limit_pair p;
    if (copy_from_user_space(&p, user_limit, sizeof(p))) return -efault;
    return rlimit_change(current_task(), resource, &p, nullptr);
}

namespace {

// Whether the caller may change another process's limits without the resource capability:
// same real ids as all of the target's, in the same user namespace.
bool limits_owner_match(const credentials* them) {
    const credentials* me = current_task()->real_credentials;
    return me->user_ns == them->user_ns && me->real_uid == them->effective_uid &&
           me->real_uid == them->saved_uid && me->real_uid == them->real_uid &&
           me->real_gid == them->effective_gid && me->real_gid == them->saved_gid &&
           me->real_gid == them->real_gid;
}

}  // namespace

int limit_any_process_call(s32 pid, u32 resource, const resource_limit_pair64* user_new,
                           resource_limit_pair64* user_old) {
    resource_limit_pair fresh{}, old{};
    if (user_new) {
        resource_limit_pair64 n;
        if (copy_from_user_space(&n, user_new, sizeof(n))) return -efault;
        fresh = {narrow(n.current), narrow(n.maximum)};
    }
    task_record* target = current_task();
    bool held = false;
    if (pid != 0) {
        rwlock_read_guard list(&task_list_lock);
        target = task_by_number(pid);
        if (!target) return -esrch;
        __atomic_fetch_add(&target->use_count, 1, __ATOMIC_RELAXED);
        held = true;
    }
    int err = 0;
    if (target != current_task()) {
        // The target may change its credentials meanwhile and free the old ones after a grace
        // period: judge a counted copy.
        credentials* them = creds_of_task(target);
        if (!limits_owner_match(them) && !capability_check_in_ns(them->user_ns, capability_sys_resource))
            err = -eperm;
        creds_put(them);
    }
    if (!err) err = rlimit_change(target, resource, user_new ? &fresh : nullptr, user_old ? &old : nullptr);
    if (!err && user_old) {
        resource_limit_pair64 w{widen(old.current), widen(old.maximum)};
        if (copy_to_user_space(user_old, &w, sizeof(w))) err = -efault;
    }
    if (held) task_record_put(target);
    return err;
}

}  // namespace kern
