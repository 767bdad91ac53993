#pragma once
// Page faults of user addresses and the pinning of user pages for kernel use.
#include "base/types.h"
#include "memory/space/address_space.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

// Fault flags.
constexpr u32 fault_flag_write = 0x1;
constexpr u32 fault_flag_nonlinear = 0x2;
constexpr u32 fault_flag_mkwrite = 0x4;
constexpr u32 fault_flag_allow_retry = 0x8;
constexpr u32 fault_flag_retry_nowait = 0x10;
constexpr u32 fault_flag_killable = 0x20;

// Fault results.
constexpr u32 fault_oom = 0x1;
constexpr u32 fault_bus_error = 0x2;
constexpr u32 fault_major = 0x4;
constexpr u32 fault_write_done = 0x8;
constexpr u32 fault_poison = 0x10;
constexpr u32 fault_poison_large = 0x20;
constexpr u32 fault_no_page = 0x100;
constexpr u32 fault_locked = 0x200;
constexpr u32 fault_retry = 0x400;
constexpr u32 fault_error_set = 0x33;

// Page-lookup flags of pinning.
constexpr u32 lookup_write = 0x1;
constexpr u32 lookup_touch = 0x2;
constexpr u32 lookup_get = 0x4;
constexpr u32 lookup_dump = 0x8;
constexpr u32 lookup_force = 0x10;
constexpr u32 lookup_nowait = 0x20;
constexpr u32 lookup_mlock = 0x40;
constexpr u32 lookup_hwpoison = 0x100;

constexpr allocation_flags user_page_alloc_flags = 0x200da;

u32 fault_entry(address_space_record* space, region_record* r, uptr address, u32 flags);
int user_address_fault_in(task_record* task, address_space_record* space, uptr address, u32 flags);
// Counts a handled fault (the result of fault_entry) for the task and in the memory events.
void fault_count(task_record* task, u32 result);
long user_pages_pin_core(task_record* task, address_space_record* space, uptr start, long count, u32 lookup,
                         page_record** pages, region_record** regions, int* nonblocking);
long user_pages_pin(task_record* task, address_space_record* space, uptr start, long count, bool write,
                    bool force, page_record** pages, region_record** regions);
// The pages of the running task's space, with its region semaphore taken for the pinning.
long user_pages_pin_current(uptr start, long count, bool write, page_record** pages);
// The running task's pages for a short use (user locks): the number pinned, or a negative
// error when none were.
long user_pages_pin_fast(uptr start, long count, bool write, page_record** pages);
page_record* page_lookup_for_pin(region_record* r, uptr address, u32 lookup);
int range_fault_in(uptr start, uptr end);
page_record* core_dump_page_get(uptr address);
void page_ref_take(page_record* page);

// Stack growth and the region a fault of `address` belongs to (region semaphore held).
int region_grow_stack(region_record* r, uptr address);
region_record* region_find_or_grow(address_space_record* space, uptr address);
// The task's process id when its user stack pointer lies in the region (end included), else 0.
s32 region_is_task_stack(task_record* t, const region_record* r, bool whole_group);

// Counters.
extern u32 vm_fault_counter[4];

}  // namespace kern
