// Delayed work items, retirement of idle workers and rescuers on four CPUs: a delayed item runs
// on the CPU its timer was armed on and never before its delay; cancelling an armed one takes it
// back unrun; flushing one runs it at once; surplus idle workers leave after the idle time-out;
// a reclaim-safe queue's items run on its rescuer while no worker can be made.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_internal.h"

namespace kern {
namespace {

struct timed_item {
    delayed_work_item dw;
    u64 queued_at;
    u64 ran_at;
    int ran_on;
    task_record* ran_by;
    u32 runs;
    completion_record done;
};

void timed_run(work_item* w) {
    auto* t = container_of(container_of(w, delayed_work_item, work), timed_item, dw);
    t->ran_at = tick_count_read();
    t->ran_on = this_cpu_id();
    t->ran_by = current_task();
    __atomic_fetch_add(&t->runs, 1u, __ATOMIC_SEQ_CST);
    completion_signal(&t->done);
}

void timed_init(timed_item* t) {
    delayed_work_init(&t->dw, timed_run);
    t->queued_at = t->ran_at = 0;
    t->ran_on = -1;
    t->ran_by = nullptr;
    t->runs = 0;
    completion_init(&t->done);
}

timed_item late, cancelled, flushed, at_once;

KERN_IMAGE_TEST(delayed_items_run_on_their_cpu_never_early_cancel_and_flush) {
    irq_enable();
    // One per CPU, each after 20 ticks: on its own CPU, at least 20 ticks after it was queued.
    static timed_item per_cpu[max_cpus];
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        timed_init(&per_cpu[cpu]);
        per_cpu[cpu].queued_at = tick_count_read();
        image_expect_eq(system_work_enqueue_delayed_on_cpu(cpu, &per_cpu[cpu].dw, 20), 1);
        image_expect_eq(system_work_enqueue_delayed_on_cpu(cpu, &per_cpu[cpu].dw, 20), 0);  // pending
    }
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        completion_wait(&per_cpu[cpu].done);
        image_expect_eq(per_cpu[cpu].ran_on, cpu);
        image_expect(per_cpu[cpu].ran_at >= per_cpu[cpu].queued_at + 20);
    }

    // Cancelled while its timer is armed: 1, and it never runs.
    timed_init(&cancelled);
    image_expect_eq(system_work_enqueue_delayed(&cancelled.dw, 5), 1);
    image_expect_eq(delayed_work_cancel_sync(&cancelled.dw), 1);
    image_expect_eq(cancelled.dw.work.data, work_data_init);
    image_expect_eq(delayed_work_cancel_sync(&cancelled.dw), 0);  // nothing left to take back
    sleep_timeout_uninterruptible(15);
    image_expect_eq(cancelled.runs, 0u);

    // Flushed with a long delay left: it runs now, and the flush returns after it ran.
    timed_init(&flushed);
    image_expect_eq(system_work_enqueue_delayed_on_cpu(2 % max_cpus, &flushed.dw, 100000), 1);
    delayed_work_flush(&flushed.dw);  // 1, or 0 when the worker ran it before the flush looked
    image_expect_eq(flushed.runs, 1u);
    image_expect(!timer_pending(&flushed.dw.timer));

    // Delay 0 queues at once, like an immediate item.
    timed_init(&at_once);
    image_expect_eq(system_work_enqueue_delayed(&at_once.dw, 0), 1);
    image_expect(!timer_pending(&at_once.dw.timer));
    completion_wait(&at_once.done);

    // A delayed item queued, run, then cancelled after it ran: 0.
    timed_init(&late);
    system_work_enqueue_delayed_on_cpu(1 % max_cpus, &late.dw, 2);
    completion_wait(&late.done);
    image_expect_eq(delayed_work_cancel_sync(&late.dw), 0);
    image_expect_eq(late.runs, 1u);
}

u32 each_cpu_seen;
void note_cpu(work_item*) { __atomic_fetch_or(&each_cpu_seen, 1u << this_cpu_id(), __ATOMIC_SEQ_CST); }

KERN_IMAGE_TEST(run_on_each_cpu_runs_once_on_every_online_cpu) {
    irq_enable();
    each_cpu_seen = 0;
    image_expect_eq(work_run_on_each_cpu(note_cpu), 0);
    image_expect_eq(each_cpu_seen, cpu_online_word);
}

// Items that hold their workers until the gate opens: each blocked worker brings another.
constexpr int held_count = 7;
completion_record gate;
u32 held_started;
work_item held[held_count + 4];
void held_run(work_item*) {
    __atomic_fetch_add(&held_started, 1u, __ATOMIC_SEQ_CST);
    completion_wait(&gate);
}

// The answer is the test that ended the wait: asked once more, a count that was met could
// have moved on meanwhile.
bool wait_until(bool (*cond)(), u32 ticks) {
    for (u32 i = 0;; i++) {
        if (cond()) return true;
        if (i >= ticks) return false;
        sleep_timeout_uninterruptible(1);
    }
}

