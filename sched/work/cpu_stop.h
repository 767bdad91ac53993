#pragma once
// CPU stoppers: one kernel task per CPU in the stop class, which preempts everything on its
// CPU as soon as it has work. Work runs in the stopper with preemption disabled. On top:
// running a function on one or several CPUs and waiting for the results, and stop-the-machine,
// which drives all online CPUs in lock step so that a function runs while every other CPU
// spins with interrupts off.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/completion.h"
#include "sched/work/cross_call.h"

namespace kern {

struct task_record;

struct stop_done_record {
    s32 nr_todo;       // works still to finish
    u8 executed;       // at least one work really ran
    s32 result;        // the last nonzero result
    completion_record completion;
};

struct stopper_record {
    spinlock lock;
    u8 enabled;        // work is accepted only while set
    list_node works;
    task_record* thread;
};

using stop_fn = int (*)(void* arg);

// Stop-the-machine states, in order.
constexpr u32 stop_state_none = 0, stop_state_prepare = 1, stop_state_irqs_off = 2,
              stop_state_run = 3, stop_state_exit = 4;

struct stop_machine_control {
    stop_fn fn;
    void* data;
    u32 num_threads;
    const call_cpu_mask* active_cpus;  // null: the lowest online CPU
    u32 state;
    s32 thread_ack;
};

extern u8 stopper_threads_ready;

int stopper_run_on_cpu(int cpu, stop_fn fn, void* arg);  // result, or -2 when it never ran
// false when the CPU's stopper refuses work (it is being taken down): nothing will run.
bool stopper_queue_on_cpu_nowait(int cpu, stop_fn fn, void* arg, stopper_work_record* work);
int stop_cpus_locked(call_cpu_mask mask, stop_fn fn, void* arg);
int stop_cpus_try(call_cpu_mask mask, stop_fn fn, void* arg);       // -11 while another runs
int stop_cpus_and_wait(call_cpu_mask mask, stop_fn fn, void* arg);  // -2 when none ran
int halt_all_cpus_and_run(stop_fn fn, void* arg, const call_cpu_mask* active);
int stop_machine_core(stop_fn fn, void* arg, const call_cpu_mask* active);
int stop_machine_from_offline_cpu(stop_fn fn, void* arg, const call_cpu_mask* active);
int stop_machine_steps(void* control);
int stopper_thread(void* stopper);
bool stopper_queue_work(stopper_record* stopper, stopper_work_record* work);
void stopper_queue_on_cpus(call_cpu_mask mask, stop_fn fn, void* arg, stop_done_record* done);
void stop_done_init(stop_done_record* done, u32 count);
void stop_done_signal(stop_done_record* done, bool executed);

stopper_record* cpu_stopper(int cpu);
// Start-up: a stopper task on every online CPU, installed at FIFO 99; then stopper_threads_ready.
int stopper_threads_start();
// Switches a CPU's stopper on or off (CPU bring-up and removal).
void stopper_enable(int cpu, bool on);

}  // namespace kern
