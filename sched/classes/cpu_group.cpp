// The CPU subsystem: its callbacks make a task group for every control group (the top group
// holds the root), move attaching and exiting tasks to the task group their set now names,
// and refuse what the task groups cannot take; its three files read and set a group's share
// and real-time bandwidth.
#include "sched/classes/cpu_group.h"

#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/process/task_record.h"
#include "sched/classes/task_group.h"
#include "sched/rcu/rcu.h"

namespace kern {

namespace {

task_group_record* of_state(group_subsystem_state* s) {
    // The subsystem state is the task group's first field.
    return reinterpret_cast<task_group_record*>(s);
}

group_subsystem_state* cpu_create(group_subsystem_ops*, control_group* g) {
    if (!g->parent) return &task_group_root.state;
    task_group_record* tg = task_group_create(task_group_of_group(g->parent));
    if (is_err(tg)) return err_ptr<group_subsystem_state>(-enomem);
    return &tg->state;
}

void cpu_destroy(group_subsystem_ops*, control_group* g) { task_group_destroy(task_group_of_group(g)); }

// Moving another user's task changes how much CPU it gets: its own user, or the right to
// change priorities, may.
int cpu_allow_attach(control_group* g, migrating_tasks* mt) {
    const credentials* me = current_creds();
    for (task_record* t = migrating_tasks_first(mt); t; t = migrating_tasks_next(mt)) {
        if (t == current_task() || migrating_tasks_current_group(mt) == g) continue;
        const credentials* them = t->real_credentials;
        if (me->effective_uid == them->real_uid || me->effective_uid == them->saved_uid) continue;
        if (!capability_check(capability_sys_nice)) return -eacces;
    }
    return 0;
}

int cpu_can_attach(group_subsystem_ops*, control_group* g, migrating_tasks* mt) {
    task_group_record* tg = task_group_of_group(g);
    for (task_record* t = migrating_tasks_first(mt); t; t = migrating_tasks_next(mt))
        if (!rt_group_may_take(tg, t)) return -einval;
    return 0;
}

void cpu_attach(group_subsystem_ops*, control_group* g, migrating_tasks* mt) {
    for (task_record* t = migrating_tasks_first(mt); t; t = migrating_tasks_next(mt))
        if (migrating_tasks_current_group(mt) != g) task_group_move(t);
}

// An exiting task goes where its set now points (the root): its old group may go before it
// has been reaped. A failed fork's child was never queued anywhere and is left alone.
void cpu_exit(group_subsystem_ops*, control_group*, control_group*, task_record* t) {
    if (__atomic_load_n(&t->task_flags, __ATOMIC_ACQUIRE) & task_flag_exiting) task_group_move(t);
}

u64 weight_read(control_group* g, const group_control_file*) { return task_group_of_group(g)->share; }
int weight_write(control_group* g, const group_control_file*, u64 v) {
    // Clamped before narrowing, so that 2^32 + 2 is the largest share and not the smallest.
    return task_group_shares_set(task_group_of_group(g), v > group_share_max ? group_share_max : u32(v));
}

s64 budget_read(control_group* g, const group_control_file*) { return rt_group_runtime_us(task_group_of_group(g)); }
int budget_write(control_group* g, const group_control_file*, s64 v) {
    return rt_group_runtime_set(task_group_of_group(g), v);
}

s64 period_read(control_group* g, const group_control_file*) { return rt_group_period_us(task_group_of_group(g)); }
int period_write(control_group* g, const group_control_file*, s64 v) {
    return rt_group_period_set(task_group_of_group(g), v);
}

const group_control_file cpu_files[] = {
    {.name = "weight", .read_u64 = weight_read, .write_u64 = weight_write},
    {.name = "rt_budget_us", .read_s64 = budget_read, .write_s64 = budget_write},
    {.name = "rt_period_us", .read_s64 = period_read, .write_s64 = period_write},
};

int cpu_populate(group_subsystem_ops* ss, control_group* g) {
    return group_control_files_add(g, ss, cpu_files, int(KERN_ARRAY_SIZE(cpu_files)));
}

}  // namespace

group_subsystem_ops cpu_subsystem = {
    .create = cpu_create,
    .destroy = cpu_destroy,
    .allow_attach = cpu_allow_attach,
    .can_attach = cpu_can_attach,
    .attach = cpu_attach,
    .exit = cpu_exit,
    .populate = cpu_populate,
    .id = cpu_subsystem_id,
    .name = "share",
};

task_group_record* task_group_of_group(control_group* g) { return of_state(g->states[cpu_subsystem_id]); }

task_group_record* task_group_of_set(task_record* t) {
    rcu_reader_enter();
    group_subsystem_state* s = task_membership(t)->states[cpu_subsystem_id];
    task_group_record* tg = s ? of_state(s) : &task_group_root;
    rcu_reader_exit();
    return tg;
}

}  // namespace kern
