// Soft interrupts: the pass budget and the hand-over to the per-CPU thread, waking rules,
// forced threading, nested disables, and deferred jobs.
#include <gtest/gtest.h>

#include "base/hw.h"
#include "base/preempt.h"
#include "core/kernel/soft_interrupt.h"
#include "sched/tests/sched_fixture.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/irq_stat.h"

namespace kern {
namespace {

constexpr u32 vec = 3;  // a vector this system leaves to others

int calls;
s32 count_seen;
bool on_soft_stack;
void count_handler(deferred_vector_entry*) {
    calls++;
    count_seen = preempt_count();
    on_soft_stack = current_thread() == this_cpu(deferred_work_stack_base);
}
void reraise_handler(deferred_vector_entry*) {
    calls++;
    deferred_raise(vec);
}
void bad_count_handler(deferred_vector_entry*) {
    calls++;
    preempt_disable();  // returns with one level too many: reported and put back
}

class SoftirqTest : public SchedFixture {
protected:
    task_record* thread = nullptr;
    void SetUp() override {
        SchedFixture::SetUp();
        irq_stacks_setup(0);
        this_cpu(irq_stat).deferred_irq_pending_mask = 0;
        calls = 0;
        thread = &t[0].task;
        thread->run_state = task_state_interruptible;
        this_cpu(deferred_irq_thread) = thread;
        deferred_vector_set(vec, count_handler);
        force_threaded_irqs = 0;
    }
    void TearDown() override {
        this_cpu(deferred_irq_thread) = nullptr;
        this_cpu(irq_stat).deferred_irq_pending_mask = 0;
        deferred_vector_set(vec, nullptr);
        SchedFixture::TearDown();
    }
    bool thread_woken() { return thread->run_state == task_state_running; }
    // A wake-up may ask this host thread to reschedule; the tests never switch.
    void calm() { thread_flag_clear(current_thread(), tif_need_resched); }
    // A hard interrupt whose handler raises the vector.
    void interrupt_raising(u32 v) {
        irq_guard g;
        interrupt_enter();
        deferred_raise(v);
        interrupt_exit();
    }
};

TEST_F(SoftirqTest, interrupt_exit_runs_raised_vector_on_soft_stack) {
    interrupt_raising(vec);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(on_soft_stack);
    EXPECT_EQ(count_seen & softirq_mask, softirq_unit);
    EXPECT_EQ(count_seen & hardirq_mask, 0);
    EXPECT_FALSE(thread_woken());  // raised in a hard interrupt: the exit runs it
    EXPECT_EQ(deferred_pending(), 0u);
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_EQ(this_cpu(cpu_interrupt_stats).deferred_calls[vec] > 0, true);
}

TEST_F(SoftirqTest, raise_outside_interrupt_wakes_thread) {
    deferred_raise(vec);
    EXPECT_TRUE(thread_woken());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(deferred_pending(), 1u << vec);
}

TEST_F(SoftirqTest, self_raising_handler_stops_after_ten_passes) {
    deferred_vector_set(vec, reraise_handler);
    interrupt_raising(vec);
    EXPECT_EQ(calls, 10);
    EXPECT_EQ(deferred_pending(), 1u << vec);  // left for the thread
    EXPECT_TRUE(thread_woken());
}

TEST_F(SoftirqTest, forced_threading_leaves_work_to_thread) {
    force_threaded_irqs = 1;
    interrupt_raising(vec);
    force_threaded_irqs = 0;
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(thread_woken());
    EXPECT_EQ(preempt_count(), 0);
}

TEST_F(SoftirqTest, nested_disable_runs_at_last_enable) {
    deferred_disable();
    deferred_disable();
    deferred_raise(vec);
    calm();
    deferred_enable_and_run();
    EXPECT_EQ(calls, 0);
    deferred_enable_and_run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_TRUE(irqs_enabled());
}

TEST_F(SoftirqTest, handler_changing_count_is_put_back) {
    deferred_vector_set(vec, bad_count_handler);
    interrupt_raising(vec);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(preempt_count(), 0);
}

TEST_F(SoftirqTest, old_names_still_serve) {
    local_bh_disable();
    deferred_raise(vec);
    calm();
    EXPECT_TRUE(softirq_pending());
    local_bh_enable();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(softirq_pending());
}

// Deferred jobs.
int job_runs;
deferred_job job_a;
void job_fn(u32 data) { job_runs += int(data); }
void job_resched_fn(u32) {
    if (job_runs++ == 0) deferred_job_schedule(&job_a);  // rescheduled from its own function
}

class JobTest : public SoftirqTest {
protected:
    void SetUp() override {
        SoftirqTest::SetUp();
        // Installed by the program's start-up, as the boot installs them: jobs queued by any
        // code (a block request's completion) must run in a host program too.
        ASSERT_EQ(deferred_vector_table[deferred_vec_jobs].handler, deferred_job_run_normal);
        ASSERT_EQ(deferred_vector_table[deferred_vec_high_jobs].handler, deferred_job_run_high);
        job_runs = 0;
    }
    void run_pending() {
        irq_guard g;
        deferred_work_run();
    }
};

TEST_F(JobTest, job_runs_once_per_schedule) {
    deferred_job_init(&job_a, job_fn, 5);
    deferred_job_schedule(&job_a);
    deferred_job_schedule(&job_a);  // already scheduled: not queued twice
    run_pending();
    EXPECT_EQ(job_runs, 5);
    EXPECT_EQ(job_a.state, 0u);
}

TEST_F(JobTest, disabled_job_stays_queued) {
    deferred_job_init(&job_a, job_fn, 1);
    deferred_job_disable(&job_a);
    deferred_job_schedule(&job_a);
    run_pending();  // requeued every pass until the budget hands it to the thread
    EXPECT_EQ(job_runs, 0);
    EXPECT_TRUE(deferred_pending() & (1u << deferred_vec_jobs));
    deferred_job_enable(&job_a);
    run_pending();
    EXPECT_EQ(job_runs, 1);
    EXPECT_EQ(deferred_pending(), 0u);
}

TEST_F(JobTest, rescheduled_from_itself_runs_again_after) {
    deferred_job_init(&job_a, job_resched_fn, 0);
    deferred_job_schedule(&job_a);
    run_pending();
    EXPECT_EQ(job_runs, 2);
}

TEST_F(JobTest, high_first_goes_to_the_front) {
    static deferred_job x, y;
    static std::string order;
    order.clear();
    deferred_job_init(&x, [](u32) { order += 'x'; }, 0);
    deferred_job_init(&y, [](u32) { order += 'y'; }, 0);
    ASSERT_TRUE(deferred_job_claim(&x));
    deferred_job_queue_high(&x);
    ASSERT_TRUE(deferred_job_claim(&y));
    {
        irq_guard g;
        deferred_job_queue_high_first(&y);
    }
    run_pending();
    EXPECT_EQ(order, "yx");
}

TEST_F(JobTest, kill_wait_leaves_job_idle) {
    deferred_job_init(&job_a, job_fn, 1);
    deferred_job_kill_wait(&job_a);
    EXPECT_EQ(job_a.state, 0u);
    EXPECT_TRUE(deferred_job_claim(&job_a));  // may be scheduled again afterwards
}

TEST_F(JobTest, remote_raise_to_offline_cpu_queues_here) {
    deferred_remote_item item = {};
    deferred_vector_set(vec, nullptr);
    ASSERT_FALSE(cpu_is_online(3));
    EXPECT_EQ(deferred_remote_raise(&item, 3, vec), 0);
    EXPECT_TRUE(deferred_pending() & (1u << vec));
    list_node* head = &this_cpu(deferred_remote_lists)[vec];
    EXPECT_EQ(head->next, &item.call.link);
    list_del_init(&item.call.link);
}

}  // namespace
}  // namespace kern
