// The group freezer: per-group state, its file, the freeze and thaw of a group's tasks, and
// the rules that keep tasks from entering or leaving a group that is not thawed. A group is
// frozen only once every one of its tasks is frozen (or stopped or traced): reads and writes
// of the state file check that first.
#include "services/group_freezer.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "services/freezer.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

const char* const state_names[] = {"thawed", "freezing", "frozen"};

freezer_group* freezer_of_state(group_subsystem_state* s) { return reinterpret_cast<freezer_group*>(s); }
freezer_group* freezer_of(control_group* g) { return freezer_of_state(g->states[freezer_subsystem_id]); }

u32 value_of(const freezer_group* fz) { return __atomic_load_n(&fz->value, __ATOMIC_ACQUIRE); }
void value_set(freezer_group* fz, u32 v) { __atomic_store_n(&fz->value, v, __ATOMIC_RELEASE); }

bool any_freeze_asked() { return __atomic_load_n(&freeze_in_progress_count, __ATOMIC_ACQUIRE) != 0; }

// Calls fn for every task of g; the caller holds the group's freezer lock. The task lists are
// turned on before that lock is taken (see lock_with_tasks_on): turning them on takes
// membership_lock for writing with interrupts switched off and on again.
template <typename F>
void each_task(control_group* g, F&& fn) {
    group_task_iterator it;
    group_task_iter_start(g, &it);
    while (task_record* t = group_task_iter_next(g, &it)) fn(t);
    group_task_iter_end(g, &it);
}

void task_lists_on(control_group* g) {
    group_task_iterator it;
    group_task_iter_start(g, &it);
    group_task_iter_end(g, &it);
}

// A freezing group whose every task is frozen enough becomes frozen.
void state_update(control_group* g, freezer_group* fz) {
    if (value_of(fz) != freezer_freezing) return;
    int tasks = 0, frozen = 0;
    each_task(g, [&](task_record* t) {
        tasks++;
        if (any_freeze_asked() && task_should_freeze(t) && freezer_task_frozen_enough(t)) frozen++;
    });
    if (tasks == frozen) value_set(fz, freezer_frozen);
}

group_subsystem_state* freezer_create(group_subsystem_ops*, control_group*) {
    auto* fz = static_cast<freezer_group*>(sized_alloc(sizeof(freezer_group), alloc_kernel | alloc_zero));
    if (!fz) return err_ptr<group_subsystem_state>(-enomem);
    spinlock_init(&fz->lock, "freezer_group.lock");
    fz->value = freezer_thawed;
    return &fz->state;
}

void freezer_destroy(group_subsystem_ops*, control_group* g) {
    freezer_group* fz = freezer_of(g);
    if (value_of(fz) != freezer_thawed) __atomic_fetch_sub(&freeze_in_progress_count, 1, __ATOMIC_SEQ_CST);
    object_free(fz);
}

// Tasks may neither leave a group that is freezing or frozen nor enter one that is not thawed:
// either would leave a frozen task running or a running task in a frozen group.
int freezer_can_attach(group_subsystem_ops*, control_group* g, migrating_tasks* mt) {
    if (value_of(freezer_of(g)) != freezer_thawed) return -ebusy;
    for (task_record* t = migrating_tasks_first(mt); t; t = migrating_tasks_next(mt)) {
        control_group* from = migrating_tasks_current_group(mt);
        if (from != g && value_of(freezer_of(from)) != freezer_thawed) return -ebusy;
    }
    return 0;
}

// A child born in a freezing group is asked at once: it freezes on its first way out.
void freezer_fork(group_subsystem_ops*, task_record* child) {
    rcu_reader_enter();
    group_subsystem_state* s = task_membership(child)->states[freezer_subsystem_id];
    if (s && s->group->parent) {
        freezer_group* fz = freezer_of_state(s);
        spinlock_irq_guard guard(fz->lock);
        u32 v = value_of(fz);
        // Frozen means every task is parked, the forking parent too: it cannot be forking.
        if (KERN_ASSERT_WARN(v != freezer_frozen)) value_set(fz, v = freezer_freezing);
        if (v == freezer_freezing) task_freeze_kick(child);
    }
    rcu_reader_exit();
}

int state_read(control_group* g, const group_control_file*, text_iterator* it) {
    if (!group_tree_lock_live(g)) return -enodev;
    freezer_group* fz = freezer_of(g);
    task_lists_on(g);
    u32 v;
    {
        spinlock_irq_guard guard(fz->lock);
        state_update(g, fz);
        v = value_of(fz);
    }
    group_tree_unlock();
    return text_printf(it, "%s\n", state_names[v]);
}

int group_freeze(control_group* g, freezer_group* fz) {
    if (value_of(fz) == freezer_thawed) __atomic_fetch_add(&freeze_in_progress_count, 1, __ATOMIC_SEQ_CST);
    value_set(fz, freezer_freezing);
    int busy = 0;
    each_task(g, [&](task_record* t) {
        if (!task_freeze_kick(t)) return;
        if (freezer_task_frozen_enough(t)) return;
        if (any_freeze_asked() && task_should_freeze(t)) return;
        if (!(__atomic_load_n(&t->task_flags, __ATOMIC_ACQUIRE) & task_flag_freezer_skip)) busy++;
    });
    return busy ? -ebusy : 0;
}

void group_thaw(control_group* g, freezer_group* fz) {
    if (value_of(fz) != freezer_thawed) __atomic_fetch_sub(&freeze_in_progress_count, 1, __ATOMIC_SEQ_CST);
    value_set(fz, freezer_thawed);
    each_task(g, task_thaw);
}

int state_write(control_group* g, const group_control_file*, const char* text) {
    bool freeze;
    if (!strcmp(text, state_names[freezer_frozen])) freeze = true;
    else if (!strcmp(text, state_names[freezer_thawed])) freeze = false;
    else return -einval;
    if (!group_tree_lock_live(g)) return -enodev;
    freezer_group* fz = freezer_of(g);
    task_lists_on(g);
    int err = 0;
    {
        spinlock_irq_guard guard(fz->lock);
        state_update(g, fz);
        if (freeze) err = group_freeze(g, fz);
        else group_thaw(g, fz);
    }
    group_tree_unlock();
    return err;
}

const group_control_file freezer_files[] = {
    {.name = "state", .read_text = state_read, .write_string = state_write, .max_write_length = 16},
};

int freezer_populate(group_subsystem_ops* ss, control_group* g) {
    if (!g->parent) return 0;
    return group_control_files_add(g, ss, freezer_files, int(KERN_ARRAY_SIZE(freezer_files)));
}

}  // namespace

group_subsystem_ops freezer_subsystem = {
    .create = freezer_create,
    .destroy = freezer_destroy,
    .can_attach = freezer_can_attach,
    .fork = freezer_fork,
    .populate = freezer_populate,
    .id = freezer_subsystem_id,
    .name = "freeze",
};

bool freezer_task_in_freezing_group(task_record* t) {
    rcu_reader_enter();
    group_subsystem_state* s = task_membership(t)->states[freezer_subsystem_id];
    bool freezing = s && value_of(freezer_of_state(s)) != freezer_thawed;
    rcu_reader_exit();
    return freezing;
}

bool freezer_task_frozen_enough(task_record* t) {
    if (__atomic_load_n(&t->task_flags, __ATOMIC_ACQUIRE) & task_flag_frozen) return true;
    if (!(__atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE) & task_state_stop_mask)) return false;
    return any_freeze_asked() && task_should_freeze(t);
}

}  // namespace kern
