// Placement sets: the records, the rules that keep the tree consistent, the list and flag
// writes and the attach operations.
#include "services/placement_set.h"

#include "base/assertion.h"
#include "base/lib/list.h"
#include "base/lib/range_list.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/security_hooks.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_address_space.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "memory/reclaim/oom_kill.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "sched/balance/affinity.h"
#include "sched/balance/domains.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Keeps the tree of placement sets consistent and carries each change of a set down to its tasks.
// A change of masks or flags is tried on a private copy, checked against the set's children,
// parent and siblings, and stored under placement_mutex only if it passes; tasks are then visited
// in batches through a preallocated buffer, and a domain rebuild is queued where the change calls
// for one. Tasks that join a group pass through can-attach, which refuses or prepares the masks,
// and then attach, which applies them. Mask and level writes hold the group tree lock throughout,
// while flag writes leave that to the caller.
u32 one_node = 1;

}  // namespace

placement_set placement_top_set;
s32 placement_set_count = 1;
u32 placement_memory_pressure_on;
sleeping_mutex placement_mutex = SLEEPING_MUTEX_INIT(placement_mutex);
placement_set* placement_set_being_rebound;
const u32* placement_active_cpus = &cpu_active_word;
const u32* placement_memory_nodes = &one_node;

placement_set* placement_of_group(control_group* g) {
    group_subsystem_state* s = g->states[placement_subsystem_id];
    return s ? container_of(s, placement_set, state) : &placement_top_set;
}

placement_set* placement_of_task(task_record* t) {
    membership_set* m = task_membership(t);
    group_subsystem_state* s = m ? m->states[placement_subsystem_id] : nullptr;
    return s ? container_of(s, placement_set, state) : &placement_top_set;
}

namespace {

bool flag_of(u32 flags, u32 bit) { return flags & (1u << bit); }

// The set of each child group of g, in turn.
template <typename F> void children_each(placement_set* s, F f) {
    control_group* g = s->state.group;
    list_for_each_entry(c, &g->children, control_group, sibling_link) f(placement_of_group(c));
}

// A private copy to try a change on; validation compares it with the set's neighbours.
placement_set* trial_copy(const placement_set* s) {
    auto* t = static_cast<placement_set*>(sized_alloc(sizeof(placement_set), alloc_kernel));
    // A shallow copy: validation reads only its masks and flags, never its lock or links.
    if (t) *t = *s;
    return t;
}

// The bounded buffer the task visits gather references in: 4096 bytes of task pointers.
constexpr u32 visit_batch_bytes = 4096;
constexpr u32 visit_batch = visit_batch_bytes / sizeof(task_record*);

task_record** visit_buffer_alloc() {
    return static_cast<task_record**>(sized_alloc(visit_batch_bytes, alloc_kernel));
}

struct cpus_arg {
    u32 cpus;
};
// Skipping tasks that already match is what lets the next pass gather different ones.
bool cpus_differ(task_record* t, void* arg) {
    return cpu_mask_word(&t->allowed_cpus) != static_cast<cpus_arg*>(arg)->cpus;
}
void cpus_apply(task_record* t, void* arg) {
    cpu_mask m{static_cast<cpus_arg*>(arg)->cpus};
    task_allowed_cpus_set(t, &m);
}

// Each pass gathers matching tasks inside the iteration and applies the change after it has ended.
// With batches of 512 and 1300 tasks, 1300 / 512 + 2 allows four passes, where three are enough if
// every change takes.
void visit_with(task_record** buffer, placement_set* s, bool (*want)(task_record*, void*),
                void (*apply)(task_record*, void*), void* arg) {
    control_group* g = s->state.group;
    // Tasks a change leaves as they were (a refusal) come back each pass: the passes are bounded.
    int passes = group_task_count(g) / int(visit_batch) + 2;
    while (passes-- > 0) {
        u32 n = 0;
        group_task_iterator it;
        group_task_iter_start(g, &it);
        while (task_record* t = group_task_iter_next(g, &it)) {
            if (!want(t, arg)) continue;
            // The reference keeps the task alive once the iteration is over; the put below drops
            // it after apply.
            task_record_get(t);
            buffer[n++] = t;
            if (n == visit_batch) break;
        }
        group_task_iter_end(g, &it);
        for (u32 i = 0; i < n; i++) {
            apply(buffer[i], arg);
            task_record_put(buffer[i]);
        }
        if (n < visit_batch) break;
    }
}

void cpus_store_on_tasks(task_record** buffer, placement_set* s) {
    cpus_arg a{s->cpus};
    visit_with(buffer, s, cpus_differ, cpus_apply, &a);
}

bool any_task(task_record*, void*) { return true; }
void nodes_apply(task_record* t, void* arg) { placement_task_nodes_update(t, static_cast<placement_set*>(arg)); }

bool spread_differs(task_record* t, void* arg) {
    auto* s = static_cast<placement_set*>(arg);
    u32 want = (placement_flag(s, placement_spread_page) ? task_flag_spread_page : 0) |
               (placement_flag(s, placement_spread_slab) ? task_flag_spread_slab : 0);
    return (t->task_flags & (task_flag_spread_page | task_flag_spread_slab)) != want;
}
void spread_apply(task_record* t, void* arg) { placement_spread_flags_update(static_cast<placement_set*>(arg), t); }

// One node: a task's pages are already where any set would have them.
void placement_migrate_current(address_space_record*, u32 from, u32 to) { (void)from, (void)to; }

bool current_is_oom_victim() {
    task_record* self = current_task();
    return self && self->stack && thread_flag_test(self->stack, tif_memory_reserve);
}

}  // namespace

