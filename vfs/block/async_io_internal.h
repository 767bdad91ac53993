#pragma once
// What the context and request halves of asynchronous I/O share.
#include "vfs/block/async_io.h"

namespace kern {

// Ring access through the pinned pages (they may be high).
u32 async_ring_word_read(async_io_context* c, u32 offset);
void async_ring_word_write(async_io_context* c, u32 offset, u32 value);
void async_ring_slot_access(async_io_context* c, u32 slot, async_io_event* event, bool write);
u32 async_ring_head(async_io_context* c);

// Context lock held. 1 when the request was freed (or handed to the deferred release).
int async_io_request_put_locked(async_io_request* r);
void async_io_context_kill(async_io_context* c);
// Sleeps uninterruptibly until the context has no active request.
void async_io_wait_idle(async_io_context* c);
void async_io_retry_work(work_item* w);

}  // namespace kern
