#pragma once
// Two trees of address ranges, one of physical memory and one of I/O ports. Each record names
// an owner; children lie inside their parent, siblings are sorted by start and never overlap:
//
//   memory root [0, 2^64-1]
//     system RAM [0x100000, 0x7fdffff]        (firmware map)
//       kernel text [0x1200000, ...]          (image records)
//     local APIC [0xfee00000, 0xfee00fff]    (a driver's busy claim)
//
// Platform code describes the hardware with records; drivers claim busy regions inside them so
// that two drivers never drive the same registers. One reader/writer spin lock covers both.
#include "base/rwlock.h"
#include "base/types.h"

namespace kern {

struct range_record {
    u64 start;
    u64 end;             // last address, inclusive
    const char* name;    // may be null
    u32 flags;
    range_record* parent;   // null while unlinked
    range_record* sibling;  // next child of the parent, in ascending start order
    range_record* child;    // first child
};
static_assert(sizeof(range_record) == 36);

constexpr u32 range_flag_memory = 0x200;
constexpr u32 range_flag_size_aligned = 0x40000;   // allocations aligned to the size
constexpr u32 range_flag_start_aligned = 0x80000;  // allocations aligned to the start
constexpr u32 range_flag_shared = 0x400000;        // a claimant waits for it instead of failing
constexpr u32 range_flag_exclusive = 0x08000000;   // no mapping through the memory device
constexpr u32 range_flag_busy = 0x80000000;        // claimed by a driver
constexpr u32 range_flags_system_ram = range_flag_busy | range_flag_memory;

extern const char range_system_ram_name[];

extern range_record memory_resource_root;
extern range_record port_resource_root;
extern rwlock range_tree_lock;
struct wait_head_record;
extern wait_head_record shared_region_wait_queue;
extern u32 strict_memory_device_access;

using range_alignment_fn = u64 (*)(void* data, const range_record* candidate, u64 size, u64 alignment);

struct range_constraint {
    u64 minimum;
    u64 maximum;
    u64 alignment;
    range_alignment_fn align;
    void* align_data;
};

// A zeroed record for a busy region (freed with object_free), or null.
range_record* range_record_alloc();

// Insertion and removal. The _insert/_over forms without a lock expect range_tree_lock held for
// writing; they return null or the conflicting record (the parent itself when the record does
// not fit inside it or its end is below its start).
range_record* range_child_insert(range_record* parent, range_record* record);
range_record* range_request(range_record* parent, range_record* record);
int range_request_checked(range_record* parent, range_record* record);  // 0 or -16
range_record* range_insert_over(range_record* parent, range_record* record);
range_record* range_insert_locked(range_record* parent, range_record* record);
int range_insert(range_record* parent, range_record* record);  // 0 or -16
// Grows the record over every partial conflict below the root until it fits.
void range_insert_expand(range_record* root, range_record* record);
int range_unlink(range_record* record);  // 0 or -22 when not linked
// Unlinks a record, its children taking its place (lock held for writing).
void range_unlink_keep_children(range_record* record);
// Moves or resizes a linked record to [start, start + size - 1]: 0 or -16.
int range_adjust(range_record* record, u64 start, u64 size);
// Detaches every descendant, each moved to start at 0 with its length.
void range_tree_reset(range_record* record);
range_record* range_find_child_by_start(range_record* root, u64 start);

// Busy regions.
range_record* busy_region_claim(range_record* parent, u64 start, u64 count, const char* name, u32 flags);
void busy_region_release(range_record* parent, u64 start, u64 count);
int busy_region_test_free(range_record* parent, u64 start, u64 count);  // 0 free, -16 busy

struct device_record;
struct managed_region_entry {
    range_record* parent;
    u64 start;
    u64 count;
};
// A claim released with the device.
range_record* managed_region_request(device_record* device, range_record* parent, u64 start, u64 count,
                                     const char* name);
void managed_region_release(device_record* device, range_record* parent, u64 start, u64 count);
void managed_region_free(device_record* device, void* entry);
bool managed_region_match(device_record* device, void* entry, void* key);

// Allocation of free space inside a root: 0, or -16 when nothing fits.
int range_allocate(range_record* root, range_record* record, u64 size, u64 minimum, u64 maximum, u64 alignment,
                   range_alignment_fn align, void* align_data);
int range_free_space_find(range_record* root, range_record* old, range_record* record, u64 size,
                          const range_constraint* constraint);
int range_reallocate(range_record* root, range_record* record, u64 size, const range_constraint* constraint);
u64 range_alignment_default(void* data, const range_record* candidate, u64 size, u64 alignment);
u64 range_alignment_of(const range_record* record);

// Queries.
using ram_range_fn = int (*)(u32 first_frame, u32 frame_count, void* argument);
// Calls back for each run of whole RAM pages in [first, first + count): the first nonzero
// result, or -1 when no RAM was found.
int ram_range_walk(u32 first_frame, u32 frame_count, void* argument, ram_range_fn callback);
int range_walk_found(u32 first_frame, u32 frame_count, void* argument);
// 1 when the frame is RAM, else 0.
int page_frame_is_ram(u32 frame);
// -1 (with a report) when a mapping of device memory overlaps a region in an unsafe way, else 0.
int mapping_sanity_check(u64 address, u64 size);
// 1 when strict access is on and an exclusive busy region covers the address's page.
int busy_region_is_exclusive(u64 address);

// Text listings (text_iterator callbacks; the iterator's private data is the root, or null
// for an opener that may not see addresses).
struct text_iterator;
struct text_iterator_ops;
struct open_file;
struct inode_record;
extern const text_iterator_ops range_list_ops;
void* range_list_start(text_iterator* it, u64* position);
void* range_tree_next(text_iterator* it, void* record, u64* position);
void range_list_stop(text_iterator* it, void* record);
int range_list_show(text_iterator* it, void* record);
int range_memory_open(inode_record* inode, open_file* file);
int range_ports_open(inode_record* inode, open_file* file);
// The same for a given root (tests).
int range_listing_open(open_file* file, range_record* root);

// The tree's contents until the firmware fills it: the boot map's ranges as top-level memory
// records (system RAM and reserved), replacing those of an earlier call. Null removes them.
struct boot_memory_map;
void range_tree_boot_map_set(const boot_memory_map* map);

#if KERN_HOST
// Runs between dropping the lock and sleeping on a held shared region (tests).
extern void (*busy_region_sleep_hook)();
#endif

}  // namespace kern
