#pragma once
// Block I/O through bounce pages: the elements of a request whose pages lie above what its
// device can reach are swapped for low pages from a reserve pool; a write is copied into them
// first, a read is copied back from them when the device is done.
#include "base/types.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct block_queue;
struct block_request;
struct reserve_pool_record;

constexpr int zone_stat_bounce = 17;     // pages lent to requests
constexpr int bounce_pool_pages = 64;    // the high-memory pool
constexpr int bounce_isa_pool_pages = 16;

// Null until made: the high-memory pool at start-up (only when there is high memory), the ISA
// pool by the first driver of a device that reaches only the first 16 MB.
extern reserve_pool_record* bounce_pool;
extern reserve_pool_record* bounce_pool_isa;

// Replaces *request by a bounced copy when some of its pages are out of the queue's reach:
// 0, or -12 when no copy could be made (the caller's request is then untouched).
int bounce_block_request(block_queue* q, block_request** request);

// Completions of a bounced request; private data is the caller's request.
void bounce_write_done(block_request* r, int error);
void bounce_write_done_isa(block_request* r, int error);
void bounce_read_done(block_request* r, int error);
void bounce_read_done_isa(block_request* r, int error);
void bounce_finish(block_request* r, reserve_pool_record* pool, int error);
void bounce_read_copy_back(block_request* r, reserve_pool_record* pool, int error);

int bounce_isa_pool_init();
void* bounce_isa_page_alloc(allocation_flags flags, void* data);
int bounce_pool_init();

}  // namespace kern
