// CPUs 1-3 taken down and brought back while busy tasks run, tasks on those CPUs talk through
// pipes, and timers, precise timers, work, deferred jobs and read-copy-update callbacks wait
// on them: every one runs exactly once, every byte arrives in order and every task goes on.
// Runs only in the boot that asks for it ("test.hotplug").
#include "base/hw.h"
#include "base/image_test.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/soft_interrupt.h"
#include "core/kernel/system_thread.h"
#include "core/log/taint.h"
#include "core/process/task_record.h"
#include "irq_time/precise_timer.h"
#include "irq_time/tick.h"
#include "irq_time/wheel_timer.h"
#include "sched/affinity.h"
#include "sched/completion.h"
#include "sched/cross_call.h"
#include "sched/rcu.h"
#include "sched/run_queue.h"
#include "sched/tickless_balance.h"
#include "sched/work_queue.h"
#include "services/power_notifier.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"
#include "x86/thread.h"

namespace kern {

namespace {

constexpr int cycles = 20;
constexpr int slot_count = cycles * 3;   // one per take-down
constexpr int busy_count = 6;
constexpr int pipe_count = 3;
constexpr u32 pipe_chunk_words = 200;

struct slot_record {
    wheel_timer soon, late;     // due before and after the CPU's return
    precise_timer precise;
    work_item work;
    deferred_job job;
    rcu_callback_head rcu;
    u32 soon_runs, late_runs, precise_runs, work_runs, job_runs, rcu_runs;
};

// A writer and a reader on the CPUs being cycled: the writer sends counting words in pieces
// of changing size until told to stop, then closes; the reader checks every word in order.
struct pipe_pair {
    open_file* rd;
    open_file* wr;
    u32 sent, got;        // words
    u32 out_of_order;
    s32 failure;
    u32 out[pipe_chunk_words];
    u32 in[pipe_chunk_words + 1];
};

struct hotplug_state {
    slot_record slots[slot_count];
    pipe_pair pipes[pipe_count];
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

// The pipe's copies read kernel buffers here: each end lifts its address limit.
void pipe_writer(void* arg) {
    auto* p = static_cast<pipe_pair*>(arg);
    current_thread()->user_address_limit = ~0u;
    u32 word = 0;
    while (!hp.stop && !p->failure) {
        u32 n = 1 + word % pipe_chunk_words;
        for (u32 i = 0; i < n; ++i) p->out[i] = word + i;
        long r = p->wr->ops->write(p->wr, reinterpret_cast<char*>(p->out), n * 4, nullptr);
        if (r != long(n * 4)) {
            p->failure = s32(r < 0 ? r : -1);
            break;
        }
        word += n;
        __atomic_store_n(&p->sent, word, __ATOMIC_RELEASE);
    }
    file_put(p->wr);   // the reader sees the end
    completion_signal(&hp.done);
}

void pipe_reader(void* arg) {
    auto* p = static_cast<pipe_pair*>(arg);
    current_thread()->user_address_limit = ~0u;
    auto* bytes = reinterpret_cast<char*>(p->in);
    u32 fill = 0, expect = 0;
    for (;;) {
        long r = p->rd->ops->read(p->rd, bytes + fill, sizeof(p->in) - fill, nullptr);
        if (r <= 0) {
            if (r < 0) p->failure = s32(r);
            break;
        }
        fill += u32(r);
        u32 words = fill / 4;
        for (u32 i = 0; i < words; ++i)
            if (p->in[i] != expect++) p->out_of_order++;
        __atomic_store_n(&p->got, expect, __ATOMIC_RELEASE);
        // A read may end inside a word: keep its bytes for the next one.
        fill -= words * 4;
        for (u32 i = 0; i < fill; ++i) bytes[i] = bytes[words * 4 + i];
    }
    if (fill) p->out_of_order++;
    file_put(p->rd);
    completion_signal(&hp.done);
}

// Starts one end on `cpu`, free to move among CPUs 1-3 as they come and go.
bool pipe_end_start(void (*fn)(void*), pipe_pair* p, int cpu) {
    task_record* t = system_thread_prepare(fn, p, "hotplug-pipe", cpu);
    if (is_err(t)) return false;
    task_allowed_cpus_force(t, 0xe);
    task_wake(t);
    return true;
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
    u32 taints_before = taint_bits;
    // The CPUs have switched their clocks and ticks to their final modes by now.
    sleep_timeout_uninterruptible(200);
    // Requests that must fail and change nothing.
    image_expect_eq(cpu_take_down(0), -ebusy);
    image_expect_eq(cpu_take_down(4), -einval);
    image_expect_eq(cpu_take_down(-1), -einval);
    image_expect_eq(cpu_bring_up(1), -einval);
    // While the system prepares to sleep no CPU comes or goes.
    image_expect_eq(power_notifier_call(power_event_suspend_prepare), 0);
    image_expect_eq(cpu_take_down(1), -ebusy);
    image_expect_eq(power_notifier_call(power_event_suspend_done), 0);
    image_expect_eq(cpu_online_word, 0xfu);

    completion_init(&hp.done);
    hp.stop = 0;
    for (int i = 0; i < busy_count; ++i) {
        task_record* t = system_thread_prepare(busy_loop, reinterpret_cast<void*>(uptr(i)), "hotplug-busy", -1);
        image_expect(!is_err(t));
        if (is_err(t)) return;
        task_wake(t);
    }
    int pipe_ends = 0;
    for (int i = 0; i < pipe_count; ++i) {
        pipe_pair& p = hp.pipes[i];
        p = {};
        p.wr = pipe_create_write_end(0);
        image_expect(!is_err(p.wr));
        if (is_err(p.wr)) break;
        p.rd = pipe_create_read_end(p.wr, 0);
        image_expect(!is_err(p.rd));
        if (is_err(p.rd)) {
            file_put(p.wr);
            break;
        }
        // Writer and reader on different CPUs, each going down in turn.
        bool both = pipe_end_start(pipe_writer, &p, 1 + i) && pipe_end_start(pipe_reader, &p, 1 + (i + 1) % 3);
        image_expect(both);
        if (!both) break;
        pipe_ends += 2;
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
        // No balancer kicks or counts a dead CPU.
        image_expect(!(__atomic_load_n(&tickless_cpu_mask, __ATOMIC_ACQUIRE) & (1u << cpu)));
        image_expect_eq(cpu_bring_up(cpu), 0);
        image_expect(cpu_is_online(cpu));
        image_expect(cpu_active_word & (1u << cpu));
    }
    image_expect_eq(cpu_online_word, 0xfu);
    // Each CPU is in the tickless set at most once: a CPU kept there across its death was
    // counted again at its return.
    image_expect(__atomic_load_n(&tickless_cpu_count, __ATOMIC_ACQUIRE) <= 4);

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
    u32 seen[busy_count], seen_got[pipe_count];
    for (int i = 0; i < busy_count; ++i) seen[i] = __atomic_load_n(&hp.progress[i], __ATOMIC_RELAXED);
    for (int i = 0; i < pipe_count; ++i) seen_got[i] = __atomic_load_n(&hp.pipes[i].got, __ATOMIC_ACQUIRE);
    for (int i = 0; i < busy_count; ++i)
        for (int t = 0; t < 3000 && __atomic_load_n(&hp.progress[i], __ATOMIC_RELAXED) == seen[i]; ++t) sleep_timeout_uninterruptible(1);
    for (int i = 0; i < busy_count; ++i) image_expect(__atomic_load_n(&hp.progress[i], __ATOMIC_RELAXED) != seen[i]);
    for (int i = 0; i < pipe_ends / 2; ++i) {
        for (int t = 0; t < 3000 && __atomic_load_n(&hp.pipes[i].got, __ATOMIC_ACQUIRE) == seen_got[i]; ++t)
            sleep_timeout_uninterruptible(1);
        image_expect(__atomic_load_n(&hp.pipes[i].got, __ATOMIC_ACQUIRE) != seen_got[i]);
    }
    hp.stop = 1;
    for (int i = 0; i < busy_count + pipe_ends; ++i) completion_wait(&hp.done);
    // Nothing along the way was reported as wrong.
    image_expect(!(taint_bits & ~taints_before & (1u << taint_warning)));
    // Every word written arrived, once and in order.
    for (int i = 0; i < pipe_ends / 2; ++i) {
        pipe_pair& p = hp.pipes[i];
        image_expect_eq(p.failure, 0);
        image_expect_eq(p.out_of_order, 0u);
        image_expect(p.sent > 0);
        image_expect_eq(p.got, p.sent);
    }
}

}  // namespace kern
