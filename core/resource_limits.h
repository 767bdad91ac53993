#pragma once
// Resource limits of processes, as other parts of the kernel read them.
#include "base/types.h"

namespace kern {

struct task_record;

constexpr int resource_limit_processes = 6;
constexpr int resource_limit_count = 16;
constexpr u32 resource_unlimited = 0xffffffff;

// The current (soft) limit of the task's process.
u32 task_limit_current(const task_record* task, int resource);

// Until processes carry their limits: one set for every task, unlimited unless a test sets it.
extern u32 resource_limits_least[resource_limit_count];

}  // namespace kern
