#pragma once
// Resource limits of processes: the 16 {current, maximum} pairs of the process signal record,
// and the calls that read and change them.
#include "base/types.h"
#include "core/signals/signal_records.h"

namespace kern {

struct task_record;

constexpr int resource_limit_cpu = 0;
constexpr int resource_limit_resident = 5;
constexpr int resource_limit_processes = 6;
constexpr int resource_limit_open_files = 7;
constexpr int resource_limit_pending_signals = 11;
constexpr int resource_limit_nice = 13;          // 20 - the lowest nice value allowed
constexpr int resource_limit_rt_priority = 14;   // highest real-time priority allowed
constexpr int resource_limit_rt_time = 15;       // real-time CPU time in microseconds
constexpr int resource_limit_count = resource_limit_entries;
constexpr u32 resource_unlimited = 0xffffffff;

// The highest open-files maximum a process may set: the descriptor tables' own maximum.
extern u32 open_files_max;

// The current (soft) limit of the task's process; unlimited for a task without one.
u32 task_limit_current(const task_record* task, int resource);

// The limits a process starts with when it has no parent to copy them from.
void resource_limits_default(resource_limit_pair* limits);
// The boot task's limits, which a kernel thread cut loose from its creator takes back.
const resource_limit_pair* boot_resource_limits();

// 64-bit form of a limit pair as user space passes it.
struct resource_limit_pair64 {
    u64 current;
    u64 maximum;
};

int rlimit_change(task_record* task, u32 resource, const resource_limit_pair* fresh, resource_limit_pair* old);
int getrlimit_call(u32 resource, resource_limit_pair* user_limit);
int getrlimit_old_call(u32 resource, resource_limit_pair* user_limit);
int setrlimit_call(u32 resource, const resource_limit_pair* user_limit);
int limit_any_process_call(s32 pid, u32 resource, const resource_limit_pair64* user_new,
                           resource_limit_pair64* user_old);

}  // namespace kern
