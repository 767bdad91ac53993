#pragma once
// The work-queue records shared by queueing, flushing and the pools.
#include "base/lib/id_allocator.h"
#include "base/percpu.h"
#include "sched/work/work_queue.h"

namespace kern {

constexpr u32 pool_manage = 0x1, pool_manager_active = 0x2, pool_disassociated = 0x4,
              pool_freezing = 0x8, pool_high_pending = 0x10;
constexpr u32 worker_started = 0x1, worker_die = 0x2, worker_idle = 0x4, worker_preparing = 0x8,
              worker_rogue = 0x10, worker_rebind = 0x20, worker_cpu_intensive = 0x40,
              worker_unbound = 0x80, worker_not_running = 0xf8;
constexpr u32 busy_hash_size = 64;
constexpr u32 pool_count = max_cpus + 1;  // the per-CPU pools, then the unbound one

struct work_worker;

struct work_pool_record {
    spinlock lock;
    list_node worklist;
    u32 cpu;
    u32 flags;
    s32 nr_workers;
    s32 nr_idle;
    list_node idle_list;
    list_node busy_hash[busy_hash_size];
    wheel_timer idle_timer;      // retires surplus idle workers
    wheel_timer mayday_timer;    // calls the rescuers while a new worker cannot be made
    s32 nr_running;  // workers runnable and not marked not-running (atomic)
    id_table worker_ids; // the workers' ids, given back when a worker leaves
};

struct work_worker {
    list_node entry;             // idle list or busy hash
    work_item* current_item;
    work_queue_part* current_part;
    list_node scheduled;
    task_record* task;
    work_pool_record* pool;
    u64 last_active;
    u32 flags;
    u32 id;
    work_queue_record* rescue_queue;  // a rescuer's queue; null for pool workers
};

// An idle worker leaves after this many ticks idle when the pool has too many idle ones.
constexpr u32 work_idle_timeout_ticks = 30000;
constexpr u32 work_mayday_initial_ticks = 2, work_mayday_interval_ticks = 10;
constexpr u32 work_create_retry_ticks = 100;
constexpr long work_rescuer_nice = -20;
// Test switches: the idle time-out in use (normally work_idle_timeout_ticks), and how many of
// the next worker creations fail as if memory had run out.
extern u32 work_idle_timeout;
extern u32 work_worker_create_failures;

// More idle workers than the pool needs: beyond 2 idle ones, one per 4 busy (pool lock held).
bool work_pool_too_many_idle(const work_pool_record* pool);
// Binds the calling rescuer to its pool's CPU; returns with the pool lock held, 1 when bound,
// 0 for a pool without a CPU of its own.
int work_worker_bind_cpu(work_worker* wk);
// Pool lock held: a worker left rogue by its CPU's absence is bound to it again.
void work_worker_rebind(work_worker* wk);
struct notify_block;
// The pools' CPU callback: a dead CPU's pool is disassociated, and associated again (its
// workers rebound) once the CPU is online.
int work_pool_cpu_event(notify_block* block, unsigned long event, void* cpu);

struct work_flusher {
    list_node link;
    s32 flush_colour;
    completion_record done;
};

// The two halves of a queue flush around its wait. Begin: takes a colour (or joins the
// overflow list) and returns whether the flusher must wait on its completion. Cascade: run
// once woken; a first flusher completes the flushers whose colours are done and hands the
// role on.
bool work_flush_begin(work_queue_record* q, work_flusher* f);
void work_flush_cascade(work_queue_record* q, work_flusher* f);

work_pool_record* work_pool_of_cpu(u32 cpu);  // 4: the unbound pool
// Start-up: the pools, still without workers (work_pools_init then gives each its first).
void work_pools_setup();
// A worker's turn (pool lock held, dropped around each function): runs items from the work
// list, with the barriers linked to them, while the pool wants this worker to go on.
void work_worker_process(work_worker* wk);
// A rescuer's turn: for each CPU that asked for help, runs this queue's items waiting in that
// CPU's pool. Returns the number of pools helped.
int work_rescue(work_worker* wk);
// A queue's rescuer: a worker record and its thread, stopped by work_rescuer_destroy.
work_worker* work_rescuer_create(work_queue_record* q);
void work_rescuer_destroy(work_worker* wk);
work_queue_part* work_part_of(work_queue_record* q, u32 cpu);
// The pool and part recorded in an item's data word (null when none).
work_queue_part* work_item_part(const work_item* w);
work_pool_record* work_item_pool(const work_item* w);
u32 work_item_colour(const work_item* w);
inline u32 work_colour_next(u32 c) { return (c + 1) % work_colours; }

// Pool lock held.
void work_insert(work_queue_part* part, work_item* w, list_node* head, u32 extra);
work_worker* work_busy_find(work_pool_record* pool, work_item* w);
void work_move_linked(work_item* w, list_node* head, work_item** nextp);
void work_activate_delayed(work_queue_part* part);   // the first of the delayed list
void work_activate(work_queue_part* part, work_item* w);   // w, on the delayed list
void work_color_done(work_queue_part* part, u32 colour);
bool work_pool_needs_worker(work_pool_record* pool);
// The work list is not empty and at most this worker runs (or a high-priority item waits).
bool work_pool_keep_working(work_pool_record* pool);
bool work_pool_needs_new_worker(work_pool_record* pool);   // needs a worker and has no idle one
void work_pool_wake_first_idle(work_pool_record* pool);

// The workers' life (pool lock held unless said otherwise). Create (lock not held): a worker
// and its thread, bound to the pool's CPU when asked and the pool has one; null when memory,
// an id or the thread cannot be had. Start: counted, idle, woken. Destroy: lock dropped while
// its thread stops. Manage: retires surplus idle workers, makes one when needed; whether it
// did anything.
work_worker* work_worker_create(work_pool_record* pool, bool bind);
void work_worker_start(work_worker* wk);
void work_worker_destroy(work_worker* wk);
void work_worker_enter_idle(work_worker* wk);
bool work_pool_manage(work_worker* wk);
// Thread bodies: a pool worker's, and a queue's rescuer's (its argument is the rescuer's
// worker record, which names the queue).
int work_worker_thread(void* worker);
int work_rescuer_thread(void* rescuer);
// Run items: the pool lock is held on entry and exit, dropped around each function.
void work_run_one(work_worker* wk, work_item* w);
void work_run_scheduled(work_worker* wk);
// Timer callbacks: retire surplus idle workers; call the rescuers while no worker can be made.
void work_pool_idle_timer_expired(work_pool_record* pool);
void work_pool_mayday_timer_expired(work_pool_record* pool);
list_node* work_high_priority_position(work_pool_record* pool);

// Every part of a queue: one per CPU, or the single unbound one.
template <typename F>
void for_each_part(work_queue_record* q, F fn) {
    if (q->flags & wq_unbound) {
        fn(q->parts.single);
        return;
    }
    for (int cpu = 0; cpu < max_cpus; cpu++) fn(&q->parts.per_cpu[cpu]);
}

extern spinlock work_queues_lock;
extern list_node work_queues_list;

}  // namespace kern
