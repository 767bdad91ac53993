// Work items taken back, held during freezing, kept on the pool that runs them, flushed by
// colour and rescued: the pool-side bookkeeping of each, run on the host by hand-driven workers.
#include "core/kernel/cpu_hotplug.h"
#include "sched/waits/notifier.h"
#include "sched/work/tests/work_fixture.h"

namespace kern {
namespace {

struct counted {
    delayed_work_item dw;
    int runs = 0;
    int order = -1;
};
int run_sequence;

void count_run(work_item* w) {
    auto* c = container_of(container_of(w, delayed_work_item, work), counted, dw);
    c->runs++;
    c->order = run_sequence++;
}

class work_cancel_test : public work_test {
protected:
    counted items[8];
    void SetUp() override {
        work_test::SetUp();
        run_sequence = 0;
        for (auto& c : items) delayed_work_init(&c.dw, count_run);
    }
    work_item* item(int i) { return &items[i].dw.work; }
    // A worker's task asleep, allowed on the given CPUs.
    task_record* sleeping_task(const char* name, u32 allowed) {
        task_record* t = make_task(self, 0, 0);
        t->use_count = 1;
        t->class_ops = &fair_sched_class;
        t->allowed_cpus.bits = allowed;
        spinlock_init(&t->inherit_lock, name);
        list_init(&t->fair.task_link);
        list_init(&t->rt.list_link);
        t->run_state = task_state_interruptible;
        return t;
    }
    void lock_and_dequeue(task_record* t) {
        run_queue* rq = cpu_run_queue(0);
        spinlock_acquire_irq(&rq->lock);
        if (t->queued) task_dequeue(rq, t, 0);
        t->queued = 0;
        spinlock_release_irq(&rq->lock);
    }
};

// Cancelling takes an item back from wherever it waits; it never runs, and the queue's counts
// are as if it had never been queued.
TEST_F(work_cancel_test, cancel_takes_items_back_from_each_place) {
    work_queue_record* q = queue("cancel", 0, 0);
    work_queue_part* part = work_part_of(q, 0);
    enum { never_queued, on_work_list, in_timer, fired } where[] = {never_queued, on_work_list, in_timer, fired};
    for (auto w : where) {
        SCOPED_TRACE(int(w));
        counted& c = items[0];
        if (w == on_work_list) {
            ASSERT_EQ(work_enqueue_on_cpu(0, q, &c.dw.work), 1);
        }
        if (w == in_timer || w == fired) {
            ASSERT_EQ(work_enqueue_delayed_on_cpu(0, q, &c.dw, 5), 1);
        }
        if (w == fired) advance(5);
        EXPECT_EQ(part->active, w == on_work_list || w == fired ? 1 : 0);
        EXPECT_EQ(delayed_work_cancel_sync(&c.dw), w == never_queued ? 0 : 1);
        EXPECT_EQ(c.dw.work.data, work_data_init);
        EXPECT_FALSE(timer_pending(&c.dw.timer));
        EXPECT_EQ(part->active, 0);
        EXPECT_EQ(part->in_flight[0], 0);
        advance(10);
        run_all();
        EXPECT_EQ(c.runs, 0);
        EXPECT_EQ(work_busy_state(&c.dw.work), 0u);
    }
    // Taken back, the item queues again as new.
    EXPECT_EQ(work_enqueue_on_cpu(0, q, item(0)), 1);
    run_all();
    EXPECT_EQ(items[0].runs, 1);
}

// With max active 1, the items behind the active one wait on the delayed list. Cancelling one
// of them lets none of the others in early: they still run one at a time, in order.
TEST_F(work_cancel_test, cancelling_a_delayed_item_activates_no_other) {
    work_queue_record* q = queue("one at a time", 0, 1);
    work_queue_part* part = work_part_of(q, 0);
    work_pool_record* pool = work_pool_of_cpu(0);
    for (int i = 0; i < 4; i++) ASSERT_EQ(work_enqueue_on_cpu(0, q, item(i)), 1);
    EXPECT_EQ(part->active, 1);
    EXPECT_EQ(list_length(&part->delayed), 3u);
    EXPECT_EQ(work_cancel_sync(item(3)), 1);   // the last of the delayed list
    EXPECT_EQ(part->active, 1);
    EXPECT_EQ(list_length(&pool->worklist), 1u);
    EXPECT_EQ(list_length(&part->delayed), 2u);
    EXPECT_EQ(work_cancel_sync(item(1)), 1);   // the first of it
    EXPECT_EQ(part->active, 1);
    EXPECT_EQ(list_length(&part->delayed), 1u);
    EXPECT_EQ(part->in_flight[0], 2);
    run_all();
    EXPECT_EQ(items[0].order, 0);
    EXPECT_EQ(items[2].order, 1);
    EXPECT_EQ(items[1].runs + items[3].runs, 0);
    EXPECT_EQ(part->active, 0);
    EXPECT_EQ(part->in_flight[0], 0);
}

// A flush of a delayed item links a barrier behind it; cancelling the item sends the barrier
// on to the work list (its flusher must be woken) and leaves the rest delayed.
TEST_F(work_cancel_test, cancelling_a_delayed_item_sends_its_barrier_on) {
    work_queue_record* q = queue("with a barrier", 0, 1);
    work_queue_part* part = work_part_of(q, 0);
    for (int i = 0; i < 4; i++) ASSERT_EQ(work_enqueue_on_cpu(0, q, item(i)), 1);
    work_pool_record* p = work_pool_of_cpu(0);
    // Placed as a flush places one: no colour, right behind its target, which is marked linked.
    counted& barrier = items[7];
    spinlock_acquire_irq(&p->lock);
    barrier.dw.work.data = u32(uptr(part)) | (work_no_colour << work_colour_shift) | work_pending | work_part_pointer;
    list_add(&barrier.dw.work.entry, &item(2)->entry);
    item(2)->data |= work_linked;
    spinlock_release_irq(&p->lock);
    EXPECT_EQ(work_cancel_sync(item(2)), 1);
    EXPECT_EQ(list_length(&p->worklist), 2u);   // item 0 and the barrier
    EXPECT_EQ(list_length(&part->delayed), 2u);
    EXPECT_EQ(part->active, 1);
    run_all();
    EXPECT_EQ(barrier.runs, 1);
    EXPECT_EQ(items[0].runs + items[1].runs + items[3].runs, 3);
    EXPECT_EQ(items[2].runs, 0);
    EXPECT_LT(barrier.order, items[1].order);
    EXPECT_LT(items[1].order, items[3].order);
}

// Freezing holds a freezable queue's new items on its delayed list, whatever its limit is set
// to meanwhile; a queue made while freezing starts frozen; thaw lets them run. Other queues
// run on.
TEST_F(work_cancel_test, freezing_holds_freezable_queues_until_thaw) {
    work_queue_record* frozen = queue("freezable", wq_freezable, 2);
    work_queue_record* plain = queue("plain", 0, 0);
    ASSERT_EQ(work_enqueue_on_cpu(1, frozen, item(0)), 1);   // active before the freeze
    work_queues_freeze();
    EXPECT_EQ(work_queues_freeze_busy(), 1);
    run_pool(1);
    EXPECT_EQ(items[0].runs, 1);
    EXPECT_EQ(work_queues_freeze_busy(), 0);
    work_queue_record* late = queue("late", wq_freezable, 0);
    for (int i = 1; i <= 3; i++) ASSERT_EQ(work_enqueue_on_cpu(1, frozen, item(i)), 1);
    ASSERT_EQ(work_enqueue_on_cpu(1, late, item(4)), 1);
    ASSERT_EQ(work_enqueue_on_cpu(1, plain, item(5)), 1);
    work_queue_max_active_set(frozen, 1);
    EXPECT_EQ(work_part_of(frozen, 1)->max_active, 0);
    run_all();
    EXPECT_EQ(items[5].runs, 1);
    for (int i = 1; i <= 4; i++) EXPECT_EQ(items[i].runs, 0) << i;
    EXPECT_EQ(work_queues_freeze_busy(), 0);
    work_queues_thaw();
    EXPECT_EQ(work_part_of(frozen, 1)->max_active, 1);   // the limit set while frozen
    EXPECT_EQ(work_part_of(late, 1)->max_active, wq_default_max_active);
    EXPECT_EQ(work_part_of(frozen, 1)->active, 1);
    run_all();
    for (int i = 1; i <= 4; i++) EXPECT_EQ(items[i].runs, 1) << i;
    EXPECT_LT(items[1].order, items[2].order);
    EXPECT_LT(items[2].order, items[3].order);
    work_queues_thaw();   // not freezing: nothing
}

// Raising max active lets delayed items onto the work list; when no worker of the pool is
// running, an idle one is woken for them, as for newly queued items.
TEST_F(work_cancel_test, raising_max_active_wakes_a_worker_for_the_items_let_in) {
    work_queue_record* q = queue("raised", 0, 1);
    for (int i = 0; i < 3; i++) ASSERT_EQ(work_enqueue_on_cpu(0, q, item(i)), 1);
    work_pool_record* p = work_pool_of_cpu(0);
    // An idle worker asleep, as one that went idle after the items were queued.
    task_record* sleeper = sleeping_task("sleeper", 1);
    work_worker idle_worker{};
    list_init(&idle_worker.scheduled);
    idle_worker.pool = p;
    idle_worker.task = sleeper;
    idle_worker.flags = worker_idle | worker_preparing;
    list_add(&idle_worker.entry, &p->idle_list);
    p->nr_idle = 1;
    work_queue_max_active_set(q, 3);
    EXPECT_EQ(work_part_of(q, 0)->active, 3);
    EXPECT_EQ(sleeper->run_state, s32(task_state_running));
    EXPECT_EQ(list_length(&p->worklist), 3u);
    list_del_init(&idle_worker.entry);
    p->nr_idle = 0;
    lock_and_dequeue(sleeper);
    run_all();
    for (int i = 0; i < 3; i++) EXPECT_EQ(items[i].runs, 1) << i;
}

// An item queued again while it runs: a non-reentrant queue keeps it on the pool that runs it
// (after the running instance), another queue takes the CPU asked for. Within one pool, a
// second worker that meets the item while it runs leaves it to the first.
struct requeue_item {
    work_item work;
    work_queue_record* q;
    int runs = 0, depth = 0, deepest = 0;
    work_pool_record* queued_on = nullptr;
    bool second_worker = false;
};

void requeue_run(work_item* w) {
    auto* r = container_of(w, requeue_item, work);
    r->depth++;
    if (r->depth > r->deepest) r->deepest = r->depth;
    if (r->runs++ == 0) {
        work_enqueue_on_cpu(0, r->q, w);
        r->queued_on = work_item_pool(w);
        if (r->second_worker) {
            // Another worker of the same pool finds the item running here.
            work_worker other{};
            list_init(&other.entry);
            list_init(&other.scheduled);
            other.pool = r->queued_on;
            other.task = current_task();
            other.flags = worker_preparing;
            spinlock_acquire_irq(&other.pool->lock);
            if (!list_empty(&other.pool->worklist)) work_worker_process(&other);
            spinlock_release_irq(&other.pool->lock);
        }
    }
    r->depth--;
}

TEST_F(work_cancel_test, an_item_runs_once_at_a_time_and_stays_on_its_pool_when_asked) {
    struct {
        u32 flags;
        bool second_worker;
        u32 want_pool;
    } cases[] = {
        {wq_non_reentrant, false, 1},
        {0, false, 0},
        {wq_non_reentrant, true, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " " << c.second_worker);
        requeue_item r;
        work_item_init(&r.work, requeue_run);
        r.q = queue("requeue", c.flags, 0);
        r.second_worker = c.second_worker;
        ASSERT_EQ(work_enqueue_on_cpu(1, r.q, &r.work), 1);
        run_pool(1);
        EXPECT_EQ(r.queued_on, work_pool_of_cpu(c.want_pool));
        run_all();
        EXPECT_EQ(r.runs, 2);
        EXPECT_EQ(r.deepest, 1);
        EXPECT_EQ(work_busy_state(&r.work), 0u);
    }
}

// Queue flushes by colour. Each flusher takes the current work colour and waits for the items
// of that colour; when every colour is in use, it waits on the overflow list. The first
// flusher, woken, completes the later ones whose colours are done, in order, and hands the
// role to the first whose colour still has items.
TEST_F(work_cancel_test, flush_colours_cascade_in_order_through_the_overflow) {
    work_queue_record* q = queue("colours", 0, 0);
    work_flusher f[work_colours];
    // Nothing queued: the flush returns at once and both colours move on.
    EXPECT_FALSE(work_flush_begin(q, &f[0]));
    EXPECT_EQ(q->work_colour, 1);
    EXPECT_EQ(q->flush_colour, 1);
    ASSERT_EQ(work_enqueue_on_cpu(0, q, item(0)), 1);   // colour 1
    EXPECT_EQ(work_item_colour(item(0)), 1u);
    for (u32 i = 0; i < work_colours; i++) {
        EXPECT_TRUE(work_flush_begin(q, &f[i])) << i;
        // An item of the colour the sixth flusher takes, on another CPU.
        if (i == 5) {
            ASSERT_EQ(work_enqueue_on_cpu(2, q, item(1)), 1);
        }
    }
    EXPECT_EQ(f[0].flush_colour, 1);
    EXPECT_EQ(f[13].flush_colour, 14);
    EXPECT_EQ(f[14].flush_colour, -1);   // on the overflow list
    EXPECT_EQ(work_item_colour(item(1)), 7u);
    EXPECT_EQ(q->first_flusher, &f[0]);
    EXPECT_EQ(list_length(&q->flusher_overflow), 1u);
    run_pool(0);
    for (u32 i = 0; i < work_colours; i++) EXPECT_EQ(completion_is_done(&f[i].done), i == 0) << i;
    work_flush_cascade(q, &f[0]);
    for (u32 i = 1; i < work_colours; i++) EXPECT_EQ(completion_is_done(&f[i].done), i <= 5) << i;
    EXPECT_EQ(q->first_flusher, &f[6]);
    EXPECT_EQ(f[14].flush_colour, 0);   // the overflow flusher took the colour freed first
    for (u32 i = 1; i <= 5; i++) work_flush_cascade(q, &f[i]);   // no longer first: nothing
    EXPECT_EQ(q->first_flusher, &f[6]);
    run_pool(2);
    EXPECT_TRUE(completion_is_done(&f[6].done));
    work_flush_cascade(q, &f[6]);
    for (u32 i = 0; i < work_colours; i++) EXPECT_TRUE(completion_is_done(&f[i].done)) << i;
    EXPECT_EQ(q->first_flusher, nullptr);
    EXPECT_EQ(q->flush_colour, q->work_colour);
    EXPECT_EQ(q->flush_colour, 1);
    EXPECT_TRUE(list_empty(&q->flusher_queue));
    for (u32 cpu = 0; cpu < max_cpus; cpu++) EXPECT_EQ(work_part_of(q, cpu)->work_colour, 1) << cpu;
}

// The mayday timer of a pool that cannot get a worker calls the rescuers of the queues with
// items waiting there; a rescuer runs its own queue's items and leaves the others.
TEST_F(work_cancel_test, mayday_calls_the_rescuer_which_runs_only_its_queue) {
    work_queue_record* rescued = queue("rescued", 0, 0);
    work_queue_record* other = queue("other", 0, 0);
    work_worker rescuer{};
    list_init(&rescuer.entry);
    list_init(&rescuer.scheduled);
    rescuer.task = self;
    rescuer.rescue_queue = rescued;
    rescuer.pool = work_pool_of_cpu(work_cpu_unbound);
    rescuer.flags = worker_preparing;
    rescued->flags |= wq_has_rescuer;
    rescued->rescuer = &rescuer;
    ASSERT_EQ(work_enqueue_on_cpu(0, other, item(0)), 1);
    ASSERT_EQ(work_enqueue_on_cpu(0, rescued, item(1)), 1);
    ASSERT_EQ(work_enqueue_on_cpu(0, rescued, item(2)), 1);
    EXPECT_EQ(work_mayday_send(item(0)), 0);   // no rescuer
    EXPECT_EQ(rescued->mayday_mask, 0u);
    work_pool_record* p = work_pool_of_cpu(0);
    p->mayday_timer.callback(p->mayday_timer.data);
    EXPECT_EQ(rescued->mayday_mask, 1u);
    EXPECT_TRUE(timer_pending(&p->mayday_timer));
    EXPECT_EQ(p->mayday_timer.expiry, u32(tick_count) + work_mayday_interval_ticks);
    EXPECT_EQ(work_rescue(&rescuer), 1);
    EXPECT_EQ(rescued->mayday_mask, 0u);
    EXPECT_EQ(items[1].runs + items[2].runs, 2);
    EXPECT_LT(items[1].order, items[2].order);
    EXPECT_EQ(items[0].runs, 0);
    EXPECT_EQ(list_length(&p->worklist), 1u);
    EXPECT_EQ(work_part_of(rescued, 0)->active, 0);
    EXPECT_EQ(work_rescue(&rescuer), 0);   // nobody asked
    timer_cancel(&p->mayday_timer);
    run_pool(0);
    EXPECT_EQ(items[0].runs, 1);
    rescued->flags &= ~wq_has_rescuer;
    rescued->rescuer = nullptr;
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// A pool whose CPU dies: its workers run rogue on the CPUs left (an idle one woken for the
// waiting items), the items run once, outside the concurrency count; when the CPU returns the
// idle worker goes home at once and the busy one is marked to follow. Frozen events alike.
TEST_F(work_cancel_test, a_dead_cpus_pool_serves_its_items_elsewhere_and_comes_home_with_the_cpu) {
    u32 saved_active = cpu_active_word;
    for (unsigned long frozen : {0ul, 0x10ul}) {
        SCOPED_TRACE(frozen);
        run_sequence = 0;
        for (auto& c : items) c.runs = 0;
        work_queue_record* q = queue("dying", 0, 4);
        for (int i = 0; i < 2; i++) ASSERT_EQ(work_enqueue_on_cpu(2, q, item(i)), 1);
        EXPECT_EQ(work_enqueue_on_cpu(2, q, item(0)), 0);   // still pending: refused
        work_pool_record* p = work_pool_of_cpu(2);
        work_worker idle_worker{}, busy_worker{};
        for (work_worker* wk : {&idle_worker, &busy_worker}) {
            list_init(&wk->scheduled);
            wk->pool = p;
            wk->task = sleeping_task(wk == &idle_worker ? "idle worker" : "busy worker", 1u << 2);
        }
        idle_worker.flags = worker_idle | worker_preparing;
        list_add(&idle_worker.entry, &p->idle_list);
        p->nr_idle = 1;
        busy_worker.flags = worker_preparing;
        list_add(&busy_worker.entry, &p->busy_hash[0]);

        cpu_online_word = cpu_active_word = 0xb;
        EXPECT_EQ(work_pool_cpu_event(nullptr, 7 | frozen, reinterpret_cast<void*>(uptr(2))), notify_ok);
        EXPECT_TRUE(p->flags & pool_disassociated);
        EXPECT_EQ(p->nr_running, 0);
        for (work_worker* wk : {&idle_worker, &busy_worker}) {
            EXPECT_TRUE(wk->flags & worker_rogue);
            EXPECT_EQ(wk->task->allowed_cpus.bits, 0xbu);
        }
        EXPECT_EQ(idle_worker.task->run_state, s32(task_state_running));   // woken for the items
        lock_and_dequeue(idle_worker.task);
        run_pool(2);
        for (int i = 0; i < 2; i++) EXPECT_EQ(items[i].runs, 1) << i;
        // Queued while the CPU is away: still served, once.
        ASSERT_EQ(work_enqueue_on_cpu(2, q, item(2)), 1);
        run_pool(2);
        EXPECT_EQ(items[2].runs, 1);

        cpu_online_word = cpu_active_word = 0xf;
        EXPECT_EQ(work_pool_cpu_event(nullptr, 2 | frozen, reinterpret_cast<void*>(uptr(2))), notify_ok);
        EXPECT_FALSE(p->flags & pool_disassociated);
        EXPECT_FALSE(idle_worker.flags & (worker_rogue | worker_rebind));
        EXPECT_EQ(idle_worker.task->allowed_cpus.bits, 1u << 2);
        EXPECT_TRUE(busy_worker.flags & worker_rebind);
        EXPECT_EQ(busy_worker.task->allowed_cpus.bits, 0xbu);   // until it next goes idle
        // Another CPU's event leaves this pool alone.
        EXPECT_EQ(work_pool_cpu_event(nullptr, 5, reinterpret_cast<void*>(uptr(2))), notify_done);
        EXPECT_EQ(work_pool_cpu_event(nullptr, 7, reinterpret_cast<void*>(uptr(9))), notify_done);
        for (int i = 0; i < 3; i++) EXPECT_EQ(items[i].runs, 1) << i;

        list_del_init(&idle_worker.entry);
        list_del_init(&busy_worker.entry);
        p->nr_idle = 0;
        for (work_worker* wk : {&idle_worker, &busy_worker}) lock_and_dequeue(wk->task);
    }
    cpu_active_word = saved_active;
}

}  // namespace
}  // namespace kern
