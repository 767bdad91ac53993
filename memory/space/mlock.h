#pragma once
// Memory advice, the residency query and memory locking.
#include "base/types.h"
#include "memory/space/address_space.h"

namespace kern {

struct page_record;
struct per_user_record;

constexpr u32 lock_all_current = 0x1;
constexpr u32 lock_all_future = 0x2;

int lock_allowed();
u32 region_pages_lock(region_record* r, uptr start, uptr end);
void region_pages_unlock(region_record* r, uptr start, uptr end);
long region_pages_fault_locked(region_record* r, uptr start, uptr end, int* nonblocking);
void page_lock_locked(page_record* page);
void page_unlock_locked(page_record* page);
// A page leaving its file had its locked-in-memory bit cleared: the count follows.
void page_lock_clear(page_record* page);

int region_range_lock_flags(address_space_record* space, uptr start, u32 length, bool on);
int region_lock_fixup(region_record* r, region_record** prev, uptr start, uptr end, u32 new_flags);
void lock_all_flags_set(address_space_record* space, u32 flags);
int range_populate_locked(address_space_record* space, uptr start, u32 length, bool ignore_errors);

// Memory locked through shared memory, counted against the user's locked-memory allowance:
// charge gives 1 (allowed; the pages are counted and the user record referenced) or 0
// (refused); uncharge gives back what a charge of the same size took.
int shared_memory_lock_charge(s64 size, per_user_record* user);
void shared_memory_lock_uncharge(s64 size, per_user_record* user);

long advice_core(address_space_record* space, uptr start, u32 length, int advice);
long residency_core(address_space_record* space, uptr start, u32 length, u8* vector);
long lock_range_core(address_space_record* space, uptr start, u32 length);
long unlock_range_core(address_space_record* space, uptr start, u32 length);
long lock_all_core(address_space_record* space, u32 flags);
long unlock_all_core(address_space_record* space);

long advice_syscall(uptr start, u32 length, int advice);
long residency_syscall(uptr start, u32 length, uptr user_vector);
long lock_range_syscall(uptr start, u32 length);
long unlock_range_syscall(uptr start, u32 length);
long lock_all_syscall(u32 flags);
long unlock_all_syscall();

}  // namespace kern
