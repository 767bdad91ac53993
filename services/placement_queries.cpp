// What the scheduler and the page allocator ask placement sets: the CPUs and nodes a task may
// use, the page allocator's node checks, spread rotors, the pressure meter and the reports.
#include "base/lib/range_list.h"
#include "base/lib/string.h"
#include "base/assertion.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "irq_time/time/timekeeping.h"
#include "memory/pages/page_alloc.h"
#include "memory/reclaim/oom_kill.h"
#include "sched/balance/affinity.h"
#include "sched/rcu/rcu.h"
#include "services/placement_set.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/text_iterator.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Answers questions about a task by finding its placement set and reading that set's masks,
// climbing to an ancestor when the nearest set cannot answer. Queries that need steady masks take
// placement_mutex first and the task's pointer lock inside it; the fallback CPU path uses an RCU
// read section instead. Node checks try the task's own allowed_memory_nodes word before any set.
// The spread rotors live in the task, while the pressure meter lives in the set, has its own lock
// and is brought up to date whenever it is bumped or read.
u32 mono_seconds() { return u32(mono_time_coarse().seconds); }

bool oom_victim(task_record* t) { return t && t->stack && thread_flag_test(t->stack, tif_memory_reserve); }

}  // namespace

u32 (*placement_clock_seconds)() = mono_seconds;

void placement_online_cpus(const placement_set* s, u32* out) {
    // Loaded once so that the climb and the result use the same word. With active CPUs 0b0011, a
    // set of 0b1100 under a parent of 0b1110 shares nothing, so the parent answers 0b0010.
    u32 active = *placement_active_cpus;
    while (s && !(s->cpus & active)) s = s->parent;
    KERN_ASSERT(s);
    *out = s->cpus & active;
}

void placement_online_nodes(const placement_set* s, u32* out) {
    u32 memory = *placement_memory_nodes;
    while (s && !(s->nodes & memory)) s = s->parent;
    KERN_ASSERT(s);
    *out = s->nodes & memory;
}

void placement_task_cpus_allowed(task_record* t, u32* out) {
    if (!placement_top_set.state.group) {
        *out = *placement_active_cpus;  // before the sets exist
        return;
    }
    // The mutex may sleep, so it has to be taken before the spinlock, not inside it.
    mutex_acquire(&placement_mutex);
    {
        spinlock_guard g(&t->task_pointer_lock);
        placement_online_cpus(placement_of_task(t), out);
    }
    mutex_release(&placement_mutex);
}

void placement_task_fallback_cpus(task_record* t) {
    rcu_reader_enter();
    u32 cpus = placement_of_task(t)->cpus;
    // The set's CPUs are forced as configured, without trimming to the active ones; an empty mask
    // leaves the task's own in place.
    if (cpus) task_allowed_cpus_force(t, cpus);
    rcu_reader_exit();
}

void placement_task_nodes_allowed(task_record* t, u32* out) {
    if (!placement_top_set.state.group) {
        *out = *placement_memory_nodes;
        return;
    }
    mutex_acquire(&placement_mutex);
    {
        spinlock_guard g(&t->task_pointer_lock);
        placement_online_nodes(placement_of_task(t), out);
    }
    mutex_release(&placement_mutex);
}

void placement_init_current_nodes() { current_task()->allowed_memory_nodes = *placement_memory_nodes; }

bool placement_nodes_intersect_current(u32 nodes) { return nodes & current_task()->allowed_memory_nodes; }

bool placement_tasks_nodes_intersect(task_record* a, task_record* b) {
    return a->allowed_memory_nodes & b->allowed_memory_nodes;
}

namespace {

// Steps every check shares: true (allowed) or false (undecided).
bool node_allowed_early(int node, u32 flags, task_record* self) {
    if (in_interrupt() || (flags & alloc_this_node)) return true;
    if (node >= 0 && node < 32 && (self->allowed_memory_nodes & (1u << node))) return true;
    return oom_victim(self);
}

}  // namespace

// Most allocations decide before any lock: only a request outside the task's own nodes walks
// up to the nearest set that walls its memory.
bool placement_node_allowed_soft_checks(int node, u32 flags) {
    task_record* self = in_interrupt() ? nullptr : current_task();
    if (!self || node_allowed_early(node, flags, self)) return true;
    if (flags & alloc_hardwall) return false;
    if (self->task_flags & task_flag_exiting) return true;
    // Guards the shift below: a node outside 0 to 31 has no bit in a mask word.
    if (node < 0 || node >= 32) return false;
    mutex_acquire(&placement_mutex);
    bool allowed;
    {
        spinlock_guard g(&self->task_pointer_lock);
        placement_set* s = placement_of_task(self);
        // The climb ends at the first exclusive or hard-walled set, or at the top, whose parent is
        // null.
        while (s->parent && !placement_flag(s, placement_nodes_exclusive) && !placement_flag(s, placement_hard_wall))
            s = s->parent;
        allowed = s->nodes & (1u << node);
    }
    mutex_release(&placement_mutex);
    return allowed;
}

