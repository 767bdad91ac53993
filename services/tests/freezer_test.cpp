// The task freezer over fake tasks linked into the task list, run from a host CPU's task:
// which tasks are asked and counted, the time-out with its listing and a wake-up event's abort
// without one (also across the tick count's 32-bit wrap), and, with kernel threads on other
// host CPUs that really sleep, freezing at their checks, thaw, and a stop ending a frozen wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/wake_source.h"
#include "core/kernel/system_thread.h"
#include "core/kernel/user_helper.h"
#include "core/process/task_list.h"
#include "core/signals/signal_records.h"
#include "irq_time/time/tick.h"
#include "memory/host/testing/fake_node.h"
#include "sched/core/run_queue.h"
#include "sched/host/host_cpus.h"
#include "services/freezer.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

std::string captured;
void capture(const char* text, size_t len) { captured.append(text, len); }

u32 pauses;
void counting_pause() {
    pauses++;
    tick_count_advance(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A task record that never runs: a kernel stack for its flags, a handler table for a kick.
struct fake_task {
    task_record t{};
    signal_handler_table handlers{};
    thread_record* stack = nullptr;

    fake_task(const char* name, u32 flags, s32 state) {
        stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
        std::memset(stack, 0, kernel_stack_size);
        t.stack = stack;
        stack->owner_task = &t;
        t.task_flags = flags;
        t.run_state = state;
        t.class_ops = &fair_sched_class;
        t.allowed_cpus.bits = 1;
        list_init(&t.fair.task_link);
        list_init(&t.rt.list_link);
        std::strncpy(t.command_name, name, task_name_size - 1);
        spinlock_init(&t.inherit_lock, name);
        spinlock_init(&t.task_pointer_lock, name);
        spinlock_init(&handlers.lock, name);
        if (!(flags & task_flag_kernel_thread)) t.handler_table = &handlers;
        list_add_tail(&t.all_tasks_link, &all_tasks);
    }
    ~fake_task() {
        list_del_init(&t.all_tasks_link);
        std::free(stack);
    }
    bool kicked() const { return thread_flag_test(stack, tif_signal_pending); }
};

class freezer_test : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cpus_setup();
        list_init(&all_tasks);
        captured.clear();
        pauses = 0;
        freeze_pass_pause = counting_pause;
        freeze_timeout_ms = 100;   // 10 ticks
        log_set_sink(capture);
    }
    void TearDown() override {
        EXPECT_EQ(freeze_in_progress_count, 0);
        EXPECT_EQ(user_freezing | kernel_threads_freezing | oom_killer_off, 0);
        EXPECT_EQ(user_helpers_state, user_helpers_enabled);
        log_set_sink(nullptr);
        list_init(&all_tasks);
        freeze_timeout_ms = 20000;
    }
    // Runs fn as the task of CPU 0 (and the others', given `cpus`).
    template <typename F>
    static void on_cpus(int cpus, F&& fn) {
        host_cpus_run_each(cpus, fn);
    }
};

// Not freezable: never asked nor counted. Stopped or traced: asked, not counted. Kernel
// threads are left alone while only user space freezes. So the pass succeeds at once.
TEST_F(freezer_test, only_tasks_that_can_reach_a_check_are_counted) {
    fake_task exempt("exempt", task_flag_no_freeze, task_state_running);
    fake_task stopped("stopped", 0, task_state_stopped);
    fake_task traced("traced", 0, task_state_traced);
    fake_task vfork_parent("vfork_parent", task_flag_freezer_skip, task_state_uninterruptible);
    fake_task kernel_task("kernel-task", task_flag_kernel_thread, task_state_uninterruptible);
    on_cpus(1, [&](int) {
        EXPECT_EQ(processes_freeze(), 0);
        EXPECT_EQ(pauses, 0u);
        EXPECT_EQ(oom_killer_off, 1);
        EXPECT_EQ(user_helpers_state, user_helpers_disabled);
        EXPECT_FALSE(exempt.kicked());
        EXPECT_TRUE(stopped.kicked());
        EXPECT_TRUE(traced.kicked());
        EXPECT_FALSE(kernel_task.kicked());
        processes_thaw();
    });
    EXPECT_NE(captured.find("done."), std::string::npos);
}

