// Moving processes between process groups, and new sessions.
#include "core/process/process_groups.h"

#include "base/security_hooks.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "sched/classes/auto_group.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {

bool same_thread_group(const task_record* a, const task_record* b) { return a && a->leader_task == b->leader_task; }

process_id_record* session_of(const task_record* t) { return task_id_record(t, id_link_session); }

// Group or session id of a process as the caller sees it.
int group_or_session(s32 pid, int type) {
    rcu_reader_enter();
    int r;
    process_id_record* rec;
    if (pid == 0) {
        rec = task_id_record(current_task(), type);
        r = 0;
    } else {
        task_record* p = task_by_number(pid);
        rec = p ? task_id_record(p, type) : nullptr;
        r = !rec ? -esrch : type == id_link_group ? security_getpgid(p) : security_getsid(p);
    }
    if (r == 0) r = id_record_number_own_ns(rec);
    rcu_reader_exit();
    return r;
}

}  // namespace

int setpgid_call(s32 pid, s32 pgid) {
    task_record* self = current_task();
    task_record* leader = self->leader_task;
    if (!pid) pid = task_process_number_ns(self, nullptr);
    if (!pgid) pgid = pid;
    if (pgid < 0) return -einval;

    rcu_reader_enter();
    rwlock_write_acquire_irq(&task_list_lock);
    int err = -esrch;
    task_record* p = task_by_number(pid);
    process_id_record* group;
    if (!p) goto out;
    err = -einval;
    if (p->leader_task != p) goto out;
    if (same_thread_group(p->natural_parent, self)) {
        err = -eperm;
        if (session_of(p) != session_of(leader)) goto out;
        err = -eacces;
        if (p->task_bits & task_bit_has_execed) goto out;
    } else {
        err = -esrch;
        if (p != leader) goto out;
    }
    err = -eperm;
    if (process_is_session_leader(p)) goto out;
    group = task_id_record(p, id_link_task);
    if (pgid != pid) {
        group = id_record_lookup(pgid);
        task_record* member = id_record_first_task(group, id_link_group);
        if (!member || session_of(member) != session_of(leader)) goto out;
    }
    err = security_setpgid(p, pgid);
    if (err) goto out;
    if (task_id_record(p, id_link_group) != group) task_id_relink(p, id_link_group, group);
    err = 0;
out:
    rwlock_write_release_irq(&task_list_lock);
    rcu_reader_exit();
    return err;
}

void task_set_special_ids(process_id_record* session, process_id_record* group) {
    task_record* leader = current_task()->leader_task;
    if (task_id_record(leader, id_link_session) != session) task_id_relink(leader, id_link_session, session);
    if (task_id_record(leader, id_link_group) != group) task_id_relink(leader, id_link_group, group);
}

process_id_record* process_group_session(process_id_record* group) {
    if (!group) return nullptr;
    task_record* p = id_record_first_task(group, id_link_group);
    if (p) p = p->leader_task ? p->leader_task : p;
    else p = id_record_first_task(group, id_link_task);
    return p ? session_of(p) : nullptr;
}

int getpgid_call(s32 pid) { return group_or_session(pid, id_link_group); }
int getpgrp_call() { return getpgid_call(0); }
int getsid_call(s32 pid) { return group_or_session(pid, id_link_session); }

int setsid_call() {
    task_record* leader = current_task()->leader_task;
    process_id_record* own = task_id_record(leader, id_link_task);
    int err = -eperm;
    rwlock_write_acquire_irq(&task_list_lock);
    // A session leader stays one; and a group already named after us would end up in two
    // sessions.
    if (!process_is_session_leader(leader) && !id_record_first_task(own, id_link_group)) {
        process_session_leader_set(leader);
        if (task_id_record(leader, id_link_session) != own) task_id_relink(leader, id_link_session, own);
        if (task_id_record(leader, id_link_group) != own) task_id_relink(leader, id_link_group, own);
        terminal_detach_current();
        err = id_record_number_own_ns(own);
    }
    rwlock_write_release_irq(&task_list_lock);
    if (err > 0) {
        process_event_session_new(leader);
        auto_group_create_and_join(leader);
    }
    return err;
}

}  // namespace kern

namespace kern {

// A process leads a session exactly when its session record is its own id record, which only
// starting a session makes so (the number stays taken while the session lives, so no other
// process can get it).
bool process_is_session_leader(const task_record* leader) {
    process_id_record* own = __atomic_load_n(&leader->id_links[id_link_task].id, __ATOMIC_ACQUIRE);
    return own && own->numbers[0].number != 0 &&
           __atomic_load_n(&leader->id_links[id_link_session].id, __ATOMIC_ACQUIRE) == own;
}

void process_session_leader_set(task_record*) {}

}  // namespace kern
