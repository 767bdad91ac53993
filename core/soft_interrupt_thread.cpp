// Start-up of the per-CPU soft-interrupt threads and of the job vectors.
#include "base/init_calls.h"
#include "core/system_thread.h"
#include "base/lib/format.h"
#include "core/soft_interrupt.h"

namespace kern {

namespace {

// The CPU number travels as the pointer value itself, so no argument storage has to outlive the
// start.
void thread_body(void* arg) { deferred_thread_main(int(reinterpret_cast<uptr>(arg))); }

int deferred_start_boot_cpu() {
    // Both vectors are set before this CPU's thread is started, so its first pass finds them
    // filled.
    deferred_vector_set(deferred_vec_high_jobs, deferred_job_run_high);
    deferred_vector_set(deferred_vec_jobs, deferred_job_run_normal);
    return deferred_thread_start(0);
}

}  // namespace

int deferred_thread_start(int cpu) {
    // A repeated call succeeds without a second thread; a failed start leaves the slot empty and
    // can be retried.
    if (per_cpu(deferred_irq_thread, cpu)) return 0;
    static char names[max_cpus][16];
    snprintf(names[cpu], sizeof(names[cpu]), "deferred/%d", cpu);
    task_record* t = system_thread_run(thread_body, reinterpret_cast<void*>(uptr(cpu)), names[cpu], -1);
    if (is_err(t)) return int(ptr_err(t));
    per_cpu(deferred_irq_thread, cpu) = t;
    return 0;
}

KERN_INIT_CALL(deferred_start_boot_cpu);

}  // namespace kern
