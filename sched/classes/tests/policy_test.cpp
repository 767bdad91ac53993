// Policy and nice changes: the permission and validity rules as one table, the requeue of a
// queued task, the nice call's clamping, and the read calls.
#include <cstring>

#include "core/process/resource_limits.h"
#include "core/signals/signal_records.h"
#include "core/tests/identity_fixture.h"
#include "sched/balance/affinity.h"
#include "sched/classes/nice.h"
#include "sched/classes/policy.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

// Checks the calls that change or read a task's policy, priority, nice value and allowed CPUs,
// using fake tasks that do not run. Before every case the fixture rebuilds CPU 0's run queue
// around a fake idle task, and the tasks it makes share one process record, so a limit written
// there applies to all of them. A case makes a task, sets its starting state directly, picks the
// caller with become or run_as, then compares the result code and the task's fields. One case puts
// its task on the run queue to see the requeue; the others work on unqueued tasks.
class policy_test : public identity_test {
protected:
    task_record idle{};
    thread_record idle_thread{};
    process_signal_record process{};   // every user task's process: its limits

    void SetUp() override {
        identity_test::SetUp();
        resource_limits_default(process.limits);
        // The run queue outlives the fixture, so counts and pointers left by an earlier case are
        // wiped before it is initialised again.
        std::memset(cpu_run_queue(0), 0, sizeof(run_queue));
        idle.stack = &idle_thread;
        idle_thread.owner_task = &idle;
        // 140 is one past the least urgent fair priority, 120 + 19 = 139, so idle ranks behind
        // every other task.
        idle.priority = idle.normal_priority = idle.static_priority = 140;
        spinlock_init(&idle.inherit_lock, "t");
        run_queue_init(0, &idle);
    }
    void TearDown() override {
        identity_test::TearDown();
        list_init(&all_tasks);   // the fake tasks go with the fixture
    }
    task_record* user_task(u32 uid) {
        task_record* t = make_task(self, uid, uid);
        t->use_count = 1;   // its process's: the calls' own uses come and go
        t->signal_record = &process;
        t->class_ops = &fair_sched_class;
        spinlock_init(&t->inherit_lock, "t");
        prio_list_head_init(&t->inherit_waiters);
        list_init(&t->rt.list_link);
        prio_list_node_init(&t->pushable_node, 140);
        // CPU 0 is the one whose run queue SetUp prepares, so the task may run nowhere else unless
        // a case widens the mask.
        t->allowed_cpus.bits = 1;
        return t;
    }
    // Writes the starting state straight into the task, past the permission checks and without a
    // requeue, so the task must not be queued. A real-time priority is turned round: rt 50 gives
    // 99 - 50 = 49, where a smaller number is more urgent. Other policies get 120 + nice, so nice
    // 3 gives 123. The class then follows from the priority, below 100 being real-time.
    void set(task_record* t, u32 policy, u32 rt, int nice = 0) {
        t->sched_policy = policy;
        t->realtime_priority = rt;
        t->static_priority = 120 + nice;
        t->normal_priority = t->priority = policy_is_realtime(policy) ? 99 - s32(rt) : t->static_priority;
        t->class_ops = t->priority < 100 ? &rt_sched_class : &fair_sched_class;
    }
};

