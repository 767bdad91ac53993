// Wake-ups onto another CPU (directly or through its remote wake list), waiting for a task to
// leave its CPU, and the timer target, on two host CPUs.
#include <atomic>
#include <thread>

#include "base/host/hw_fake.h"
#include "core/kernel/soft_interrupt.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/balance/domains.h"
#include "sched/core/tick.h"
#include "memory/host/testing/fake_node.h"
#include "sched/tests/sched_fixture.h"

namespace kern {

namespace {

int ipis_to[max_cpus];
void count_ipi(int cpu) { ipis_to[cpu]++; }

class TwoCpus : public SchedFixture {
protected:
    host_task idle1;
    u32 saved_online = 0, saved_features = 0;
    void (*saved_ipi)(int) = nullptr;

    void SetUp() override {
        fake_cpus_setup();
        saved_online = cpu_online_word;
        saved_features = scheduler_feature_bits;
        saved_ipi = send_resched_ipi;
        SchedFixture::SetUp();
        make(idle1, &idle_sched_class, 140);
        std::memset(cpu_run_queue(1), 0, sizeof(run_queue));
        run_queue_init(1, &idle1.task);
        idle1.task.running_on_cpu = 1;
        per_cpu(running_task, 1) = &idle1.task;
        for (int& n : ipis_to) n = 0;
        send_resched_ipi = count_ipi;
        scheduler_feature_bits |= 1u << sched_feat_remote_wake;
    }
    void TearDown() override {
        host_set_current_cpu(0);
        per_cpu(running_task, 1) = nullptr;
        send_resched_ipi = saved_ipi;
        scheduler_feature_bits = saved_features;
        cpu_online_word = saved_online;
        cpu_cache_domain_set(0, 0);
        cpu_cache_domain_set(1, 1);
        std::free(idle1.stack);
        SchedFixture::TearDown();
    }
    // Runs the reschedule interrupt on CPU 1.
    void resched_interrupt_on_cpu1() {
        host_set_current_cpu(1);
        thread_record* saved = host_current_thread;
        host_current_thread = idle1.stack;
        {
            irq_guard g;
            resched_ipi_handler();
        }
        host_current_thread = saved;
        host_set_current_cpu(0);
    }
    void sleeper_for_cpu1(task_record* x) {
        x->allowed_cpus.bits = 1u << 1;
        x->run_state = task_state_interruptible;
    }
};

}  // namespace

TEST_F(TwoCpus, EachCpuHasItsOwnCacheDomainWithoutCpuid) {
    EXPECT_NE(cpu_cache_domain_id(0), cpu_cache_domain_id(1));
}

TEST_F(TwoCpus, CacheDomainFromCpuidSharingBits) {
    // Leaf 4: a level-2 cache for 2 CPUs and a level-3 cache for 8; APIC ids 5 and 9.
    hw_fake_reset();
    hw_fake().cpuid_leaf[0].eax = 4;
    // Each CPU reads its own: CPU 1's queue is set up on CPU 1.
    auto probe = [&](u32 apic_id) {
        hw_fake().cpuid_leaf[1].ebx = apic_id << 24;
        host_set_current_cpu(1);
        run_queue_init(1, &idle1.task);
        host_set_current_cpu(0);
        return cpu_cache_domain_id(1);
    };
    hw_fake().cpuid_leaf[4].eax = 1 | (2u << 5) | (1u << 14);   // leaf 4 ignores the sub-leaf in the fake
    EXPECT_EQ(probe(5), 2);
    EXPECT_EQ(probe(4), 2);
    hw_fake().cpuid_leaf[4].eax = 3 | (3u << 5) | (7u << 14);
    EXPECT_EQ(probe(9), 1);
    run_queue_init(1, &idle1.task);   // set up from CPU 0: no CPUID of its own to read
    EXPECT_EQ(cpu_cache_domain_id(1), 1);
    hw_fake_reset();
    host_set_current_cpu(1);
    run_queue_init(1, &idle1.task);   // no leaf 4: a cache of its own
    host_set_current_cpu(0);
    EXPECT_EQ(cpu_cache_domain_id(1), 1);
}

TEST_F(TwoCpus, WakeOntoAnotherCpuDirectlyOrThroughItsList) {
    struct row {
        bool shared_cache;
        bool feature;
        bool through_list;
    } rows[] = {{false, true, true}, {true, true, false}, {false, false, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "shared " << r.shared_cache << " feature " << r.feature);
        cpu_cache_domain_set(1, r.shared_cache ? cpu_cache_domain_id(0) : cpu_cache_domain_id(0) + 1);
        if (!r.feature) scheduler_feature_bits &= ~(1u << sched_feat_remote_wake);
        task_record* a = &t[0].task;
        task_record* b = &t[1].task;
        sleeper_for_cpu1(a);
        sleeper_for_cpu1(b);
        for (int& n : ipis_to) n = 0;
        u32 wakes_before = rq()->wake_count;

        EXPECT_EQ(task_try_wake(a, 3, 0), 1);
        EXPECT_EQ(task_try_wake(b, 3, 0), 1);
        EXPECT_EQ(task_cpu(a), 1);
        EXPECT_EQ(rq()->wake_count - wakes_before, 2u);   // counted on the waking CPU
        EXPECT_EQ(a->fair.stats[fair_stat_wakeups_migrate], a->fair.stats[fair_stat_wakeups]);
        run_queue* q1 = cpu_run_queue(1);
        if (r.through_list) {
            // Handed over, not yet queued; one interrupt for both.
            EXPECT_EQ(a->queued, 0u);
            EXPECT_EQ(b->run_state, task_state_waking);
            EXPECT_EQ(q1->remote_wake_list, b);
            EXPECT_EQ(b->remote_wake_link, a);
            EXPECT_EQ(ipis_to[1], 1);
            EXPECT_FALSE(cpu_is_idle(1));
            resched_interrupt_on_cpu1();
            EXPECT_EQ(q1->remote_wake_list, nullptr);
        } else {
            EXPECT_EQ(q1->remote_wake_list, nullptr);
        }
        EXPECT_EQ(a->queued, 1u);
        EXPECT_EQ(b->queued, 1u);
        EXPECT_EQ(a->run_state, task_state_running);
        EXPECT_EQ(b->run_state, task_state_running);
        EXPECT_EQ(q1->runnable_count, 2u);
        EXPECT_TRUE(thread_flag_test(idle1.stack, tif_need_resched));   // CPU 1 leaves its idle loop
        EXPECT_EQ(rq()->runnable_count, 1u);

        // Back to sleep for the next row.
        spinlock_raw_acquire(&q1->lock);
        for (task_record* x : {a, b}) {
            task_dequeue(q1, x, dequeue_sleep);
            x->queued = 0;
            task_cpu_set(x, 0);
        }
        spinlock_raw_release(&q1->lock);
        thread_flag_clear(idle1.stack, tif_need_resched);
        scheduler_feature_bits |= 1u << sched_feat_remote_wake;
    }
}

namespace {
int balance_runs;
void count_balance(deferred_vector_entry*) { balance_runs++; }
}  // namespace

TEST_F(TwoCpus, IdleCpuAskedToBalanceRaisesItsBalancing) {
    run_queue* q1 = cpu_run_queue(1);
    deferred_vector_set(deferred_vec_sched, count_balance);
    balance_runs = 0;
    resched_interrupt_on_cpu1();   // nothing handed over, nothing asked
    EXPECT_EQ(q1->balance_as_idle, 0);
    EXPECT_EQ(balance_runs, 0);
    q1->tickless_flags = tickless_idle_balance_kick;
    resched_interrupt_on_cpu1();
    EXPECT_EQ(q1->balance_as_idle, 1);
    EXPECT_EQ(balance_runs, 1);   // run as the interrupt left
    q1->balance_as_idle = 0;
    thread_flag_set(idle1.stack, tif_need_resched);   // a reschedule pending: no balance
    resched_interrupt_on_cpu1();
    EXPECT_EQ(q1->balance_as_idle, 0);
    thread_flag_clear(idle1.stack, tif_need_resched);
    q1->tickless_flags = 0;
    deferred_vector_set(deferred_vec_sched, nullptr);
}

TEST_F(TwoCpus, TimerTargetIsTheFirstBusyCpu) {
    // Both CPUs in one domain: the walk looks at its span.
    cpu_domain_record both{};
    both.cpu_span.bits = 0x3;
    both.span_count = 2;
    cpu_run_queue(0)->base_domain = cpu_run_queue(1)->base_domain = &both;
    // CPU 0 runs `cur`: busy. With CPU 0 idle too, the caller keeps the timer.
    EXPECT_EQ(timer_target_cpu(), 0);
    lock();
    task_dequeue(rq(), &cur.task, dequeue_sleep);
    unlock();
    cur.task.queued = 0;
    rq()->active_task = &idle.task;
    EXPECT_EQ(timer_target_cpu(), 0);
    host_set_current_cpu(1);
    EXPECT_EQ(timer_target_cpu(), 1);   // all idle: this CPU
    cpu_run_queue(1)->active_task = &t[0].task;
    EXPECT_EQ(timer_target_cpu(), 1);
    host_set_current_cpu(0);
    EXPECT_EQ(timer_target_cpu(), 1);
    // Without a domain (one CPU, or before the first build) the caller keeps it.
    cpu_run_queue(0)->base_domain = nullptr;
    EXPECT_EQ(timer_target_cpu(), 0);
    cpu_run_queue(1)->base_domain = nullptr;
    cpu_run_queue(1)->active_task = &idle1.task;
}

TEST_F(TwoCpus, WaitUntilOffCpu) {
    task_record* x = &t[0].task;
    x->voluntary_switches = 7;
    x->run_state = task_state_uninterruptible;
    EXPECT_EQ(task_wait_until_off_cpu(x, 0), 0x80000007u);
    EXPECT_EQ(task_wait_until_off_cpu(x, task_state_uninterruptible), 0x80000007u);
    EXPECT_EQ(task_wait_until_off_cpu(x, task_state_interruptible), 0u);   // state moved on

    // Still running on CPU 1: the wait lasts until that CPU has switched away from it.
    x->running_on_cpu = 1;
    std::atomic<bool> cleared{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        x->voluntary_switches = 8;
        cleared = true;
        __atomic_store_n(&x->running_on_cpu, 0u, __ATOMIC_RELEASE);
    });
    EXPECT_EQ(task_wait_until_off_cpu(x, task_state_uninterruptible), 0x80000008u);
    EXPECT_TRUE(cleared);
    other.join();