work_pool_record* pool3;
s32 workers_of(work_pool_record* p) {
    u32 f = spinlock_acquire_irqsave(&p->lock);
    s32 n = p->nr_workers;
    spinlock_release_irqrestore(&p->lock, f);
    return n;
}
s32 idle_of(work_pool_record* p) {
    u32 f = spinlock_acquire_irqsave(&p->lock);
    s32 n = p->nr_idle;
    spinlock_release_irqrestore(&p->lock, f);
    return n;
}

KERN_IMAGE_TEST(surplus_idle_workers_retire_after_the_idle_timeout_oldest_first) {
    irq_enable();
    int cpu = max_cpus - 1;
    pool3 = work_pool_of_cpu(u32(cpu));
    u32 saved = work_idle_timeout;
    work_idle_timeout = 60;  // stands for the 300 s of a real system
    completion_init(&gate);
    held_started = 0;
    // Each held item needs a worker of its own: with at most held_count workers now, every one
    // of them runs one, so each goes idle only after the gate opens.
    image_expect(workers_of(pool3) <= held_count);
    for (int i = 0; i < held_count; i++) {
        work_item_init(&held[i], held_run);
        system_work_enqueue_on_cpu(cpu, &held[i]);
    }
    image_expect(wait_until([] { return __atomic_load_n(&held_started, __ATOMIC_SEQ_CST) == u32(held_count); }, 3000));
    image_expect(workers_of(pool3) >= held_count);
    u64 opened = tick_count_read();
    completion_signal_all(&gate);
    system_work_queue_flush();
    // All idle now: too many. Bring a time-out armed before the test forward; the timer then
    // re-arms itself for the oldest worker's own time-out.
    timer_modify(&pool3->idle_timer, u32(tick_count_read()) + 1);
    // No worker leaves before it has been idle for the time-out (each ran a held item, so each
    // went idle after the gate opened); then they leave down to two.
    s32 lowest_early = held_count;
    bool early_seen = false;
    for (u32 i = 0; i < 3000; i++) {
        s32 n = workers_of(pool3);
        if (tick_count_read() < opened + 60) {
            early_seen = true;
            if (n < lowest_early) lowest_early = n;
        }
        if (n <= 2) break;
        sleep_timeout_uninterruptible(1);
    }
    if (early_seen) image_expect(lowest_early >= held_count);
    image_expect_eq(workers_of(pool3), 2);
    // Both are idle once whatever else this CPU's pool was given meanwhile has run.
    image_expect(wait_until([] { return idle_of(pool3) == 2; }, 3000));
    // The pool still works with the workers left.
    work_item_init(&held[0], held_run);
    completion_init(&gate);
    completion_signal_all(&gate);
    held_started = 0;
    system_work_enqueue_on_cpu(cpu, &held[0]);
    system_work_queue_flush();
    image_expect_eq(held_started, 1u);
    work_idle_timeout = saved;
}

timed_item rescued;
KERN_IMAGE_TEST(a_reclaim_safe_queue_runs_on_its_rescuer_while_no_worker_can_be_made) {
    irq_enable();
    int cpu = 2 % max_cpus;
    work_pool_record* p = work_pool_of_cpu(u32(cpu));
    work_queue_record* q = work_queue_create("rescued", wq_reclaim_safe, 0);
    image_expect(q != nullptr);
    if (!q) return;
    image_expect(q->rescuer != nullptr);
    work_queue_record* plain_q = work_queue_create("not rescued", 0, 0);
    image_expect(plain_q != nullptr);
    if (!plain_q) return;
    image_expect(plain_q->rescuer == nullptr);
    completion_init(&gate);
    held_started = 0;
    // Every worker of the pool blocks on a held item, and no new one can be made.
    __atomic_store_n(&work_worker_create_failures, 0x7fffffffu, __ATOMIC_SEQ_CST);
    s32 n = workers_of(p);
    image_expect(n <= held_count + 4);
    if (n > held_count + 4) n = held_count + 4;
    for (int i = 0; i < n; i++) {
        work_item_init(&held[i], held_run);
        work_enqueue_on_cpu(cpu, plain_q, &held[i]);
    }
    timed_init(&rescued);
    work_enqueue_on_cpu(cpu, q, &rescued.dw.work);
    completion_wait(&rescued.done);
    image_expect(rescued.ran_by == q->rescuer->task);
    image_expect_eq(rescued.ran_on, cpu);
    image_expect(held_started <= u32(n));
    // An item of a queue without rescuer stays behind: mayday gives 0 for it.
    work_item extra = WORK_ITEM_INIT(held_run);
    work_enqueue_on_cpu(cpu, plain_q, &extra);
    image_expect_eq(work_mayday_send(&extra), 0);
    image_expect_eq(work_mayday_send(&held[0]), 0);
    __atomic_store_n(&work_worker_create_failures, 0u, __ATOMIC_SEQ_CST);
    completion_signal_all(&gate);
    work_queue_flush(plain_q);
    image_expect_eq(held_started, u32(n) + 1);
    work_queue_destroy(plain_q);
    work_queue_destroy(q);
}

}  // namespace
}  // namespace kern