// Each row gives a starting state, the process's two limits, the caller's capability and the
// request, then the expected result and state. A refused row repeats its starting policy and
// priority, which shows that a failed call changes nothing. The nice limit is compared with 20 -
// nice: nice 0 needs 20, and nice 3 needs 17. The real-time limit is compared with the requested
// priority itself, but lowering from 50 to 20 passes even at limit 0.
TEST_F(policy_test, change_rules_as_one_table) {
    struct row {
        const char* what;
        u32 from_policy, from_rt;
        int from_nice;
        bool fork_reset;
        u32 rt_limit, nice_limit;
        bool capable;
        s32 policy, prio;
        int result;
        u32 policy_after;
        s32 priority_after;
    } rows[] = {
        {"policy 4 is not a policy", 0, 0, 0, false, 0, 0, true, 4, 0, -einval, 0, 120},
        {"policy 6 is not a policy", 0, 0, 0, false, 0, 0, true, 6, 0, -einval, 0, 120},
        {"normal with a priority", 0, 0, 0, false, 0, 0, true, 0, 5, -einval, 0, 120},
        {"FIFO with priority 0", 0, 0, 0, false, 0, 0, true, 1, 0, -einval, 0, 120},
        {"priority above 99", 0, 0, 0, false, 0, 0, true, 1, 100, -einval, 0, 120},
        {"capable to FIFO 50", 0, 0, 0, false, 0, 0, true, 1, 50, 0, 1, 49},
        {"no limit, no capability", 0, 0, 0, false, 0, 0, false, 1, 5, -eperm, 0, 120},
        {"limit 10 allows 10", 1, 5, 0, false, 10, 0, false, 1, 10, 0, 1, 89},
        {"limit 10 refuses 11", 1, 5, 0, false, 10, 0, false, 1, 11, -eperm, 1, 94},
        {"lowering is always allowed", 1, 50, 0, false, 0, 0, false, 1, 20, 0, 1, 79},
        {"FIFO to round-robin at limit 0", 1, 5, 0, false, 0, 0, false, 2, 5, -eperm, 1, 94},
        {"idle back to normal, nice not allowed", 5, 0, 0, false, 0, 0, false, 0, 0, -eperm, 5, 120},
        {"idle back to normal, nice allowed", 5, 0, 0, false, 0, 20, false, 0, 0, 0, 0, 120},
        {"idle to batch needs the nice limit too", 5, 0, 3, false, 0, 17, false, 3, 0, 0, 3, 123},
        {"clearing reset-on-fork", 0, 0, 0, true, 0, 0, false, 3, 0, -eperm, 0, 120},
        {"keeping reset-on-fork", 0, 0, 0, true, 0, 0, false, s32(3 | sched_reset_on_fork), 0, 0, 3, 120},
        {"capable may clear reset-on-fork", 0, 0, 0, true, 0, 0, true, 3, 0, 0, 3, 120},
        {"same policy twice", 2, 7, 0, false, 0, 0, false, 2, 7, 0, 2, 92},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        task_record* t = user_task(1000);
        // The caller has the same user id as the task, so ownership is satisfied and a refusal
        // comes from the limits or the reset-on-fork rule.
        become(1000, 1000, r.capable);
        set(t, r.from_policy, r.from_rt, r.from_nice);
        t->task_bits = r.fork_reset ? task_bit_fork_reset : 0;
        // Both limits are written for every row because the process record is shared, and a value
        // left from the row before would change the outcome.
        process.limits[resource_limit_rt_priority].current = r.rt_limit;
        process.limits[resource_limit_nice].current = r.nice_limit;
        s32 prio = r.prio;
        EXPECT_EQ(task_policy_set(t, r.policy, &prio), r.result);
        EXPECT_EQ(t->sched_policy, r.policy_after);
        EXPECT_EQ(t->priority, r.priority_after);
        // The class must agree with the priority after refusals too, so a call that failed halfway
        // would show up here.
        EXPECT_EQ(t->class_ops, r.priority_after < 100 ? &rt_sched_class : &fair_sched_class);
    }
    // Same policy and priority again leaves reset-on-fork alone even when the word lacks it.
    task_record* t = user_task(1000);
    become(1000, 1000, true);
    set(t, 2, 7);
    t->task_bits = task_bit_fork_reset;
    s32 seven = 7;
    EXPECT_EQ(task_policy_set(t, 2, &seven), 0);
    EXPECT_TRUE(t->task_bits & task_bit_fork_reset);
    // The opposite direction: the word carries the flag and the task lacks it. With policy and
    // priority unchanged the call succeeds but does not set the flag.
    become(1000, 1000, false);
    t->task_bits = 0;
    EXPECT_EQ(task_policy_set(t, s32(2 | sched_reset_on_fork), &seven), 0);
    EXPECT_FALSE(t->task_bits & task_bit_fork_reset);
}

TEST_F(policy_test, other_users_tasks_and_the_stopper_are_refused) {
    task_record* t = user_task(2000);
    become(1000, 1000, false);
    s32 zero = 0;
    // The first table lets an unprivileged owner move a normal task to batch, so the refusal here
    // comes from the differing user ids, 1000 against 2000.
    EXPECT_EQ(task_policy_set(t, sched_policy_batch, &zero), -eperm);
    become(1000, 1000, true);
    EXPECT_EQ(task_policy_set(t, sched_policy_batch, &zero), 0);
    cpu_run_queue(0)->stopper_task = t;
    // The caller is still capable and the request is valid, so what is refused is changing the
    // CPU's stopper task itself.
    EXPECT_EQ(task_policy_set_kernel(t, sched_policy_normal, &zero), -einval);
    cpu_run_queue(0)->stopper_task = nullptr;
}

