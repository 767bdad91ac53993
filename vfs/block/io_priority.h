#pragma once
// I/O priorities: a class in bits 13-15 (0 none, 1 real time, 2 best effort, 3 idle) and a
// level in bits 0-12, set and read for a process, a process group or a user's processes.
#include "base/types.h"

namespace kern {

struct task_record;

constexpr u32 io_priority_class_shift = 13;
constexpr u32 io_priority_none_value = 4;  // a task without a context
constexpr int io_which_process = 1, io_which_group = 2, io_which_user = 3;

constexpr u32 io_priority_class(u32 v) { return v >> io_priority_class_shift; }
constexpr u32 io_priority_level(u32 v) { return v & ((1u << io_priority_class_shift) - 1); }
constexpr u32 io_priority_value(u32 cls, u32 level) { return cls << io_priority_class_shift | level; }

long io_priority_set_call(int which, int who, u32 value);
long io_priority_get_call(int which, int who);
int task_io_priority_set(task_record* task, u32 value);
int task_io_priority_get(task_record* task);
u32 io_priority_best(u32 a, u32 b);
// 0 when the value may be set by the caller, else -1 or -22.
int io_priority_check(u32 value);

}  // namespace kern
