#pragma once
// Soft interrupts: ten numbered vectors of deferred interrupt work per CPU, run when the
// outermost hard interrupt exits, when soft interrupts are enabled again, or by the CPU's
// soft-interrupt thread when there is too much of it. Deferred jobs (one function, one
// argument) ride on vectors 0 (high priority) and 6.
#include "base/percpu.h"
#include "base/types.h"
#include "base/lib/list.h"
#include "sched/work/cross_call.h"

namespace kern {

struct task_record;

constexpr u32 deferred_vector_count = 10;
constexpr u32 deferred_vec_high_jobs = 0;
constexpr u32 deferred_vec_timer = 1;
constexpr u32 deferred_vec_jobs = 6;
constexpr u32 deferred_vec_sched = 7;
constexpr u32 deferred_vec_precise_timer = 8;
constexpr u32 deferred_vec_rcu = 9;
constexpr u32 deferred_pass_budget = 10;

// The handler of vector n is called with the address of its own entry.
struct deferred_vector_entry {
    void (*handler)(deferred_vector_entry* self);
};
extern deferred_vector_entry deferred_vector_table[deferred_vector_count];
extern const char* const deferred_irq_kind_names[deferred_vector_count];
extern u8 force_threaded_irqs;

// Hard interrupts taken by this CPU, then the calls of each vector's handler.
struct cpu_interrupt_stats_record {
    u32 hard_irqs;
    u32 deferred_calls[deferred_vector_count];
};
static_assert(sizeof(cpu_interrupt_stats_record) == 44);
extern KERN_PERCPU(cpu_interrupt_stats_record, cpu_interrupt_stats);
extern KERN_PERCPU(task_record*, deferred_irq_thread);

// This CPU's pending mask (the first word of its irq_stat_record).
u32 deferred_pending();

// Raising.
void deferred_raise_irqs_off(u32 vector);
void deferred_raise_and_wake(u32 vector);
void deferred_raise(u32 vector);
void deferred_thread_wake();
void deferred_vector_set(u32 vector, void (*handler)(deferred_vector_entry*));

// Disabling and enabling on this CPU.
void deferred_disable();
void deferred_disable_core(void* caller, s32 amount);
void deferred_enable_no_run(s32 amount);
void deferred_enable_plain();
void deferred_enable_and_run();
void deferred_enable_and_run_at(void* caller);

// Hard-interrupt bookkeeping around every handler.
void interrupt_enter();
void interrupt_exit();

// The run loop (interrupts off on entry and return) and the per-CPU thread's body.
void deferred_work_run();
int deferred_thread_main(int cpu);
// Asks a CPU's thread to stop (it returns from deferred_thread_main at its next look).
void deferred_thread_stop_request(int cpu);
// Starts a CPU's thread, bound to it (start-up; the boot CPU's runs from an initialisation
// routine), and once every CPU is up, the threads of all online CPUs that have none yet.
int deferred_thread_start(int cpu);
int deferred_threads_start();

// Deferred jobs.
struct deferred_job {
    deferred_job* next;
    u32 state;           // bit 0 scheduled, bit 1 running
    s32 disable_count;
    void (*function)(u32 data);
    u32 data;
};
static_assert(sizeof(deferred_job) == 20);
constexpr u32 deferred_job_scheduled_bit = 0;
constexpr u32 deferred_job_running_bit = 1;

// Sets the scheduled bit; true when the caller must queue the job (the bit was clear).
inline bool deferred_job_claim(deferred_job* j) {
    return !(__atomic_fetch_or(&j->state, 1u << deferred_job_scheduled_bit, __ATOMIC_SEQ_CST) &
             (1u << deferred_job_scheduled_bit));
}
// Claim and queue in one (normal priority).
inline void deferred_job_schedule(deferred_job* j);

void deferred_job_queue(deferred_job* job);
void deferred_job_queue_high(deferred_job* job);
void deferred_job_queue_high_first(deferred_job* job);
void deferred_job_kill_wait(deferred_job* job);
void deferred_job_remove_dead_cpu(deferred_job* job, int cpu);
// The calling CPU takes over a dead CPU's queued jobs, remote items and pending vectors.
void deferred_work_adopt(int dead_cpu);
void deferred_job_run_normal(deferred_vector_entry* self);
void deferred_job_run_high(deferred_vector_entry* self);
// Installs the two handlers above on their vectors (start-up, before any job is queued).
void deferred_job_vectors_install();
inline void deferred_job_init(deferred_job* j, void (*fn)(u32), u32 data) {
    *j = {nullptr, 0, 0, fn, data};
}
inline void deferred_job_schedule(deferred_job* j) {
    if (deferred_job_claim(j)) deferred_job_queue(j);
}
inline void deferred_job_disable(deferred_job* j) {
    __atomic_fetch_add(&j->disable_count, 1, __ATOMIC_SEQ_CST);
}
inline void deferred_job_enable(deferred_job* j) {
    __atomic_fetch_sub(&j->disable_count, 1, __ATOMIC_SEQ_CST);
}

// Remote raising: the item is queued on the target CPU's list of the vector (through a
// cross-CPU call when the target is another online CPU; locally otherwise).
struct deferred_remote_item {
    cross_call_record call;  // its link chains the item into the remote list while queued
    u16 vector;
};
extern KERN_PERCPU(list_node, deferred_remote_lists[deferred_vector_count]);
// The cross-CPU call that carries a remote item; -19 while there is no way to reach another
// CPU (the interrupt controllers install one).
extern int (*deferred_remote_cross_call)(int cpu, deferred_remote_item* item);
int deferred_remote_raise(deferred_remote_item* item, int cpu, u32 vector);
int deferred_remote_send(deferred_remote_item* item, int cpu, int this_cpu, u32 vector);
void deferred_remote_receive(void* item);
void deferred_remote_queue_local(deferred_remote_item* item, u32 vector);

// The names the rest of the kernel already calls.
inline bool softirq_pending() { return deferred_pending() != 0; }
void softirq_run_pending();

}  // namespace kern
