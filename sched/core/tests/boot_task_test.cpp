// The boot context becomes its CPU's first task without being picked: it must still be its
// class's current task from the start, charged for its run time and in no tree while it runs.
#include <gtest/gtest.h>

#include "base/boot_task.h"
#include "core/process/task_list.h"
#include "sched/classes/fair.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {
alignas(kernel_stack_size) u8 boot_stack[kernel_stack_size];
}  // namespace

TEST(BootTask, IsTheFairQueuesCurrentTaskFromTheStart) {
    thread_record* saved = host_current_thread;
    host_current_thread = reinterpret_cast<thread_record*>(boot_stack);
    sched_boot_init();
    task_record* boot = current_task();
    run_queue* rq = cpu_run_queue(0);
    ASSERT_EQ(rq->active_task, boot);
    EXPECT_EQ(boot->class_ops, &fair_sched_class);
    EXPECT_EQ(rq->fair_sub.current_entity, &boot->fair);
    EXPECT_EQ(boot->fair.on_queue, 1u);
    EXPECT_EQ(rq->fair_sub.leftmost, nullptr);   // running, so not waiting in the tree
    EXPECT_EQ(rq->fair_sub.entity_count, 1u);

    // Leave nothing behind for later tests: off the list of every task, no running task.
    for (task_record* x : {boot, rq->idle_thread}) list_del_init(&x->all_tasks_link);
    this_cpu(running_task) = nullptr;
    host_current_thread = saved;
}

}  // namespace kern
