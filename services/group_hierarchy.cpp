// Hierarchies: the subsystem table, the dummy hierarchy every unbound subsystem sits on,
// hierarchy ids, moving subsystems between hierarchies, group paths, the hierarchy mutex and
// the views of hierarchies and subsystems.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "services/control_group.h"
#include "sched/classes/cpu_accounting.h"
#include "sched/classes/cpu_group.h"
#include "memory/groups/memgroup.h"
#include "services/group_freezer.h"
#include "trace/perf/pmc_group.h"
#include "services/group_internal.h"
#include "services/module.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// Ties subsystems, hierarchies and groups together. group_core_init gives each filled built-in
// slot a top state on dummy_hierarchy; group_rebind moves such a state to a mounted hierarchy's
// top group and back, so a subsystem sits on one hierarchy at a time. References on the states of
// lower groups tell when a group is idle: a drop to the base count runs group_release_check, which
// may queue the group for its release agent, and wakes a waiting remover. Rebinding needs
// group_tree_mutex, and the views read under it or under group_root_mutex.
sleeping_mutex group_tree_mutex = SLEEPING_MUTEX_INIT(group_tree_mutex);
// Taken inside group_tree_mutex where both are needed. group_mount_options_show holds this one
// alone, so a rebind of a mounted hierarchy runs under both.
sleeping_mutex group_root_mutex = SLEEPING_MUTEX_INIT(group_root_mutex);
list_node hierarchy_list = KERN_LIST_HEAD_INIT(hierarchy_list);
int hierarchy_count;
// The built-in subsystems sit in their slots from the start.
static_assert(cpu_subsystem_id == 1 && cpu_accounting_subsystem_id == 2 && memgroup_subsystem_id == 3 &&
              freezer_subsystem_id == 5 && pmc_group_subsystem_id == 7);
// The index is the subsystem's id and also its bit in the masks: the freezer in slot 5 is 1 << 5 =
// 0x20. Slots may be null, so walkers must check.
group_subsystem_ops* group_subsystem_table[group_subsystem_slots] = {
    nullptr, &cpu_subsystem, &cpu_accounting_subsystem, &memgroup_subsystem, nullptr, &freezer_subsystem, nullptr, &pmc_group_subsystem,
};
// Home of the unbound subsystems: its top group holds a subsystem's top state just while no
// mounted hierarchy does. group_core_init leaves it off hierarchy_list.
group_hierarchy dummy_hierarchy;
wait_head_record group_rmdir_waitq = WAIT_HEAD_INIT(group_rmdir_waitq);
list_node group_release_list = KERN_LIST_HEAD_INIT(group_release_list);
spinlock group_release_lock = SPINLOCK_INIT("group_release_lock");

namespace {

id_table hierarchy_ids;
spinlock hierarchy_id_lock = SPINLOCK_INIT("hierarchy_id_lock");  // the next-id counter
// Where the next search starts, one past the last id handed out, so that a freed id is not reused
// at once.
int hierarchy_next_id;

}  // namespace

void group_init(control_group* g) {
    *g = {};
    list_init(&g->sibling_link);
    list_init(&g->children);
    list_init(&g->membership_links);
    // Must point to itself while the group is not queued: group_release_check takes a non-empty
    // link as already queued.
    list_init(&g->release_link);
    list_init(&g->pid_lists);
    mutex_init(&g->pid_lists_mutex);
    list_init(&g->event_notifiers);
    g->event_lock = SPINLOCK_INIT("control_group.event_lock");
}

// Sets links and the top group only; name, flags, masks and id are left alone, so the caller
// passes zeroed memory.
void group_hierarchy_init(group_hierarchy* h) {
    list_init(&h->subsystems);
    list_init(&h->hierarchy_link);
    group_init(&h->top_group);
    h->top_group.hierarchy = h;
    h->top_group.top = &h->top_group;
    // The top group counts itself, so a count above 1 means that child groups exist.
    h->group_count = 1;
}

