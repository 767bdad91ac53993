#pragma once
// The world a fuzz target runs the kernel's code in: the linear window, fake CPUs with CPU 0
// current, one fake memory node, and a task with its thread as the running one. Built once per
// process; the thread, or null when the window cannot be mapped.
#include "base/host/hw_fake.h"
#include "base/host/testing/linear_window.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"

namespace kern {

inline thread_record* fuzz_world_build() {
    if (!linear_window_map()) return nullptr;
    fake_cpus_setup();
    host_set_current_cpu(0);
    fake_node_build(true);
    static thread_record thread;
    static task_record task;
    task.stack = &thread;
    thread.owner_task = &task;
    this_cpu(running_task) = &task;
    host_current_thread = &thread;
    return &thread;
}

}  // namespace kern