TEST_F(policy_test, queued_task_is_requeued_in_its_new_class_and_nice_survives_realtime) {
    task_record* t = user_task(0);
    run_queue* rq = cpu_run_queue(0);
    // Queues the task by hand under the run queue's lock. The queued mark has to go with the
    // enqueue, since it tells later changes that the task must be taken off and put back.
    u32 flags = spinlock_acquire_irqsave(&rq->lock);
    task_enqueue(rq, t, 0);
    t->queued = 1;
    spinlock_release_irqrestore(&rq->lock, flags);
    s32 prio = 30;
    ASSERT_EQ(task_policy_set(t, sched_policy_rr, &prio), 0);
    // Priority 30 becomes level 99 - 30 = 69. An empty fair queue beside it shows that the task
    // was moved, not added a second time.
    EXPECT_EQ(rq->rt_sub.top_prio, 69);
    EXPECT_EQ(rq->fair_sub.task_count, 0u);
    // Nice on a round-robin task only changes the stored value ...
    task_nice_set(t, 19);
    EXPECT_EQ(t->priority, 69);
    EXPECT_EQ(t->static_priority, 139);
    // ... which the return to normal takes up, with its weight.
    prio = 0;
    ASSERT_EQ(task_policy_set(t, sched_policy_normal, &prio), 0);
    EXPECT_EQ(t->priority, 139);
    EXPECT_EQ(t->fair.weight, nice_weight(19));
    // 100 is one past the last real-time level, 99, and means that no real-time task is queued.
    EXPECT_EQ(rq->rt_sub.top_prio, 100);
    EXPECT_EQ(rq->fair_sub.task_count, 1u);
    // A queued fair task is re-weighed at once.
    task_nice_set(t, -5);
    EXPECT_EQ(t->fair.weight, nice_weight(-5));
    // With a single task queued, the queue's total equals that task's weight, so a change that
    // failed to subtract the old weight would leave the sum too large.
    EXPECT_EQ(rq->fair_sub.weight, nice_weight(-5));
}

TEST_F(policy_test, nice_call_clamps_and_checks_the_limit) {
    task_record* me = user_task(1000);
    // The nice call takes an increment and no task id, so it acts on whichever task is running.
    run_as(me);
    become(1000, 1000, false);
    EXPECT_EQ(nice_call(100), 0);
    EXPECT_EQ(task_nice(me), 19);
    EXPECT_EQ(nice_call(-100), -eperm);
    process.limits[resource_limit_nice].current = 40;   // 20 - (-20)
    EXPECT_EQ(nice_call(-100), 0);
    EXPECT_EQ(task_nice(me), -20);
    process.limits[resource_limit_nice].current = 10;   // nice 10 and above
    EXPECT_EQ(nice_call(50), 0);
    EXPECT_EQ(task_nice(me), 19);
    // 19 - 9 = 10, which needs a limit of 20 - 10 = 10, exactly what is set.
    EXPECT_EQ(nice_call(-9), 0);
    EXPECT_EQ(task_nice(me), 10);
    EXPECT_EQ(nice_call(-1), -eperm);   // nice 9 needs a limit of 11
    EXPECT_EQ(task_nice(me), 10);
}