// The lowest free id at or above the last one handed out plus one, wrapping to the lowest.
int group_hierarchy_id_get(group_hierarchy* h) {
    for (;;) {
        // Memory is set aside here because the search below runs under a spinlock and cannot sleep
        // for it. If another caller uses it up first, the search gives -eagain and the loop
        // preloads again.
        if (id_allocator_preload(&hierarchy_ids, alloc_kernel)) return -enomem;
        int id = 0;
        spinlock_acquire(&hierarchy_id_lock);
        int err = id_allocator_get_above(&hierarchy_ids, h, hierarchy_next_id, &id);
        // Nothing free from the counter upwards, so the search starts over at the bottom. Id 0
        // belongs to the dummy hierarchy, so the lowest result is 1. A second -enospc goes to the
        // caller.
        if (err == -enospc) err = id_allocator_get_above(&hierarchy_ids, h, 0, &id);
        if (!err) hierarchy_next_id = id + 1;
        spinlock_release(&hierarchy_id_lock);
        if (err == -eagain) continue;
        if (err) return err;
        h->id = u32(id);
        return 0;
    }
}

void group_hierarchy_id_put(group_hierarchy* h) {
    id_allocator_release(&hierarchy_ids, int(h->id));
}

int group_core_init() {
    list_init(&hierarchy_list);
    hierarchy_count = 0;
    list_init(&group_release_list);
    id_table_init(&hierarchy_ids);
    hierarchy_next_id = 1;
    dummy_hierarchy = {};
    group_hierarchy_init(&dummy_hierarchy);
    // Id 0 is the dummy hierarchy's for good.
    int zero = -1;
    // The first try may find no memory preloaded and return -eagain; the loop then preloads and
    // retries. It runs on the still empty table, which is why 0 comes out.
    while (id_allocator_get(&hierarchy_ids, &dummy_hierarchy, &zero) == -eagain)
        if (id_allocator_preload(&hierarchy_ids, alloc_kernel)) return -enomem;
    KERN_ASSERT(zero == 0);
    control_group* top = &dummy_hierarchy.top_group;
    for (int i = 0; i < group_builtin_slots; i++) {
        group_subsystem_ops* ss = group_subsystem_table[i];
        if (!ss) continue;
        // Needed before group_state_init, which uses ss->id as the index into the group's states.
        ss->id = i;
        mutex_init(&ss->hierarchy_mutex);
        group_subsystem_state* state = ss->create(ss, top);
        if (is_err(state)) return int(ptr_err(state));
        group_state_init(ss, state, top);
        list_add(&ss->sibling, &dummy_hierarchy.subsystems);
        ss->hierarchy = &dummy_hierarchy;
        if (ss->uses_ids) {
            id_table_init(&ss->ids, group_state_id_max);
            ss->id_lock = SPINLOCK_INIT("group_subsystem.id_lock");
            if (int err = group_state_id_alloc(ss, state, nullptr)) return err;
            // The top state has no directory to wait for: lookups by id find it at once.
            __atomic_store_n(&state->id->state, state, __ATOMIC_RELEASE);
        }
        ss->active = 1;
        if (ss->fork || ss->exit) group_forkexit_needed = 1;
    }
    return membership_init();
}

void group_tree_lock() { mutex_acquire(&group_tree_mutex); }
void group_tree_unlock() { mutex_release(&group_tree_mutex); }
bool group_tree_locked() { return mutex_is_held(&group_tree_mutex); }

// Returns true with the mutex held, and the caller must unlock. On false the group was already
// removed and the mutex has been released.
bool group_tree_lock_live(control_group* g) {
    group_tree_lock();
    if (!group_is_removed(g)) return true;
    group_tree_unlock();
    return false;
}

