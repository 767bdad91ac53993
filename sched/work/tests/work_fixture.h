#pragma once
// Host fixture for work queues: the pools without worker threads, and worker records the
// test drives by hand (a worker's turn on a pool runs its items on the test's own stack).
// Nothing here sleeps, so only the paths that need no wait are run to their end; a flush
// is run in its two halves around the wait.
#include <cstring>
#include <vector>

#include "base/host/testing/kernel_stack.h"
#include "core/tests/identity_fixture.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_internal.h"

namespace kern {

class work_test : public identity_test {
protected:
    task_record idle{};
    thread_record idle_thread{};
    work_worker workers[max_cpus + 1] = {};   // one per pool
    std::vector<work_queue_record*> queues;
    u64 saved_ticks = 0;
    u32 saved_online = 0;

    void SetUp() override {
        identity_test::SetUp();
        std::memset(cpu_run_queue(0), 0, sizeof(run_queue));
        idle.stack = &idle_thread;
        idle_thread.owner_task = &idle;
        idle.priority = idle.normal_priority = idle.static_priority = 140;
        spinlock_init(&idle.inherit_lock, "idle");
        run_queue_init(0, &idle);
        self->use_count = 1;
        self->class_ops = &fair_sched_class;
        self->allowed_cpus.bits = 1;
        spinlock_init(&self->inherit_lock, "self");
        list_init(&self->fair.task_link);
        list_init(&self->rt.list_link);
        run_queue* rq = cpu_run_queue(0);
        spinlock_acquire_irq(&rq->lock);
        task_enqueue(rq, self, 0);   // the running task, as a woken worker's wake-up check sees it
        self->queued = 1;
        spinlock_release_irq(&rq->lock);
        rq->active_task = self;
        self->running_on_cpu = 1;
        saved_online = cpu_online_word;
        cpu_online_word = 0xf;
        saved_ticks = tick_count;
        tick_count = 1000;
        wheel_base_init(0);
        work_pools_setup();
        for (u32 cpu = 0; cpu < pool_count; cpu++) {
            work_worker& wk = workers[cpu];
            list_init(&wk.entry);
            list_init(&wk.scheduled);
            wk.pool = work_pool_of_cpu(cpu);
            wk.task = self;
            wk.flags = worker_preparing;   // never counted as running: the pool keeps no count
            wk.id = cpu;
        }
    }
    void TearDown() override {
        for (work_queue_record* q : queues) work_queue_destroy(q);
        wheel_base_init(0);
        tick_count = saved_ticks;
        cpu_online_word = saved_online;
        identity_test::TearDown();
        list_init(&all_tasks);
    }

    work_queue_record* queue(const char* name, u32 flags, s32 max_active) {
        work_queue_record* q = work_queue_create(name, flags, max_active);
        EXPECT_NE(q, nullptr);
        queues.push_back(q);
        return q;
    }
    // A worker's turn on the pool of `cpu` (4: the unbound one): everything on its work list.
    void run_pool(u32 cpu, work_worker* wk = nullptr) {
        if (!wk) wk = &workers[cpu];
        work_pool_record* p = work_pool_of_cpu(cpu);
        spinlock_acquire_irq(&p->lock);
        if (!list_empty(&p->worklist)) work_worker_process(wk);
        spinlock_release_irq(&p->lock);
    }
    void run_all() {
        for (u32 cpu = 0; cpu < pool_count; cpu++) run_pool(cpu);
    }
    // Ticks pass and the timers due run, as the timer interrupt would run them.
    void advance(u32 ticks) {
        tick_count = tick_count + ticks;
        run_on_kernel_stack([] { wheel_run_expired(); });
    }
    static u32 list_length(const list_node* head) {
        u32 n = 0;
        for (const list_node* x = head->next; x != head; x = x->next) n++;
        return n;
    }
};

}  // namespace kern