void placement_tasks_visit(placement_set* s, bool (*want)(task_record*, void*), void (*apply)(task_record*, void*),
                           void* arg) {
    task_record** buffer = visit_buffer_alloc();
    // With no buffer, no task is visited and the caller is not told; the writers in this file
    // allocate theirs before storing anything.
    if (!buffer) return;
    visit_with(buffer, s, want, apply, arg);
    object_free(buffer);
}

// ---- records

namespace {

group_subsystem_state* placement_create(group_subsystem_ops*, control_group* g) {
    if (!g->parent) {
        placement_set* top = &placement_top_set;
        // Set up only while the top set has no group, so a later call for a root keeps its masks
        // and flags.
        if (!top->state.group) {
            // Exclusive, so that a child may be: a child's flags are within its parent's.
            top->flags = (1u << placement_cpus_exclusive) | (1u << placement_nodes_exclusive) |
                         (1u << placement_load_balance);
            top->cpus = (cpu_possible_word | *placement_active_cpus) & ((1u << max_cpus) - 1);
            top->nodes = *placement_memory_nodes;
            top->relax_level = -1;
            top->meter.lock = SPINLOCK_INIT("placement.meter");
        }
        return &top->state;
    }
    // Zeroed, so the masks start empty and can-attach turns tasks away until they are filled.
    auto* s = static_cast<placement_set*>(sized_alloc(sizeof(placement_set), alloc_kernel | alloc_zero));
    if (!s) return err_ptr<group_subsystem_state>(-enomem);
    placement_set* parent = placement_of_group(g->parent);
    // A child takes over only the spread bits and always starts with load balancing. A parent with
    // flags 0x33 gives 0x20 here and 0x30 in the child.
    u32 inherited = parent->flags & ((1u << placement_spread_page) | (1u << placement_spread_slab));
    s->flags = inherited | (1u << placement_load_balance);
    s->meter.lock = SPINLOCK_INIT("placement.meter");
    s->relax_level = -1;
    s->parent = parent;
    __atomic_fetch_add(&placement_set_count, 1, __ATOMIC_RELAXED);
    return &s->state;
}

void placement_destroy(group_subsystem_ops*, control_group* g) {
    placement_set* s = placement_of_group(g);
    if (s == &placement_top_set) return;
    // Going through the full flag write, not just clearing the bit, queues a domain rebuild if the
    // set still has CPUs.
    if (placement_flag(s, placement_load_balance)) placement_flag_write(s, placement_load_balance, false);
    __atomic_fetch_sub(&placement_set_count, 1, __ATOMIC_RELAXED);
    object_free(s);
}

void placement_post_clone(group_subsystem_ops*, control_group* g) {
    placement_set* s = placement_of_group(g);
    placement_set* parent = s->parent;
    bool exclusive = false;
    // A copy of the parent's masks could overlap an exclusive sibling, so one such sibling leaves
    // the new set empty.
    children_each(parent, [&](placement_set* c) {
        if (placement_flag(c, placement_cpus_exclusive) || placement_flag(c, placement_nodes_exclusive))
            exclusive = true;
    });
    if (exclusive) return;
    mutex_acquire(&placement_mutex);
    s->cpus = parent->cpus;
    s->nodes = parent->nodes;
    mutex_release(&placement_mutex);
}

// The masks attach gives the tasks it moves; prepared by can-attach under the hierarchy mutex.
u32 attach_cpus, attach_nodes;

int placement_can_attach(group_subsystem_ops*, control_group* g, migrating_tasks* mt) {
    placement_set* s = placement_of_group(g);
    if (!s->cpus || !s->nodes) return -enospc;
    for (task_record* t = migrating_tasks_first(mt); t; t = migrating_tasks_next(mt)) {
        if (migrating_tasks_current_group(mt) == g) continue;
        // A task bound to one CPU cannot follow a set's CPUs.
        if (t->task_flags & task_flag_bound_cpu) return -einval;
        if (int err = security_task_setscheduler(t)) return err;
    }
    // The top set gives possible CPUs, not just active ones, so its tasks may use a CPU that comes
    // online later.
    if (s == &placement_top_set) attach_cpus = cpu_possible_word & ((1u << max_cpus) - 1);
    else placement_online_cpus(s, &attach_cpus);
    placement_online_nodes(s, &attach_nodes);
    return 0;
}

void placement_attach(group_subsystem_ops*, control_group* g, migrating_tasks* mt) {
    placement_set* s = placement_of_group(g);
    u32 from_nodes = 0;
    task_record* leader = nullptr;
    for (task_record* t = migrating_tasks_first(mt); t; t = migrating_tasks_next(mt)) {
        control_group* old = migrating_tasks_current_group(mt);
        if (old == g) continue;
        if (!leader) {
            leader = t;
            from_nodes = placement_of_group(old)->nodes;
        }
        cpu_mask m{attach_cpus};
        // A refusal does not stop the move: the task joins with its old CPUs, and only the first
        // such case since boot is logged.
        if (task_allowed_cpus_set(t, &m)) {
            static bool warned;
            if (!warned) {
                warned = true;
                log_printf(KERN_WARNING "placement: process %d keeps its CPUs on joining a set\n", t->id_number);
            }
        }
        placement_task_nodes_change(t, attach_nodes);
        placement_spread_flags_update(s, t);
    }
    if (!leader) return;
    if (address_space_record* as = task_address_space_get(leader)) {
        if (placement_flag(s, placement_migrate)) placement_migrate_current(as, from_nodes, s->nodes);
        address_space_put(as);
    }
}

}  // namespace