TEST_F(policy_test, read_calls_and_bad_input) {
    task_record* t = user_task(0);
    s32 id = pid_of(t);
    s32 prio = 40;
    auto* good = reinterpret_cast<s32*>(user_good);
    auto* bad = reinterpret_cast<s32*>(user_bad);
    *good = prio;
    EXPECT_EQ(sched_policy_set_call(-1, 1, good), -einval);
    EXPECT_EQ(sched_policy_set_call(id, -1, good), -einval);
    // A null parameter pointer is an invalid argument, while a non-null pointer that cannot be
    // read, as in the next call, is a fault.
    EXPECT_EQ(sched_policy_set_call(id, 1, nullptr), -einval);
    EXPECT_EQ(sched_policy_set_call(id, 1, bad), -efault);
    // None of the failed calls so far may have touched the task.
    EXPECT_EQ(t->sched_policy, 0u);
    EXPECT_EQ(sched_policy_set_call(99999, 1, good), -esrch);
    EXPECT_EQ(sched_policy_set_call(id, s32(1 | sched_reset_on_fork), good), 0);
    // The reset-on-fork flag comes back in the same word as the policy.
    EXPECT_EQ(sched_policy_get_call(id), s32(1 | sched_reset_on_fork));
    *good = 45;
    EXPECT_EQ(sched_param_set_call(id, good), 0);
    *good = 0;
    EXPECT_EQ(sched_param_get_call(id, good), 0);
    EXPECT_EQ(*good, 45);
    EXPECT_EQ(sched_param_get_call(id, bad), -efault);
    EXPECT_EQ(sched_param_get_call(-3, good), -einval);
    // This views the same user memory as good, so an interval call overwrites the priority stored
    // there. That is why 45 is written again before the next policy change.
    auto* ts = reinterpret_cast<u32*>(user_good);
    EXPECT_EQ(sched_rr_interval_call(id, ts), 0);
    EXPECT_EQ(ts[0], 0u);
    EXPECT_EQ(ts[1], 0u);   // FIFO: no slice
    *good = 45;
    ASSERT_EQ(sched_policy_set_call(id, 2, good), 0);
    EXPECT_EQ(sched_rr_interval_call(id, ts), 0);
    // A round-robin slice is 100 ms, given in nanoseconds in the second word.
    EXPECT_EQ(ts[1], 100'000'000u);
    EXPECT_EQ(sched_rr_interval_call(id, reinterpret_cast<u32*>(user_bad)), -efault);
    // The highest priority comes before the lowest in a row. Policies without real-time priorities
    // report 0 for both, and numbers that name no policy give -einval.
    struct {
        s32 policy;
        int max, min;
    } limits[] = {{0, 0, 0}, {1, 99, 1}, {2, 99, 1}, {3, 0, 0}, {4, -einval, -einval},
                  {5, 0, 0}, {6, -einval, -einval}, {-1, -einval, -einval}};
    for (auto& l : limits) {
        EXPECT_EQ(sched_priority_max_call(l.policy), l.max) << l.policy;
        EXPECT_EQ(sched_priority_min_call(l.policy), l.min) << l.policy;
    }
}

