// Control-group scoped events: the group subsystem and its per-CPU group times, switching a
// CPU's group events when the running task's group changes, and binding an event to a group.
//
//   task of A runs:  CPU context current group = A, A's time on this CPU advances
//   switch to B:     group_switch(out): A's events off, current = none
//                    group_switch(in):  current = B, B's events on
#include "base/assertion.h"
#include "base/hw.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "trace/perf/pmc.h"
#include "trace/perf/pmc_group.h"

namespace kern {

s32 pmc_group_events[max_cpus];

namespace {

pmc_group_state* state_of(group_subsystem_state* s) { return reinterpret_cast<pmc_group_state*>(s); }

group_subsystem_state* pmc_group_create(group_subsystem_ops*, control_group*) {
    auto* s = static_cast<pmc_group_state*>(sized_alloc(sizeof(pmc_group_state), alloc_kernel | alloc_zero));
    if (!s) return err_ptr<group_subsystem_state>(-12);
    s->times = static_cast<pmc_group_time*>(sized_alloc(sizeof(pmc_group_time) * max_cpus, alloc_kernel | alloc_zero));
    if (!s->times) {
        object_free(s);
        return err_ptr<group_subsystem_state>(-12);
    }
    return &s->state;
}

void pmc_group_destroy(group_subsystem_ops*, control_group* g) {
    pmc_group_state* s = state_of(g->states[pmc_group_subsystem_id]);
    object_free(s->times);
    object_free(s);
}

int switch_step(void* p) {
    group_switch(static_cast<task_record*>(p), group_switch_both);
    return 0;
}

// A task that changed groups while running takes its CPU's group events along; one that is
// not running is dealt with by its next switch in.
void pmc_group_attach(group_subsystem_ops*, control_group* g, migrating_tasks* mt) {
    for (task_record* t = migrating_tasks_first(mt); t; t = migrating_tasks_next(mt))
        if (migrating_tasks_current_group(mt) != g) call_on_task_cpu(t, switch_step, t);
}

void pmc_group_exit(group_subsystem_ops*, control_group* g, control_group* old, task_record* t) {
    if (g != old) call_on_task_cpu(t, switch_step, t);
}

}  // namespace

group_subsystem_ops pmc_group_subsystem = {
    .create = pmc_group_create,
    .destroy = pmc_group_destroy,
    .attach = pmc_group_attach,
    .exit = pmc_group_exit,
    .id = pmc_group_subsystem_id,
    .name = "pmc",
};

pmc_group_state* pmc_group_of_task(task_record* t) {
    if (!t) return nullptr;
    rcu_reader_enter();
    membership_set* set = task_membership(t);
    group_subsystem_state* s = set ? set->states[pmc_group_subsystem_id] : nullptr;
    rcu_reader_exit();
    return s ? state_of(s) : nullptr;
}

void group_time_update(pmc_cpu_context* cpuctx) {
    auto* g = static_cast<pmc_group_state*>(cpuctx->control_group);
    if (!g) return;
    pmc_group_time* t = &g->times[this_cpu_id()];
    u64 now = pmc_clock();
    t->time += now - t->stamp;
    t->stamp = now;
}

u64 group_event_time(const pmc_event* e) {
    auto* g = static_cast<pmc_group_state*>(e->control_group);
    return g->times[e->cpu].time;
}

bool group_event_matches(const pmc_event* e, const pmc_cpu_context* cpuctx) {
    return !e->control_group || e->control_group == cpuctx->control_group;
}

void group_switch(task_record* task, int mode) {
    KERN_ASSERT_WARN(!irqs_enabled());
    list_for_each(n, &pmc_units) {
        auto* u = container_of(n, pmc_unit_ops, link);
        pmc_cpu_context* cpuctx = cpu_context_of(u, this_cpu_id());
        if (cpuctx->unique_unit != u || !cpuctx->ctx.group_event_count) continue;
        cpu_context_lock(cpuctx, cpuctx->task_ctx);
        unit_disable(u);
        if (mode & group_switch_out) {
            context_sched_out(&cpuctx->ctx, cpuctx, sched_both);
            cpuctx->control_group = nullptr;
        }
        if (mode & group_switch_in) {
            KERN_ASSERT_WARN(!cpuctx->control_group);
            // The incoming task's contexts may have put this CPU's other groups back on
            // already; a walk only runs for kinds that are off, so take them off again.
            context_sched_out(&cpuctx->ctx, cpuctx, sched_both);
            cpuctx->control_group = pmc_group_of_task(task);
            context_sched_in(&cpuctx->ctx, cpuctx, sched_pinned, task);
            context_sched_in(&cpuctx->ctx, cpuctx, sched_flexible, task);
        }
        unit_enable(u);
        cpu_context_unlock(cpuctx, cpuctx->task_ctx);
    }
}

int group_event_bind_state(pmc_event* e, pmc_group_state* state, pmc_event* leader) {
    if (leader && leader->control_group != state) return -22;
    group_state_get(&state->state);
    e->control_group = state;
    __atomic_add_fetch(&pmc_group_events[e->cpu], 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&pmc_task_switch_users, 1, __ATOMIC_RELAXED);
    return 0;
}

int group_event_bind(pmc_event* e, int fd, pmc_event* leader) {
    if (fd < 0) return -9;
    open_file* f = file_from_descriptor(u32(fd));
    if (!f) return -9;
    group_subsystem_state* s = group_state_from_directory(f, pmc_group_subsystem_id);
    int rc = is_err(s) ? int(ptr_err(s)) : group_event_bind_state(e, state_of(s), leader);
    file_put(f);
    return rc;
}

void group_event_unbind(pmc_event* e) {
    auto* state = static_cast<pmc_group_state*>(e->control_group);
    if (!state) return;
    e->control_group = nullptr;
    __atomic_sub_fetch(&pmc_group_events[e->cpu], 1, __ATOMIC_RELAXED);
    __atomic_sub_fetch(&pmc_task_switch_users, 1, __ATOMIC_RELAXED);
    group_state_put_wake(&state->state);
}

}  // namespace kern
