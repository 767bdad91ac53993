#pragma once
// Read-copy-update: readers walk shared records without locks or shared writes; writers
// publish a new version and free the old one only after a grace period, once every read
// section that could have seen it has ended. Three flavours: preemptible (the default; its
// sections are counted per task and may be preempted), soft-interrupt (any point outside soft
// interrupts is quiescent) and scheduler (any context switch, user mode or idle time is).
#include <climits>

#include "base/preempt.h"
#include "base/types.h"
#include "core/process/task_record.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

// Preemptible read sections (the other flavours' readers disable soft interrupts or
// preemption). They nest, may be preempted and must not sleep. Readers touch only their own
// task record; the compiler barriers keep the section's loads between the count changes.
void rcu_reader_enter_taskless();
void rcu_reader_exit_taskless();
void rcu_reader_exit_special(task_record* t);
#if !KERN_IMAGE
// Host threads standing for CPUs run tasks although no scheduler has started, so the start-up
// rule (a section that has closed is a grace period) must see the sections of every thread's
// task, not only the caller's: while they run, each section is also counted in one shared word.
extern bool rcu_host_cpus_running;
void rcu_reader_enter_host_shared();
void rcu_reader_exit_host_shared();
void rcu_host_idle_callbacks_run();
// Whether the CPU's host thread runs its task now (not asleep in its idle loop).
bool host_cpu_runs_its_task(int cpu);
#endif
inline void rcu_reader_host_enter() {
#if !KERN_IMAGE
    if (kern_unlikely(__atomic_load_n(&rcu_host_cpus_running, __ATOMIC_RELAXED))) rcu_reader_enter_host_shared();
#endif
}
inline void rcu_reader_host_exit() {
#if !KERN_IMAGE
    if (kern_unlikely(__atomic_load_n(&rcu_host_cpus_running, __ATOMIC_RELAXED))) rcu_reader_exit_host_shared();
#endif
}
// The section's ends for a caller that has the running task's record in hand already (null
// before tasks exist); the plain forms read it themselves.
inline void rcu_reader_enter_as(task_record* self) {
    if (kern_likely(self)) {
        self->rcu_read_nesting++;
        rcu_reader_host_enter();
    } else {
        rcu_reader_enter_taskless();
    }
    compiler_barrier();
}
inline void rcu_reader_exit_as(task_record* self) {
    compiler_barrier();
    if (kern_unlikely(!self)) {
        rcu_reader_exit_taskless();
        return;
    }
    if (self->rcu_read_nesting != 1) {
        self->rcu_read_nesting--;
        rcu_reader_host_exit();
        return;
    }
    // Leaving the outermost section: a preemption or an interrupt from here on sees a task that
    // is no longer inside, and a blocked reader unblocks before the count reads 0.
    self->rcu_read_nesting = INT_MIN;
    compiler_barrier();
    if (kern_unlikely(__atomic_load_n(&self->rcu_unlock_special, __ATOMIC_RELAXED))) rcu_reader_exit_special(self);
    compiler_barrier();
    self->rcu_read_nesting = 0;
    rcu_reader_host_exit();
}
inline void rcu_reader_enter() { rcu_reader_enter_as(current_task()); }
inline void rcu_reader_exit() { rcu_reader_exit_as(current_task()); }
// At task exit: a task still inside a section leaves it.
void rcu_task_exit_cleanup(task_record* t);

// Runs func(head) after a grace period of the flavour.
void rcu_defer_call(rcu_callback_head* head, void (*func)(rcu_callback_head* head));
void rcu_queue_call_deferred_flavour(rcu_callback_head* head, void (*func)(rcu_callback_head* head));
void rcu_defer_call_sched_flavour(rcu_callback_head* head, void (*func)(rcu_callback_head* head));
// Frees, after a grace period, the object whose callback head lies `offset` bytes into it
// (offset below 4096; 0 when the head starts the object), with the object allocator.
void rcu_defer_free(rcu_callback_head* head, u32 offset);

// Sleeping waits (never from interrupt context nor with locks a grace period needs).
void rcu_wait_via_callback(void (*queue)(rcu_callback_head*, void (*)(rcu_callback_head*)));
void rcu_wait_completion_callback(rcu_callback_head* head);
void rcu_wait_grace_period();             // at once before the scheduler runs
void rcu_wait_grace_sched_flavour();      // at once while one CPU is online
void rcu_wait_grace_deferred_flavour();
// Barriers: every callback of the flavour queued before the call has run.
void rcu_wait_all_callbacks();
void rcu_wait_all_callbacks_sched();
void rcu_wait_all_callbacks_deferred_flavour();
// Expedited: the scheduler flavour through the CPU stoppers (falls back to the normal wait
// when they stay busy); the preemptible one waits only for the readers inside sections now.
void rcu_wait_grace_sched_expedited();
void rcu_wait_grace_expedited();
extern u32 rcu_sched_expedited_started, rcu_sched_expedited_done;
extern u32 rcu_expedited_count;

// A forcing pass on one flavour, and each flavour's completed grace-period number.
void rcu_quiescent_state_force();
void rcu_quiescent_state_force_sched();
void rcu_quiescent_state_force_deferred();
u32 rcu_completed_batch_count();
u32 rcu_completed_batch_count_preempt();
u32 rcu_completed_batch_count_sched();
u32 rcu_completed_batch_count_deferred();

// Hooks of the scheduler core, soft interrupts, the tick, interrupt and NMI entry and exit.
void rcu_cpu_context_switch_note(int cpu);
void rcu_sched_flavour_quiet_note(int cpu);
void rcu_deferred_flavour_quiet_note(int cpu);
void rcu_tick_check(int cpu, int user_tick);
void rcu_vector_handler();
void rcu_irq_arrive();
void rcu_irq_leave();
void rcu_nmi_arrive();
void rcu_nmi_leave();
int rcu_irq_from_idle();
u32 rcu_callbacks_pending_here(int cpu);  // the CPU must keep its tick
// Start-up: before the first task switch, and once callbacks may run.
void rcu_mark_scheduler_running();
void rcu_mark_scheduler_fully_started();

// Stall warnings. The timeout setting (seconds) is clamped to 3..300 and written back; a panic
// quiets the reports through the panic chain.
void rcu_stall_reset();
int rcu_panic_quiet_stalls(struct notify_block* block, unsigned long event, void* data);
extern struct tunable_entry rcu_stall_timeout_setting;

// Settings: a batch limit below 1, or a high mark not above the low mark, gives -22 and
// changes nothing.
int rcu_batch_limit_set(s32 limit);
int rcu_queue_marks_set(s32 high, s32 low);

// Test switch: the callbacks this task queues run at once and its waits return at once (a grace
// period of nothing), so that a test can show it would catch readers seeing freed memory. Only
// the task's own calls from task context: the rest of the kernel keeps its grace periods, or
// every object freed meanwhile would go while lock-free readers still hold it.
extern task_record* rcu_test_no_grace_task;
inline bool rcu_test_skips_grace() {
    task_record* t = __atomic_load_n(&rcu_test_no_grace_task, __ATOMIC_RELAXED);
    return kern_unlikely(t != nullptr) && t == current_task() && !in_interrupt();
}
// Runs every queued callback of every CPU now, ignoring grace periods: only before the
// scheduler runs, for callers that know no reader is inside (single-threaded host tests);
// returns how many ran. Once the scheduler runs it warns and runs nothing (use the barriers).
u32 rcu_callbacks_run();

}  // namespace kern
