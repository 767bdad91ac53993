#pragma once
// Generic reads and writes of regular files through the page cache: the read and write
// operations file systems put in their file operations, the cursor over user segments both
// use, the checks and clipping of a write's position and length, set-id stripping, and the
// page readers with which file systems read pages of their own metadata files.
#include "memory/cache/page_cache.h"
#include "memory/space/remote_access.h"

namespace kern {

struct async_request;
struct direntry;
struct open_file;

constexpr u32 file_status_direct = 0x4000;
constexpr u32 file_status_large_file = 0x8000;
constexpr u32 file_mode_random = 0x1000;
// The write-begin flags.
constexpr u32 write_begin_uninterruptible = 0x1;
constexpr u32 write_begin_no_fs = 0x4;
// The buffered write loop puts in the high half how many whole pages this one call writes
// after the page being begun (at most 0xffff), so that a file system can map their blocks in
// one go.
constexpr u32 write_begin_ahead_shift = 16;
inline u32 write_begin_pages_ahead(u32 flags) { return flags >> write_begin_ahead_shift; }

// Segments of one request, with a position inside them (the write path's view).
struct segment_cursor {
    const io_segment* segments;
    u32 count;      // segments left
    u32 offset;     // byte offset in the current segment
    u32 left;       // bytes left in the whole request
};

// access: 0 the kernel reads the segments (a write), 1 it writes into them (a read).
constexpr int segments_for_write = 0;
constexpr int segments_for_read = 1;
int segments_check(const io_segment* segments, u32* count, u32* total, int access);
u32 segment_cursor_single_length(const segment_cursor* c);
void segment_cursor_advance(segment_cursor* c, u32 bytes);
int segment_cursor_fault_in(const segment_cursor* c, u32 bytes);
// Faults in `bytes` as above, then touches each following page of the current segment up to
// `most` bytes from the cursor, stopping quietly at the first that faults: -14 when the first
// bytes fault, else how many bytes from the cursor are known present (at least `bytes`).
long segment_cursor_fault_in_run(const segment_cursor* c, u32 bytes, u32 most);
// Bytes copied from the cursor into the page at offset (the cursor does not move).
u32 segment_cursor_copy_in_atomic(page_record* page, const segment_cursor* c, u32 offset, u32 bytes);
u32 segment_cursor_copy_in(page_record* page, const segment_cursor* c, u32 offset, u32 bytes);

// The generic read and write operations (file_ops aio_read / aio_write); segments are
// io_segment records.
long file_read_through_cache(async_request* request, const void* segments, u32 count, s64 position);
long file_write_locked(async_request* request, const void* segments, u32 count, s64 position);

u32 file_read_copy_out(read_progress* progress, page_record* page, u32 offset, u32 length);
// The segment loop of a read: one read_progress per segment (after `skip` bytes already done)
// through read_one, which moves the position; stops at an error or a short segment. The bytes
// read (done included), or the error when there were none; *out_pos gets the position.
using segment_read_fn = void (*)(open_file* file, s64* position, read_progress* progress);
long file_read_segments(open_file* file, const io_segment* segments, u32 count, s64 position, u32 skip, long done,
                        segment_read_fn read_one, s64* out_pos);
// Reads racing truncations: the size with the sequence it was read under, and after a copy
// made since, whether the size changed meanwhile (a truncation may have zeroed what was copied
// past its new size). When it did, the copy's progress is undone and the caller copies again.
s64 inode_size_read_seq(const inode_record* inode, u32* seq);
bool file_read_size_changed(read_progress* progress, const inode_record* inode, u32 seq, u32 copied);
int file_write_checks(open_file* file, s64* position, u32* length, bool block_device);
u32 setid_strip_mask(direntry* entry);
int file_strip_privileges(open_file* file);
// Caller holds the inode mutex.
long file_write_core(async_request* request, const io_segment* segments, u32 count, s64* position);
long file_write_buffered(async_request* request, const io_segment* segments, u32 count, s64 position,
                         s64* out_position, u32 length, u32 written);
long file_write_direct(async_request* request, const io_segment* segments, u32* count, s64 position,
                       s64* out_position, u32 length, u32 unclipped);

int mapping_op_write_begin(open_file* file, file_mapping_record* m, s64 position, u32 length, u32 flags,
                           page_record** page, void** private_word);
int mapping_op_write_end(open_file* file, file_mapping_record* m, s64 position, u32 length, u32 copied,
                         page_record* page, void* private_word);

// Locked, referenced page at the index for writing (its write-back finished), or null.
page_record* page_cache_grab_for_write(file_mapping_record* m, u32 index, u32 flags);

// Pages of a file read by a filler routine (a file system's own metadata files).
using page_filler_fn = int (*)(void* data, page_record* page);
page_record* page_cache_read_with_filler(file_mapping_record* m, u32 index, page_filler_fn filler, void* data,
                                         allocation_flags flags);
page_record* page_cache_read_async(file_mapping_record* m, u32 index, page_filler_fn filler, void* data);
page_record* page_cache_read_wait(file_mapping_record* m, u32 index, page_filler_fn filler, void* data);
page_record* page_cache_read_flags_wait(file_mapping_record* m, u32 index, allocation_flags flags);
// Up-to-date page, -5 (page released), or the error passed through.
page_record* page_read_wait_result(page_record* page);

}  // namespace kern
