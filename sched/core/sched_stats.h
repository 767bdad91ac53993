#pragma once
// The scheduler's text outputs: the system-wide statistics (a line per CPU and per domain), the
// debug listing of every CPU's queues and runnable tasks (into a file or the kernel log), and
// the per-task statistics, which any write resets.
#include "base/types.h"

namespace kern {

struct text_iterator;
struct task_record;
struct task_group_record;

constexpr u32 sched_stats_version = 15;

int sched_stats_show(text_iterator* it, void* arg);
// With no iterator, every printed item goes to the kernel log.
int sched_debug_listing(text_iterator* it, void* arg);
void sched_debug_dump();
void task_sched_stats_print(task_record* t, text_iterator* it);
void task_sched_stats_reset(task_record* t);
// The group's name: its automatic-group name, or "" (no control groups yet; "/" for the root).
const char* group_path_name(task_group_record* g);

}  // namespace kern
