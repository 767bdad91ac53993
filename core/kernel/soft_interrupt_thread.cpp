// Start-up of the per-CPU soft-interrupt threads and of the job vectors.
//
// Work raised outside an interrupt (a timer whose expiry passed while it was being armed, from
// an idle CPU's tick restart) runs only in its CPU's thread: a CPU without one keeps it pending
// until some interrupt happens to arrive, and an idle CPU may wait for that for ever.
#include "base/init_calls.h"
#include "core/kernel/system_thread.h"
#include "core/kernel/soft_interrupt.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {

int thread_body(void* arg) { return deferred_thread_main(int(reinterpret_cast<uptr>(arg))); }

int deferred_start_boot_cpu() {
    deferred_job_vectors_install();
    return deferred_thread_start(0);
}

}  // namespace

int deferred_thread_start(int cpu) {
    // Another CPU's area begins as a copy of the boot CPU's: the boot CPU's thread found there
    // is not this CPU's own.
    task_record* had = per_cpu(deferred_irq_thread, cpu);
    if (had && (cpu == 0 || had != per_cpu(deferred_irq_thread, 0))) return 0;
    void* arg = reinterpret_cast<void*>(uptr(cpu));
    task_record* t = system_thread_spawn(thread_body, arg, -1, "deferred/%d", cpu);
    if (is_err(t)) return int(ptr_err(t));
    // It runs the pending work of its own CPU only: it must never move.
    system_thread_pin_cpu(t, cpu);
    per_cpu(deferred_irq_thread, cpu) = t;
    task_wake(t);
    return 0;
}

int deferred_threads_start() {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        if (int rc = deferred_thread_start(cpu)) return rc;
    }
    return 0;
}

KERN_INIT_CALL(deferred_start_boot_cpu);

}  // namespace kern
