#include "x86/cpu/idle.h"

#include "core/process/task_record.h"

namespace kern {

KERN_PERCPU(u8, cpu_idle_flag);
void (*idle_notifier_run)(u32 event);

void idle_enter_mark() {
    this_cpu(cpu_idle_flag) = 1;
    if (idle_notifier_run) idle_notifier_run(idle_event_start);
}

void idle_exit_mark() {
    if (!__atomic_exchange_n(&this_cpu(cpu_idle_flag), u8(0), __ATOMIC_SEQ_CST)) return;
    if (idle_notifier_run) idle_notifier_run(idle_event_end);
}

void idle_exit_on_irq() {
    task_record* t = current_task();
    if (t && t->id_number == 0) idle_exit_mark();
}

}  // namespace kern
