#pragma once
// Frames the page allocator does not manage (device registers, frame buffers, reserved RAM) in
// user regions: whole or partial remaps and single-frame insertions for drivers, the walker
// that calls back on every last-level entry of a range, and the way back from such an entry
// to its frame, physical address and bytes.
#include "base/types.h"

namespace kern {

struct address_space_record;
struct region_record;
struct page_record;
struct spinlock;

// Maps [address, + size) of the region to frames from `frame` on. The whole region records
// its first frame in its page offset; part of a private writable region is refused (-22).
int raw_frames_remap(region_record* r, uptr address, u32 frame, u32 size, u64 protection);
// The region over physical [start, + length), its page offset counted from start: 0 or -22.
int io_memory_map(region_record* r, u64 start, u64 length);
// One frame or page at an address of the region: 0, -14 (outside), -22, -12, -16 (taken).
int raw_frame_insert(region_record* r, uptr address, u32 frame);
int raw_frame_insert_locked(region_record* r, uptr address, u32 frame, u64 protection);
int mixed_frame_insert(region_record* r, uptr address, u32 frame);
int driver_page_insert(region_record* r, uptr address, page_record* page);

// Calls back on every last-level entry of [address, + size), making missing tables. A null
// space is the kernel's (its shared gigabyte; called back without a lock); a user space's
// callbacks run under its table lock. 0, -12, or the first non-zero callback result.
using pagetable_apply_fn = int (*)(u64* entry, page_record* table_page, uptr address, void* data);
int pagetable_range_apply(address_space_record* space, uptr address, uptr size, pagetable_apply_fn callback,
                          void* data);

// The present last-level entry of an address with the table lock held (released by the
// caller through *lock), or -22.
int raw_entry_follow(address_space_record* space, uptr address, u64** entry, spinlock** lock);
// Frame and physical address behind an address of an I/O or raw-frame region, or -22; a
// write lookup (lookup flag 1) of a read-only entry is -22 too.
int raw_frame_follow(region_record* r, uptr address, u64* frame);
int region_follow_physical(region_record* r, uptr address, u32 lookup_flags, u64* protection, u64* physical);
// The remote-access slot of such regions: bytes copied (at most to the end of the page), or -22.
int physical_memory_access(region_record* r, uptr address, void* buffer, int length, int write);

}  // namespace kern
