// Real-time policies on the machine: a FIFO task preempts the fair caller at once, two
// round-robin tasks alternate every 10 ticks, and a FIFO busy loop leaves fair work the part
// of each period its budget leaves. The tick comes from a polled PIT, as in the fair-share
// case: every pass of a busy loop checks whether the counter wrapped.
#include "base/hw.h"
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "irq_time/time/tick.h"
#include "irq_time/time/timekeeping.h"
#include "sched/core/clock.h"
#include "sched/waits/completion.h"
#include "base/lib/bitmap.h"
#include "sched/balance/affinity.h"
#include "sched/classes/policy.h"
#include "sched/classes/rt.h"
#include "sched/core/run_queue.h"
#include "sched/core/tick.h"

namespace kern {

namespace {

// Every CPU ticks from its own timer: the busy loops only honour the reschedule requests the
// tick makes.
void pit_start() {}

void tick_poll() {
    if (need_resched()) voluntary_resched();
}

// ---- preemption ----

volatile u32 fifo_ran;

void fifo_marker(void*) { fifo_ran = 1; }

// ---- round-robin ----

struct rr_state {
    volatile u32 stop;
    volatile int last_runner;
    volatile s64 last_switch_ns;
    volatile u32 switches;
    u32 intervals[16];
    completion_record done;
};
rr_state rr;

template <int i>
void rr_loop(void*) {
    while (!rr.stop) {
        tick_poll();
        // Preemption held off: a switch between reading the clock and recording the turn
        // would charge the other task's slice to this one.
        preempt_guard g;
        // Turns are timed by the clock, not the tick count: the count is kept by one CPU, and
        // an emulator may hold an idle CPU's timer interrupts back for a while when another
        // CPU spins, so the count advances in jumps while this CPU's own ticks come on time.
        s64 now = mono_time_ns();
        if (rr.last_runner != i) {
            constexpr s64 tick_ns = 1'000'000'000 / ticks_per_second;
            if (rr.last_runner >= 0 && rr.switches < 16)
                rr.intervals[rr.switches] = u32((now - rr.last_switch_ns + tick_ns / 2) / tick_ns);
            rr.switches = rr.switches + 1;
            rr.last_runner = i;
            rr.last_switch_ns = now;
            if (rr.switches >= 8) rr.stop = 1;   // 0.8 s: within one real-time budget
        }
    }
    completion_signal(&rr.done);
}

// ---- throttling ----

struct share_state {
    volatile u32 stop;
    completion_record done;
};
share_state share;

void share_loop(void*) {
    while (!share.stop) tick_poll();
    completion_signal(&share.done);
}

void fifo_busy(void*) {
    u32 until = u32(tick_count_read()) + 300;
    while (s32(u32(tick_count_read()) - until) < 0) tick_poll();
    share.stop = 1;
    completion_signal(&share.done);
}

// ---- spreading ----

struct spread_state {
    volatile u32 arrived;
    volatile s32 cpu_of[4];
    completion_record done;
};
spread_state spread;

template <int i>
void spread_loop(void*) {
    spread.cpu_of[i] = this_cpu_id();
    __atomic_fetch_add(&spread.arrived, 1u, __ATOMIC_SEQ_CST);
    // Busy until all four run at once (bounded, so a lost move fails rather than hangs).
    for (u32 n = 0; n < 200'000'000u && __atomic_load_n(&spread.arrived, __ATOMIC_ACQUIRE) < 4; ++n) cpu_relax();
    completion_signal(&spread.done);
}

// ---- affinity ----

volatile u32 poller_stop;
completion_record poller_done;

// Keeps the tick going and enters the scheduler often, so timed sleepers wake.
void tick_poller(void*) {
    while (!poller_stop) {
        tick_poll();
        yield_cpu();
    }
    completion_signal(&poller_done);
}

}  // namespace

KERN_IMAGE_TIMING_TEST(a_running_task_whose_cpu_leaves_its_mask_has_moved_when_the_call_returns) {
    pit_start();
    int me = this_cpu_id(), other = -1;
    for (int c = 0; c < max_cpus; ++c)
        if (c != me && cpu_is_online(c)) other = c;
    if (other < 0) return;
    task_record* self = current_task();
    cpu_mask saved = self->allowed_cpus;
    poller_stop = 0;
    completion_init(&poller_done);
    image_expect(!is_err(system_thread_run(tick_poller, nullptr, "tick-poller", me)));
    cpu_mask mine{1u << me};
    image_expect_eq(task_allowed_cpus_set(self, &mine), 0);   // contains its CPU: no move
    image_expect_eq(task_cpu(self), me);
    cpu_mask there{1u << other};
    image_expect_eq(task_allowed_cpus_set(self, &there), 0);
    image_expect_eq(task_cpu(self), other);
    image_expect_eq(this_cpu_id(), other);
    cpu_mask none{0};
    image_expect_eq(task_allowed_cpus_set(self, &none), -einval);
    poller_stop = 1;
    completion_wait(&poller_done);
    // Back where it started: later cases expect the test runner on its first CPU.
    image_expect_eq(task_allowed_cpus_set(self, &mine), 0);
    image_expect_eq(this_cpu_id(), me);
    task_allowed_cpus_set(self, &saved);
}

KERN_IMAGE_TEST(four_fifo_busy_tasks_started_on_one_cpu_spread_one_per_cpu) {
    int online = 0;
    for (int c = 0; c < max_cpus; ++c) online += cpu_is_online(c);
    if (online < 4) return;   // the case needs four CPUs
    spread.arrived = 0;
    completion_init(&spread.done);
    void (*loops[4])(void*) = {spread_loop<0>, spread_loop<1>, spread_loop<2>, spread_loop<3>};
    int me = this_cpu_id();
    task_record* t[4];
    for (int i = 0; i < 4; ++i) {
        // Parked on this CPU, then free to move: only the start is here.
        t[i] = system_thread_prepare(loops[i], nullptr, "spread", me);
        image_expect(!is_err(t[i]));
        if (is_err(t[i])) return;
        {
            spinlock_irqsave_guard g(&t[i]->inherit_lock);
            __atomic_fetch_and(&t[i]->task_flags, ~task_flag_bound_cpu, __ATOMIC_RELAXED);
        }
        cpu_mask all{~0u};
        image_expect_eq(task_allowed_cpus_set(t[i], &all), 0);
        image_expect_eq(task_cpu(t[i]), me);
        const s32 prio = 90 + i;   // task priorities 9 .. 6
        image_expect_eq(task_policy_set_kernel(t[i], sched_policy_fifo, &prio), 0);
    }
    preempt_disable();   // all four queued on this CPU before any runs
    for (task_record* x : t) task_wake(x);
    preempt_enable();
    for (int i = 0; i < 4; ++i) completion_wait(&spread.done);
    image_expect_eq(spread.arrived, 4u);
    u32 seen = 0;
    for (int i = 0; i < 4; ++i) seen |= 1u << spread.cpu_of[i];
    image_expect_eq(seen, 0xfu);
}

KERN_IMAGE_TEST(fifo_task_preempts_the_fair_caller_at_once) {
    fifo_ran = 0;
    int cpu = this_cpu_id();
    // Created but not yet run: it is made FIFO before its first turn.
    task_record* t = system_thread_prepare(fifo_marker, nullptr, "fifo-mark", cpu);
    image_expect(!is_err(t));
    if (is_err(t)) return;
    task_record_get(t);   // read after it has ended
    const s32 prio = 10;
    image_expect_eq(task_policy_set_kernel(t, sched_policy_fifo, &prio), 0);
    preempt_disable();
    task_wake(t);
    image_expect_eq(fifo_ran, 0u);
    preempt_enable();   // the first preemption point runs it
    image_expect_eq(fifo_ran, 1u);
    image_expect_eq(t->priority, 89);
    task_record_put(t);
}

KERN_IMAGE_TIMING_TEST(two_round_robin_tasks_alternate_every_ten_ticks) {
    pit_start();
    int cpu = this_cpu_id();
    rr.stop = 0;
    rr.last_runner = -1;
    rr.switches = 0;
    completion_init(&rr.done);
    task_record* a = system_thread_prepare(rr_loop<0>, nullptr, "rr0", cpu);
    task_record* b = system_thread_prepare(rr_loop<1>, nullptr, "rr1", cpu);
    image_expect(!is_err(a) && !is_err(b));
    if (is_err(a) || is_err(b)) return;
    const s32 prio = 20;
    image_expect_eq(task_policy_set_kernel(a, sched_policy_rr, &prio), 0);
    image_expect_eq(task_policy_set_kernel(b, sched_policy_rr, &prio), 0);
    a->rt.slice_ticks = b->rt.slice_ticks = rt_slice_ticks;
    preempt_disable();
    task_wake(a);
    task_wake(b);
    preempt_enable();
    completion_wait(&rr.done);
    completion_wait(&rr.done);
    image_expect(rr.switches >= 8);
    // The first turn may start mid-slice; every later one is a whole slice.
    for (u32 i = 2; i < 8; ++i) image_expect(rr.intervals[i] >= 9 && rr.intervals[i] <= 11);
}

KERN_IMAGE_TIMING_TEST(fifo_busy_loop_leaves_fair_work_what_its_budget_leaves) {
    pit_start();
    int cpu = this_cpu_id();
    share.stop = 0;
    completion_init(&share.done);
    task_record* fair = system_thread_prepare(share_loop, nullptr, "fair-share", cpu);
    task_record* fifo = system_thread_prepare(fifo_busy, nullptr, "fifo-busy", cpu);
    image_expect(!is_err(fair) && !is_err(fifo));
    if (is_err(fair) || is_err(fifo)) return;
    task_record_get(fair);   // both read after they have ended
    task_record_get(fifo);
    const s32 prio = 30;
    image_expect_eq(task_policy_set_kernel(fifo, sched_policy_fifo, &prio), 0);
    preempt_disable();
    task_wake(fair);
    task_wake(fifo);
    preempt_enable();
    completion_wait(&share.done);
    completion_wait(&share.done);
    // Leave the budget as the next case expects it: the period timer runs from this tick.
    rt_queue* q = &cpu_run_queue(cpu)->rt_sub;
    for (u32 until = u32(tick_count_read()) + 300;
         (q->throttled || q->used_ns) && s32(u32(tick_count_read()) - until) < 0;)
        tick_poll();
    image_expect(!q->throttled);
    // Three periods of 1 s: the FIFO loop may use 0.95 s of each, the fair task gets the rest.
    u64 f = fair->fair.run_total_ns, r = fifo->fair.run_total_ns;
    task_record_put(fair);
    task_record_put(fifo);
    image_expect(r > 0 && f > 0);
    if (!r || !f) return;
    u64 total = f + r;
    image_expect(f * 100 >= total * 3);   // about 5 %
    image_expect(f * 100 <= total * 8);
}

}  // namespace kern
