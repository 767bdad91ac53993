// The per-CPU charge stocks: pages one group has charged in advance on a CPU, consumed by
// single-page charges there without touching the counter. A stock holds one group at a time;
// a remote drain is a work item queued on the stock's CPU, marked by the draining bit.
#include "base/preempt.h"
#include "core/kernel/cpu_hotplug.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_record.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {
constexpr u32 stock_draining = 0;
KERN_PERCPU(memgroup_charge_stock, charge_stocks);
}  // namespace

memgroup_charge_stock* memgroup_stock_of(int cpu) { return per_cpu_ptr(&charge_stocks, cpu); }

bool memgroup_stock_consume(memgroup_record* g) {
    bool taken = false;
    preempt_disable();
    memgroup_charge_stock* s = this_cpu_ptr(&charge_stocks);
    if (s->group == g && s->pages) {
        s->pages--;
        taken = true;
    }
    preempt_enable();
    return taken;
}

void memgroup_stock_drain(memgroup_charge_stock* s) {
    if (s->pages && s->group) resource_counter_uncharge(&s->group->usage, s->pages * page_size);
    s->pages = 0;
    s->group = nullptr;
}

void memgroup_stock_refill(memgroup_record* g, u32 pages) {
    preempt_disable();
    memgroup_charge_stock* s = this_cpu_ptr(&charge_stocks);
    if (s->group != g) {
        memgroup_stock_drain(s);
        s->group = g;
    }
    s->pages += pages;
    preempt_enable();
}

void memgroup_stock_drain_local(work_item*) {
    preempt_disable();
    memgroup_charge_stock* s = this_cpu_ptr(&charge_stocks);
    memgroup_stock_drain(s);
    __atomic_fetch_and(&s->flags, ~(1u << stock_draining), __ATOMIC_RELEASE);
    preempt_enable();
}

void memgroup_stock_drain_all(memgroup_record* root, bool wait) {
    cpus_hold_online();
    preempt_disable();
    int self = this_cpu_id();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        memgroup_charge_stock* s = per_cpu_ptr(&charge_stocks, cpu);
        memgroup_record* g = __atomic_load_n(&s->group, __ATOMIC_ACQUIRE);
        if (!g || !s->pages || !memgroup_in_subtree(root, g)) continue;
        if (__atomic_fetch_or(&s->flags, 1u << stock_draining, __ATOMIC_ACQ_REL) & (1u << stock_draining)) continue;
        if (cpu == self) {
            memgroup_stock_drain_local(&s->drain_work);
        } else {
            if (!s->drain_work.func) work_item_init(&s->drain_work, memgroup_stock_drain_local);
            system_work_enqueue_on_cpu(cpu, &s->drain_work);
        }
    }
    preempt_enable();
    if (wait) {
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            memgroup_charge_stock* s = per_cpu_ptr(&charge_stocks, cpu);
            if (__atomic_load_n(&s->flags, __ATOMIC_ACQUIRE) & (1u << stock_draining)) work_flush(&s->drain_work);
        }
    }
    cpus_release_online();
}

}  // namespace kern
