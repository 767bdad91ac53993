#pragma once
// Creating and removing mappings: placement, the map and unmap cores, the program break and
// the teardown of a whole space; the system calls on top of them.
#include "base/types.h"
#include "memory/space/address_space.h"

namespace kern {

// Map request flags.
constexpr u32 map_shared = 0x1;
constexpr u32 map_private = 0x2;
constexpr u32 map_type_mask = 0xf;
constexpr u32 map_fixed = 0x10;
constexpr u32 map_anonymous = 0x20;
constexpr u32 map_grows_down = 0x100;
constexpr u32 map_deny_write = 0x800;
constexpr u32 map_executable = 0x1000;
constexpr u32 map_locked = 0x2000;
constexpr u32 map_no_reserve = 0x4000;
constexpr u32 map_populate = 0x8000;
constexpr u32 map_non_blocking = 0x10000;
constexpr u32 map_huge = 0x40000;

long mapping_address_choose(address_space_record* space, open_file* file, uptr address, u32 length, u32 page_offset,
                            u32 flags);
long unmapped_area_bottom_up(address_space_record* space, open_file* file, uptr address, u32 length, u32 page_offset, u32 flags);
long unmapped_area_top_down(address_space_record* space, open_file* file, uptr address, u32 length, u32 page_offset, u32 flags);
void unmapped_area_hint_bottom_up(address_space_record* space, uptr freed);
void unmapped_area_hint_top_down(address_space_record* space, uptr freed);

long region_map_core(address_space_record* space, open_file* file, uptr address, u32 length, u32 prot, u32 flags,
                     u32 page_offset);
long region_map(address_space_record* space, open_file* file, uptr address, u32 length, u32 flags,
                u32 region_flags, u32 page_offset);
long map_core_by_offset(address_space_record* space, open_file* file, uptr address, u32 length, u32 prot,
                        u32 flags, u32 byte_offset);
long map_region_locked(open_file* file, uptr address, u32 length, u32 prot, u32 flags, u32 byte_offset);
long map_syscall(uptr address, u32 length, u32 prot, u32 flags, int descriptor, u32 page_offset);
long map_syscall_block(uptr user_block);

int region_unmap(address_space_record* space, uptr start, u32 length);
int region_unmap_locked(uptr start, u32 length);
long unmap_syscall(uptr start, u32 length);
void region_range_unmap_pages(address_space_record* space, region_record* r, region_record* prev, uptr start,
                              uptr end);

long break_core(address_space_record* space, uptr address, u32 length);
long break_extend_locked(uptr address, u32 length);
long break_syscall(uptr new_break);

// Life of a space (the least records until processes own them).
address_space_record* address_space_alloc();
void address_space_teardown(address_space_record* space);
void address_space_put(address_space_record* space);        // drops a user
void address_space_drop(address_space_record* space);       // drops a structural reference
void address_space_free(address_space_record* space);
// A child copy of every region and its entries (the fork path's duplication).
address_space_record* address_space_duplicate(address_space_record* parent);

}  // namespace kern
