#pragma once
// A task's I/O context: what the block layer keeps per task for ordering its requests (here its
// I/O priority). Reference counted; the task holds one reference until it is freed.
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct task_record;

struct io_context_record {
    s32 use_count;  // atomic
    u16 priority;
    u16 priority_changed;  // set when the priority moved, for a scheduler to pick up
};

// The task's context with a reference for the caller, made with the given allocation flags
// when it has none; null when it cannot be made.
io_context_record* io_context_get_for_task(task_record* task, allocation_flags flags, int node);
void io_context_priority_changed(io_context_record* context, u16 value);
void io_context_put(io_context_record* context);
// The task's context without a reference (it lives while the task does), or null.
io_context_record* task_io_context(const task_record* task);
// Tests: this many context allocations fail, as without memory.
extern int io_context_refusals;
// Start-up: the task-free hook that drops a task's context.
int io_context_init();

}  // namespace kern