    // A running task whose state changes is given up on.
    x->running_on_cpu = 1;
    x->run_state = task_state_running;
    EXPECT_EQ(task_wait_until_off_cpu(x, task_state_uninterruptible), 0u);
    x->running_on_cpu = 0;
}

}  // namespace kern

namespace kern {
namespace {
void timer_noop(u32) {}
}  // namespace

// A timer started on an idle CPU goes to a busy one. When that CPU is found running its idle
// task once the timer is on its wheel (it went idle after it was chosen, and may have decided
// how long to sleep without the timer), it is made to leave its idle loop and look again; a
// CPU still running a task is left alone.
TEST_F(TwoCpus, TimerPlacedOnAnIdleCpuWheelWakesItsIdleLoop) {
    cpu_domain_record both{};
    both.cpu_span.bits = 0x3;
    both.span_count = 2;
    cpu_run_queue(0)->base_domain = cpu_run_queue(1)->base_domain = &both;
    u32 saved_migration = timer_migration_enabled;
    timer_migration_enabled = 1;
    wheel_base_init(0);
    wheel_base_init(1);
    lock();
    task_dequeue(rq(), &cur.task, dequeue_sleep);
    unlock();
    cur.task.queued = 0;
    rq()->active_task = &idle.task;   // CPU 0 idle: its timers go elsewhere
    run_queue* q1 = cpu_run_queue(1);
    struct row {
        bool cpu1_runs_a_task;
        int kicks;
    } rows[] = {{true, 0}, {false, 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "CPU 1 runs a task " << r.cpu1_runs_a_task);
        // Chosen while busy: a task runs there, or one is on its way (handed over, not yet queued).
        if (r.cpu1_runs_a_task) q1->active_task = &t[0].task;
        else q1->remote_wake_list = &t[0].task;
        ipis_to[1] = 0;
        wheel_timer w{};
        w.callback = timer_noop;
        wheel_timer_init(&w);
        timer_modify(&w, u32(tick_count) + 5);
        EXPECT_EQ(w.base_ref & ~wheel_deferrable_flag, reinterpret_cast<uptr>(per_cpu(wheel_base_slot, 1)));
        EXPECT_EQ(ipis_to[1], r.kicks);
        EXPECT_EQ(thread_flag_test(idle1.stack, tif_need_resched), r.kicks != 0);
        timer_cancel(&w);
        q1->active_task = &idle1.task;
        q1->remote_wake_list = nullptr;
        thread_flag_clear(idle1.stack, tif_need_resched);
    }
    timer_migration_enabled = saved_migration;
    wheel_base_init(0);
    wheel_base_init(1);
    cpu_run_queue(0)->base_domain = cpu_run_queue(1)->base_domain = nullptr;
}

}  // namespace kern