// Makes new_mask the set of subsystems bound to h. The checks come before the first move, so
// -ebusy leaves everything as it was. The caller brings one module reference for each loadable
// subsystem in new_mask: on success those of added subsystems stay with the binding, on failure
// the caller drops them all.
int group_rebind(group_hierarchy* h, u32 new_mask) {
    KERN_ASSERT(group_tree_locked());
    // Example: with slots 1 and 2 bound (0x06) and 2 and 5 wanted (0x24), added is 0x20, removed
    // is 0x02, and slot 2 is kept.
    u32 added = new_mask & ~h->bound_mask;
    u32 removed = h->bound_mask & ~new_mask;
    for (int i = 0; i < group_subsystem_slots; i++) {
        if (!(added & (1u << i))) continue;
        group_subsystem_ops* ss = group_subsystem_table[i];
        KERN_ASSERT(ss);
        if (ss->hierarchy != &dummy_hierarchy) return -ebusy;
    }
    // Moving a subsystem would leave the child groups without (or with stale) states.
    if (h->group_count > 1) return -ebusy;
    control_group* top = &h->top_group;
    control_group* dummy_top = &dummy_hierarchy.top_group;
    for (int i = 0; i < group_subsystem_slots; i++) {
        u32 bit = 1u << i;
        group_subsystem_ops* ss = group_subsystem_table[i];
        if (added & bit) {
            mutex_acquire(&ss->hierarchy_mutex);
            KERN_ASSERT(dummy_top->states[i] && !top->states[i]);
            top->states[i] = dummy_top->states[i];
            top->states[i]->group = top;
            dummy_top->states[i] = nullptr;
            ss->hierarchy = h;
            list_move(&ss->sibling, &h->subsystems);
            // When binding, the callback sees ss->hierarchy already set to h; when unbinding,
            // below, it runs before the switch and still sees h. The group argument is the new
            // home in both cases.
            if (ss->bind) ss->bind(ss, top);
            mutex_release(&ss->hierarchy_mutex);
        } else if (removed & bit) {
            mutex_acquire(&ss->hierarchy_mutex);
            KERN_ASSERT(top->states[i] && !dummy_top->states[i]);
            dummy_top->states[i] = top->states[i];
            dummy_top->states[i]->group = dummy_top;
            top->states[i] = nullptr;
            if (ss->bind) ss->bind(ss, dummy_top);
            ss->hierarchy = &dummy_hierarchy;
            list_move(&ss->sibling, &dummy_hierarchy.subsystems);
            mutex_release(&ss->hierarchy_mutex);
            group_subsystem_modules_put(bit);
        } else if (new_mask & bit) {
            // Kept: parsing took one more reference than the binding needs.
            group_subsystem_modules_put(bit);
        }
    }
    h->bound_mask = h->requested_mask = new_mask;
    // Waits out readers that may still use the old placement; group_fs_kill frees the hierarchy
    // later on. This sleeps, so no spinlock may be held by the caller.
    rcu_wait_grace_period();
    return 0;
}

// The path is built backwards from the buffer's end, one "/name" per group below the top,
// then moved to the start:  [ ........ /a/x0 ] -> [ /a/x0 ]
int group_path_format(const control_group* g, char* buffer, int length) {
    // Two bytes are the least that hold "/" and its terminator.
    if (length < 2) return -enametoolong;
    if (!g->parent) {
        strcpy(buffer, "/");
        return 0;
    }
    char* start = buffer + length - 1;
    *start = 0;
    for (const control_group* c = g; c->parent; c = c->parent) {
        const direntry* d = c->entry;
        u32 n = d->name.length;
        // Room is needed for the name and its slash. For /a/x0 and length 6, start is at 5, then 2
        // after "/x0", then 0 after "/a": an exact fit. With length 5 it stands at 1 when "a"
        // needs 2, giving -enametoolong.
        if (start - buffer < int(n) + 1) return -enametoolong;
        start -= n;
        memcpy(start, d->name.name, n);
        *--start = '/';
    }
    // The ranges may overlap, hence memmove. The count includes the terminator: with length 10 the
    // path starts at 4, and 6 bytes move.
    memmove(buffer, start, u32(buffer + length - start));
    return 0;
}

// State references.

void group_state_init(group_subsystem_ops* ss, group_subsystem_state* state, control_group* g) {
    state->group = g;
    // The base reference: a count of 1 means that nobody else holds the state.
    state->count = 1;
    state->flags = g->parent ? 0 : group_state_top;
    state->id = nullptr;
    KERN_ASSERT(!g->states[ss->id]);
    g->states[ss->id] = state;
}

void group_state_ref_add(group_subsystem_state* state, int count) {
    __atomic_fetch_add(&state->count, count, __ATOMIC_ACQ_REL);
    // Marks the group as having been used. group_release_check ignores groups without this bit, so
    // a fresh group that never held anything is not reported.
    group_flag_set(state->group, group_releasable_bit);
}

void group_state_ref_drop(group_subsystem_state* state, int count) {
    // Read before the drop, because afterwards a remover may take the state away. The read-side
    // section covers the use of g after the drop.
    control_group* g = state->group;
    rcu_reader_enter();
    s32 left = __atomic_sub_fetch(&state->count, count, __ATOMIC_ACQ_REL);
    // Only a drop that lands on the base count acts: from 3, dropping 2 leaves 1 and goes on,
    // while dropping 1 leaves 2 and does nothing more.
    if (left == 1) {
        group_release_check(g);
        // The wait queue is shared by all groups; the bit tells whether a remover is waiting on
        // this one, so other drops wake nobody.
        if (group_flag_test(g, group_rmdir_waiting_bit)) {
            group_flag_clear(g, group_rmdir_waiting_bit);
            wait_queue_wake(&group_rmdir_waitq, task_interruptible | task_uninterruptible, 0, nullptr);
        }
    }
    rcu_reader_exit();
    KERN_ASSERT_WARN(left >= 1);
}

