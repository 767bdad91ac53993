#pragma once
// Direct I/O: file data moves between pinned user pages and the device without the page
// cache. The file system's get-block callback maps the file's blocks; block requests are
// built straight over the user pages and the caller waits for all of them.
//
//   user segment ─pin─> pages ─┬─ mapped run ──> request (contiguous in file and on disk)
//                              └─ hole: zeroed in the page (reads), left to buffered I/O (writes)
#include "base/types.h"
#include "memory/space/remote_access.h"
#include "vfs/block/block_buffer.h"

namespace kern {

struct async_request;
struct block_device_record;
struct block_request;
struct inode_record;

// Flags of a call.
constexpr u32 direct_io_locking = 0x1;     // reads take the inode mutex and flush the range
constexpr u32 direct_io_skip_holes = 0x2;  // no block creation inside the file size
// A hole under a write: the rest of the call is left to buffered I/O.
constexpr int direct_io_hole = -15;
constexpr u32 direct_io_pin_batch = 64;
// Requests started between two reaps of the completed ones.
constexpr u32 direct_io_reap_every = 64;
// The bit of the inode's state word whose waiters are woken when its direct I/O drains.
constexpr u32 inode_direct_io_bit = 9;

// The end of a call that reached the device: the bytes mapped, the request's private pointer
// as it was at the start, the call's result, and whether the call was queued. It ends the
// inode's direct I/O (inode_direct_io_done) and, for a queued call, completes the request.
using direct_io_done_fn = void (*)(async_request* request, s64 offset, s64 bytes, void* private_word, int result,
                                   int asynchronous);
using direct_io_submit_fn = void (*)(u32 mode, block_request* r, inode_record* inode, s64 offset);
// Pins pages of the running task's memory: how many were pinned, or a negative error.
using direct_io_pin_fn = long (*)(uptr start, long count, bool write, page_record** pages);
extern direct_io_pin_fn direct_io_pin;

// rw: 0 read, 1 write. Bytes transferred or a negative error.
long direct_io_entry(int rw, async_request* request, inode_record* inode, block_device_record* device,
                     const io_segment* segments, s64 offset, u32 count, get_block_fn get_block,
                     direct_io_done_fn done, direct_io_submit_fn submit, u32 flags);
// The engine behind direct_io_entry: checks, set-up, the segments and the wait or hand-off.
long direct_io_build(int rw, async_request* request, inode_record* inode, block_device_record* device,
                     const io_segment* segments, s64 offset, u32 count, get_block_fn get_block,
                     direct_io_done_fn done, direct_io_submit_fn submit, u32 flags);

void inode_direct_io_wait(inode_record* inode);
void inode_direct_io_done(inode_record* inode);

// Reads into user pages: the pages are dirtied before submission and checked at completion.
void blockreq_pages_mark_dirty(block_request* r);
void blockreq_pages_check_dirty(block_request* r);

}  // namespace kern
