#pragma once
// Image cases that run one routine on every online CPU: fn(cpu) runs on this CPU and in a
// kernel task bound to each other CPU; stop is for the routines to end each other.
//
// On a loaded host a CPU may get no time for a long while, so no routine may assume the others
// ran within some time: a routine that races the others waits until they announced their
// start, and the others keep going until it set stop (and for a least number of rounds).
#include "base/delay.h"
#include "base/sched_api.h"
#include "base/percpu.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "sched/core/run_queue.h"
#include "vfs/objects/direntry.h"
#include "x86/interrupts/apic.h"

namespace kern::cpu_jobs {

inline void (*volatile job)(int cpu);
inline volatile u32 job_done[max_cpus];
inline volatile u32 stop;
inline volatile u32 started;

// Only a guard against a hang: every wait here ends on a flag long before it.
constexpr int hang_guard_steps = 120000;   // of 500 us: a minute

inline void announce_start() { __atomic_fetch_add(&started, 1u, __ATOMIC_ACQ_REL); }

// Waits until `flag` reaches `value`, letting this CPU run other tasks meanwhile.
inline bool wait_for(volatile u32* flag, u32 value) {
    for (int i = 0; i < hang_guard_steps && __atomic_load_n(flag, __ATOMIC_ACQUIRE) < value; i++) {
        voluntary_resched();
        delay_us(500);
    }
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE) >= value;
}

// The number of routines besides the caller's own (one per other online CPU).
inline u32 others() {
    u32 n = 0;
    cpu_bits online = cpu_online_mask();
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (online & (1u << cpu))
            n++;
    return n - 1;
}

// For the racing routine: every other routine announced its start.
inline bool wait_others_started() { return wait_for(&started, others()); }

// For the others: go on while the racing routine runs, and at least `least` rounds.
inline bool keep_going(u32 rounds_done, u32 least) {
    return rounds_done < least || !__atomic_load_n(&stop, __ATOMIC_ACQUIRE);
}

// The racing mover of the move cases: `entry` moves to `name` under `odd` on odd steps and
// under `even` on even ones, each time onto a fresh target entry; then the others may stop.
inline void move_back_and_forth(direntry* entry, direntry* odd, direntry* even, const char* name, u32 moves) {
    for (u32 k = 0; k < moves; k++) {
        direntry* target = direntry_alloc_named((k & 1) ? odd : even, name);
        direntry_rehash(target);
        direntry_move(entry, target);
        direntry_put(target);
    }
    __atomic_store_n(&stop, 1u, __ATOMIC_RELEASE);
}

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
    started = 0;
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
        all &= wait_for(&job_done[cpu], 1u);
        if (job_done[cpu])
            system_thread_halt(threads[cpu]);
        task_record_put(threads[cpu]);
    }
    job = nullptr;
    return all;
}

}  // namespace kern::cpu_jobs
