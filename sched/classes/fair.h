#pragma once
// The fair-share class: entities ordered by virtual run time (run time scaled by 1024 / weight)
// in a red-black tree per queue; the leftmost runs, corrected by the next/last/skip hints.
#include "base/types.h"
#include "sched/core/entities.h"

namespace kern {

struct fair_queue;
struct run_queue;
struct task_record;

// Settings: active value = base value x the CPU-count factor.
extern u32 fair_latency_ns, fair_latency_base_ns;
extern u32 fair_min_slice_ns, fair_min_slice_base_ns;
extern u32 fair_wakeup_gran_ns, fair_wakeup_gran_base_ns;
extern u32 fair_latency_tasks;
extern u32 fair_tunable_scaling;   // 0 none, 1 logarithmic, 2 linear
extern u32 fair_child_first;

constexpr u32 fair_scaling_none = 0;
constexpr u32 fair_scaling_log = 1;
constexpr u32 fair_scaling_linear = 2;

// Feature bits read by the class.
constexpr u32 sched_feat_half_sleeper_credit = 0;
constexpr u32 sched_feat_new_task_debit = 1;
constexpr u32 sched_feat_next_buddy = 3;
constexpr u32 sched_feat_last_buddy = 4;
constexpr u32 sched_feat_precise_tick = 7;
constexpr u32 sched_feat_tick_with_precise = 8;

constexpr u64 fair_min_virtual_start = 0xfffffffffff00000ull;

// delta x weight / rec->weight through rec's cached inverse; saturates at 0x7fffffff.
struct fair_weight_record {
    u32 weight, weight_inverse;
};
u32 fair_weighted_delta(u32 delta, u32 weight, fair_weight_record* rec);
inline fair_weight_record* weight_record_of(fair_entity* se) {
    return reinterpret_cast<fair_weight_record*>(&se->weight);
}
inline fair_weight_record* weight_record_of(fair_queue* q) { return reinterpret_cast<fair_weight_record*>(q); }
u64 fair_virtual_delta(u64 delta, fair_entity* se);

void fair_queue_init(fair_queue* q);
// Changes an entity's weight, taking it out of its queue's sums and back in when queued.
void fair_entity_reweight(fair_entity* se, u32 weight);
void fair_update_current(fair_queue* q);
u64 fair_slice(u32 entity_count, fair_entity* se);
u64 fair_virtual_slice(fair_queue* q, fair_entity* se);
fair_entity* fair_first_entity(fair_queue* q);
fair_entity* fair_last_entity(fair_queue* q);
inline bool fair_entity_is_task(const fair_entity* se) { return se->own_queue == nullptr; }
task_record* fair_task_of(fair_entity* se);
// Reads min_virtual_ns without the queue lock (both copies must agree).
u64 fair_min_virtual_read(const fair_queue* q);

// Shared between the class and its event handlers.
void fair_place_entity(fair_queue* q, fair_entity* se, bool initial);
void fair_buddies_clear(fair_entity* se);
void fair_next_buddy_set(fair_entity* se);
void fair_last_buddy_set(fair_entity* se);
void fair_skip_buddy_set(fair_entity* se);
int fair_wakeup_preempt_test(fair_entity* curr, fair_entity* other);
void fair_precise_tick_update(run_queue* rq);
bool fair_precise_tick_enabled(run_queue* rq);
void fair_precise_tick_start(run_queue* rq, task_record* t);

// The class's event slots.
void fair_class_yield(run_queue* rq);
bool fair_class_yield_toward(run_queue* rq, task_record* t, bool preempt);
void fair_class_preempt_check(run_queue* rq, task_record* t, int wake_flags);
void fair_class_tick(run_queue* rq, task_record* t, int queued);
void fair_class_fork(task_record* t);
void fair_class_left(run_queue* rq, task_record* t);
void fair_class_joined(run_queue* rq, task_record* t);
void fair_class_priority_changed(run_queue* rq, task_record* t, int old_priority);
u32 fair_class_slice_length(run_queue* rq, task_record* t);
void fair_class_group_moved(task_record* t, int queued);
void fair_class_queue_online(run_queue* rq);
void fair_class_queue_offline(run_queue* rq);

// CPU choice at wake-up (kind 0x10), fork (8) and exec (4). With fair_choose_cpu_on 0 a task
// stays on its previous CPU and only balancing moves it.
extern u32 fair_choose_cpu_on;
int fair_class_choose_cpu(task_record* t, int kind, int wake_flags);
// Change of the top-level weight on cpu when wl is added to the group's queue there (wg to
// the group's weight); the root group (null) adds wl itself.
struct task_group_record;
s32 group_weight_delta(task_group_record* group, int cpu, s32 wl, s32 wg);

// Settings.
void fair_tunables_update();
u32 fair_tunables_factor();
struct fair_setting_entry {
    const char* name;
    u32* value;
    u32 min, max;
};
// The three scaled settings: latency, minimum slice, wake-up granularity.
extern const fair_setting_entry fair_setting_entries[3];
// Reads (write 0) or writes (write 1) *value through the entry. A value outside the entry's
// bounds is refused with -einval and changes nothing; a write re-derives the dependents.
int fair_tunables_setting_handler(const fair_setting_entry* entry, int write, u32* value);

}  // namespace kern
