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

struct inode_record;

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
};

e4_io_end* e4_io_end_alloc(inode_record* inode);
void e4_io_end_free(e4_io_end* io);
void e4_io_pending_wait(inode_record* inode);
int e4_io_end_convert(e4_io_end* io);
int e4_completed_io_run(inode_record* inode);
void e4_buffer_io_end_setup(block_buffer* b, inode_record* inode);
void e4_buffer_write_done(block_buffer* b, int ok);

}  // namespace kern
