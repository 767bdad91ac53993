#pragma once
// Device memory in the kernel's address space: registers, frame buffers and firmware tables
// mapped with a chosen memory type, with the type reserved (so that no other mapping of the
// range disagrees) and the direct map's alias of it kept in the same type. And the policy of
// the memory device: which frames it may reach, and with which type its user mappings are made.
#include "base/types.h"

namespace kern {

struct open_file;

// Kernel protection of a device mapping by type (no-execute in the high word).
constexpr u64 io_map_prot_of_type(u32 type) { return 0x563 | type | (u64(1) << 63); }

void* io_map_core(u64 address, u64 size, u32 type, const void* caller);
void* io_map_prot(u64 address, u64 size, u64 protection);
void* io_map_cached(u64 address, u64 size);
void* io_map_uncached(u64 address, u64 size);
void* io_map_write_combining(u64 address, u64 size);
// Addresses inside the direct map (and its alias of the legacy ISA window) are left alone; an
// address that is no device mapping is reported.
void io_unmap(const void* address);

// Where the memory device reads or writes the page holding `address`, and the undoing of it.
void* memdev_map_address(u64 address);
void memdev_unmap_address(u64 address, void* mapped);
// 1 when the memory device may reach the frame.
int memdev_frame_allowed(u64 frame);
// 1 when [frame, + size) may be mapped for the user; the protection's type is set.
int memdev_mmap_prot_allowed(const open_file* file, u64 frame, u64 size, u64* protection);
u64 prot_write_combining(u64 protection);
// One frame in this CPU's temporary slot, for short atomic use.
void* io_map_atomic_pfn_prot(u64 frame, u64 protection);

}  // namespace kern
