// Breakpoint slot accounting: a breakpoint reserves its debug-register slot when it is made,
// so that on every CPU
//
//   pinned CPU breakpoints + the most breakpoints any one task has there  <=  4
//
// holds, and installing a task's breakpoints at a switch always finds a free register. Each CPU
// keeps its pinned count and a histogram of tasks by how many breakpoints they have on it
// (entry i: tasks with i + 1); task breakpoints are also on one list, by which a task's own
// count is taken.
#include "base/assertion.h"
#include "base/sched_api.h"
#include "trace/breakpoint.h"

namespace kern {

namespace {

struct bp_cpu_slots {
    s32 pinned;
    s32 task_histogram[bp_slot_count];
    s32 flexible;  // always 0: every breakpoint is pinned here
};

bp_cpu_slots cpu_slots[max_cpus];
list_node task_breakpoints = {&task_breakpoints, &task_breakpoints};
sleeping_mutex slot_mutex = SLEEPING_MUTEX_INIT(slot_mutex);
bool constraints_ready;

// The CPUs a breakpoint may run on. Every possible CPU, not only the online ones: a CPU that
// comes up later then finds its histograms already right.
template <typename F>
void each_cpu_of(const pmc_event* e, F f) {
    if (e->cpu >= 0) f(e->cpu);
    else
        for (int cpu = 0; cpu < max_cpus; cpu++) f(cpu);
}

// The task's breakpoints on the list that may run on the CPU.
s32 task_count(const task_record* task, int cpu) {
    s32 n = 0;
    list_for_each(l, &task_breakpoints) {
        auto* e = container_of(l, pmc_event, hw.bp_link);
        if (e->target == task && (e->cpu < 0 || e->cpu == cpu)) n++;
    }
    return n;
}

// The most breakpoints any task has on the CPU: the highest filled histogram entry, plus one.
s32 task_most(int cpu) {
    for (int i = int(bp_slot_count) - 1; i >= 0; i--)
        if (cpu_slots[cpu].task_histogram[i]) return i + 1;
    return 0;
}

void histogram_move(int cpu, s32 from, s32 to) {
    s32* h = cpu_slots[cpu].task_histogram;
    KERN_ASSERT(to < s32(bp_slot_count) && from < s32(bp_slot_count));
    if (from >= 0) h[from]--;
    if (to >= 0) h[to]++;
}

void account(pmc_event* e, bool enable) {
    if (!e->target) {
        cpu_slots[e->cpu].pinned += enable ? 1 : -1;
        return;
    }
    if (!enable) list_del_init(&e->hw.bp_link);
    each_cpu_of(e, [&](int cpu) {
        s32 n = task_count(e->target, cpu);
        // Enabling: the task goes from n to n + 1 (entry n - 1 to entry n); disabling, from
        // n + 1 to n.
        if (enable) histogram_move(cpu, n - 1, n);
        else histogram_move(cpu, n, n - 1);
    });
    if (enable) list_add_tail(&e->hw.bp_link, &task_breakpoints);
}

int reserve_locked(pmc_event* e) {
    if (!constraints_ready) return -12;
    u32 kind = e->attr.breakpoint_kind;
    if (kind == 0 || kind == bp_kind_bad) return -22;
    s32 pinned = 0, flexible = 0;
    each_cpu_of(e, [&](int cpu) {
        s32 p = cpu_slots[cpu].pinned + (e->target ? task_count(e->target, cpu) : task_most(cpu));
        if (p > pinned) pinned = p;
        if (cpu_slots[cpu].flexible > flexible) flexible = cpu_slots[cpu].flexible;
    });
    if (pinned + 1 + (flexible ? 1 : 0) > s32(bp_slot_count)) return -28;
    account(e, true);
    return 0;
}

void release_locked(pmc_event* e) { account(e, false); }

}  // namespace

void breakpoint_slots_view(int cpu, s32* pinned, s32* histogram) {
    mutex_acquire(&slot_mutex);
    *pinned = cpu_slots[cpu].pinned;
    for (u32 i = 0; i < bp_slot_count; i++) histogram[i] = cpu_slots[cpu].task_histogram[i];
    mutex_release(&slot_mutex);
}

void breakpoint_slots_init() {
    mutex_acquire(&slot_mutex);
    for (auto& c : cpu_slots) c = {};
    list_init(&task_breakpoints);
    constraints_ready = true;
    mutex_release(&slot_mutex);
}

int breakpoint_slot_reserve(pmc_event* e) {
    mutex_acquire(&slot_mutex);
    int rc = reserve_locked(e);
    mutex_release(&slot_mutex);
    return rc;
}

void breakpoint_slot_release(pmc_event* e) {
    mutex_acquire(&slot_mutex);
    release_locked(e);
    mutex_release(&slot_mutex);
}

int breakpoint_slot_reserve_nowait(pmc_event* e) {
    if (!mutex_try_acquire(&slot_mutex)) return -1;
    int rc = reserve_locked(e);
    mutex_release(&slot_mutex);
    return rc;
}

int breakpoint_slot_release_nowait(pmc_event* e) {
    if (!mutex_try_acquire(&slot_mutex)) return -1;
    release_locked(e);
    mutex_release(&slot_mutex);
    return 0;
}

}  // namespace kern
