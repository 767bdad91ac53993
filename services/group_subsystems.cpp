// Loadable subsystems: a module's subsystem takes a free slot from 8 up, starts with a state
// for the dummy top group, and is put in every membership set; unregistering undoes that. The
// module references that keep a bound subsystem's code alive are taken by mounts.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "services/control_group.h"
#include "services/group_internal.h"

namespace kern {

namespace {

constexpr u32 subsystem_name_max = 32;

bool well_formed(const group_subsystem_ops* ss) {
    if (!ss->name || !ss->name[0] || strlen(ss->name) > subsystem_name_max) return false;
    if (!ss->create || !ss->destroy) return false;
    // Fork and exit callbacks run for built-in subsystems only.
    return !ss->fork && !ss->exit;
}

}  // namespace

int group_subsystem_register(group_subsystem_ops* ss) {
    if (!well_formed(ss)) return -einval;
    if (!ss->module) {
        KERN_ASSERT(ss->id >= 0 && ss->id < group_builtin_slots && group_subsystem_table[ss->id] == ss);
        return 0;
    }
    group_tree_lock();
    int id = -1;
    for (int i = group_builtin_slots; i < group_subsystem_slots && id < 0; i++)
        if (!group_subsystem_table[i]) id = i;
    if (id < 0) {
        group_tree_unlock();
        return -ebusy;
    }
    ss->id = id;
    group_subsystem_table[id] = ss;
    control_group* top = &dummy_hierarchy.top_group;
    group_subsystem_state* state = ss->create(ss, top);
    if (is_err(state)) {
        group_subsystem_table[id] = nullptr;
        group_tree_unlock();
        return int(ptr_err(state));
    }
    list_add(&ss->sibling, &dummy_hierarchy.subsystems);
    ss->hierarchy = &dummy_hierarchy;
    group_state_init(ss, state, top);
    if (ss->uses_ids) {
        id_table_init(&ss->ids, group_state_id_max);
        ss->id_lock = SPINLOCK_INIT("group_subsystem.id_lock");
        if (int err = group_state_id_alloc(ss, state, nullptr)) {
            // Nothing may keep pointing at the subsystem: off the list, the slot and the top.
            list_del_init(&ss->sibling);
            ss->hierarchy = nullptr;
            ss->destroy(ss, top);
            top->states[id] = nullptr;
            group_subsystem_table[id] = nullptr;
            id_table_destroy(&ss->ids);
            group_tree_unlock();
            return err;
        }
        __atomic_store_n(&state->id->state, state, __ATOMIC_RELEASE);
    }
    membership_slot_replace(id, nullptr, state);
    mutex_init(&ss->hierarchy_mutex);
    ss->active = 1;
    group_tree_unlock();
    return 0;
}

void group_subsystem_unregister(group_subsystem_ops* ss) {
    KERN_ASSERT(ss->module && ss->hierarchy == &dummy_hierarchy && ss->id >= group_builtin_slots);
    control_group* top = &dummy_hierarchy.top_group;
    group_tree_lock();
    int id = ss->id;
    group_subsystem_state* state = top->states[id];
    KERN_ASSERT(state && group_subsystem_table[id] == ss);
    group_subsystem_table[id] = nullptr;
    list_del_init(&ss->sibling);
    membership_slot_replace(id, state, nullptr);
    if (ss->uses_ids) group_state_id_free(ss, state);
    ss->destroy(ss, top);
    if (ss->uses_ids) id_table_destroy(&ss->ids);
    top->states[id] = nullptr;
    ss->active = 0;
    group_tree_unlock();
}

}  // namespace kern
