// Priority calls and the user and group id changes of the caller's credentials.
//
// Every id change works on a private copy of the credentials: an error drops the copy, so
// the installed record is never touched by a refused or failed call.
#include "core/identity/identity_calls.h"

#include "base/security_hooks.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/process/task_list.h"
#include "sched/classes/nice.h"
#include "sched/rcu/rcu.h"

namespace kern {

u32 overflow_uid = 65534;
u32 overflow_gid = 65534;

namespace {

// Every task a priority call names: a process, every thread of a process group, or every
// thread whose real user is the given one. Runs under task_list_lock for reading.
template <typename F>
void priority_targets(int which, int who, F&& fn) {
    task_record* self = current_task();
    switch (which) {
    case priority_which_process: {
        task_record* t = who ? task_by_number(who) : self;
        if (t) fn(t);
        return;
    }
    case priority_which_group: {
        process_id_record* group = who ? id_record_lookup(who) : task_id_record(self, id_link_group);
        if (!group) return;
        for (hash_link* l = hash_first(&group->tasks[id_link_group]); l; l = hash_next(l)) {
            task_record* leader = container_of(l, task_record, id_links[id_link_group].link);
            task_record* t = leader;
            do {
                fn(t);
                t = thread_group_next(t);
            } while (t != leader);
        }
        return;
    }
    default: {
        u32 uid = who ? u32(who) : current_creds()->real_uid;
        per_user_record* user = nullptr;
        if (uid != current_creds()->real_uid && !(user = user_record_find(uid))) return;
        for (list_node* n = all_tasks.next; n != &all_tasks; n = n->next) {
            task_record* leader = container_of(n, task_record, all_tasks_link);
            task_record* t = leader;
            do {
                if (__atomic_load_n(&t->real_credentials, __ATOMIC_ACQUIRE)->real_uid == uid) fn(t);
                t = thread_group_next(t);
            } while (t != leader);
        }
        user_record_put(user);
    }
    }
}

bool capable_uid() { return capability_check_own_ns(capability_setuid); }
bool capable_gid() { return capability_check_own_ns(capability_setgid); }

int abort_with(credentials* c, int err) {
    creds_abort(c);
    return err;
}

// Installs a changed copy whose real uid may have moved: switch users, ask the hook, commit,
// and only then mark the task over or under its process limit.
int commit_user_change(credentials* c, const credentials* old, int kind) {
    bool switched = c->real_uid != old->real_uid;
    bool over_limit = false;
    int r = switched ? user_switch(c, &over_limit) : 0;
    if (r == 0) r = security_id_change(c, old, kind);
    if (r < 0) return abort_with(c, r);
    creds_commit(c);
    if (switched) {
        task_record* self = current_task();
        if (over_limit) __atomic_fetch_or(&self->task_flags, task_flag_over_process_limit, __ATOMIC_RELAXED);
        else __atomic_fetch_and(&self->task_flags, ~task_flag_over_process_limit, __ATOMIC_RELAXED);
    }
    return 0;
}

bool one_of(u32 id, u32 a, u32 b, u32 c) { return id == a || id == b || id == c; }

int write_three(u32* a, u32* b, u32* c, u32 x, u32 y, u32 z) {
    if (user_write_4(a, x) || user_write_4(b, y) || user_write_4(c, z)) return -efault;
    return 0;
}

}  // namespace

int nice_value_set_one(task_record* task, int nice, int error) {
    const credentials* self = current_creds();
    const credentials* target = task->real_credentials;
    bool same_user = self->user_ns == target->user_ns &&
                     (self->effective_uid == target->real_uid || self->effective_uid == target->effective_uid);
    if (!same_user && !capability_check_in_ns(target->user_ns, capability_sys_nice)) return -eperm;
    if (nice < task_nice(task) && !task_may_set_nice(task, nice)) return -eacces;
    int r = security_task_nice(task, nice);
    if (r) return r;
    task_nice_set(task, nice);
    return error == -esrch ? 0 : error;
}

int priority_set_call(int which, int who, int nice) {
    if (u32(which) > u32(priority_which_user)) return -einval;
    if (nice < nice_min) nice = nice_min;
    if (nice > nice_max) nice = nice_max;
    int error = -esrch;
    rcu_reader_enter();
    rwlock_read_acquire(&task_list_lock);
    priority_targets(which, who, [&](task_record* t) { error = nice_value_set_one(t, nice, error); });
    rwlock_read_release(&task_list_lock);
    rcu_reader_exit();
    return error;
}

int priority_get_call(int which, int who) {
    if (u32(which) > u32(priority_which_user)) return -einval;
    int best = -esrch;
    rcu_reader_enter();
    rwlock_read_acquire(&task_list_lock);
    priority_targets(which, who, [&](task_record* t) {
        int v = 20 - task_nice(t);
        if (v > best) best = v;
    });
    rwlock_read_release(&task_list_lock);
    rcu_reader_exit();
    return best;
}

int user_switch(credentials* c, bool* over_limit) {
    per_user_record* user = user_record_get_or_add(c->user_ns, c->real_uid);
    if (!user) return -eagain;
    u32 limit = task_limit_current(current_task(), resource_limit_processes);
    *over_limit = user != &root_user_record && u32(__atomic_load_n(&user->process_count, __ATOMIC_RELAXED)) >= limit;
    user_record_put(c->user);
    c->user = user;
    return 0;
}

int setregid_call(u32 real, u32 effective) {
    const credentials* old = current_creds();
    credentials* c = creds_prepare();
    if (!c) return -enomem;
    if (real != id_keep) {
        if (real != old->real_gid && real != old->effective_gid && !capable_gid()) return abort_with(c, -eperm);
        c->real_gid = real;
    }
    if (effective != id_keep) {
        if (!one_of(effective, old->real_gid, old->effective_gid, old->saved_gid) && !capable_gid())
            return abort_with(c, -eperm);
        c->effective_gid = effective;
    }
    if (real != id_keep || (effective != id_keep && effective != old->real_gid)) c->saved_gid = c->effective_gid;
    c->fs_gid = c->effective_gid;
    return creds_commit(c);
}

int setgid_call(u32 gid) {
    const credentials* old = current_creds();
    credentials* c = creds_prepare();
    if (!c) return -enomem;
    if (capable_gid()) {
        c->real_gid = c->effective_gid = c->saved_gid = c->fs_gid = gid;
    } else if (gid == old->real_gid || gid == old->saved_gid) {
        c->effective_gid = c->fs_gid = gid;
    } else {
        return abort_with(c, -eperm);
    }
    return creds_commit(c);
}

int setreuid_call(u32 real, u32 effective) {
    const credentials* old = current_creds();
    credentials* c = creds_prepare();
    if (!c) return -enomem;
    if (real != id_keep) {
        if (real != old->real_uid && real != old->effective_uid && !capable_uid()) return abort_with(c, -eperm);
        c->real_uid = real;
    }
    if (effective != id_keep) {
        if (!one_of(effective, old->real_uid, old->effective_uid, old->saved_uid) && !capable_uid())
            return abort_with(c, -eperm);
        c->effective_uid = effective;
    }
    if (real != id_keep || (effective != id_keep && effective != old->real_uid)) c->saved_uid = c->effective_uid;
    c->fs_uid = c->effective_uid;
    return commit_user_change(c, old, id_change_setreuid);
}

int setuid_call(u32 uid) {
    const credentials* old = current_creds();
    credentials* c = creds_prepare();
    if (!c) return -enomem;
    if (capable_uid()) {
        c->real_uid = c->saved_uid = uid;
    } else if (uid != old->real_uid && uid != old->saved_uid) {
        return abort_with(c, -eperm);
    }
    c->effective_uid = c->fs_uid = uid;
    return commit_user_change(c, old, id_change_setuid);
}

int set_three_user_ids_call(u32 real, u32 effective, u32 saved) {
    const credentials* old = current_creds();
    credentials* c = creds_prepare();
    if (!c) return -enomem;
    auto allowed = [&](u32 id) { return id == id_keep || one_of(id, old->real_uid, old->effective_uid, old->saved_uid); };
    if ((!allowed(real) || !allowed(effective) || !allowed(saved)) && !capable_uid()) return abort_with(c, -eperm);
    if (real != id_keep) c->real_uid = real;
    if (effective != id_keep) c->effective_uid = effective;
    if (saved != id_keep) c->saved_uid = saved;
    c->fs_uid = c->effective_uid;
    return commit_user_change(c, old, id_change_setresuid);
}

int set_three_group_ids_call(u32 real, u32 effective, u32 saved) {
    const credentials* old = current_creds();
    credentials* c = creds_prepare();
    if (!c) return -enomem;
    auto allowed = [&](u32 id) { return id == id_keep || one_of(id, old->real_gid, old->effective_gid, old->saved_gid); };
    if ((!allowed(real) || !allowed(effective) || !allowed(saved)) && !capable_gid()) return abort_with(c, -eperm);
    if (real != id_keep) c->real_gid = real;
    if (effective != id_keep) c->effective_gid = effective;
    if (saved != id_keep) c->saved_gid = saved;
    c->fs_gid = c->effective_gid;
    return creds_commit(c);
}

int get_three_user_ids_call(u32* user_real, u32* user_effective, u32* user_saved) {
    const credentials* c = current_creds();
    return write_three(user_real, user_effective, user_saved, c->real_uid, c->effective_uid, c->saved_uid);
}

int get_three_group_ids_call(u32* user_real, u32* user_effective, u32* user_saved) {
    const credentials* c = current_creds();
    return write_three(user_real, user_effective, user_saved, c->real_gid, c->effective_gid, c->saved_gid);
}

// The old file-system id comes back whatever happens; -1 only asks.
long set_fs_user_id_call(u32 uid) {
    const credentials* old = current_creds();
    u32 previous = old->fs_uid;
    if (uid == id_keep || uid == previous) return previous;
    credentials* c = creds_prepare();
    if (!c) return previous;
    if ((one_of(uid, old->real_uid, old->effective_uid, old->saved_uid) || capable_uid())) {
        c->fs_uid = uid;
        if (security_id_change(c, old, id_change_setfsuid) == 0) {
            creds_commit(c);
            return previous;
        }
    }
    creds_abort(c);
    return previous;
}

long set_fs_group_id_call(u32 gid) {
    const credentials* old = current_creds();
    u32 previous = old->fs_gid;
    if (gid == id_keep || gid == previous) return previous;
    credentials* c = creds_prepare();
    if (!c) return previous;
    if (one_of(gid, old->real_gid, old->effective_gid, old->saved_gid) || capable_gid()) {
        c->fs_gid = gid;
        creds_commit(c);
        return previous;
    }
    creds_abort(c);
    return previous;
}

}  // namespace kern
