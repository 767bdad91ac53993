// CPUs 1-3 taken down and brought back while busy tasks run and timers, precise timers, work,
// deferred jobs and read-copy-update callbacks wait on them: every one runs exactly once and
// every task goes on. Runs only in the boot that asks for it ("test.hotplug").
#include "base/hw.h"
#include "base/image_test.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/soft_interrupt.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "irq_time/precise_timer.h"
#include "irq_time/tick.h"
#include "irq_time/wheel_timer.h"
#include "sched/completion.h"
#include "sched/cross_call.h"
#include "sched/rcu.h"
#include "sched/run_queue.h"
#include "sched/work_queue.h"

namespace kern {

namespace {

constexpr int cycles = 3;
constexpr int slot_count = cycles * 3;   // one per take-down
constexpr int busy_count = 6;

struct slot_record {
    wheel_timer soon, late;     // due before and after the CPU's return
    precise_timer precise;
    work_item work;
    deferred_job job;
    rcu_callback_head rcu;
    u32 soon_runs, late_runs, precise_runs, work_runs, job_runs, rcu_runs;
};

struct hotplug_state {
    slot_record slots[slot_count];
    volatile u32 stop;
    u32 progress[busy_count];   // atomic
    completion_record done;
    work_item home;
    volatile s32 home_cpu;
};
hotplug_state hp;

slot_record* slot_of_data(u32 data) { return &hp.slots[data]; }
void soon_fired(u32 data) { __atomic_fetch_add(&slot_of_data(data)->soon_runs, 1u, __ATOMIC_SEQ_CST); }
void late_fired(u32 data) { __atomic_fetch_add(&slot_of_data(data)->late_runs, 1u, __ATOMIC_SEQ_CST); }
void job_ran(u32 data) { __atomic_fetch_add(&slot_of_data(data)->job_runs, 1u, __ATOMIC_SEQ_CST); }

int precise_fired(precise_timer* t) {
    __atomic_fetch_add(&container_of(t, slot_record, precise)->precise_runs, 1u, __ATOMIC_SEQ_CST);
    return precise_done;
}
void work_ran(work_item* w) {
    // Some items are still running when their CPU goes.
    sleep_timeout_uninterruptible(2);
    __atomic_fetch_add(&container_of(w, slot_record, work)->work_runs, 1u, __ATOMIC_SEQ_CST);
}
void rcu_ran(rcu_callback_head* h) {
    __atomic_fetch_add(&container_of(h, slot_record, rcu)->rcu_runs, 1u, __ATOMIC_SEQ_CST);
}
void home_ran(work_item*) { hp.home_cpu = this_cpu_id(); }

// On the CPU about to go: a precise timer, a deferred job and a callback queued there.
void arm_on_cpu(void* p) {
    slot_record* s = static_cast<slot_record*>(p);
    precise_timer_start(&s->precise, 30'000'000, precise_mode_rel);
    deferred_job_schedule(&s->job);
    rcu_defer_call(&s->rcu, rcu_ran);
}

void busy_loop(void* arg) {
    u32 i = u32(uptr(arg));
    while (!hp.stop) {
        for (int k = 0; k < 500; ++k) asm volatile("");
        __atomic_fetch_add(&hp.progress[i], 1u, __ATOMIC_RELAXED);
        if (need_resched()) voluntary_resched();
    }
    completion_signal(&hp.done);
}

bool all_ran() {
    for (slot_record& s : hp.slots)
        if (!s.soon_runs || !s.late_runs || !s.precise_runs || !s.work_runs || !s.job_runs || !s.rcu_runs)
            return false;
    return true;
}

}  // namespace

KERN_IMAGE_TEST(cpus_go_down_and_come_back_losing_nothing) {
    if (!image_booted_with("test.hotplug") || cpu_online_word != 0xf) return;
    // The CPUs have switched their clocks and ticks to their final modes by now.
    sleep_timeout_uninterruptible(200);
    // Requests that must fail and change nothing.
    image_expect_eq(cpu_take_down(0), -ebusy);
    image_expect_eq(cpu_take_down(4), -einval);
    image_expect_eq(cpu_take_down(-1), -einval);
    image_expect_eq(cpu_bring_up(1), -einval);
    image_expect_eq(cpu_online_word, 0xfu);

    completion_init(&hp.done);
    hp.stop = 0;
    for (int i = 0; i < busy_count; ++i) {
        task_record* t = system_thread_prepare(busy_loop, reinterpret_cast<void*>(uptr(i)), "hotplug-busy", -1);
        image_expect(!is_err(t));
        if (is_err(t)) return;
        task_wake(t);
    }
    for (int n = 0; n < slot_count; ++n) {
        slot_record& s = hp.slots[n];
        int cpu = 1 + n % 3;
        wheel_timer_init(&s.soon);
        s.soon.callback = soon_fired;
        s.soon.data = u32(n);
        wheel_timer_init(&s.late);
        s.late.callback = late_fired;
        s.late.data = u32(n);
        u32 now = u32(tick_count_read());
        s.soon.expiry = now + 1 + u32(n % 4);
        s.late.expiry = now + 150 + u32(n) * 7;
        timer_add_on_cpu(&s.soon, cpu);
        timer_add_on_cpu(&s.late, cpu);
        precise_timer_init(&s.precise, clock_id_monotonic, precise_mode_rel);
        s.precise.routine = precise_fired;
        deferred_job_init(&s.job, job_ran, u32(n));
        work_item_init(&s.work, work_ran);
        image_expect_eq(cross_call_one_cpu(cpu, arm_on_cpu, &s, true), 0);
        image_expect(system_work_enqueue_on_cpu(cpu, &s.work));
        image_expect_eq(cpu_take_down(cpu), 0);
        image_expect(!cpu_is_online(cpu));
        image_expect(!(cpu_active_word & (1u << cpu)));
        image_expect_eq(cpu_bring_up(cpu), 0);
        image_expect(cpu_is_online(cpu));
        image_expect(cpu_active_word & (1u << cpu));
    }
    image_expect_eq(cpu_online_word, 0xfu);

    // Everything armed runs; the bound is a hang guard only.
    for (int t = 0; t < 6000 && !all_ran(); ++t) sleep_timeout_uninterruptible(1);
    sleep_timeout_uninterruptible(20);   // a second run would show by now
    for (slot_record& s : hp.slots) {
        image_expect_eq(s.soon_runs, 1u);
        image_expect_eq(s.late_runs, 1u);
        image_expect_eq(s.precise_runs, 1u);
        image_expect_eq(s.work_runs, 1u);
        image_expect_eq(s.job_runs, 1u);
        image_expect_eq(s.rcu_runs, 1u);
    }

    // Per-CPU work goes back to its CPU once it returns.
    for (int cpu = 1; cpu < 4; ++cpu) {
        hp.home_cpu = -1;
        work_item_init(&hp.home, home_ran);
        image_expect(system_work_enqueue_on_cpu(cpu, &hp.home));
        work_flush(&hp.home);
        image_expect_eq(hp.home_cpu, cpu);
    }

    // No task was lost: each goes on, then each ends.
    u32 seen[busy_count];
    for (int i = 0; i < busy_count; ++i) seen[i] = __atomic_load_n(&hp.progress[i], __ATOMIC_RELAXED);
    for (int i = 0; i < busy_count; ++i)
        for (int t = 0; t < 3000 && __atomic_load_n(&hp.progress[i], __ATOMIC_RELAXED) == seen[i]; ++t) sleep_timeout_uninterruptible(1);
    for (int i = 0; i < busy_count; ++i) image_expect(__atomic_load_n(&hp.progress[i], __ATOMIC_RELAXED) != seen[i]);
    hp.stop = 1;
    for (int i = 0; i < busy_count; ++i) completion_wait(&hp.done);
}

}  // namespace kern
