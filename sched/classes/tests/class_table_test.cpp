/*
 * Checks the order in which the scheduling classes are asked for a task, and what the core enqueue
 * and dequeue calls do to the run queue's counts and weight. The fixture's current task starts out
 * counted as runnable, so the expected totals include it. Calls made straight to task_enqueue,
 * task_dequeue or task_deactivate are wrapped in the fixture's lock. The steps of the pick test
 * build on each other, so their order matters.
 */
#include "sched/tests/sched_fixture.h"

namespace kern {

TEST_F(SchedFixture, ClassListRunsStopRtFairIdle) {
    const sched_class_ops* order[] = {&stop_sched_class, &rt_sched_class, &fair_sched_class, &idle_sched_class};
    const sched_class_ops* c = highest_sched_class();
    for (auto* want : order) {
        ASSERT_EQ(c, want);
        c = c->next_class;
    }
    EXPECT_EQ(c, nullptr);
}

TEST_F(SchedFixture, PickFollowsClassOrder) {
    lock();
    task_dequeue(rq(), &cur.task, 0);
    unlock();
    // The test clears the flag itself after the direct task_dequeue, so the task's record agrees
    // with the emptied queue.
    cur.task.queued = 0;
    EXPECT_EQ(pick(), &idle.task);
    EXPECT_EQ(rq()->idle_pick_count, 1u);
    enqueue(&t[0].task);
    EXPECT_EQ(pick(), &t[0].task);
    t[1].task.class_ops = &rt_sched_class;
    t[1].task.priority = 50;
    enqueue(&t[1].task);
    EXPECT_EQ(pick(), &t[1].task);
    // A queued stopper beats a priority-99 real-time task...
    t[2].task.class_ops = &stop_sched_class;
    rq()->stopper_task = &t[2].task;
    enqueue(&t[2].task);
    EXPECT_EQ(pick(), &t[2].task);
    // ...and one that is not queued lets the walk go on.
    t[2].task.queued = 0;
    EXPECT_EQ(pick(), &t[1].task);
}

TEST_F(SchedFixture, EnqueueDequeueAccounting) {
    EXPECT_EQ(rq()->runnable_count, 1u);
    for (int i = 0; i < 3; ++i) enqueue(&t[i].task);
    EXPECT_EQ(rq()->runnable_count, 4u);
    // The current task and the three added ones weigh 1024 each, 4096 together.
    EXPECT_EQ(rq()->queue_weight[0], 4u * 1024);
    lock();
    task_dequeue(rq(), &t[1].task, dequeue_sleep);
    unlock();
    EXPECT_EQ(rq()->runnable_count, 3u);
    EXPECT_EQ(t[1].task.queue_delay_info.last_queued_ns, 0u);
    // Fair tasks take turns in arrival order.
    EXPECT_EQ(pick(), &cur.task);
}

TEST_F(SchedFixture, ClassWithoutQueueSlotsIsSkipped) {
    // The idle class has no enqueue slot; a class may lack both.
    static constexpr sched_class_ops bare = {};
    for (const sched_class_ops* cls : {&idle_sched_class, &bare}) {
        t[0].task.class_ops = cls;
        lock();
        task_enqueue(rq(), &t[0].task, 0);
        // Reached for the bare class only, as the idle class does have a dequeue slot.
        if (!cls->dequeue) task_dequeue(rq(), &t[0].task, 0);
        unlock();
        EXPECT_EQ(rq()->runnable_count, 1u);
    }
}

TEST_F(SchedFixture, UninterruptibleSleepIsCounted) {
    cur.task.run_state = task_state_uninterruptible;
    lock();
    task_deactivate(rq(), &cur.task, dequeue_sleep);
    unlock();
    EXPECT_EQ(rq()->uninterruptible_count, 1);
}

}  // namespace kern