// A task past its exit never runs a check again: a zombie does not hold the pass up.
TEST_F(freezer_test, a_zombie_is_not_asked) {
    fake_task zombie("zombie", 0, task_state_dead);
    zombie.t.exit_phase = exit_phase_zombie;
    on_cpus(1, [&](int) {
        EXPECT_EQ(processes_freeze(), 0);
        processes_thaw();
    });
    EXPECT_FALSE(zombie.kicked());
}

// A kernel thread asleep uninterruptibly is not woken and stays counted: the pass ends at its
// deadline with -16, lists it, and thaws. The deadline holds across the count's low-word wrap.
TEST_F(freezer_test, an_uninterruptible_kernel_thread_times_the_pass_out_with_a_listing) {
    fake_task stuck("stuck_kernel", task_flag_kernel_thread, task_state_uninterruptible);
    for (u32 low : {0x1000u, 0xfffffffcu}) {
        SCOPED_TRACE(low);
        tick_count = (tick_count_read() & ~0xffffffffull) | low;
        captured.clear();
        pauses = 0;
        on_cpus(1, [&](int) {
            EXPECT_EQ(processes_freeze(), 0);
            EXPECT_EQ(kernel_threads_freeze(), -ebusy);
            EXPECT_EQ(kernel_threads_freezing, 0);   // thawed again
            processes_thaw();
        });
        // 10 ticks to the deadline, then one pass past it.
        EXPECT_GE(pauses, 10u);
        EXPECT_LE(pauses, 11u);
        EXPECT_NE(captured.find("failed"), std::string::npos);
        EXPECT_NE(captured.find("stuck_kernel"), std::string::npos);
        EXPECT_EQ(stuck.t.run_state, task_state_uninterruptible);
    }
}

// A wake-up event pending ends the pass early with -16 and lists nobody.
TEST_F(freezer_test, a_pending_wake_up_event_aborts_without_a_listing) {
    fake_task busy("busy_user", 0, task_state_running);   // never reaches its check
    static wake_source source{"test", 0, 0};
    wakeup_hold(&source);
    on_cpus(1, [&](int) { EXPECT_EQ(processes_freeze(), -ebusy); });
    wakeup_release(&source);
    EXPECT_EQ(pauses, 0u);
    EXPECT_NE(captured.find("aborted"), std::string::npos);
    EXPECT_EQ(captured.find("busy_user"), std::string::npos);
    EXPECT_EQ(oom_killer_off, 0);
}

// Kernel threads on host CPUs 1 and 2, with CPU 0's task running the freezer.
struct kernel_thread_run {
    std::atomic<int> ready{0}, left{0}, left_frozen{0}, left_while_freezing{0};
    std::atomic<bool> stop{false};
    task_record* threads[max_cpus] = {};
    system_thread_control control{};   // CPU 1's stop request, when a case uses it
    bool use_control = false;
    void (*controller)(kernel_thread_run*) = nullptr;
};

void until_frozen_asleep(task_record* t) {
    while (!(__atomic_load_n(&t->task_flags, __ATOMIC_ACQUIRE) & task_flag_frozen) ||
           __atomic_load_n(&t->running_on_cpu, __ATOMIC_ACQUIRE))
        cpu_relax();
}

// Freezes user space and the kernel threads and waits until both threads sleep frozen. A
// failed freeze fails the case and lets the threads go rather than wait for them for ever.
bool freeze_all_and_wait(kernel_thread_run* r) {
    EXPECT_EQ(processes_freeze(), 0);
    int frozen = kernel_threads_freeze();
    if (frozen) {
        ADD_FAILURE() << "kernel_threads_freeze: " << frozen;
        r->stop = true;
        processes_thaw();
        while (r->left.load() < 2) cpu_relax();
        return false;
    }
    for (int c = 1; c <= 2; c++) until_frozen_asleep(r->threads[c]);
    return true;
}

