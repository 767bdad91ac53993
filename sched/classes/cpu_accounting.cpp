// CPU accounting by group. Charges walk from the task's group up to the top under an RCU
// read; a CPU's entries are changed by that CPU under its run-queue lock, which also keeps a
// reader on another CPU from seeing half of a 64-bit update.
#include "sched/classes/cpu_accounting.h"

#include "base/percpu.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_record.h"
#include "memory/objects/percpu_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

KERN_PERCPU(u64, root_run_ns);

// The cast is valid because the state is the record's first field and must stay there; a null
// state comes out as a null group.
cpu_accounting_group* of_state(group_subsystem_state* s) { return reinterpret_cast<cpu_accounting_group*>(s); }

// Gives null at the top group, and also for a state not yet tied to a control group, so both ends
// stop the charging walks.
cpu_accounting_group* parent_of(cpu_accounting_group* a) {
    control_group* p = a->state.group ? a->state.group->parent : nullptr;
    return p ? of_state(p->states[cpu_accounting_subsystem_id]) : nullptr;
}

// Null when the task's set has no state for this subsystem, in which case a charge loop runs zero
// times. Callers stay inside an RCU read while they use the result.
cpu_accounting_group* task_accounting(task_record* t) {
    group_subsystem_state* s = task_membership(t)->states[cpu_accounting_subsystem_id];
    return s ? of_state(s) : nullptr;
}

bool active() { return __atomic_load_n(&cpu_accounting_active, __ATOMIC_ACQUIRE) != 0; }

// The word has one bit per CPU, so max_cpus must not exceed 32. A word of 5 calls fn for CPUs 0
// and 2.
template <typename F>
void each_cpu(u32 word, F&& fn) {
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (word & (1u << cpu)) fn(cpu);
}

// The top group gets the static record, so charging has somewhere to end without an allocation.
// Other groups start from zeroed memory, and failures are returned as error pointers, not null.
group_subsystem_state* accounting_create(group_subsystem_ops*, control_group* g) {
    if (!g->parent) return &root_cpu_accounting_group.state;
    auto* a = static_cast<cpu_accounting_group*>(sized_alloc(sizeof(cpu_accounting_group), alloc_kernel | alloc_zero));
    if (!a) return err_ptr<group_subsystem_state>(-enomem);
    a->run_ns = static_cast<u64*>(percpu_area_alloc(sizeof(u64), alignof(u64)));
    a->times = static_cast<cpu_time_counters*>(percpu_area_alloc(sizeof(cpu_time_counters), alignof(u64)));
    // Both areas are requested before either is tested, so one may exist without the other; what
    // was obtained is given back before the error is returned.
    if (!a->run_ns || !a->times) {
        if (a->run_ns) percpu_area_free(a->run_ns);
        if (a->times) percpu_area_free(a->times);
        object_free(a);
        return err_ptr<group_subsystem_state>(-enomem);
    }
    return &a->state;
}

// The top group's record and areas are static and must not reach the allocators' free calls.
void accounting_destroy(group_subsystem_ops*, control_group* g) {
    cpu_accounting_group* a = cpu_accounting_of_group(g);
    if (a == &root_cpu_accounting_group) return;
    percpu_area_free(a->run_ns);
    percpu_area_free(a->times);
    object_free(a);
}

// Charging costs a walk of the groups on every run-time update: only while a hierarchy holds
// the subsystem.
void accounting_bind(group_subsystem_ops*, control_group* top) {
    __atomic_store_n(&cpu_accounting_active, top != &dummy_hierarchy.top_group ? 1u : 0u, __ATOMIC_RELEASE);
}

u64 usage_read(control_group* g, const group_control_file*) { return cpu_accounting_usage(cpu_accounting_of_group(g)); }

// Only a reset: any other value would make the counter say what never ran.
int usage_write(control_group* g, const group_control_file*, u64 v) {
    if (v) return -einval;
    cpu_accounting_group* a = cpu_accounting_of_group(g);
    // Each CPU is cleared under its own lock, one after another, so run time charged to an already
    // cleared CPU during the loop survives the reset. Counters of parent and child groups are left
    // as they are.
    each_cpu(cpu_present_word, [&](int cpu) {
        run_queue* rq = cpu_run_queue(cpu);
        u32 flags = spinlock_acquire_irqsave(&rq->lock);
        *per_cpu_ptr(a->run_ns, cpu) = 0;
        spinlock_release_irqrestore(&rq->lock, flags);
    });
    return 0;
}

