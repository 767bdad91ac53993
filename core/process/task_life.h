#pragma once
// Life of a task: creation (fork, threads, kernel threads), exit, reaping and release, and
// the counters of tasks and processes.
#include "base/types.h"

namespace kern {

struct task_record;
struct process_id_record;
struct register_frame;
struct signal_handler_table;
struct process_signal_record;

extern s32 thread_count;       // tasks with an id, under task_list_lock
extern s32 thread_count_max;
extern u32 fork_count_total;
s32 process_count_all_cpus();

// The object caches of task records, handler tables and process records; 0 or -12.
int process_caches_init();

// The word just past a kernel stack's thread record, which overflow checks compare.
constexpr u32 stack_end_marker = 0x57ac6e5d;

// A fork that met a signal: restarted once the signal is handled.
constexpr int erestart_no_intr = 513;

int fork_task(u32 clone_flags, uptr stack_start, register_frame* frame, u32 stack_size, u32 parent_tid_address,
              u32 child_tid_address);
task_record* task_copy(u32 clone_flags, uptr stack_start, register_frame* frame, u32 stack_size,
                       u32 child_tid_address, process_id_record* id, int trace_event);

// Uses of a task record; the last one releases it.
void task_record_get(task_record* t);
void task_record_put(task_record* t);
void task_record_release(task_record* t);
// Callbacks run when a task record is released (event 0, data the task); 0 or negative.
struct notify_block;
int task_free_notifier_register(notify_block* block);
int task_free_notifier_unregister(notify_block* block);
// The memory node a new task's records come from: there is one.
inline int fork_memory_node(const task_record*) { return 0; }
void task_record_free(task_record* t);

#if !KERN_IMAGE
// Host tests: the task_copy step (1..22) that fails as if out of memory (3: the FPU image
// copy of step 2); 0 none.
extern int task_copy_fail_step;
#endif

void handler_table_put(signal_handler_table* table);
void process_signal_put(process_signal_record* sig);

}  // namespace kern
