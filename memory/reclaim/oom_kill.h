#pragma once
// The out-of-memory killer: when reclaim cannot satisfy an allocation, the task whose death
// frees the most memory (relative to all of it, plus its process's adjustment) gets the kill
// signal and the right to the memory reserves so that it can exit.
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct task_record;
struct zone_list;
struct notify_block;

// Thread flag: the task may allocate from the reserves, and counts as already being killed.
constexpr u32 tif_memory_reserve = 20;
// Zone flag: out-of-memory handling runs over this zone.
constexpr u32 zone_flag_oom_locked = 1u << 1;
constexpr s32 oom_adjust_min = -1000;
constexpr s32 oom_adjust_max = 1000;

extern u32 oom_kill_caller_setting;
extern u32 oom_panic_setting;

// The score of a footprint: pages x 1000 / total, less 30 for an administrator, plus the
// adjustment; a killable task never scores below 1. Signed arithmetic, so a protected task
// cannot wrap to the top.
u32 oom_points(u64 pages, u32 total, bool administrator, s32 adjustment);
// 0 for a task that may not or cannot be killed (with a memory group: also for a task outside
// it); 1..1000 otherwise.
u32 oom_task_score(task_record* task, const void* group, u32 total);
bool oom_task_ineligible(task_record* task, const void* group);
// The first thread of the task's group with an address space, its task lock held.
task_record* task_find_with_space(task_record* task);
void task_find_with_space_unlock(task_record* task);
task_record* const oom_kill_in_progress = reinterpret_cast<task_record*>(-1);
task_record* oom_select_victim(u32* points, u32 total, const void* group, bool force);
void oom_kill_and_report(task_record* task, allocation_flags flags, int order, u32 points, u32 total,
                         const void* group, const char* reason);
// False when there is no task to act for (early start-up): the allocation simply fails.
bool oom_kill_entry(zone_list* zl, allocation_flags flags, int order, const void* node_mask, bool force);
void fault_oom_entry();
int oom_zone_list_trylock(zone_list* zl, allocation_flags flags);
void oom_zone_list_unlock(zone_list* zl, allocation_flags flags);
int oom_notifier_register(notify_block* block);
int oom_notifier_unregister(notify_block* block);
s32 oom_adjustment_set(s32 value);
void oom_adjustment_swap(s32 old_value, s32 new_value);

}  // namespace kern