// Top states are not counted: group_rebind moves them between hierarchies. group_state_put_wake
// skips them by the same flag, so gets and puts stay balanced.
void group_state_get(group_subsystem_state* state) {
    if (!(state->flags & group_state_top)) group_state_ref_add(state, 1);
}

void group_state_put_wake(group_subsystem_state* state) {
    if (!(state->flags & group_state_top)) group_state_ref_drop(state, 1);
}

// Every check runs on the flags and counts as they stand; the queueing itself is decided
// under the release-list lock, so that references dropping to the base count at the same
// time queue the group once.
void group_release_check(control_group* g) {
    u32 flags = __atomic_load_n(&g->flags, __ATOMIC_ACQUIRE);
    u32 want = (1u << group_releasable_bit) | (1u << group_notify_bit);
    // Both bits are needed: the group has been used, and notification is switched on for it.
    if ((flags & want) != want) return;
    if (__atomic_load_n(&g->count, __ATOMIC_ACQUIRE) || !list_empty(&g->children)) return;
    for (int i = 0; i < group_subsystem_slots; i++) {
        group_subsystem_state* s = g->states[i];
        // One state held beyond its base reference keeps the whole group from being reported.
        if (s && !(s->flags & group_state_top) && __atomic_load_n(&s->count, __ATOMIC_ACQUIRE) > 1) return;
    }
    {
        spinlock_irqsave_guard guard(&group_release_lock);
        if (group_is_removed(g) || !list_empty(&g->release_link)) return;
        list_add(&g->release_link, &group_release_list);
    }
    // Called once the guard's scope has ended, so the work is queued without the release-list
    // lock.
    group_release_queue();
}

// Views.

int group_mount_options_show(text_iterator* it, direntry* root) {
    auto* h = static_cast<group_hierarchy*>(root->sb->private_data);
    mutex_acquire(&group_root_mutex);
    // Each word carries a leading comma and is spelled as the option parser reads it: a hierarchy
    // named x with noprefix and no subsystems shows ",noprefix,tree=x".
    list_for_each_entry(ss, &h->subsystems, group_subsystem_ops, sibling) text_printf(it, ",%s", ss->name);
    if (h->flags & hierarchy_no_prefix) text_puts(it, ",noprefix");
    if (h->release_agent[0]) text_printf(it, ",release_agent=%s", h->release_agent);
    if (group_flag_test(&h->top_group, group_clone_children_bit)) text_puts(it, ",inherit");
    if (h->name[0]) text_printf(it, ",tree=%s", h->name);
    mutex_release(&group_root_mutex);
    return 0;
}

int task_groups_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    char* path = static_cast<char*>(sized_alloc(group_agent_path_max + 1, alloc_kernel));
    if (!path) return -enomem;
    int err = 0;
    group_tree_lock();
    list_for_each_entry(h, &hierarchy_list, group_hierarchy, hierarchy_link) {
        text_printf(it, "%u:", h->id);
        // Empty until a first subsystem is printed, so a hierarchy with only a name has no stray
        // comma: id 3, name x and a task in /a give "3:tree=x:/a".
        const char* comma = "";
        list_for_each_entry(ss, &h->subsystems, group_subsystem_ops, sibling) {
            text_printf(it, "%s%s", comma, ss->name);
            comma = ",";
        }
        if (h->name[0]) text_printf(it, "%stree=%s", comma, h->name);
        if ((err = group_path_format(task_group_in_hierarchy(t, h), path, group_agent_path_max + 1))) break;
        text_printf(it, ":%s\n", path);
    }
    group_tree_unlock();
    object_free(path);
    return err;
}

int subsystems_summary_show(text_iterator* it, void*) {
    text_puts(it, "subsystem\thierarchy\tgroups\tenabled\n");
    group_tree_lock();
    for (group_subsystem_ops* ss : group_subsystem_table) {
        if (!ss) continue;
        // An unbound subsystem shows the dummy hierarchy's values, id 0 and its group count, which
        // starts at 1.
        text_printf(it, "%s\t%u\t%d\t%d\n", ss->name, ss->hierarchy->id, ss->hierarchy->group_count,
                    ss->disabled ? 0 : 1);
    }
    group_tree_unlock();
    return 0;
}

}  // namespace kern
