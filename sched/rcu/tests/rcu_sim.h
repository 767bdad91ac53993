#pragma once
// Host fixture: four simulated CPUs driven from one thread, so that a test chooses the order of
// ticks, context switches, interrupts, idle periods and read sections. Each CPU has its own
// per-CPU area, an idle task and two workers; the tick runs soft interrupt 9 on its way out
// as interrupt exit would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "sched/rcu/rcu.h"
#include "sched/rcu/rcu_idle.h"
#include "sched/rcu/rcu_tree.h"
#include "sched/core/run_queue.h"
#include "x86/entry/irq_stat.h"

namespace kern {

class rcu_sim : public ::testing::Test {
protected:
    struct sim_task {
        task_record task{};
        thread_record* stack = nullptr;
    };
    sim_task idle[max_cpus], work[max_cpus][2];
    void* areas[max_cpus] = {};
    uptr saved_offsets[max_cpus] = {};
    task_record* saved_idle_thread = nullptr;
    u32 saved_online = 0;
    u64 saved_ticks = 0;
    thread_record* saved_thread = nullptr;
    bool is_idle[max_cpus] = {};
    void (*saved_backtrace)() = nullptr;

    void make(sim_task& s, int cpu) {
        s.stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
        std::memset(s.stack, 0, sizeof(thread_record));
        s.task.stack = s.stack;
        s.stack->owner_task = &s.task;
        s.stack->cpu_number = u32(cpu);
    }
    void SetUp() override {
        for (int c = 0; c < max_cpus; c++) saved_offsets[c] = percpu_offsets[c];
        for (int c = 1; c < max_cpus; c++) {
            areas[c] = std::aligned_alloc(64, (percpu_area_size() + 63) & ~uptr(63));
            percpu_setup(c, areas[c]);
        }
        saved_idle_thread = cpu_run_queue(0)->idle_thread;
        saved_online = cpu_online_word;
        saved_ticks = tick_count;
        saved_thread = host_current_thread;
        cpu_online_word = 0xf;
        tick_count = 0xfffffff0u;  // the low word wraps during the tests
        rcu_state_reset();
        rcu_scheduler_started = rcu_scheduler_fully_started = 1;
        saved_backtrace = rcu_stall_backtrace;
        rcu_stall_backtrace = [] {};
        for (int c = 0; c < max_cpus; c++) {
            make(idle[c], c);
            make(work[c][0], c);
            make(work[c][1], c);
            cpu_run_queue(c)->idle_thread = &idle[c].task;
            run(c, &work[c][0].task);
            rcu_cpu_online(c);
        }
        on(0);
    }
    void TearDown() override {
        flush();
        rcu_state_reset();
        rcu_scheduler_started = rcu_scheduler_fully_started = 0;
        rcu_stall_timeout = 60;
        rcu_stall_backtrace = saved_backtrace;
        rcu_batch_limit = 10, rcu_queue_high_mark = 10000, rcu_queue_low_mark = 100;
        host_set_current_cpu(0);
        this_cpu(running_task) = nullptr;
        host_current_thread = saved_thread;
        cpu_run_queue(0)->idle_thread = saved_idle_thread;
        cpu_online_word = saved_online;
        tick_count = saved_ticks;
        for (int c = 0; c < max_cpus; c++) percpu_offsets[c] = saved_offsets[c];
        for (void* a : areas) std::free(a);
        for (int c = 0; c < max_cpus; c++) {
            std::free(idle[c].stack);
            std::free(work[c][0].stack);
            std::free(work[c][1].stack);
        }
    }

    // The CPU the next kernel call runs on, with its running task's stack.
    void on(int c) {
        host_set_current_cpu(c);
        if (task_record* t = this_cpu(running_task)) host_current_thread = t->stack;
    }
    void run(int c, task_record* t) {
        host_set_current_cpu(c);
        this_cpu(running_task) = t;
        host_current_thread = t->stack;
    }
    task_record* current(int c) { return per_cpu(running_task, c); }
    task_record* worker(int c, int i) { return &work[c][i].task; }

    void switch_to(int c, task_record* t) {
        on(c);
        irq_disable();
        rcu_cpu_context_switch_note(c);
        run(c, t);
        irq_enable();
    }
    void go_idle(int c) {
        switch_to(c, &idle[c].task);
        rcu_idle_begin();
        is_idle[c] = true;
    }
    void wake(int c, task_record* t) {
        on(c);
        rcu_idle_leave();
        is_idle[c] = false;
        switch_to(c, t);
    }
    // A hard interrupt on CPU c running fn, then the pending soft interrupt 9.
    template <typename F>
    void interrupt(int c, F fn) {
        on(c);
        irq_disable();
        rcu_irq_arrive();
        preempt_add(hardirq_unit);
        fn();
        preempt_sub(hardirq_unit);
        if (this_cpu(irq_stat).deferred_irq_pending_mask & (1u << deferred_vec_rcu)) {
            this_cpu(irq_stat).deferred_irq_pending_mask &= ~(1u << deferred_vec_rcu);
            preempt_add(softirq_unit);
            irq_enable();
            rcu_vector_handler();
            irq_disable();
            preempt_sub(softirq_unit);
        }
        rcu_irq_leave();
        irq_enable();
    }
    void tick(int c, int user = 0) {
        interrupt(c, [&] { rcu_tick_check(c, user); });
    }
    // One tick of time: every CPU that is not idle ticks; an idle one only while it has callbacks
    // (it keeps its tick for them) or when asked to.
    void round(bool idle_ticks = false) {
        tick_count_advance(1);
        for (int c = 0; c < max_cpus; c++)
            if (cpu_is_online(c) && (!is_idle[c] || idle_ticks || rcu_callbacks_pending_here(c))) tick(c);
        on(0);
    }
    template <typename P>
    int rounds_until(P done, int max) {
        for (int i = 1; i <= max; i++) {
            round();
            if (done()) return i;
        }
        return -1;
    }
    void reader_enter(int c) {
        on(c);
        rcu_reader_enter();
    }
    void reader_exit(int c) {
        on(c);
        rcu_reader_exit();
    }
    rcu_flavour_state& preempt() { return rcu_preempt_state; }
    // Every queued callback now: only the single test thread runs, as before the scheduler.
    static void flush() {
        u8 started = rcu_scheduler_started;
        rcu_scheduler_started = 0;
        rcu_callbacks_run();
        rcu_scheduler_started = started;
    }
};

}  // namespace kern
