/*
 * Declares the operations on mappings that already exist, each in two layers: a syscall form that
 * takes only the caller's arguments, and a core form that is also handed the address space to act
 * on. The protection and move paths expose their inner steps too, which take or return region
 * records.
 */
#pragma once
// Changing existing mappings: protection, moving and resizing, sync and nonlinear remap.
#include "base/types.h"
#include "memory/space/address_space.h"

namespace kern {

constexpr u32 prot_grows_down = 0x01000000;
constexpr u32 prot_grows_up = 0x02000000;
// Each prefix is its own set of single bits, so bits of one set can be combined but must not cross
// to another: the value 1 is move_may_move in one set and sync_async in another.
constexpr u32 move_may_move = 0x1;
constexpr u32 move_fixed = 0x2;
constexpr u32 sync_async = 0x1;
constexpr u32 sync_invalidate = 0x2;
constexpr u32 sync_sync = 0x4;

long protection_core(address_space_record* space, uptr start, u32 length, u32 prot);
int region_protection_change(region_record* r, region_record** prev, uptr start, uptr end, u32 new_flags);
long move_resize_core(address_space_record* space, uptr address, u32 old_length, u32 new_length, u32 flags,
                      uptr new_address);
region_record* region_resize_check(address_space_record* space, uptr address, u32 old_length, u32 new_length,
                                   u32* charged);
long region_move(region_record* r, uptr old_address, u32 old_length, u32 new_length, uptr new_address);
u32 pagetables_move_range(region_record* r, uptr old_address, region_record* new_region, uptr new_address,
                          u32 length);
long region_sync_core(address_space_record* space, uptr start, u32 length, u32 flags);
long nonlinear_remap_core(address_space_record* space, uptr start, u32 size, u32 prot, u32 page_offset, u32 flags);

long protection_syscall(uptr start, u32 length, u32 prot);
long move_resize_syscall(uptr address, u32 old_length, u32 new_length, u32 flags, uptr new_address);
long region_sync_syscall(uptr start, u32 length, u32 flags);
long nonlinear_remap_syscall(uptr start, u32 size, u32 prot, u32 page_offset, u32 flags);

}  // namespace kern
