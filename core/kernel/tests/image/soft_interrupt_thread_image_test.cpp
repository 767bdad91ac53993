// Every online CPU has a soft-interrupt thread of its own, bound to it: work raised outside an
// interrupt on a CPU runs only there, and an idle CPU that gets no interrupt waits for it.
#include "base/image_test.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"

namespace kern {

KERN_IMAGE_TEST(each_online_cpu_has_its_own_bound_soft_interrupt_thread) {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        task_record* t = per_cpu(deferred_irq_thread, cpu);
        image_expect(t != nullptr);
        if (!t) continue;
        image_expect_eq(t->allowed_cpus.bits, 1u << cpu);
        image_expect(t->task_flags & task_flag_bound_cpu);
        image_expect_eq(task_cpu(t), cpu);
        for (int other = 0; other < cpu; other++)
            if (cpu_is_online(other)) image_expect(per_cpu(deferred_irq_thread, other) != t);
    }
}

}  // namespace kern
