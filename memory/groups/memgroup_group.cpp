// Memory group records: making one for a new control group, references, the relations between
// groups and tasks, and the subsystem's record in the group core. A record lives while its
// own reference count is positive: the control group holds one, each child one.
#include "base/assertion.h"
#include "base/lib/boot_option.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/process/task_record.h"
#include "memory/groups/memgroup.h"
#include "memory/objects/percpu_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/oom_kill.h"
#include "memory/space/address_space.h"
#include "sched/rcu/rcu.h"
#include "x86/cpu/boot_params.h"

namespace kern {

// Creates, looks up and releases the records that tie control groups, tasks and address spaces to
// memory accounting. The group core enters through the operations table at the end: creation goes
// through record_make, and destruction drops the control group's reference with memgroup_put. Two
// counts are in play: refs decides when the record is freed, while state.count is what
// memgroup_try_get raises for a user who found the group through a task. Parent links run through
// the usage counters, so they exist only below hierarchical groups.
memgroup_record* memgroup_root;

namespace {

// Zero until the top group's record is made: the boot's command line is read then.
u8 boot_choice_read;

// The pointer must be to a record's usage member, as the offset is wrong for memsw. Null stays
// null, which ends climbs at the top.
memgroup_record* record_of_counter(resource_counter* c) {
    return c ? reinterpret_cast<memgroup_record*>(reinterpret_cast<char*>(c) - offsetof(memgroup_record, usage))
             : nullptr;
}

void record_free_rcu(rcu_callback_head* head) {
    auto* g = reinterpret_cast<memgroup_record*>(reinterpret_cast<char*>(head) - offsetof(memgroup_record, rcu));
    object_free(g);
}

void record_free(memgroup_record* g) {
    for (int z = 0; z < zone_count; z++) {
        memgroup_softlimit_tree* tree = &memgroup_softlimit_trees[z];
        spinlock_guard guard(&tree->lock);
        // The tree nodes lie inside the zones array, so they must leave the trees before it is
        // freed.
        memgroup_softlimit_tree_remove(&g->zones[z], tree);
    }
    object_free(g->zones);
    if (g->cpu_stats) percpu_area_free(g->cpu_stats);
    object_free(g->thresholds.primary);
    object_free(g->thresholds.spare);
    object_free(g->memsw_thresholds.primary);
    object_free(g->memsw_thresholds.spare);
    if (g == memgroup_root) memgroup_root = nullptr;
    // An RCU reader may still be looking at state.count in memgroup_try_get, so the record itself
    // outlives the grace period. The zones and statistics are already gone by then.
    rcu_defer_call(&g->rcu, record_free_rcu);
}

memgroup_record* record_make(memgroup_record* parent) {
    auto* g = static_cast<memgroup_record*>(sized_alloc(sizeof(memgroup_record), alloc_kernel | alloc_zero));
    if (!g) return nullptr;
    g->zones = static_cast<memgroup_zone_record*>(
        sized_alloc(sizeof(memgroup_zone_record) * zone_count, alloc_kernel | alloc_zero));
    g->cpu_stats = static_cast<memgroup_cpu_stats*>(percpu_area_alloc(sizeof(memgroup_cpu_stats), alignof(u32)));
    // Either allocation may have failed alone, so whatever was obtained is released before
    // returning null.
    if (!g->zones || !g->cpu_stats) {
        object_free(g->zones);
        if (g->cpu_stats) percpu_area_free(g->cpu_stats);
        object_free(g);
        return nullptr;
    }
    for (int z = 0; z < zone_count; z++) {
        memgroup_zone_record* zr = &g->zones[z];
        for (auto& l : zr->lru) list_init(&l);
        rbtree_clear_node(&zr->tree_node);
        zr->group = g;
    }
    // Below a parent that is not hierarchical the counters stand alone, and memgroup_parent
    // returns null although the control group has a parent.
    bool linked = parent && parent->hierarchical;
    resource_counter_init(&g->usage, linked ? &parent->usage : nullptr);
    resource_counter_init(&g->memsw, linked ? &parent->memsw : nullptr);
    // This is the control group's reference, dropped by memgroup_destroy.
    g->refs = 1;
    mutex_init(&g->threshold_mutex);
    list_init(&g->oom_events);
    spinlock_init(&g->move_lock, "memgroup_record.move_lock");
    spinlock_init(&g->offline_lock, "memgroup_record.offline_lock");
    if (parent) {
        // These are copies taken at creation, handed down even when the counters are not linked;
        // later writes to the parent do not reach the child.
        g->hierarchical = parent->hierarchical;
        g->swap_weight = parent->swap_weight;
        g->oom_kill_disabled = parent->oom_kill_disabled;
        g->move_charge = 0;
        // The parent's record must outlive the child's: uncharges walk up the counters.
        if (linked) memgroup_get(parent);
    } else {
        g->swap_weight = u32(reclaim_swap_weight);
    }
    return g;
}

group_subsystem_state* memgroup_create([[maybe_unused]] group_subsystem_ops* ss, control_group* cg) {
    if (!cg->parent && !boot_choice_read) {
        boot_choice_read = 1;
#if KERN_IMAGE
        u32 len = 0;
        const char* v = boot_option_value(command_line_copy, command_line_copy_size, "memgroups", &len);
        // The length test demands an exact match and keeps memcmp within the value: "offline" has
        // length 7 and leaves groups on. The record is still made after "off", but
        // memgroup_disabled then reports true.
        if (v && len == 3 && !memcmp(v, "off", 3)) {
            ss->disabled = 1;
            log_printf(KERN_INFO "memory groups: off\n");
        }
#endif
    }
    memgroup_record* parent = cg->parent ? memgroup_of_group(cg->parent) : nullptr;
    memgroup_record* g = record_make(parent);
    if (!g) return err_ptr<group_subsystem_state>(-enomem);
    if (!cg->parent) {
        // The top group's record is made once (the dummy hierarchy's), before any page is charged.
        memgroup_root = g;
    }
    return &g->state;
}

// The record can outlive its control group while linked children still hold references to it.
void memgroup_destroy(group_subsystem_ops*, control_group* cg) { memgroup_put(memgroup_of_group(cg), 1); }

}  // namespace

bool memgroup_disabled() {
    return memgroup_subsystem.disabled || !memgroup_subsystem.active || !memgroup_root ||
           group_subsystem_table[memgroup_subsystem_id] != &memgroup_subsystem || !memory_node.group_page_records;
}

// The cast applies no offset, so state must remain the first member of memgroup_record.
memgroup_record* memgroup_record_of(group_subsystem_state* s) { return reinterpret_cast<memgroup_record*>(s); }

memgroup_record* memgroup_of_group(control_group* cg) {
    return memgroup_record_of(cg->states[memgroup_subsystem_id]);
}

memgroup_record* memgroup_parent(memgroup_record* g) { return record_of_counter(g->usage.parent); }

// Takes no reference. The caller must keep the membership from vanishing, by an RCU read section
// or the task's pointer lock, until memgroup_try_get has succeeded.
memgroup_record* memgroup_of_task(task_record* t) {
    group_subsystem_state* s = task_membership(t)->states[memgroup_subsystem_id];
    return s ? memgroup_record_of(s) : nullptr;
}

bool memgroup_try_get(memgroup_record* g) {
    s32 c = __atomic_load_n(&g->state.count, __ATOMIC_ACQUIRE);
    // A failed exchange reloads c, so the loop retries with the fresh count and gives up once it
    // is zero or less; a dying group is never revived.
    while (c > 0)
        if (__atomic_compare_exchange_n(&g->state.count, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    return false;
}

void memgroup_get(memgroup_record* g) { __atomic_fetch_add(&g->refs, 1, __ATOMIC_ACQ_REL); }

void memgroup_put(memgroup_record* g, int count) {
    while (g) {
        if (__atomic_sub_fetch(&g->refs, count, __ATOMIC_ACQ_REL) != 0) return;
        // The parent is read before the free because the link lies inside the record. Only the
        // first record loses count references; each ancestor loses the one its child took. If a
        // child and its linked parent both have refs 1, one put frees both.
        memgroup_record* parent = memgroup_parent(g);
        record_free(g);
        g = parent;
        count = 1;
    }
}

bool memgroup_in_subtree(memgroup_record* root, memgroup_record* g) {
    if (root == g) return true;
    // Without hierarchy a group contains only itself, whatever control groups lie below it.
    if (!root->hierarchical || !g) return false;
    return group_state_is_descendant(&g->state, &root->state);
}

// Returns a group with state.count raised, or null when the space has no owner. Each pass rereads
// the owner and its membership, so a changed owner or a moved task is noticed; the RCU section
// keeps the record's memory valid until the count is taken.
memgroup_record* memgroup_get_from_space(address_space_record* space) {
    if (!space) return nullptr;
    rcu_reader_enter();
    memgroup_record* g;
    for (;;) {
        task_record* owner = __atomic_load_n(&space->owner, __ATOMIC_ACQUIRE);
        g = owner ? memgroup_of_task(owner) : nullptr;
        if (!g) break;
        if (memgroup_try_get(g)) break;
        if (__atomic_load_n(&g->state.flags, __ATOMIC_ACQUIRE) & group_state_removed) continue;
        cpu_relax();
    }
    rcu_reader_exit();
    return g;
}

// With memory groups off, every task counts as a member. Otherwise the group comes from a task
// found with an address space, or, if there is none, from the task's own membership under its
// pointer lock.
bool memgroup_task_member(task_record* t, const memgroup_record* g) {
    if (memgroup_disabled()) return true;
    memgroup_record* mine = nullptr;
    if (task_record* p = task_find_with_space(t)) {
        mine = memgroup_get_from_space(p->own_address_space);
        task_find_with_space_unlock(p);
    } else {
        spinlock_acquire(&t->task_pointer_lock);
        mine = memgroup_of_task(t);
        if (mine && !memgroup_try_get(mine)) mine = nullptr;
        spinlock_release(&t->task_pointer_lock);
    }
    if (!mine) return false;
    bool member = memgroup_in_subtree(const_cast<memgroup_record*>(g), mine);
    if (mine != memgroup_root) group_state_ref_drop(&mine->state, 1);
    return member;
}

// The id is also the index into a control group's states, which memgroup_of_group relies on, and
// memgroup_iter needs the state ids to walk a subtree.
group_subsystem_ops memgroup_subsystem = {
    .create = memgroup_create,
    .pre_destroy = memgroup_pre_destroy,
    .destroy = memgroup_destroy,
    .can_attach = memgroup_attach_check,
    .cancel_attach = memgroup_move_cancel,
    .attach = memgroup_move_task,
    .populate = memgroup_files_populate,
    .id = memgroup_subsystem_id,
    .uses_ids = 1,
    .name = "mem",
};

}  // namespace kern
