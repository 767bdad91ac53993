#pragma once
// Host fixture for the fair class: CPU 0's run queue with a clock the test advances by hand,
// and a switch that does what the scheduler core does, without changing stacks.
#include "base/hw.h"
#include "base/preempt.h"
#include "irq_time/time/tick.h"
#include "sched/core/clock.h"
#include "sched/classes/fair.h"
#include "sched/core/tick.h"
#include "sched/classes/weights.h"
#include "sched/tests/sched_fixture.h"

namespace kern {

inline u64 fake_now_ns;
inline u64 fake_clock() { return fake_now_ns; }

class FairFixture : public SchedFixture {
protected:
    u32 saved_features = 0, saved_online = 0;
    u32 saved_settings[8] = {};
    u32* settings[8] = {&fair_latency_ns,     &fair_latency_base_ns,     &fair_min_slice_ns, &fair_min_slice_base_ns,
                        &fair_wakeup_gran_ns, &fair_wakeup_gran_base_ns, &fair_latency_tasks, &fair_child_first};
    void SetUp() override {
        for (int i = 0; i < 8; ++i) saved_settings[i] = *settings[i];
        saved_features = scheduler_feature_bits;
        saved_online = cpu_online_word;
        scheduler_clock_stable = 1;
        sched_raw_clock_ns = fake_clock;
        fake_now_ns = 1'000'000'000;
        SchedFixture::SetUp();
        cpu_online_word = 1;
        fair_tunables_update();
        for (auto& h : t) task_queues_point(&h.task, 0);
        lock();
        run_queue_clock_update(rq());
        fair_sched_class.current_reset(rq());   // cur becomes the running entity
        unlock();
        preempt_disable();   // wake-ups mark for rescheduling; the test does the switching
    }
    void TearDown() override {
        preempt_enable_no_resched();
        scheduler_feature_bits = saved_features;
        cpu_online_word = saved_online;
        for (int i = 0; i < 8; ++i) *settings[i] = saved_settings[i];
        scheduler_clock_stable = 0;
        sched_raw_clock_ns = tick_based_clock_ns;
        SchedFixture::TearDown();
    }
    static void set_nice(task_record* x, int nice) {
        x->static_priority = x->normal_priority = x->priority = 120 + nice;
        task_load_weight_set(x);
    }
    task_record* running() { return rq()->active_task; }
    bool resched_marked(task_record* x) { return thread_flag_test(x->stack, tif_need_resched); }
    // The scheduler core's steps: release the previous task, pick, make the pick current.
    void reschedule() {
        lock();
        run_queue_clock_update(rq());
        task_record* prev = running();
        if (prev->class_ops->release_prev) prev->class_ops->release_prev(rq(), prev);
        task_record* next = pick();
        thread_flag_clear(prev->stack, tif_need_resched);
        rq()->clock_update_skip = 0;
        rq()->active_task = next;
        prev->running_on_cpu = 0;
        next->running_on_cpu = 1;
        this_cpu(running_task) = next;
        host_current_thread = next->stack;
        unlock();
    }
    void advance(u64 ns) { fake_now_ns += ns; }
    // One periodic tick after `ns` of running; switches when the tick asked for it.
    void tick(u64 ns = tick_length_ns) {
        advance(ns);
        tick_count_advance(1);
        sched_periodic_tick();
        if (resched_marked(running())) reschedule();
    }
    void yield_cpu_sim() {
        lock();
        rq()->yield_count++;
        running()->class_ops->yield_turn(rq());
        unlock();
        reschedule();
    }
    void sleep_running(s32 state) {
        task_record* x = running();
        x->run_state = state;
        lock();
        task_deactivate(rq(), x, dequeue_sleep);
        x->queued = 0;
        unlock();
        reschedule();
    }
};

}  // namespace kern
