#pragma once
// Image cases that run one routine on every online CPU: fn(cpu) runs on this CPU and in a
// kernel task bound to each other CPU; stop is for the routines to end each other.
#include "base/delay.h"
#include "base/percpu.h"
#include "core/system_thread.h"
#include "core/task_life.h"
#include "sched/run_queue.h"
#include "x86/apic.h"

namespace kern::cpu_jobs {

inline void (*volatile job)(int cpu);
inline volatile u32 job_done[max_cpus];
inline volatile u32 stop;

inline int job_thread(void* arg) {
    int cpu = int(reinterpret_cast<uptr>(arg));
    job(cpu);
    __atomic_store_n(&job_done[cpu], 1u, __ATOMIC_RELEASE);
    return 0;
}

inline bool run_everywhere(void (*fn)(int cpu)) {
    int self = this_cpu_id();
    cpu_bits online = cpu_online_mask();
    job = fn;
    stop = 0;
    task_record* threads[max_cpus] = {};
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        job_done[cpu] = 0;
        if (cpu == self || !(online & (1u << cpu)))
            continue;
        task_record* t = system_thread_spawn(job_thread, reinterpret_cast<void*>(uptr(cpu)), -1, "%s", "vfs job");
        if (is_err(t))
            return false;
        system_thread_pin_cpu(t, cpu);
        task_record_get(t);   // the job ends on its own before the halt below
        threads[cpu] = t;
    }
    for (task_record* t : threads)
        if (t)
            task_wake(t);
    fn(self);
    bool all = true;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!threads[cpu])
            continue;
        for (int i = 0; i < 20000 && !__atomic_load_n(&job_done[cpu], __ATOMIC_ACQUIRE); i++)
            delay_us(500);
        all &= job_done[cpu] != 0;
        if (job_done[cpu])
            system_thread_halt(threads[cpu]);
        task_record_put(threads[cpu]);
    }
    job = nullptr;
    return all;
}

}  // namespace kern::cpu_jobs
