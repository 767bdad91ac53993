/*
 * Sets up scheduler state by hand on a zeroed run queue: SetUp fills the task records, hands idle
 * to run_queue_init, then enqueues cur and marks it running. Who is current is held in the run
 * queue, the per-CPU pointer and host_current_thread, and SetUp points all three at cur. Tests
 * then queue spares through enqueue, which takes the run-queue lock itself, so it must not be
 * called with that lock held.
 */
#pragma once
// Host fixture: CPU 0's run queue with an idle task and a running task, plus spare tasks that
// tests queue, wake and dequeue without switching.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/process/task_record.h"
#include "sched/core/run_queue.h"

namespace kern {

struct host_task {
    task_record task{};
    thread_record* stack = nullptr;
};

class SchedFixture : public ::testing::Test {
protected:
    static constexpr int spare = 6;
    host_task idle, cur, t[spare];
    thread_record* saved_thread = nullptr;

    void make(host_task& h, const sched_class_ops* cls, int prio) {
        h.stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
        std::memset(h.stack, 0, kernel_stack_size);
        std::memset(&h.task, 0, sizeof(h.task));
        h.task.stack = h.stack;
        h.task.use_count = 1;   // the fixture's own: a dropped borrow never frees the record
        h.stack->owner_task = &h.task;
        h.task.class_ops = cls;
        h.task.priority = h.task.static_priority = h.task.normal_priority = prio;
        h.task.fair.weight = 1024;
        // The memset left these links null, while an empty list node points to itself.
        list_init(&h.task.fair.task_link);
        list_init(&h.task.rt.list_link);
        // Bit 0 alone: the task may run only on CPU 0.
        h.task.allowed_cpus.bits = 1;
        spinlock_init(&h.task.inherit_lock, "t");
    }
    void SetUp() override {
        std::memset(cpu_run_queue(0), 0, sizeof(run_queue));
        make(idle, &idle_sched_class, 140);
        make(cur, &fair_sched_class, 120);
        for (auto& h : t) make(h, &fair_sched_class, 120);
        run_queue_init(0, &idle.task);
        run_queue* rq = cpu_run_queue(0);
        lock();
        task_enqueue(rq, &cur.task, 0);
        cur.task.queued = 1;
        unlock();
        rq->active_task = &cur.task;
        cur.task.running_on_cpu = 1;
        idle.task.running_on_cpu = 0;
        this_cpu(running_task) = &cur.task;
        saved_thread = host_current_thread;
        host_current_thread = cur.stack;
    }
    void TearDown() override {
        // Restored before the frees below, since it points at cur's stack block.
        host_current_thread = saved_thread;
        this_cpu(running_task) = nullptr;
        std::free(idle.stack);
        std::free(cur.stack);
        for (auto& h : t) std::free(h.stack);
    }
    run_queue* rq() { return cpu_run_queue(0); }
    // With interrupts off, as the scheduler holds it (its clock reads check).
    void lock() { spinlock_acquire_irq(&rq()->lock); }
    void unlock() { spinlock_release_irq(&rq()->lock); }
    void enqueue(task_record* x, int flags = 0) {
        lock();
        task_enqueue(rq(), x, flags);
        x->queued = 1;
        unlock();
    }
    // Asks the classes from the highest down; one without choose_next or with nothing to run
    // passes the turn to next_class, and null means none had a task. Takes no lock itself.
    task_record* pick() {
        for (const sched_class_ops* c = highest_sched_class(); c; c = c->next_class)
            if (c->choose_next)
                if (task_record* x = c->choose_next(rq())) return x;
        return nullptr;
    }
};

}  // namespace kern