group_subsystem_ops placement_subsystem = {
    .create = placement_create,
    .destroy = placement_destroy,
    .can_attach = placement_can_attach,
    .attach = placement_attach,
    .populate = placement_populate,
    .post_clone = placement_post_clone,
    .name = "cpuset",
};

// ---- rules

bool placement_is_subset(const placement_set* p, const placement_set* q) {
    // A bit in p outside q fails: 0b1100 against 0b0111 leaves 0b1000. Comparing flags with <=
    // lets an exclusive set sit only in an exclusive parent, since 1 <= 0 is false.
    return (p->cpus & ~q->cpus) == 0 && (p->nodes & ~q->nodes) == 0 &&
           flag_of(p->flags, placement_cpus_exclusive) <= flag_of(q->flags, placement_cpus_exclusive) &&
           flag_of(p->flags, placement_nodes_exclusive) <= flag_of(q->flags, placement_nodes_exclusive);
}

// The order fixes which error is seen: children outside the trial give -ebusy, a trial outside its
// parent -eacces, a clash with an exclusive sibling -einval, and an empty mask on a group with
// tasks -enospc. The top set stops after its children, having no parent or siblings. The caller
// must keep the tree still.
int placement_change_validate(placement_set* current, const placement_set* trial) {
    int err = 0;
    children_each(current, [&](placement_set* c) {
        if (!err && !placement_is_subset(c, trial)) err = -ebusy;
    });
    if (err) return err;
    if (current == &placement_top_set) return 0;
    placement_set* parent = current->parent;
    if (!placement_is_subset(trial, parent)) return -eacces;
    children_each(parent, [&](placement_set* c) {
        // children_each cannot stop early, hence the err test. The set itself is skipped, or its
        // old masks would clash with the trial.
        if (err || c == current) return;
        bool cpus = flag_of(trial->flags, placement_cpus_exclusive) || placement_flag(c, placement_cpus_exclusive);
        bool nodes = flag_of(trial->flags, placement_nodes_exclusive) || placement_flag(c, placement_nodes_exclusive);
        // One exclusive side is enough: trial CPUs 0b0011 against 0b0110 share CPU 1 and fail even
        // if only the sibling is exclusive.
        if ((cpus && (trial->cpus & c->cpus)) || (nodes && (trial->nodes & c->nodes))) err = -einval;
    });
    if (err) return err;
    if (group_task_count(current->state.group) > 0 && (!trial->cpus || !trial->nodes)) return -enospc;
    return 0;
}

