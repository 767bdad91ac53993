#pragma once
// Runs a call on the calling host thread as the idle task of CPU 1: a sleep on a completion
// there finds nothing else to run and so waits in place until another CPU signals it. Tests of
// removers that must wait for running calls start one on a thread of its own with this.
#include <cstring>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"
#include "x86/task/thread.h"

namespace kern {

template <typename F>
void run_as_cpu1_idle(F call) {
    host_set_current_cpu(1);
    task_record idle{};
    thread_record idle_thread{};
    idle.stack = &idle_thread;
    idle_thread.owner_task = &idle;
    idle.use_count = 1;
    idle.class_ops = &idle_sched_class;
    idle.priority = idle.static_priority = idle.normal_priority = 140;
    list_init(&idle.fair.task_link);
    list_init(&idle.rt.list_link);
    idle.allowed_cpus.bits = 1u << 1;
    spinlock_init(&idle.inherit_lock, "remover");
    std::memset(cpu_run_queue(1), 0, sizeof(run_queue));
    run_queue_init(1, &idle);
    cpu_run_queue(1)->active_task = &idle;
    idle.queued = 1;  // a wake finds it on its queue and only marks it running
    per_cpu(running_task, 1) = &idle;
    host_current_thread = &idle_thread;
    call();
    per_cpu(running_task, 1) = nullptr;
}

}  // namespace kern