// Never climbs the tree or takes a lock: what the shared steps leave undecided is refused.
bool placement_node_allowed_hard(int node, u32 flags) {
    task_record* self = in_interrupt() ? nullptr : current_task();
    return !self || node_allowed_early(node, flags, self);
}

namespace {

// Steps to the next allowed node above the rotor, or wraps to the lowest. With nodes 0b1011 and
// rotor 1 the mask leaves 0b1000, so node 3 is next; from 3 nothing is left and node 0 follows. An
// empty mask yields node 0.
int spread_next(s32* rotor) {
    u32 nodes = current_task()->allowed_memory_nodes;
    if (*rotor < 0) *rotor = 0;
    if (!nodes) return 0;
    u32 after = *rotor >= 31 ? 0 : nodes & ~((2u << *rotor) - 1);
    int next = __builtin_ctz(after ? after : nodes);
    *rotor = next;
    return next;
}

}  // namespace

int placement_page_spread_node() { return spread_next(&current_task()->page_spread_rotor); }
int placement_slab_spread_node() { return spread_next(&current_task()->slab_spread_rotor); }

// placement_of_task never returns null, so this is false whenever no rebind is under way.
bool placement_rebound_current() { return placement_of_task(current_task()) == placement_set_being_rebound; }

void placement_unlock() { mutex_release(&placement_mutex); }

// ---- the pressure meter

void placement_pressure_update(placement_pressure_meter* m) {
    // No lock is taken here; the caller must hold the meter's, as both callers below do.
    u32 now = placement_clock_seconds();
    // Wrap-safe: the difference of two stamps, not their order.
    u32 elapsed = now - m->time;
    if (!elapsed) return;
    if (s32(elapsed) < 0) elapsed = 0;  // a stamp from the future: no decay
    // Two seconds take a value of 1000 to 933, then 870. The cap bounds the loop after a long idle
    // time; 99 steps already leave about a thousandth.
    for (u32 i = 0; i < elapsed && i < 99; i++) m->value = s32(s64(m->value) * 933 / 1000);
    m->time = now;
    m->value += s32(s64(m->count) * 67 / 1000);
    m->count = 0;
}

void placement_memory_pressure_bump() {
    task_record* self = current_task();
    spinlock_guard t(&self->task_pointer_lock);
    placement_pressure_meter* m = &placement_of_task(self)->meter;
    spinlock_guard g(&m->lock);
    // Folding comes first, so that an event opening a new second is not counted into the one
    // before.
    placement_pressure_update(m);
    m->count = m->count + 1000 > 1000000 ? 1000000 : m->count + 1000;
}

s32 placement_pressure_rate(placement_pressure_meter* m) {
    spinlock_guard g(&m->lock);
    // Decay is worked out on demand, so without this an idle set would keep reporting its old
    // value.
    placement_pressure_update(m);
    return m->value;
}

// ---- reports

void placement_status_print(text_iterator* it, task_record* t) {
    char list[96];
    range_list_format(list, sizeof list, t->allowed_memory_nodes);
    text_printf(it, "Mems_allowed:\t%x\n", t->allowed_memory_nodes);
    text_printf(it, "Mems_allowed_list:\t%s\n", list);
}

namespace {

// Covers both static buffers from the first copy until the line is printed, so two reports cannot
// mix.
spinlock oom_info_lock = SPINLOCK_INIT("placement.oom_info");
char oom_group_name[128];
char oom_nodes[256];

}  // namespace

void placement_oom_info_print(task_record* t) {
    spinlock_guard g(&oom_info_lock);
    control_group* group = placement_of_task(t)->state.group;
    direntry* entry = group ? group->entry : nullptr;
    if (entry) {
        spinlock_guard e(&entry->lock);
        strlcpy(oom_group_name, entry->name.name, sizeof oom_group_name);
    } else {
        strlcpy(oom_group_name, "/", sizeof oom_group_name);
    }
    range_list_format(oom_nodes, sizeof oom_nodes, t->allowed_memory_nodes);
    log_printf(KERN_INFO "%s placement set %s, memory nodes %s\n", t->command_name, oom_group_name, oom_nodes);
}

}  // namespace kern
