// The per-tick work of a CPU, called by the tick handlers with interrupts off.
#include "base/preempt.h"
#include "irq_time/timers/cpu_timers.h"
#include "core/log/kernel_log.h"
#include "core/process/task_record.h"
#include "irq_time/irq/irq_work.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/rcu/rcu.h"
#include "sched/core/tick.h"

namespace kern {

void tick_local_update(int user_tick) {
    task_record* t = current_task();
    cpu_time_account_tick(t, user_tick);
    timers_run_local();
    rcu_tick_check(this_cpu_id(), user_tick);
    log_wakeup_tick();
    // Callbacks queued from NMI context also run here when their self-interrupt is lost.
    if (in_hardirq()) nmi_callback_run();
    sched_periodic_tick();
    cpu_timers_tick_check(t);
}

}  // namespace kern