TEST_F(policy_test, affinity_calls_take_their_bytes_and_refuse_bad_masks) {
    u32 saved_online = cpu_online_word;
    // Marks CPUs 0 and 1 online. The word is global, so it is put back at the end; the checks in
    // between do not leave the case early.
    cpu_online_word = 0x3;
    task_record* t = user_task(0);
    t->allowed_cpus.bits = 0x3;
    // Has to match the two bits in the mask, because the real-time class keeps this count beside
    // the mask and every row compares the two.
    t->rt.allowed_count = 2;
    s32 id = pid_of(t);
    // The rows run in order on one task, so a refused row expects the mask the last successful one
    // left, 0x2. The first byte holds CPUs 0 to 7: 0x0c asks for CPUs 2 and 3, which are both
    // offline.
    struct {
        const char* what;
        s32 id;
        u32 length;
        u8 bytes[4];
        bool bad_pointer;
        int result;
        u32 bits_after;
    } rows[] = {
        {"two bytes: the rest of the word is 0", id, 2, {0x01, 0x00, 0xff, 0xff}, false, 0, 0x1},
        {"a negative length counts as the whole word", id, u32(-1), {0x02, 0, 0, 0}, false, 0, 0x2},
        {"only offline CPUs", id, 4, {0x0c, 0, 0, 0}, false, -einval, 0x2},
        {"bad pointer", id, 4, {0x01, 0, 0, 0}, true, -efault, 0x2},
        {"negative id: no such task", -1, 4, {0x01, 0, 0, 0}, false, -esrch, 0x2},
        {"no such task", 99999, 4, {0x01, 0, 0, 0}, false, -esrch, 0x2},
        {"the same mask again", id, 4, {0x02, 0, 0, 0}, false, 0, 0x2},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::memcpy(user_good, r.bytes, 4);
        EXPECT_EQ(sched_affinity_set_call(r.id, r.length, r.bad_pointer ? user_bad : user_good), r.result);
        EXPECT_EQ(t->allowed_cpus.bits, r.bits_after);
        EXPECT_EQ(t->rt.allowed_count, __builtin_popcount(r.bits_after));
        // Success or failure, a call must give back any use it took on the task.
        EXPECT_EQ(t->use_count, 1);
    }
    EXPECT_EQ(sched_affinity_get_call(id, 2, user_good), -einval);
    // The result is the number of bytes written, one 4-byte mask word, not the length the caller
    // offered.
    EXPECT_EQ(sched_affinity_get_call(id, 8, user_good), 4);
    EXPECT_EQ(sched_affinity_get_call(id, 0x80000000u, user_good), 4);   // length x 8 would wrap to 0
    EXPECT_EQ(*reinterpret_cast<u32*>(user_good), 0x2u);
    EXPECT_EQ(sched_affinity_get_call(id, 4, user_bad), -efault);
    // A negative id is a missing task here, while sched_param_get_call treats it as an invalid
    // argument.
    EXPECT_EQ(sched_affinity_get_call(-2, 4, user_good), -esrch);
    EXPECT_EQ(sched_affinity_get_call(-2, 2, user_good), -einval);   // the length is checked first
    // A CPU-bound kernel thread: only the thread itself may change its mask.
    t->task_flags |= task_flag_bound_cpu;
    cpu_mask both{0x3};
    EXPECT_EQ(task_allowed_cpus_set(t, &both), -einval);
    // Making the bound thread the current task is the one difference between the refused call and
    // the accepted one.
    run_as(t);
    EXPECT_EQ(task_allowed_cpus_set(t, &both), 0);
    EXPECT_EQ(t->allowed_cpus.bits, 0x3u);
    run_as(self);
    cpu_online_word = saved_online;
}

// The reset turns real-time user tasks back to normal and forgets every stretch in progress:
// a stamp left behind would charge the time before the reset to the next wait or sleep.
TEST_F(policy_test, normalize_resets_real_time_tasks_and_every_start_stamp) {
    // Stands for a user address space just by not being null; there is no object behind it.
    auto* fake_space = reinterpret_cast<address_space_record*>(uptr(0x1000));
    task_record* rt = user_task(0);
    task_record* normal = user_task(0);
    // Is given no address space below, which is what makes the reset treat it as a kernel thread.
    task_record* kernel = user_task(0);
    set(rt, 1, 50);
    set(normal, 0, 0, -5);
    set(kernel, 1, 50);
    for (task_record* t : {rt, normal, kernel}) {
        // Different values in the fields make a mixed-up or missed one easy to tell from the
        // failure.
        t->fair.run_start_ns = 11;
        t->fair.stats[fair_stat_wait_start] = 22;
        t->fair.stats[fair_stat_sleep_start] = 33;
        t->fair.stats[fair_stat_block_start] = 44;
        t->fair.stats[fair_stat_max_run] = 55;
    }
    rt->own_address_space = normal->own_address_space = fake_space;
    rt_tasks_normalize();
    // Taken away straight after the call, so that nothing later follows a pointer to no object.
    rt->own_address_space = normal->own_address_space = nullptr;
    for (task_record* t : {rt, normal}) {
        EXPECT_EQ(t->fair.run_start_ns, 0u);
        EXPECT_EQ(t->fair.stats[fair_stat_wait_start], 0u);
        EXPECT_EQ(t->fair.stats[fair_stat_sleep_start], 0u);
        EXPECT_EQ(t->fair.stats[fair_stat_block_start], 0u);
        EXPECT_EQ(t->fair.stats[fair_stat_max_run], 55u);   // a maximum, not a stamp
    }
    EXPECT_EQ(rt->sched_policy, 0u);
    EXPECT_EQ(rt->priority, 120);
    // The reset also lifts a negative nice value: this task had a normal policy and started at -5.
    EXPECT_EQ(task_nice(normal), 0);
    // Kernel threads keep their policy and stamps.
    EXPECT_EQ(kernel->sched_policy, 1u);
    EXPECT_EQ(kernel->fair.stats[fair_stat_sleep_start], 33u);
}

}  // namespace
}  // namespace kern
