#pragma once
// Completion of writes into unwritten extents: a record travels with the write of a buffer
// over unwritten space and, once the data is on the disk, has the range converted to written
// extents (by the work queue, or at once by fsync). A write that failed is never converted:
// its blocks would otherwise read as file data without holding it.
#include "base/assertion.h"
#include "base/lib/list.h"
#include "base/types.h"
#include "sched/work/work_queue.h"
#include "vfs/block/block_buffer.h"

namespace kern {

struct async_request;
struct block_request;
struct page_record;
struct writeout_request;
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

// A page covered by multi-block requests: the last reference ends its write-back.
struct e4_io_page {
    page_record* page;
    s32 count;
};

// A request's hold on a page it covers. A page of one buffer is covered by one request at
// most: the request holds the page itself (low bit set) with its reference, and its write-back
// ends with the request, so no record is allocated for it. A page of several buffers may be
// covered by several requests: they share an e4_io_page.
using e4_io_hold = uptr;
inline e4_io_hold e4_io_hold_of(page_record* page) { return reinterpret_cast<uptr>(page) | 1; }
inline e4_io_hold e4_io_hold_of(e4_io_page* shared) { return reinterpret_cast<uptr>(shared); }
inline bool e4_io_hold_sole(e4_io_hold h) { return h & 1; }
inline page_record* e4_io_hold_page(e4_io_hold h) { return reinterpret_cast<page_record*>(h & ~uptr(1)); }
inline e4_io_page* e4_io_hold_shared(e4_io_hold h) { return reinterpret_cast<e4_io_page*>(h); }

constexpr u32 e4_io_max_pages = 128;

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
    u32 page_count;
    e4_io_hold pages[e4_io_max_pages];  // pages a multi-block request covers
};

// Multi-block submission: the request being built from consecutive pages' buffers.
struct e4_io_submit {
    u32 kind;  // block request mode
    block_request* request;
    e4_io_end* io;
    u64 next_block;  // the block that may join the request next
    // and its place in the file (the record's range has no gaps): a page and an offset in it
    u32 next_index;
    u32 next_page_offset;
};

e4_io_end* e4_io_end_alloc(inode_record* inode);
// Has the record's range converted: appended to the inode's completed list for the work queue.
void e4_io_end_queue(e4_io_end* io);
// The record covers unwritten space (counted as a conversion in flight).
void e4_io_unwritten_mark(e4_io_end* io);
// Frees a record that will convert nothing, its conversion no longer counted.
void e4_io_end_drop(e4_io_end* io);
// Lets a request's hold on a page go; the last one ends the page's write-back.
void e4_io_hold_put(e4_io_hold h);
// The page held, in either form.
page_record* e4_io_hold_target(e4_io_hold h);
// Lets one hold go: the page when it was the last hold of it (its write-back ends and its
// reference goes with the caller), else null.
page_record* e4_io_hold_release(e4_io_hold h);
void e4_io_end_free(e4_io_end* io);
void e4_io_pending_wait(inode_record* inode);
int e4_io_end_convert(e4_io_end* io);
int e4_completed_io_run(inode_record* inode);
void e4_buffer_io_end_setup(block_buffer* b, inode_record* inode);
void e4_buffer_write_done(block_buffer* b, int ok);

// Pages of one file written out several at a time: their dirty state is cleared and their
// write-back begun under one hold of the tree lock, then each locked page's first `len` bytes
// (the rest lies past the end of file) go into block requests, one per run of contiguous
// blocks, and the page is let go; its write-back ends when the last request covering it
// completes.
constexpr u32 e4_page_batch_max = 32;
struct e4_page_batch {
    page_record* pages[e4_page_batch_max];
    e4_io_page* iops[e4_page_batch_max];  // null for a page of one buffer
    u32 lens[e4_page_batch_max];
    u32 taken[e4_page_batch_max];  // see e4_page_batch_add
    u32 count;
    u32 written;    // pages whose buffers all went into requests
    int first_err;  // the first error of a page that did not (it is left dirty)
};
// Queues a locked dirty page, submitting the batch first when it is full: 0, or -12 with the
// page let go and left dirty. The caller's reference on the page is taken over. `taken`: for a
// page of one buffer whose dirty and fresh bits the caller already cleared (in the update that
// placed its block), the buffer's state before that update; else e4_buffer_untaken.
constexpr u32 e4_buffer_untaken = ~0u;
int e4_page_batch_add(e4_io_submit* st, e4_page_batch* batch, page_record* page, u32 len, writeout_request* wbc,
                      u32 taken = e4_buffer_untaken);
void e4_page_batch_submit(e4_io_submit* st, e4_page_batch* batch, writeout_request* wbc);
// Stores the page's entry in a batch that has room.
inline void e4_page_batch_put(e4_page_batch* batch, page_record* page, e4_io_page* iop, u32 len, u32 taken) {
    u32 i = batch->count;
    KERN_ASSERT(i < e4_page_batch_max);
    batch->pages[i] = page;
    batch->iops[i] = iop;
    batch->taken[i] = taken;
    batch->lens[i] = len;
    batch->count = i + 1;
}
// e4_page_batch_add for a page the caller knows to hold one buffer, while the batch has room
// (else false and nothing done): it needs no shared hold record, so nothing can fail.
inline bool e4_page_batch_add_sole(e4_page_batch* batch, page_record* page, u32 len, u32 taken) {
    if (batch->count == e4_page_batch_max)
        return false;
    e4_page_batch_put(batch, page, nullptr, len, taken);
    return true;
}
// Sends the request being built, if any.
void e4_io_request_send(e4_io_submit* st);
void e4_write_request_done(block_request* r, int error);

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
