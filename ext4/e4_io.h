#pragma once
// Completion of writes into unwritten extents: a record travels with the write of a buffer
// over unwritten space and, once the data is on the disk, has the range converted to written
// extents (by the work queue, or at once by fsync). A write that failed is never converted:
// its blocks would otherwise read as file data without holding it.
#include "base/lib/list.h"
#include "base/types.h"
#include "sched/work_queue.h"
#include "vfs/block/block_buffer.h"

namespace kern {

struct async_request;
struct inode_record;
struct task_record;
struct e4_map_request;

// Buffer state: the buffer covers an unwritten extent its write must convert.
constexpr block_buffer_bit e4_bb_uninit = block_buffer_bit(23);

constexpr u32 e4_io_unwritten = 0x1;  // covers unwritten extents
constexpr u32 e4_io_error = 0x2;
constexpr u32 e4_io_requeued = 0x4;
constexpr u32 e4_io_direct = 0x8;
constexpr u32 e4_io_fsync = 0x10;     // being converted by fsync
constexpr u32 e4_io_worked = 0x20;    // its work item frees it

struct e4_io_end {
    list_node link;  // on the inode's completed list; points to itself when off it
    inode_record* inode;
    u32 flags;
    s64 offset;
    u32 size;
    work_item work;
    async_request* request;  // a queued direct write answered after its conversion
    s32 result;              // what that request is answered with
    task_record* submitter;  // a direct write's record: the task mapping its blocks
};

e4_io_end* e4_io_end_alloc(inode_record* inode);
void e4_io_end_free(e4_io_end* io);
void e4_io_pending_wait(inode_record* inode);
int e4_io_end_convert(e4_io_end* io);
int e4_completed_io_run(inode_record* inode);
void e4_buffer_io_end_setup(block_buffer* b, inode_record* inode);
void e4_buffer_write_done(block_buffer* b, int ok);

// Mapping made unwritten blocks for a write to fill: the running direct write's record (or,
// for a synchronous one, the inode) notes that the range needs converting once written; in
// the no-lock direct-read mode the mapping result says so too, for the buffers.
void e4_io_conversion_mark(inode_record* inode, e4_map_request* map);
// Completion of a direct write (direct_io_done_fn).
void e4_direct_io_done(async_request* request, s64 offset, s64 bytes, void* private_word, int result,
                       int asynchronous);
// Direct transfers of ext4 files: bytes moved, -529 (queued) or a negative error; 0 for
// journalled files, which move their data through the page cache.
long e4_direct_transfer(int rw, void* request, const void* segments, s64 offset, u32 count);

}  // namespace kern
