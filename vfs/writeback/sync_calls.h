#pragma once
// The sync calls and the syncs other subsystems ask for.
#include "base/types.h"

namespace kern {

struct open_file;
struct superblock_record;
struct block_device_record;

// Range-sync flags.
constexpr u32 sync_range_wait_before = 0x1;
constexpr u32 sync_range_write = 0x2;
constexpr u32 sync_range_wait_after = 0x4;

// A cache flush of the device; 0 when it keeps no cache.
int block_device_cache_flush(block_device_record* dev);
int sync_filesystem_pass(superblock_record* sb, int wait);
// The caller holds the superblock's unmount semaphore: 0 or the first error.
int fs_superblock_sync(superblock_record* sb);
int file_sync_range(open_file* file, s64 start, s64 end, int data_only);
int file_sync_all(open_file* file, int data_only);
// The range check of the range sync: 0 with [*start, *end] set, 1 nothing to do, or -22.
int sync_range_check(s64 offset, s64 length, u32 flags, s64* start, s64* end);
long sync_range_core(int fd, s64 offset, s64 length, u32 flags);
// The range sync of an open file over the checked range [start, end].
long file_sync_range_flags(open_file* file, s64 start, s64 end, u32 flags);

// Queues a sync of every writable file system (without waiting) and returns at once.
void emergency_sync_queue();
struct tunable_entry;
extern tunable_entry drop_caches_setting;
// Bit 0x1 drops clean unmapped page-cache pages, 0x2 shrinks the object caches.
int drop_caches_handler(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
// What a write of `what` to the tunable does, for kernel callers.
void caches_drop(s32 what);

long sync_call();
long sync_fs_call(int fd);
long fsync_call(int fd);
long fdatasync_call(int fd);
// The 64-bit offset and length arrive as register pairs, low word first.
long sync_range_call(int fd, u32 offset_low, u32 offset_high, u32 length_low, u32 length_high, u32 flags);

}  // namespace kern
