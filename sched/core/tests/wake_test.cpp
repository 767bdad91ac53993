#include "base/preempt.h"
#include "sched/waits/completion.h"
#include "sched/waits/semaphore.h"
#include "sched/waits/wait.h"
#include "memory/host/testing/fake_node.h"
#include "sched/tests/sched_fixture.h"

namespace kern {

TEST_F(SchedFixture, WakeStateMismatchChangesNothing) {
    EXPECT_EQ(task_try_wake(&cur.task, 3, 0), 0);   // running
    t[0].task.run_state = task_state_stopped;
    EXPECT_EQ(task_try_wake(&t[0].task, 3, 0), 0);
    EXPECT_EQ(t[0].task.queued, 0u);
}

TEST_F(SchedFixture, WakeSleepingTaskEnqueuesIt) {
    t[0].task.run_state = task_state_uninterruptible;
    EXPECT_EQ(task_try_wake(&t[0].task, 3, 0), 1);
    EXPECT_EQ(t[0].task.run_state, task_state_running);
    EXPECT_EQ(t[0].task.queued, 1u);
    EXPECT_EQ(rq()->runnable_count, 2u);
    EXPECT_EQ(task_try_wake(&t[0].task, 3, 0), 0);   // already awake
    EXPECT_FALSE(spinlock_is_held(&t[0].task.inherit_lock));
}

TEST_F(SchedFixture, WakeStillQueuedTaskReleasesItsLocks) {
    cur.task.run_state = task_state_uninterruptible;   // set, but not yet switched out
    EXPECT_EQ(task_try_wake(&cur.task, 3, 0), 1);
    EXPECT_EQ(cur.task.run_state, task_state_running);
    EXPECT_EQ(rq()->runnable_count, 1u);               // not queued twice
    EXPECT_FALSE(spinlock_is_held(&cur.task.inherit_lock));
    EXPECT_FALSE(spinlock_is_held(&rq()->lock));
}

TEST_F(SchedFixture, WokenRtTaskMarksFairCurrentForResched) {
    t[0].task.class_ops = &rt_sched_class;
    t[0].task.priority = 10;
    t[0].task.run_state = task_state_interruptible;
    preempt_disable();   // no real switch on the host
    task_try_wake(&t[0].task, 3, 0);
    EXPECT_TRUE(thread_flag_test(cur.stack, tif_need_resched));
    thread_flag_clear(cur.stack, tif_need_resched);
    preempt_enable();
}

struct wake_log {
    int order[8];
    int n = 0;
};
static wake_log* g_log;
static int logging_wake(wait_entry_record* e, u32, int, void*) {
    int id = int(reinterpret_cast<uptr>(e->private_data));
    g_log->order[g_log->n++] = id;
    return id != 99;   // 99 plays an already-awake task
}

TEST_F(SchedFixture, ExclusiveWakeupsOneAtATimeInOrder) {
    wait_head_record q;
    wait_head_init(&q);
    wait_entry_record e[5];
    for (int i = 0; i < 5; ++i) {
        wait_entry_init(&e[i], reinterpret_cast<task_record*>(uptr(i + 1)), logging_wake);
        if (i < 3)
            wait_entry_add(&q, &e[i]);
        else
            wait_entry_add_exclusive(&q, &e[i]);
    }
    wake_log log;
    g_log = &log;
    wait_queue_wake(&q, 3, 1, nullptr);
    ASSERT_EQ(log.n, 4);   // the three non-exclusive ones and the first exclusive
    EXPECT_EQ(log.order[3], 4);
    log.n = 0;
    wait_queue_wake(&q, 3, 0, nullptr);
    EXPECT_EQ(log.n, 5);
    // An exclusive entry that did not wake anyone does not use up the count.
    e[3].private_data = reinterpret_cast<void*>(uptr(99));
    log.n = 0;
    wait_queue_wake(&q, 3, 1, nullptr);
    EXPECT_EQ(log.n, 5);
}

TEST_F(SchedFixture, PrepareTwiceLinksOnce) {
    wait_head_record q;
    wait_head_init(&q);
    wait_entry_record e;
    wait_entry_init(&e, &cur.task, wake_entry_and_unlink);
    wait_entry_prepare(&q, &e, task_interruptible);
    wait_entry_prepare(&q, &e, task_interruptible);
    EXPECT_EQ(list_count(&q.entries), 1u);
    EXPECT_EQ(cur.task.run_state, task_state_interruptible);
    wait_queue_wake(&q, 3, 1, nullptr);   // the task is still queued: wake finish only
    EXPECT_TRUE(list_empty(&q.entries));
    wait_entry_finish(&q, &e);
    EXPECT_EQ(cur.task.run_state, task_state_running);
}

TEST_F(SchedFixture, BitWakeMatchesWordAndBitOnly) {
    alignas(4) static u32 word = 0x18;   // bits 3 and 4 set
    bit_wait_entry a, b;
    a.key = {&word, 3};
    wait_entry_init(&a.entry, &t[0].task, bit_wait_wake_callback);
    b.key = {&word, 4};
    wait_entry_init(&b.entry, &t[1].task, bit_wait_wake_callback);
    wait_head_record* q = bit_wait_queue_of(&word, 3);
    wait_entry_add(q, &a.entry);
    wait_entry_add(q, &b.entry);
    t[0].task.run_state = t[1].task.run_state = task_state_uninterruptible;
    bit_waiters_wake_on_queue(q, &word, 3);          // bit 3 still set: nobody
    EXPECT_EQ(t[0].task.queued, 0u);
    word &= ~0x8u;
    bit_waiters_wake_on_queue(q, &word, 3);
    EXPECT_EQ(t[0].task.queued, 1u);
    EXPECT_EQ(t[1].task.queued, 0u);                // W bit 4 sleeper stays
    wait_entry_remove(q, &b.entry);
}

TEST(BitWaitHash, KeysOutsideTheLinearMapStayInTheTable) {
    for (uptr a : {uptr(0), uptr(0x1000), uptr(0xbfffffff), uptr(0xc0000000), uptr(0xfffffffc)})
        for (u32 bit : {0u, 31u})
            EXPECT_LT(bit_wait_hash(reinterpret_cast<void*>(a), bit, bit_wait_table_bits), bit_wait_table_size);
    EXPECT_EQ(bit_wait_hash(reinterpret_cast<void*>(uptr(0xc0001000)), 3, 8),
              ((((0xc0001000u << 5) | 3u) * 0x9e370001u) >> 24));
}

TEST_F(SchedFixture, CompletionCounting) {
    completion_record c;
    completion_init(&c);
    EXPECT_EQ(completion_try_take(&c), 0);
    EXPECT_EQ(c.done, 0u);
    EXPECT_EQ(completion_is_done(&c), 0);
    completion_signal(&c);
    EXPECT_EQ(completion_is_done(&c), 1);
    EXPECT_EQ(completion_try_take(&c), 1);
    EXPECT_EQ(completion_try_take(&c), 0);
    completion_signal_all(&c);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(completion_try_take(&c), 1);
    completion_signal_all(&c);
    completion_signal_all(&c);
    completion_signal_all(&c);
    EXPECT_GE(c.done, 0x7fffffffu);   // saturates rather than wrapping
}

TEST_F(SchedFixture, SemaphoreFastPaths) {
    counting_semaphore s;
    semaphore_init(&s, 1);
    EXPECT_EQ(semaphore_try_take(&s), 0);
    EXPECT_EQ(semaphore_try_take(&s), 1);
    semaphore_release(&s);
    EXPECT_EQ(s.count, 1);
}

TEST(WaitQueueDeathTest, UninitialisedQueueIsCaught) {
    static wait_head_record never_set_up;   // zeroed
    EXPECT_DEATH(wait_queue_wake(&never_set_up, 3, 1, nullptr), "invariant");
}

}  // namespace kern

