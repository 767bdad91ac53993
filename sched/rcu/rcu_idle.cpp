// Idle tracking: an idle CPU is in no read section, so a grace period need not wait for it.
// Each CPU keeps a nesting count (0 while idle: task level in the high bits, one unit per
// interrupt level) and a counter that is odd while the CPU is not idle. Only the counter is
// read by other CPUs (the forcing passes); it moves by atomic increments between full barriers.
#include "base/hw.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "sched/rcu/rcu.h"
#include "sched/rcu/rcu_idle.h"
#include "sched/rcu/rcu_tree.h"
#include "sched/core/run_queue.h"

namespace kern {

rcu_idle_counters rcu_idle_counters_of_cpu[max_cpus] = {
    {rcu_task_nesting_leave, 0, 1}, {rcu_task_nesting_leave, 0, 1},
    {rcu_task_nesting_leave, 0, 1}, {rcu_task_nesting_leave, 0, 1}};

namespace {

rcu_idle_counters& mine() { return rcu_idle_counters_of_cpu[this_cpu_id()]; }

void counter_step(rcu_idle_counters& c) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_fetch_add(&c.counter, 1u, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Only the CPU's idle task may be idle. (Compared with the CPU's own idle task: kernel
// threads made before process ids exist carry id 0 as well.)
void idle_task_check() {
    task_record* t = current_task();
    task_record* idle = cpu_idle_task(this_cpu_id());
    KERN_WARN_ONCE_IF_FMT(t && idle && t != idle, "idle state changed by %d (%s), not by idle task %d (%s)\n",
                          t->id_number, t->command_name, idle->id_number, idle->command_name);
}

void enter_idle(rcu_idle_counters& c) {
    idle_task_check();
    counter_step(c);
    KERN_WARN_ONCE_IF(__atomic_load_n(&c.counter, __ATOMIC_RELAXED) & 1);
}

void leave_idle(rcu_idle_counters& c) {
    counter_step(c);
    KERN_WARN_ONCE_IF(!(__atomic_load_n(&c.counter, __ATOMIC_RELAXED) & 1));
    idle_task_check();
}

}  // namespace

void rcu_idle_begin() {
    irq_guard g;
    rcu_idle_counters& c = mine();
    s64 task_bits = c.nesting & rcu_task_nesting_mask;
    KERN_WARN_ONCE_IF(task_bits == 0);
    if (task_bits == rcu_task_nesting_unit) c.nesting = 0;
    else c.nesting -= rcu_task_nesting_unit;
    if (c.nesting == 0) enter_idle(c);  // a nested begin only unwinds a level
}

void rcu_idle_leave() {
    irq_guard g;
    rcu_idle_counters& c = mine();
    s64 old = c.nesting;
    KERN_WARN_ONCE_IF(old < 0);
    if (old & rcu_task_nesting_mask) c.nesting += rcu_task_nesting_unit;
    else c.nesting = rcu_task_nesting_leave;
    // Leaving twice would turn the counter even on a busy CPU, which forcing takes for idle.
    if (KERN_WARN_ONCE_IF(old != 0)) return;
    leave_idle(c);
}

void rcu_irq_leave() {
    irq_guard g;
    rcu_idle_counters& c = mine();
    c.nesting--;
    KERN_WARN_ONCE_IF(c.nesting < 0);
    if (c.nesting == 0) enter_idle(c);
}

void rcu_irq_arrive() {
    irq_guard g;
    rcu_idle_counters& c = mine();
    s64 old = c.nesting++;
    KERN_WARN_ONCE_IF(c.nesting == 0);
    if (old == 0) leave_idle(c);
}

void rcu_nmi_arrive() {
    rcu_idle_counters& c = mine();
    if (c.nmi_nesting == 0 && (__atomic_load_n(&c.counter, __ATOMIC_RELAXED) & 1)) return;
    c.nmi_nesting++;
    counter_step(c);
    KERN_WARN_ONCE_IF(!(__atomic_load_n(&c.counter, __ATOMIC_RELAXED) & 1));
}

void rcu_nmi_leave() {
    rcu_idle_counters& c = mine();
    if (c.nmi_nesting == 0) return;
    if (--c.nmi_nesting != 0) return;
    counter_step(c);
    KERN_WARN_ONCE_IF(__atomic_load_n(&c.counter, __ATOMIC_RELAXED) & 1);
}

int rcu_irq_from_idle() { return mine().nesting <= 1; }

}  // namespace kern