int placement_masks_update(placement_set* s, bool cpus, const char* text) {
    // On success the tree lock is held until the end, so every later error runs through the single
    // exit below.
    if (!group_tree_lock_live(s->state.group)) return -enodev;
    int err = 0;
    placement_set* trial = trial_copy(s);
    task_record** buffer = nullptr;
    if (!trial) err = -enomem;
    else if (s == &placement_top_set) err = -eacces;
    u32 mask = 0;
    // Empty text is not parsed and leaves the mask 0, which validation accepts for a set without
    // tasks if its children's masks are empty too.
    if (!err && *text) err = range_list_parse(text, &mask);
    if (!err && (mask & ~(cpus ? *placement_active_cpus : *placement_memory_nodes))) err = -einval;
    // Only nodes have this shortcut: writing the same CPUs again gives them afresh to tasks whose
    // masks have drifted.
    bool unchanged = !err && !cpus && mask == s->nodes;
    if (!err && !unchanged) {
        if (cpus) trial->cpus = mask;
        else trial->nodes = mask;
        err = placement_change_validate(s, trial);
    }
    // Allocated before the new mask is stored, so running out of memory leaves the set as it was.
    if (!err && !unchanged && !(buffer = visit_buffer_alloc())) err = -enomem;
    if (!err && !unchanged && cpus) {
        mutex_acquire(&placement_mutex);
        s->cpus = mask;
        mutex_release(&placement_mutex);
        cpus_store_on_tasks(buffer, s);
        if (placement_flag(s, placement_load_balance)) placement_rebuild_queue();
    } else if (!err && !unchanged) {
        mutex_acquire(&placement_mutex);
        s->nodes = mask;
        // Stored along with the new mask and cleared after the visit, so placement_rebound_current
        // holds for this set's tasks meanwhile.
        placement_set_being_rebound = s;
        mutex_release(&placement_mutex);
        visit_with(buffer, s, any_task, nodes_apply, s);
        placement_set_being_rebound = nullptr;
    }
    object_free(buffer);
    object_free(trial);
    group_tree_unlock();
    return err;
}