namespace kern {

// A parked fair task moved to another CPU's queue by its owner (a thread pinned after it was
// made) keeps its lead over the minimum: carried over absolute, it would wait behind the new
// queue's tasks for as long as the two minimums are apart.
TEST_F(SchedFixture, ParkedTaskMovedToAnotherCpuKeepsItsLeadOverTheMinimum) {
    fake_cpus_setup();   // CPU 1's run queue of its own
    ASSERT_NE(cpu_run_queue(1), cpu_run_queue(0));
    static task_record idle1{};
    static thread_record idle1_stack{};
    idle1.stack = &idle1_stack;
    idle1_stack.owner_task = &idle1;
    spinlock_init(&idle1.inherit_lock, "idle1");
    run_queue_init(1, &idle1);
    run_queue* q0 = cpu_run_queue(0);
    run_queue* q1 = cpu_run_queue(1);
    q0->fair_sub.min_virtual_ns = q0->fair_sub.min_virtual_copy = 50'000'000'000ull;
    q1->fair_sub.min_virtual_ns = q1->fair_sub.min_virtual_copy = 2'000'000'000ull;
    task_record* x = &t[0].task;
    task_queues_point(x, 0);
    x->fair.run_total_ns = 1'000'000;   // it ran before it parked
    x->fair.virtual_ns = 50'003'000'000ull;
    x->run_state = task_state_uninterruptible;
    x->allowed_cpus.bits = 0x3;
    task_cpu_set_asleep(x, 1);
    EXPECT_EQ(x->fair.queue, &q1->fair_sub);
    EXPECT_EQ(x->fair.virtual_ns, 2'003'000'000ull);
    // A task that never ran still holds its lead from fork: it moves unchanged.
    task_record* y = &t[1].task;
    task_queues_point(y, 0);
    y->fair.virtual_ns = 3'000'000;
    y->run_state = task_state_uninterruptible;
    task_cpu_set_asleep(y, 1);
    EXPECT_EQ(y->fair.virtual_ns, 3'000'000u);
    std::memset(q1, 0, sizeof(run_queue));
}

}  // namespace kern
