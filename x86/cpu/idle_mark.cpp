#include "x86/cpu/idle.h"

#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/notifier.h"

namespace kern {

KERN_PERCPU(u8, cpu_idle_flag);
notify_chain_atomic idle_notifier_chain = NOTIFY_CHAIN_ATOMIC_INIT(idle_notifier_chain);

void idle_event_notify(u32 event) { notifier_chain_call_atomic(&idle_notifier_chain.first, event, nullptr); }

int idle_notifier_add(notify_block* block) { return notify_chain_atomic_add(&idle_notifier_chain, block); }

int idle_notifier_remove(notify_block* block) {
    int r = notify_chain_atomic_remove(&idle_notifier_chain, block);
    rcu_wait_grace_period();
    return r;
}

void idle_enter_mark() {
    this_cpu(cpu_idle_flag) = 1;
    idle_event_notify(idle_event_start);
}

void idle_exit_mark() {
    if (!__atomic_exchange_n(&this_cpu(cpu_idle_flag), u8(0), __ATOMIC_SEQ_CST)) return;
    idle_event_notify(idle_event_end);
}

void idle_exit_on_irq() {
    task_record* t = current_task();
    if (t && t->id_number == 0) idle_exit_mark();
}

}  // namespace kern