// Takes the CPU's run-queue lock even to read, so the caller must not already hold one.
u64 cpu_usage(cpu_accounting_group* a, int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    u32 flags = spinlock_acquire_irqsave(&rq->lock);
    u64 v = *per_cpu_ptr(a->run_ns, cpu);
    spinlock_release_irqrestore(&rq->lock, flags);
    return v;
}

int usage_by_cpu_read(control_group* g, const group_control_file*, text_iterator* it) {
    cpu_accounting_group* a = cpu_accounting_of_group(g);
    each_cpu(cpu_present_word, [&](int cpu) {
        text_printf(it, "%llu ", static_cast<unsigned long long>(cpu_usage(a, cpu)));
    });
    return text_printf(it, "\n");
}

// A nonzero result from the line callback ends the output and is passed on.
int ticks_read(control_group* g, const group_control_file*, void* printer, group_map_line_fn line) {
    u64 user, system;
    cpu_accounting_user_system(cpu_accounting_of_group(g), &user, &system);
    if (int err = line(printer, "user", user)) return err;
    return line(printer, "system", system);
}

const group_control_file accounting_files[] = {
    {.name = "used_ns", .read_u64 = usage_read, .write_u64 = usage_write},
    {.name = "used_ns_by_cpu", .read_text = usage_by_cpu_read},
    {.name = "ticks", .read_map = ticks_read},
};

int accounting_populate(group_subsystem_ops* ss, control_group* g) {
    return group_control_files_add(g, ss, accounting_files, int(KERN_ARRAY_SIZE(accounting_files)));
}

}  // namespace

cpu_accounting_group root_cpu_accounting_group = {
    .state = {},
    .run_ns = &root_run_ns,
    .times = &cpu_time_stats,
};
u32 cpu_accounting_active;

group_subsystem_ops cpu_accounting_subsystem = {
    .create = accounting_create,
    .destroy = accounting_destroy,
    .populate = accounting_populate,
    .bind = accounting_bind,
    .id = cpu_accounting_subsystem_id,
    .name = "cputime",
};

cpu_accounting_group* cpu_accounting_of_group(control_group* g) {
    return of_state(g->states[cpu_accounting_subsystem_id]);
}

// The caller's lock must be that of the CPU task_cpu names, since that CPU's entry is the one
// changed. Unlike the tick walk, this one includes the top group, whose run time has no other
// source.
void cpu_accounting_charge(task_record* t, u64 ns) {
    if (!active()) return;
    int cpu = task_cpu(t);
    rcu_reader_enter();
    for (cpu_accounting_group* a = task_accounting(t); a; a = parent_of(a)) *per_cpu_ptr(a->run_ns, cpu) += ns;
    rcu_reader_exit();
}

void cpu_accounting_ticks_add(task_record* t, int b, u32 ticks) {
    if (!active()) return;
    rcu_reader_enter();
    // Stops before the top group because its times pointer is the CPUs' own counters; adding here
    // would count the same ticks twice.
    for (cpu_accounting_group* a = task_accounting(t); a && a != &root_cpu_accounting_group; a = parent_of(a))
        this_cpu_ptr(a->times)->ticks[b] += ticks;
    rcu_reader_exit();
}

// Locks are taken one CPU at a time, so the sum is not a snapshot of a single moment.
u64 cpu_accounting_usage(cpu_accounting_group* a) {
    u64 sum = 0;
    each_cpu(cpu_present_word, [&](int cpu) { sum += cpu_usage(a, cpu); });
    return sum;
}

// Niced time counts as user, and both kinds of interrupt time as system; the remaining buckets
// appear in neither. With user 10, nice 5, system 3, softirq 1 and irq 1 the results are 15 and 5.
void cpu_accounting_user_system(cpu_accounting_group* a, u64* user, u64* system) {
    u64 u = 0, s = 0;
    each_cpu(cpu_online_word, [&](int cpu) {
        const u64* k = per_cpu_ptr(a->times, cpu)->ticks;
        u += k[cpu_time_user] + k[cpu_time_nice];
        s += k[cpu_time_system] + k[cpu_time_softirq] + k[cpu_time_irq];
    });
    // User clock ticks run at the system's own rate (ticks_to_user_ticks is the identity):
    // the 64-bit sums are kept whole rather than cut to its 32 bits.
    *user = u;
    *system = s;
}

}  // namespace kern
