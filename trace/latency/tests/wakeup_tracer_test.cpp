// The wake-up latency tracer driven by scripted wake-ups, migrations and switches fired
// through the scheduler's trace points.
#include "base/hw.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/latency/tests/latency_fixture.h"

namespace kern {
namespace {

using latency_testing::clock_now;

class wakeup_tracer_test : public latency_testing::latency_test {
protected:
    // The task that current_task() gives on CPU 0. At priority 120 it is what a woken task must
    // beat, and a lower number is better.
    task_record* waker = nullptr;
    void SetUp() override {
        latency_test::SetUp();
        waker = task(10, 120, 0);
        // wakeup_latency_probe compares the woken task with the running one, so the running task
        // has to be known before the first wake-up is fired.
        per_cpu(running_task, 0) = waker;
    }
    // Fires the wake-up point as the scheduler would. wakeup_latency_probe takes its lock without
    // masking interrupts itself, so the caller has to have them off.
    static void wake(task_record* t) {
        u32 f = irq_save();   // the wake-up path runs with interrupts off
        tracepoint_fire(tracepoint_sched_wake, t, 1);
        irq_restore(f);
    }
    // Switches from prev to next on the current CPU. The measurement ends here if next is the
    // followed task; for another task the probe returns early and the followed one stays.
    static void run_next(task_record* prev, task_record* next) {
        u32 f = irq_save();
        tracepoint_fire(tracepoint_sched_switch, prev, next);
        irq_restore(f);
    }
};

TEST_F(wakeup_tracer_test, the_followed_task_latency_is_from_wake_up_to_switch_in) {
    ASSERT_EQ(trace_tracer_switch("wakeup"), 0);
    task_record* a = task(20, 110);
    wake(a);
    ASSERT_EQ(wakeup_task, a);
    EXPECT_EQ(a->use_count, 2) << "followed with a reference";
    EXPECT_EQ(wakeup_prio, 110u);
    // The start time was stored at the wake-up, so this advance is the whole latency.
    clock_now += 700;
    run_next(waker, a);
    EXPECT_EQ(trace_max_latency, 700u);
    EXPECT_EQ(wakeup_task, nullptr) << "forgotten once switched in";
    EXPECT_EQ(a->use_count, 1);
    EXPECT_EQ(trace_max.data[0]->saved_latency, 700u);
    EXPECT_EQ(trace_max.data[0]->pid, 20) << "the snapshot names the woken task";
}

TEST_F(wakeup_tracer_test, which_wake_ups_are_followed) {
    struct {
        const char* tracer;
        s32 prio;
        bool followed;
        const char* why;
    } cases[] = {
        {"wakeup", 125, false, "not better than the waker (120)"},
        {"wakeup", 120, false, "equal to the waker"},
        {"wakeup", 119, true, "better than the waker"},
        {"wakeup_rt", 119, false, "the real-time variant never follows a task of priority 100 or more"},
        {"wakeup_rt", 99, true, "a real-time task"},
    };
    s32 pid = 30;
    // Each pass starts with nothing followed, when wakeup_prio holds the largest u32, so the
    // outcome depends only on the waker's 120 and the real-time limit. A task at 119 beats the
    // waker, yet wakeup_rt refuses it because 119 is not below 100.
    for (auto& c : cases) {
        ASSERT_EQ(trace_tracer_switch(c.tracer), 0);
        task_record* t = task(pid++, c.prio);
        wake(t);
        EXPECT_EQ(wakeup_task == t, c.followed) << c.tracer << " " << c.prio << ": " << c.why;
        ASSERT_EQ(trace_tracer_switch("nop"), 0);
        // A followed task was never switched in here, so the reference taken at its wake-up is
        // given back by the tracer's reset. For a task not followed the count stayed at 1
        // throughout.
        EXPECT_EQ(t->use_count, 1) << "the reset drops the reference";
    }
}

TEST_F(wakeup_tracer_test, a_better_wake_up_replaces_the_followed_task) {
    ASSERT_EQ(trace_tracer_switch("wakeup"), 0);
    task_record* a = task(20, 110);
    // Being on CPU 1, this task has its start time stored in that CPU's data, although the wake-up
    // is fired on CPU 0.
    task_record* b = task(21, 90, 1);
    task_record* c = task(22, 100);
    wake(a);
    clock_now += 100;
    wake(b);
    EXPECT_EQ(wakeup_task, b);
    EXPECT_EQ(wakeup_cpu, 1) << "its own CPU";
    EXPECT_EQ(a->use_count, 1) << "the replaced task's reference is dropped";
    wake(c);
    EXPECT_EQ(wakeup_task, b) << "worse than the followed one";
    clock_now += 300;
    run_next(waker, a);
    EXPECT_EQ(trace_max_latency, 0u) << "not the followed task";
    // A migration changes only wakeup_current_cpu. wakeup_cpu stays 1, because the switch probe
    // still has to find the start time there.
    tracepoint_fire(tracepoint_sched_migrate, b, 2);
    EXPECT_EQ(wakeup_current_cpu, 2);
    clock_now += 200;
    run_next(waker, b);
    // b was woken at 100 and switched in at 600. Measuring from a's wake-up would give 600.
    EXPECT_EQ(trace_max_latency, 500u) << "from b's wake-up";
}

TEST_F(wakeup_tracer_test, reporting_rules_with_and_without_threshold) {
    ASSERT_EQ(trace_tracer_switch("wakeup"), 0);
    // One full wake-up and switch with a fresh task of priority 100. The switch forgets the
    // followed task and resets wakeup_prio; otherwise the next task, with an equal priority, would
    // be refused.
    auto measure = [&](u64 ns) {
        task_record* t = task(40, 100);
        wake(t);
        clock_now += ns;
        run_next(waker, t);
    };
    measure(400);
    EXPECT_EQ(trace_max_latency, 400u);
    measure(400);
    measure(300);
    EXPECT_EQ(trace_max_latency, 400u) << "without a threshold only a longer latency replaces the maximum";
    measure(5000000000ull);
    // Cut to 32 bits the value would be 705032704, which also beats 400, so only the exact
    // comparison shows the difference.
    EXPECT_EQ(trace_max_latency, 5000000000ull) << "kept in 64 bits, never its low 32";
    // The tracer is restarted around the change of threshold, and its init sets the maximum to 0,
    // so the 5 s latency does not carry over.
    ASSERT_EQ(trace_tracer_switch("nop"), 0);
    trace_threshold_ns = 250;
    ASSERT_EQ(trace_tracer_switch("wakeup"), 0);
    measure(250);
    EXPECT_EQ(trace_max_latency, 250u) << "equal to the threshold is reported";
    measure(249);
    EXPECT_EQ(trace_max_latency, 250u);
    measure(260);
    EXPECT_EQ(trace_max_latency, 260u);
}

TEST_F(wakeup_tracer_test, records_and_stopped_timing) {
    ASSERT_EQ(trace_tracer_switch("wakeup"), 0);
    task_record* a = task(20, 110);
    // Stopping clears wakeup_active but leaves the probes attached, so the next wake-up still
    // reaches the probe, which returns without following the task.
    wakeup_tracer.stop(&trace_global);
    wake(a);
    EXPECT_EQ(wakeup_task, nullptr) << "timing off";
    wakeup_tracer.start(&trace_global);
    wake(a);
    clock_now += 50;
    run_next(waker, a);
    EXPECT_EQ(trace_max_latency, 50u);
    // The wake-up (3) and context-switch (2) records were swapped into the snapshot.
    int wakeups = 0, switches = 0;
    // The wake-up and the switch were both fired on CPU 0, so their records are in that CPU's part
    // of the snapshot ring.
    while (ring_event* e = ring_consume(trace_max.ring, 0, nullptr, nullptr)) {
        auto* r = static_cast<switch_trace_record*>(ring_event_payload(e));
        auto* h = reinterpret_cast<trace_record_header*>(r);
        if (h->type == trace_type_wakeup) {
            wakeups++;
            EXPECT_EQ(r->prev_pid, 10u);
            EXPECT_EQ(r->next_pid, 20u);
            EXPECT_EQ(r->next_prio, 110u);
        }
        if (h->type == trace_type_context_switch) switches++;
    }
    EXPECT_EQ(wakeups, 1);
    EXPECT_EQ(switches, 1);
    ASSERT_EQ(trace_tracer_switch("nop"), 0);
    EXPECT_EQ(tracepoint_sched_wake.enabled, 0) << "the probes are removed";
    EXPECT_EQ(tracepoint_sched_migrate.enabled, 0);
}

TEST_F(wakeup_tracer_test, callback_prologue_only_on_the_followed_task_cpu) {
    ASSERT_EQ(trace_tracer_switch("wakeup"), 0);
    trace_array_cpu* d = nullptr;
    u32 pc = 0;
    EXPECT_EQ(wakeup_callback_prolog(&trace_global, &d, &pc), 0) << "no task followed";
    task_record* a = task(20, 110, 1);
    wake(a);
    EXPECT_EQ(wakeup_callback_prolog(&trace_global, &d, &pc), 0) << "another CPU";
    // The prologue turns preemption off before it compares CPUs, so a refusal at that point has to
    // turn it on again.
    EXPECT_EQ(preempt_count(), 0) << "undone";
    tracepoint_fire(tracepoint_sched_migrate, a, 0);
    // On success the prologue returns with preemption off and the disabled count raised. The
    // caller must undo both, as the end of this test does by hand.
    ASSERT_EQ(wakeup_callback_prolog(&trace_global, &d, &pc), 1);
    EXPECT_EQ(d, trace_global.data[0]);
    EXPECT_EQ(d->disabled, 1);
    // The nested call raises the count from 1 to 2, sees that it was not first, and takes back its
    // own increment and its own preemption disable. The outer call's state is unchanged.
    EXPECT_EQ(wakeup_callback_prolog(&trace_global, &d, &pc), 0) << "nested: the count was raised";
    __atomic_fetch_sub(&d->disabled, 1, __ATOMIC_SEQ_CST);
    preempt_enable_no_resched();
    EXPECT_EQ(preempt_count(), 0);
}

TEST_F(wakeup_tracer_test, functions_are_recorded_while_a_task_is_followed_on_its_cpu) {
    ASSERT_EQ(trace_tracer_switch("wakeup"), 0);
    EXPECT_EQ(fnhook_shared_ops.function, wakeup_function_callback);
    wakeup_function_callback(0x1000, 0x2000, nullptr);   // nothing followed
    task_record* a = task(20, 110, 0);
    wake(a);
    // The earlier callback, with nothing followed, left no record. Counting also empties the ring,
    // so the later count covers only what comes after this.
    ASSERT_EQ(records_of(trace_type_function), 1) << "the wake-up's boundary";
    wakeup_function_callback(0x1000, 0x2000, nullptr);
    graph_entry_info entry = {0x1000, 0};
    EXPECT_EQ(wakeup_graph_entry(&entry), 1);
    tracepoint_fire(tracepoint_sched_migrate, a, 1);
    wakeup_function_callback(0x1000, 0x2000, nullptr);   // moved to another CPU
    EXPECT_EQ(wakeup_graph_entry(&entry), 0);
    // The one record is from the call made while the task was still on CPU 0. The graph entry has
    // a type of its own and is not counted here.
    EXPECT_EQ(records_of(trace_type_function), 1);
    EXPECT_EQ(preempt_count(), 0);
    // With preemption back at 0 as well, this shows that accepted and refused callbacks alike undo
    // what the prologue did.
    EXPECT_EQ(trace_global.data[0]->disabled, 0);
}

}  // namespace
}  // namespace kern
