// Scheduler set-up of a forked task: what the child inherits, what reset-on-fork takes away,
// and the share of the CPU its weight then gives it.
#include "fair_fixture.h"

namespace kern {

namespace {

struct fork_case {
    const char* what;
    u32 policy;
    s32 static_prio;
    u32 rt_prio;
    bool reset;
    u32 want_policy;
    s32 want_static, want_prio;
    u32 want_weight;
};

}  // namespace

TEST_F(FairFixture, ForkSetupResetsPolicyPriorityAndWeight) {
    cur.task.normal_priority = 125;   // the parent's own priority, inherited without a reset
    const fork_case cases[] = {
        {"nice 10 keeps its nice", sched_policy_normal, 130, 0, true, sched_policy_normal, 130, 130, nice_weight(10)},
        {"nice -10 is raised to 0", sched_policy_normal, 110, 0, true, sched_policy_normal, 120, 120, 1024},
        {"FIFO becomes normal", sched_policy_fifo, 100, 50, true, sched_policy_normal, 120, 120, 1024},
        {"round-robin becomes normal", sched_policy_rr, 130, 10, true, sched_policy_normal, 120, 120, 1024},
        {"idle policy stays light", sched_policy_idle, 120, 0, true, sched_policy_idle, 120, 120, idle_policy_weight},
        {"no reset: parent's priority", sched_policy_normal, 130, 0, false, sched_policy_normal, 130, 125, 777},
    };
    int i = 0;
    for (const fork_case& c : cases) {
        host_task& child = t[i++ % spare];
        child.task.sched_policy = c.policy;
        child.task.static_priority = child.task.normal_priority = child.task.priority = c.static_prio;
        child.task.realtime_priority = c.rt_prio;
        child.task.fair.weight = 777;   // whatever the parent's copy held
        child.task.task_bits = c.reset ? task_bit_fork_reset : 0;
        child.task.run_state = task_state_interruptible;
        child.task.queued = 1;
        child.task.running_on_cpu = 1;
        child.task.fair.stats[3] = 99;
        child.stack->nesting_count = 0;
        child.stack->cpu_number = 2;
        s32 parent_preempt = preempt_count();

        fork_sched_setup(&child.task);

        SCOPED_TRACE(c.what);
        EXPECT_EQ(child.task.sched_policy, c.want_policy);
        EXPECT_EQ(child.task.static_priority, c.want_static);
        EXPECT_EQ(child.task.priority, c.want_prio);
        EXPECT_EQ(child.task.fair.weight, c.want_weight);
        if (c.want_weight != 777) {
            EXPECT_EQ(child.task.fair.weight_inverse,
                      c.policy == sched_policy_idle ? idle_policy_weight_inverse : u32((u64(1) << 32) / c.want_weight));
            EXPECT_EQ(child.task.realtime_priority, c.policy == sched_policy_fifo || c.policy == sched_policy_rr
                                                        ? 0u
                                                        : c.rt_prio);
        }
        EXPECT_EQ(child.task.task_bits & task_bit_fork_reset, 0);
        EXPECT_EQ(child.task.class_ops, &fair_sched_class);
        EXPECT_EQ(child.task.run_state, task_state_running);   // nobody else may wake it
        EXPECT_EQ(child.task.queued, 0u);
        EXPECT_EQ(child.task.running_on_cpu, 0u);
        EXPECT_EQ(child.task.fair.stats[3], 0u);
        EXPECT_EQ(task_cpu(&child.task), 0);                   // the forking CPU
        EXPECT_EQ(child.stack->nesting_count, s32(preempt_unit));   // starts with preemption off
        EXPECT_EQ(preempt_count(), parent_preempt);
    }
}

// A child forked with reset-on-fork at nice 10 runs beside its nice-0 parent for one second:
// it gets its weight's share (about a tenth), not an equal half.
TEST_F(FairFixture, ResetOnForkChildGetsItsNiceShare) {
    host_task& child = t[0];
    child.task.sched_policy = sched_policy_normal;
    child.task.static_priority = child.task.normal_priority = child.task.priority = 130;
    child.task.fair.weight = 1024;   // copied from the nice-0 parent
    child.task.task_bits = task_bit_fork_reset;
    fork_sched_setup(&child.task);
    task_wake_new(&child.task);

    u64 parent_before = cur.task.fair.run_total_ns, child_before = child.task.fair.run_total_ns;
    for (int i = 0; i < 100; ++i) tick();
    lock();
    fair_update_current(&rq()->fair_sub);
    unlock();
    double parent_ran = double(cur.task.fair.run_total_ns - parent_before);
    double child_ran = double(child.task.fair.run_total_ns - child_before);
    double ideal = (parent_ran + child_ran) * nice_weight(10) / double(nice_weight(10) + 1024);
    EXPECT_NEAR(child_ran, ideal, 0.02 * (parent_ran + child_ran));
}

}  // namespace kern
