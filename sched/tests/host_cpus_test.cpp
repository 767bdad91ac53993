// Tasks on host threads standing for CPUs that really sleep: a completion waited for on one
// CPU and signalled from another, wake-ups ping-ponged between two CPUs, and a sleeping mutex
// handed between four.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "sched/waits/completion.h"
#include "sched/host/host_cpus.h"
#include "sched/waits/mutex.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

class HostCpus : public ::testing::Test {
protected:
    void SetUp() override { fake_cpus_setup(); }
};

// Until the task has switched away from its CPU, asleep.
void until_off_cpu(task_record* t) {
    while (__atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE) == task_state_running ||
           __atomic_load_n(&t->running_on_cpu, __ATOMIC_ACQUIRE))
        cpu_relax();
}

TEST_F(HostCpus, CompletionWaitedOnOneCpuIsSignalledFromAnother) {
    completion_record done;
    completion_init(&done);
    std::atomic<task_record*> sleeper{nullptr};
    std::atomic<int> woke_on{-1};
    std::atomic<bool> signalled{false};
    host_cpus_run_each(2, [&](int cpu) {
        if (cpu == 0) {
            sleeper = current_task();
            completion_wait(&done);
            // Back on its own CPU and thread record, after the signal, with no unit left over.
            EXPECT_TRUE(signalled.load());
            woke_on = this_cpu_id();
            EXPECT_EQ(current_task(), sleeper.load());
            EXPECT_EQ(current_thread()->owner_task, sleeper.load());
            EXPECT_EQ(preempt_count(), 0);
            EXPECT_TRUE(irqs_enabled());
        } else {
            while (!sleeper.load())
                cpu_relax();
            until_off_cpu(sleeper.load());
            // Until CPU 0's thread has parked (bounded): a signal before that finds it awake.
            for (int k = 0; k < 10000 && host_cpu_parks_now(0) == 0; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            signalled = true;
            completion_signal(&done);
        }
    });
    EXPECT_EQ(woke_on.load(), 0);
    EXPECT_GE(host_cpu_parks(0), 1u);  // it slept in its idle loop, not in a spin
}

TEST_F(HostCpus, WakeUpsPingPongBetweenTwoCpusWithoutLoss) {
    // Each side signals the other and sleeps: a lost wake-up hangs the run.
    constexpr int rounds = 500;
    completion_record turn[2];
    completion_init(&turn[0]);
    completion_init(&turn[1]);
    int seen[2] = {0, 0};
    host_cpus_run_each(2, [&](int cpu) {
        for (int i = 0; i < rounds; ++i) {
            if (cpu == 1 || i > 0)
                completion_wait(&turn[cpu]);
            seen[cpu]++;
            completion_signal(&turn[1 - cpu]);
        }
        if (cpu == 1)
            return;
        completion_wait(&turn[0]);  // the last signal from CPU 1
    });
    EXPECT_EQ(seen[0], rounds);
    EXPECT_EQ(seen[1], rounds);
    EXPECT_GE(host_cpu_parks(0) + host_cpu_parks(1), 1u);
}

TEST_F(HostCpus, SleepingMutexIsHandedBetweenFourCpus) {
    constexpr int rounds = 2000;
    sleeping_mutex m;
    mutex_init(&m);
    u32 counter = 0;  // plain: the mutex alone keeps the increments whole
    std::atomic<int> inside{0}, most_inside{0}, held_first{0};
    auto parks_now = [] {
        u32 n = 0;
        for (int c = 0; c < 4; ++c)
            n += host_cpu_parks_now(c);
        return n;
    };
    host_cpus_run_each(4, [&](int cpu) {
        // CPU 0 holds the mutex first until somebody has gone to sleep on it: on a loaded host
        // the four threads need not overlap by themselves (bounded, so a lost sleeper fails
        // below instead of hanging).
        if (cpu == 0) {
            mutex_acquire(&m);
            held_first = 1;
            for (int k = 0; k < 10000 && parks_now() == 0; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            mutex_release(&m);
        } else {
            while (!held_first)
                cpu_relax();
        }
        for (int i = 0; i < rounds; ++i) {
            mutex_acquire(&m);
            EXPECT_EQ(m.owner, current_task());
            int n = ++inside;
            if (n > most_inside)
                most_inside = n;
            u32 v = counter;
            for (int k = 0; k < 50; ++k)
                cpu_relax();  // held a while, so the others queue and sleep
            counter = v + 1;
            --inside;
            mutex_release(&m);
        }
        EXPECT_EQ(this_cpu_id(), cpu);
    });
    EXPECT_EQ(counter, 4u * rounds);
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_EQ(m.count, 1);
    u32 parks = 0;
    for (int c = 0; c < 4; ++c)
        parks += host_cpu_parks(c);
    EXPECT_GE(parks, 1u);  // handed over to sleepers, not only taken by spinning
}

// Spins until the other CPU's task has moved `step` to `value`.
void step_wait(const std::atomic<int>& step, int value) {
    while (step != value)
        cpu_relax();
}

// Before any scheduler start a closed section is a grace period, but only once every CPU's task
// has left its own: a callback queued on one CPU waits for the reader on another.
TEST_F(HostCpus, CallbackQueuedOnOneCpuWaitsForTheReaderOnAnother) {
    struct probe {
        rcu_callback_head head;
        std::atomic<bool> ran{false};
    } p;
    std::atomic<int> step{0};
    bool ran_while_reading = true;
    host_cpus_run_each(2, [&](int cpu) {
        if (cpu == 1) {
            rcu_reader_enter();
            step = 1;
            step_wait(step, 2);
            ran_while_reading = p.ran;
            rcu_reader_exit();
            return;
        }
        step_wait(step, 1);
        rcu_defer_call(&p.head, [](rcu_callback_head* h) { container_of(h, probe, head)->ran = true; });
        step = 2;
    });
    EXPECT_FALSE(ran_while_reading);
    EXPECT_TRUE(p.ran);
}

// The CPU that closes the last open section runs its own callbacks, not those of a CPU whose
// task still runs: that CPU runs its own at its next closing, so what a callback frees goes
// back to the caches of the CPU that let it go.
TEST_F(HostCpus, CallbacksRunOnTheCpuThatQueuedThemWhileItsTaskRuns) {
    static std::atomic<int> ran_on{-1};
    ran_on = -1;
    rcu_callback_head head;
    std::atomic<int> step{0};
    int after_reader_left = -2;
    host_cpus_run_each(2, [&](int cpu) {
        if (cpu == 1) {
            rcu_reader_enter();
            step = 1;
            step_wait(step, 2);
            rcu_reader_exit();  // the last section open: CPU 0's task is running
            step = 3;
            return;
        }
        step_wait(step, 1);
        rcu_defer_call(&head, [](rcu_callback_head*) { ran_on = this_cpu_id(); });
        step = 2;
        step_wait(step, 3);
        after_reader_left = ran_on;
        rcu_reader_enter();
        rcu_reader_exit();
    });
    EXPECT_EQ(after_reader_left, -1);
    EXPECT_EQ(ran_on, 0);
}

}  // namespace
}  // namespace kern
