#pragma once
// Work queues: functions run later in process context by kernel threads. A queue owns one part
// per CPU (one part for an unbound queue); every part feeds a shared worker pool, one per CPU
// plus one unbound, so that many queues share few threads. A part lets at most max-active of
// its items be active; the rest wait on its delayed list. Items are counted by flush colour so
// that a queue flush waits for exactly the items queued before it.
//
// The data word of an item:
//
//   bits 8..31   part address (bit 2 set; parts are 256-aligned) or the CPU of the pool that
//                ran the item last (4 unbound, 5 none)
//   bits 4..7    flush colour 0..14, 15 none
//   bit 3 linked (a barrier follows), bit 2 part pointer, bit 1 delayed, bit 0 pending
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/waits/completion.h"
#include "sched/waits/mutex.h"

namespace kern {

struct task_record;
struct work_item;
using work_fn = void (*)(work_item* item);

constexpr u32 work_pending = 0x1, work_delayed = 0x2, work_part_pointer = 0x4, work_linked = 0x8;
constexpr u32 work_colour_shift = 4;
constexpr u32 work_no_colour = 15;
constexpr u32 work_colours = 15;
constexpr u32 work_cpu_unbound = 4, work_cpu_none = 5;
constexpr u32 work_data_init = work_cpu_none << 8;  // 0x500

struct work_item {
    u32 data;
    list_node entry;
    work_fn func;
};

#define WORK_ITEM_INIT(fn) ::kern::work_item { ::kern::work_data_init, {nullptr, nullptr}, (fn) }
inline void work_item_init(work_item* w, work_fn fn) {
    w->data = work_data_init;
    list_init(&w->entry);
    w->func = fn;
}

// A work item queued after a delay: its timer's callback queues it on the part recorded in its
// data word when the delay has passed.
struct delayed_work_item {
    work_item work;
    wheel_timer timer;
};

// A static item: its timer is filled in when it is first queued.
#define DELAYED_WORK_INIT(fn) ::kern::delayed_work_item { WORK_ITEM_INIT(fn), {} }
void delayed_work_init(delayed_work_item* dw, work_fn fn);
void delayed_work_timer_callback(u32 data);

// Queue flags.
constexpr u32 wq_non_reentrant = 0x1, wq_unbound = 0x2, wq_freezable = 0x4, wq_reclaim_safe = 0x8,
              wq_high_priority = 0x10, wq_cpu_intensive = 0x20, wq_draining = 0x40, wq_has_rescuer = 0x80;
constexpr s32 wq_default_max_active = 256;
constexpr s32 wq_max_active_limit = 512;

struct work_pool_record;
struct work_queue_record;
struct work_flusher;
struct work_worker;

struct alignas(256) work_queue_part {
    work_pool_record* pool;
    work_queue_record* queue;
    s32 work_colour;
    s32 flush_colour;           // -1 none
    s32 in_flight[work_colours];
    s32 active;
    s32 max_active;
    list_node delayed;
    void* block;                // the allocation the parts live in
};

struct work_queue_record {
    u32 flags;
    union {
        work_queue_part* per_cpu;   // bound: one part per CPU
        work_queue_part* single;    // unbound
    } parts;
    list_node link;
    sleeping_mutex flush_mutex;
    s32 work_colour;
    s32 flush_colour;
    s32 parts_to_flush;
    work_flusher* first_flusher;
    list_node flusher_queue;
    list_node flusher_overflow;
    u32 mayday_mask;
    work_worker* rescuer;
    u32 drainers;
    s32 saved_max_active;
    char* name;                  // stored right after the record
};

extern work_queue_record* system_work_queue;
extern u8 work_queues_freezing;

// 0: the default; out of range: logged and clamped. Null without memory.
work_queue_record* work_queue_create(const char* name, u32 flags, s32 max_active);
void work_queue_destroy(work_queue_record* q);
void work_queue_drain(work_queue_record* q);
void work_queue_flush(work_queue_record* q);
void work_queue_max_active_set(work_queue_record* q, s32 value);
s32 work_max_active_clamp(s32 value, u32 flags, const char* name);

// 1 queued, 0 already pending.
int work_enqueue(work_queue_record* q, work_item* w);
int work_enqueue_on_cpu(int cpu, work_queue_record* q, work_item* w);
void work_enqueue_core(int cpu, work_queue_record* q, work_item* w);
// Delay in ticks; 0 queues at once. cpu -1: the timer runs on the calling CPU.
int work_enqueue_delayed(work_queue_record* q, delayed_work_item* dw, u32 delay);
int work_enqueue_delayed_on_cpu(int cpu, work_queue_record* q, delayed_work_item* dw, u32 delay);
int system_work_enqueue(work_item* w);
int system_work_enqueue_on_cpu(int cpu, work_item* w);
int system_work_enqueue_delayed(delayed_work_item* dw, u32 delay);
int system_work_enqueue_delayed_on_cpu(int cpu, delayed_work_item* dw, u32 delay);
void system_work_queue_flush();
int system_work_queue_ready();

u32 work_busy_state(work_item* w);  // bit 0 pending, bit 1 running
long work_run_on_cpu_sync(int cpu, long (*fn)(void* arg), void* arg);
int work_run_in_process_context(work_fn fn, work_item* w);
// fn on every online CPU, each in a worker of that CPU; 0, or -12 without memory.
int work_run_on_each_cpu(work_fn fn);

int work_flush(work_item* w);              // 1 if it waited
int work_flush_everywhere(work_item* w);
int work_wait_running_everywhere(work_item* w);
int work_cancel_sync(work_item* w);        // 1 if it was pending
// A timer still armed is cancelled and the item queued at once, then flushed.
int delayed_work_flush(delayed_work_item* dw);
int delayed_work_flush_sync(delayed_work_item* dw);
int delayed_work_cancel_sync(delayed_work_item* dw);  // 1 if it was pending (timer or queue)

void work_queues_freeze();
int work_queues_freeze_busy();
void work_queues_thaw();

// Start-up: the pools and their first workers, then the system queues.
int work_queues_init();

// 1 when the item's queue has a rescuer (asked for help on the item's CPU), else 0.
int work_mayday_send(work_item* w);

// Scheduler hooks for worker tasks (task flag task_flag_wq_worker).
void work_worker_waking_hook(task_record* t, int cpu);
task_record* work_worker_sleeping_hook(task_record* t, int cpu);
// The scheduler's side, run-queue lock held: runs the sleeping hook and keeps the task it
// returns; work_worker_deferred_wake wakes it once the lock is released.
void work_worker_sleeping_note(task_record* prev, int cpu);
void work_worker_deferred_wake();

}  // namespace kern