void run_kernel_threads(kernel_thread_run* r, int cpus) {
    // Real threads that must reach their checks: the fixture's 10-tick time-out (a few
    // milliseconds of pauses) is too short on a loaded machine. These cases test success.
    freeze_timeout_ms = 3'000'000;
    host_cpus_run(
        cpus,
        [](int cpu, void* p) {
            auto* r = static_cast<kernel_thread_run*>(p);
            if (cpu == 0) {
                while (r->ready.load() < 2) cpu_relax();
                r->controller(r);
                return;
            }
            task_make_freezable();
            r->ready++;
            bool was = false;
            u8 frozen_now = 0;
            // A thread with a stop request waits with check_stop; the other at a plain check.
            while (!r->stop.load()) {
                if (cpu == 1 && r->use_control) {
                    bool stop = system_thread_stop_or_freeze_check(&frozen_now);
                    was |= frozen_now;
                    if (stop) break;
                } else {
                    was |= task_freezing_check();
                }
            }
            EXPECT_FALSE(current_task()->task_flags & task_flag_frozen);
            if (was) r->left_frozen++;
            if (kernel_threads_freezing) r->left_while_freezing++;
            r->left++;
        },
        r,
        [](task_record* t, int cpu, void* p) {
            auto* r = static_cast<kernel_thread_run*>(p);
            t->task_flags |= task_flag_kernel_thread | task_flag_no_freeze;
            if (!cpu) return;
            r->threads[cpu] = t;
            if (cpu == 1 && r->use_control) {
                completion_init(&r->control.exited);
                t->vfork_waiter = &r->control.exited;
            }
            list_add_tail(&t->all_tasks_link, &all_tasks);
        });
}

// Both freeze at their checks and really sleep there; thaw wakes them and each clears its own
// flag on its way out.
TEST_F(freezer_test, freezable_kernel_threads_freeze_at_their_checks_and_thaw) {
    kernel_thread_run r;
    r.controller = [](kernel_thread_run* r) {
        if (!freeze_all_and_wait(r)) return;
        EXPECT_EQ(r->left.load(), 0);
        r->stop = true;   // seen only once thawed
        kernel_threads_thaw();
        processes_thaw();
        while (r->left.load() < 2) cpu_relax();
    };
    run_kernel_threads(&r, 3);
    EXPECT_EQ(r.left_frozen.load(), 2);
    EXPECT_EQ(r.left_while_freezing.load(), 0);
    EXPECT_GE(host_cpu_parks(1), 1u);
}

// Asked to stop while frozen, a thread waiting with check_stop leaves at once, freeze or not;
// the other stays frozen until the thaw.
TEST_F(freezer_test, a_stop_request_ends_a_frozen_wait_with_check_stop) {
    kernel_thread_run r;
    r.use_control = true;
    r.controller = [](kernel_thread_run* r) {
        if (!freeze_all_and_wait(r)) return;
        // What halting a thread does: the stop flag, then a wake-up.
        __atomic_store_n(&r->control.stop, 1u, __ATOMIC_SEQ_CST);
        task_wake(r->threads[1]);
        while (r->left.load() < 1) cpu_relax();
        EXPECT_TRUE(r->threads[2]->task_flags & task_flag_frozen);
        r->stop = true;
        kernel_threads_thaw();
        processes_thaw();
        while (r->left.load() < 2) cpu_relax();
    };
    run_kernel_threads(&r, 3);
    EXPECT_EQ(r.left_frozen.load(), 2);
    EXPECT_EQ(r.left_while_freezing.load(), 1);
}

}  // namespace
}  // namespace kern
