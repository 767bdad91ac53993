// Work queues on four CPUs: items run on the CPU they were queued for and a queue flush waits
// for all of them; max active holds items back; cancel takes back items that have not run; a
// worker that blocks brings another worker of its pool in; drain and destroy.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "base/percpu.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_internal.h"
#include "sched/work/work_queue.h"
#include "core/kernel/user_helper.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "core/log/kernel_log.h"

namespace kern {
namespace {

constexpr u32 item_count = 1000;
struct counted_item {
    work_item work;
    int want_cpu;
};
counted_item items[item_count];
u32 ran_total, ran_elsewhere;

void count_run(work_item* w) {
    auto* c = container_of(w, counted_item, work);
    if (c->want_cpu != this_cpu_id()) __atomic_fetch_add(&ran_elsewhere, 1u, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&ran_total, 1u, __ATOMIC_SEQ_CST);
}

// Busy waits that let this CPU's other runnable tasks in: a pool that needs a new worker asks
// the thread creator, which may be queued behind this task, and nothing preempts a kernel loop.
void pause_us(u32 us) {
    for (u32 done = 0; done < us; done += 500) {
        delay_us(500);
        voluntary_resched();
    }
}

bool wait_for(u32* word, u32 value) {
    for (int i = 0; i < 4000 && __atomic_load_n(word, __ATOMIC_SEQ_CST) < value; i++) pause_us(500);
    return __atomic_load_n(word, __ATOMIC_SEQ_CST) >= value;
}

KERN_IMAGE_TEST(work_items_over_all_cpus_flush_cancel_and_drain) {
    irq_enable();
    image_expect(system_work_queue_ready());
    work_queue_record* q = work_queue_create("test", 0, 0);
    image_expect(q != nullptr);
    if (!q) return;
    ran_total = ran_elsewhere = 0;
    for (u32 i = 0; i < item_count; i++) {
        work_item_init(&items[i].work, count_run);
        items[i].want_cpu = int(i % max_cpus);
        image_expect_eq(work_enqueue_on_cpu(items[i].want_cpu, q, &items[i].work), 1);
    }
    work_queue_flush(q);
    image_expect_eq(ran_total, item_count);
    image_expect_eq(ran_elsewhere, 0u);
    for (u32 i = 0; i < item_count; i++) image_expect_eq(work_busy_state(&items[i].work), 0u);
    // Flushing an item that is neither queued nor running returns at once.
    image_expect_eq(work_flush(&items[0].work), 0);
    work_item never = WORK_ITEM_INIT(count_run);
    image_expect_eq(work_flush(&never), 0);
    image_expect_eq(work_cancel_sync(&never), 0);
    work_queue_drain(q);
    work_queue_destroy(q);
}

completion_record gate, second_ran;
u32 gated_done;
void gated(work_item*) {
    completion_wait(&gate);  // blocks the worker
    __atomic_fetch_add(&gated_done, 1u, __ATOMIC_SEQ_CST);
}
void signal_second(work_item*) { completion_signal(&second_ran); }
u32 plain_runs;
void plain(work_item*) { __atomic_fetch_add(&plain_runs, 1u, __ATOMIC_SEQ_CST); }

KERN_IMAGE_TEST(blocking_worker_brings_a_second_and_max_active_holds_back) {
    irq_enable();
    completion_init(&gate);
    completion_init(&second_ran);
    gated_done = plain_runs = 0;
    work_item a = WORK_ITEM_INIT(gated), b = WORK_ITEM_INIT(signal_second);
    // Both on CPU 1's pool: b runs only if another worker starts while a sleeps.
    system_work_enqueue_on_cpu(1, &a);
    system_work_enqueue_on_cpu(1, &b);
    // Queued again: refused while still pending; a second worker that already took it off
    // the list makes this a new queueing, run before the flush at the end.
    system_work_enqueue_on_cpu(1, &b);
    for (int i = 0; i < 4000 && !completion_is_done(&second_ran); i++) pause_us(500);
    image_expect(completion_is_done(&second_ran));
    image_expect_eq(work_busy_state(&a) & 2u, 2u);  // still running, asleep

    // Max active 1: the second item waits on the delayed list behind the first; cancelling it
    // takes it back unrun.
    work_queue_record* q = work_queue_create("one at a time", 0, 1);
    image_expect(q != nullptr);
    if (!q) return;
    work_item c = WORK_ITEM_INIT(gated), d = WORK_ITEM_INIT(plain), e = WORK_ITEM_INIT(plain);
    work_enqueue_on_cpu(2, q, &c);
    work_enqueue_on_cpu(2, q, &d);
    work_enqueue_on_cpu(2, q, &e);
    pause_us(50000);
    image_expect_eq(plain_runs, 0u);
    image_expect_eq(work_busy_state(&d), 1u);  // pending, not running
    image_expect_eq(work_cancel_sync(&e), 1);
    completion_signal_all(&gate);
    image_expect(wait_for(&gated_done, 2));
    work_queue_flush(q);
    image_expect_eq(plain_runs, 1u);          // d ran, e was cancelled
    system_work_queue_flush();
    work_queue_destroy(q);
}

// Flushes while all colours are in use: the later flushers wait on the overflow list and the
// cascade of the first completes them.
completion_record hold;
void held(work_item*) { completion_wait(&hold); }
u32 flushed;
int flusher_task(void* q) {
    work_queue_flush(static_cast<work_queue_record*>(q));
    __atomic_fetch_add(&flushed, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

KERN_IMAGE_TEST(queue_flushes_beyond_the_colour_ring_complete_in_a_cascade) {
    irq_enable();
    work_queue_record* q = work_queue_create("flush ring", 0, 0);
    image_expect(q != nullptr);
    if (!q) return;
    completion_init(&hold);
    flushed = 0;
    work_item h = WORK_ITEM_INIT(held);
    work_enqueue_on_cpu(1, q, &h);
    constexpr int flushers = 18;  // more than the 15 colours
    task_record* t[flushers] = {};
    for (int i = 0; i < flushers; i++) {
        t[i] = system_thread_spawn(flusher_task, q, -1, "%s", "flusher");
        image_expect(!is_err(t[i]));
        if (is_err(t[i])) return;
        system_thread_pin_cpu(t[i], 1);  // one CPU: the flushers hand the mutex on locally
        task_record_get(t[i]);           // each ends on its own before the halts below
        task_wake(t[i]);
    }
    pause_us(100000);
    image_expect_eq(flushed, 0u);
    completion_signal(&hold);
    bool all = true;
    for (int i = 0; i < 5 && !(all = wait_for(&flushed, flushers)); i++) {
    }
    image_expect(all);
    if (!all) return;  // a stuck flusher would hang the halts below
    for (task_record* x : t) {
        system_thread_halt(x);
        task_record_put(x);
    }
    work_queue_destroy(q);
}

// A queue made by a start-up routine exists before the other CPUs' per-CPU areas: each of its
// parts must still belong to its own CPU's pool, so that an item queued there wakes a worker
// of that pool (the helper queue is one such queue).
KERN_IMAGE_TEST(queues_made_at_start_up_run_items_on_the_cpu_they_were_queued_for) {
    irq_enable();
    {
        spinlock_irq_guard g(&work_queues_lock);
        list_for_each_entry(q, &work_queues_list, work_queue_record, link) {
            if (q->flags & wq_unbound) continue;
            for (u32 cpu = 0; cpu < max_cpus; cpu++) image_expect(work_part_of(q, cpu)->pool == work_pool_of_cpu(cpu));
        }
    }
    image_expect(user_helper_queue != nullptr);
    if (!user_helper_queue) return;
    ran_total = ran_elsewhere = 0;
    u32 queued = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        work_item_init(&items[cpu].work, count_run);
        items[cpu].want_cpu = cpu;
        image_expect_eq(work_enqueue_on_cpu(cpu, user_helper_queue, &items[cpu].work), 1);
        queued++;
        image_expect(wait_for(&ran_total, queued));
    }
    image_expect_eq(ran_elsewhere, 0u);
}

u32 leaker_ran;
char leak_report[1024];

__attribute__((noinline)) void work_leaves_preemption_off(work_item*) {
    preempt_disable();
    __atomic_store_n(&leaker_ran, 1u, __ATOMIC_SEQ_CST);
    asm volatile("" ::: "memory");
}
void work_after_leak(work_item*) { __atomic_fetch_add(&leaker_ran, 2u, __ATOMIC_SEQ_CST); }

// A function that returns with preemption off is reported once, by name, and its worker can
// sleep again afterwards (the next item on the same queue still runs).
KERN_IMAGE_TEST(work_function_leaving_preemption_off_is_reported_by_name) {
    irq_enable();
    work_queue_record* q = work_queue_create("leak", 0, 0);
    image_expect(q != nullptr);
    if (!q) return;
    static work_item leak, after;
    work_item_init(&leak, work_leaves_preemption_off);
    work_item_init(&after, work_after_leak);
    leaker_ran = 0;
    u32 start = log_logged_count;
    image_expect_eq(work_enqueue_on_cpu(1, q, &leak), 1);
    work_queue_flush(q);
    image_expect_eq(leaker_ran, 1u);
    u32 n = log_logged_count - start;
    if (n > sizeof leak_report - 1) n = sizeof leak_report - 1;
    int got = log_ring_copy_out(leak_report, int(start), int(n));
    leak_report[got > 0 ? got : 0] = 0;
    const char* first = strstr(leak_report, "last function: work_leaves_preemption_off+0x");
    image_expect(first != nullptr);
    image_expect(first && !strstr(first + 1, "last function:"));
    image_expect_eq(work_enqueue_on_cpu(1, q, &after), 1);
    work_queue_flush(q);
    image_expect_eq(leaker_ran, 3u);
    work_queue_destroy(q);
}

}  // namespace
}  // namespace kern