// Takes no group tree lock, unlike the mask write, so the caller must keep the tree still while
// the neighbours are compared.
int placement_flag_write(placement_set* s, u32 bit, bool value) {
    placement_set* trial = trial_copy(s);
    if (!trial) return -enomem;
    if (value) trial->flags |= 1u << bit;
    else trial->flags &= ~(1u << bit);
    int err = placement_change_validate(s, trial);
    task_record** buffer = err ? nullptr : visit_buffer_alloc();
    if (!err && !buffer) err = -enomem;
    if (err) {
        object_free(trial);
        return err;
    }
    // Bits that really changed: writing a value the set already has gives 0, so nothing is rebuilt
    // or visited.
    u32 changed = s->flags ^ trial->flags;
    bool rebuild = s->cpus && (changed & (1u << placement_load_balance));
    bool spread = changed & ((1u << placement_spread_page) | (1u << placement_spread_slab));
    mutex_acquire(&placement_mutex);
    // Pairs with the acquire load in placement_flag, whose readers need not hold the mutex. It
    // must precede the visit, as spread_differs reads these flags.
    __atomic_store_n(&s->flags, trial->flags, __ATOMIC_RELEASE);
    mutex_release(&placement_mutex);
    if (rebuild) placement_rebuild_queue();
    if (spread) visit_with(buffer, s, spread_differs, spread_apply, s);
    object_free(buffer);
    object_free(trial);
    return 0;
}

int placement_relax_level_write(placement_set* s, s64 level) {
    if (!group_tree_lock_live(s->state.group)) return -enodev;
    int err = 0;
    if (level < -1 || level >= domain_level_max) err = -einval;
    else if (level != s->relax_level) {
        s->relax_level = s32(level);
        if (s->cpus && placement_flag(s, placement_load_balance)) placement_rebuild_queue();
    }
    group_tree_unlock();
    return err;
}

// ---- a task's nodes

//   overlapping:  nodes = old | new; nodes = new        (every moment sees an allowed node)
//   disjoint:     seq++; nodes = old | new; nodes = new; seq++   (odd: allocators retry)
void placement_task_nodes_change(task_record* t, u32 nodes) {
    // A task that is exiting, or any task while the caller is an OOM victim, keeps its nodes and
    // no error is returned.
    if ((t->task_flags & task_flag_exiting) || current_is_oom_victim()) return;
    spinlock_guard g(&t->task_pointer_lock);
    u32 old = t->allowed_memory_nodes;
    // From 0b0011 to 0b0110 the word passes through 0b0111 and node 1 stays allowed throughout.
    // From 0b01 to 0b10 nothing is shared, so the sequence brackets the stores; an empty old mask
    // counts as disjoint too.
    bool overlap = old & nodes;
    if (!overlap) __atomic_fetch_add(&t->memory_nodes_sequence, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&t->allowed_memory_nodes, old | nodes, __ATOMIC_RELEASE);
    __atomic_store_n(&t->allowed_memory_nodes, nodes, __ATOMIC_RELEASE);
    if (!overlap) __atomic_fetch_add(&t->memory_nodes_sequence, 1, __ATOMIC_RELEASE);
}

void placement_task_nodes_update(task_record* t, placement_set* s) {
    u32 nodes;
    placement_online_nodes(s, &nodes);
    // Read before the change overwrites it, as the migration takes both masks.
    u32 old = t->allowed_memory_nodes;
    placement_task_nodes_change(t, nodes);
    if (address_space_record* as = task_address_space_get(t)) {
        if (placement_flag(s, placement_migrate)) placement_migrate_current(as, old, nodes);
        address_space_put(as);
    }
}

void placement_spread_flags_update(placement_set* s, task_record* t) {
    u32 set = (placement_flag(s, placement_spread_page) ? task_flag_spread_page : 0) |
              (placement_flag(s, placement_spread_slab) ? task_flag_spread_slab : 0);
    u32 clear = (task_flag_spread_page | task_flag_spread_slab) & ~set;
    // Two atomic steps that touch only the spread bits, so a change to another flag made at the
    // same moment is not lost. For page spread alone, 0x1000000 is set and 0x2000000 cleared.
    __atomic_fetch_or(&t->task_flags, set, __ATOMIC_RELAXED);
    __atomic_fetch_and(&t->task_flags, ~clear, __ATOMIC_RELAXED);
}

}  // namespace kern
