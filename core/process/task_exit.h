#pragma once
// Ending tasks: exit, group exit, reaping, and the orphaned-group rule.
#include "base/types.h"

namespace kern {

struct task_record;
struct process_id_record;
struct completion_record;

// Task flag: exit has released everything and only the last switch is left.
constexpr u32 task_flag_exit_done = 0x8;

[[noreturn]] void task_exit(u32 status);
// Everything exit does before the task's last switch: release, reparent, notify, and reap
// when nobody is to wait for it.
void task_exit_release(u32 status);
[[noreturn]] void task_exit_with_completion(completion_record* done, u32 status);
[[noreturn]] void exit_call(u32 code);
[[noreturn]] void group_exit(u32 status);
[[noreturn]] void group_exit_call(u32 code);
void task_reap(task_record* dead);

bool process_group_orphaned_test(process_id_record* group, task_record* ignored);
// The test for the running process's own group, taking the task-list lock for reading.
bool process_group_orphaned_locked();
void process_group_orphan_check(task_record* task, task_record* parent);

}  // namespace kern
