#pragma once
// Block I/O requests: a run of device sectors with the page ranges that hold or receive the
// data. Built here, handed to the block layer with submit_block_io, completed exactly once.
#include "base/types.h"
#include "memory/pages/page_record.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

struct block_device_record;
struct block_queue;
struct block_request;

struct block_vector {
    page_record* page;
    u32 length;
    u32 offset;
};
static_assert(sizeof(block_vector) == 12);

using block_request_done_fn = void (*)(block_request* r, int error);
using block_request_destructor_fn = void (*)(block_request* r);

struct block_request {
    u64 sector;
    block_request* next;
    block_device_record* device;
    u32 flags;
    u32 mode;
    u16 vector_count;
    u16 vector_index;
    u32 segment_count;
    u32 size;
    u32 front_segment_size;
    u32 back_segment_size;
    u32 max_vectors;
    s32 count;
    block_vector* vectors;
    block_request_done_fn completion;
    void* private_data;
    block_request_destructor_fn destructor;
};
static_assert(sizeof(block_request) == 68);
static_assert(offsetof(block_request, next) == 8);
static_assert(offsetof(block_request, vector_count) == 24);
static_assert(offsetof(block_request, size) == 32);
static_assert(offsetof(block_request, vectors) == 52);
static_assert(offsetof(block_request, destructor) == 64);

// Request flag bits.
constexpr u32 br_up_to_date = 0;
constexpr u32 br_segments_valid = 3;
constexpr u32 br_cloned = 4;
constexpr u32 br_bounced = 5;  // a copy through low pages (private data: the caller's request)
constexpr u32 br_user_mapped = 6;
constexpr u32 br_not_supported = 7;
constexpr u32 br_null_mapped = 8;
constexpr u32 br_quiet = 10;
constexpr u32 br_class_shift = 28;
constexpr u32 br_class_none = 15;
constexpr u32 blockreq_inline_vectors = 4;
constexpr u32 blockreq_set_max_vectors = 256;
constexpr u32 blockreq_plain_max_vectors = 1024;

inline bool blockreq_flag(const block_request* r, u32 bit) { return __atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & (1u << bit); }
inline void blockreq_flag_set(block_request* r, u32 bit) { __atomic_fetch_or(&r->flags, 1u << bit, __ATOMIC_ACQ_REL); }
inline void blockreq_flag_clear(block_request* r, u32 bit) { __atomic_fetch_and(&r->flags, ~(1u << bit), __ATOMIC_ACQ_REL); }
inline u32 blockreq_class(const block_request* r) { return r->flags >> br_class_shift; }

// Fills a fresh request of one piece: `piece` to or from `sector` of `device`, `done` told with
// `data` as the private data when it ends.
inline void blockreq_one_piece(block_request* r, block_device_record* device, u64 sector, block_vector piece,
                               block_request_done_fn done, void* data) {
    r->sector = sector;
    r->device = device;
    r->vectors[0] = piece;
    r->vector_count = 1;
    r->vector_index = 0;
    r->size = piece.length;
    r->segment_count = 1;
    r->completion = done;
    r->private_data = data;
}

// Capacity of the vector class that serves n vectors (n > 4), or 0 beyond 256.
u32 blockreq_class_capacity(u32 n, u32* class_index);

void blockreq_init(block_request* r);

// A request set: its objects (the owner's front area, the request, 4 inline vectors) come
// from an object cache shared with every set of that object size; the reserves keep
// `pool_size` objects and `pool_size` largest-class vector arrays for callers that may sleep.
struct reserve_pool_record;
struct slab_cache_record;
struct blockreq_set {
    slab_cache_record* cache;
    u32 front;
    reserve_pool_record* request_pool;
    reserve_pool_record* vector_pool;
};
blockreq_set* blockreq_set_create(int pool_size, u32 front);  // null without memory
void blockreq_set_free(blockreq_set* set);
// The set of the file-system paths (made at start-up, or at first use).
blockreq_set* blockreq_default_set_get();
// A request of the set without a destructor: its owner's destructor gives it back with
// blockreq_set_release. Vector arrays beyond the inline 4 come from their class's cache, or
// from the set's reserve (then of 256) when that cache refuses and the caller may sleep.
block_request* blockreq_alloc_from_set(allocation_flags flags, u32 vectors, blockreq_set* set);
void blockreq_set_release(blockreq_set* set, block_request* r);
#if KERN_HOST
void blockreq_sets_forget();
#endif
// From the default set; the request gives itself back when its last reference goes.
block_request* blockreq_alloc(allocation_flags flags, u32 vectors);
block_request* blockreq_alloc_plain(allocation_flags flags, u32 vectors);
block_request* blockreq_clone(block_request* src, allocation_flags flags);
void blockreq_get(block_request* r);
void blockreq_put(block_request* r);
void blockreq_complete(block_request* r, int error);
u32 blockreq_max_vectors(const block_device_record* device);
// Bytes added: len, or 0 when the request cannot take the range.
u32 blockreq_add_page(block_request* r, page_record* page, u32 len, u32 offset);
u32 blockreq_add_page_passthrough(block_queue* q, block_request* r, page_record* page, u32 len, u32 offset);

struct blockreq_pair {
    block_request* first_request;
    block_request* second_request;
    block_vector first_vector;
    block_vector second_vector;
    s32 count;
    s32 error;
    block_request* split;  // the request the pair was cut from
};
blockreq_pair* blockreq_split(block_request* r, u32 first_sectors);
void blockreq_pair_release(blockreq_pair* p);
u32 blockreq_sector_offset(const block_request* r, u32 index, u32 offset);
// The request's physical segments. Nothing merges physically adjacent vectors yet, so each
// vector is one segment and the running count is exact.
inline u32 blockreq_segment_count(block_queue*, const block_request* r) { return r->segment_count; }

// A user's memory segment.
struct user_segment {
    uptr address;
    u32 length;
};
// A request over the user's segments, their pages pinned (writable when the device writes into
// memory), covering all of them or not made: -22 for no or wrapping or misaligned segments and
// for a queue that takes only part, -14 when not every page could be pinned, -12. The unmap
// dirties pages the device wrote and drops the pages and both references.
block_request* blockreq_map_user_iov(block_queue* q, block_device_record* device, const user_segment* segments,
                                     u32 n, bool write_to_memory, allocation_flags flags);
block_request* blockreq_map_user(block_queue* q, block_device_record* device, uptr address, u32 length,
                                 bool write_to_memory, allocation_flags flags);
void blockreq_user_unmap(block_request* r);
// A request over a kernel buffer in the linear map: -22 when the queue takes only part, -12.
block_request* blockreq_map_kernel(block_queue* q, void* address, u32 length, allocation_flags flags);
void blockreq_zero_fill(block_request* r);

// Pages a caller lends a copied request, the first used from `offset` on. Null-mapped: the
// device's data is not wanted back; from-user: the user's data is copied in even for a read.
struct blockreq_page_set {
    page_record** pages;
    u32 count;
    u32 offset;
    bool null_mapped;
    bool from_user;
};
// A request over kernel pages with the user's data copied in when the device reads memory:
// -22 for no or wrapping segments, -12 (more than 1024 segments, no memory, the page set ran
// out), -14 when the copy faulted. The finish copies a read's data back to the segments (-14 on
// a fault), frees what the request owns and drops it.
block_request* blockreq_copy_user_iov(block_queue* q, const blockreq_page_set* set, const user_segment* segments,
                                      u32 n, bool write_to_memory, allocation_flags flags);
block_request* blockreq_copy_user(block_queue* q, const blockreq_page_set* set, uptr address, u32 length,
                                  bool write_to_memory, allocation_flags flags);
int blockreq_copy_user_finish(block_request* r);
// The same over a kernel buffer (reading: the device's data lands in it when the request
// ends, after which the request is gone).
block_request* blockreq_copy_kernel(block_queue* q, void* address, u32 length, allocation_flags flags,
                                    bool reading);

// Submission helpers of the block layer (base/block).
block_queue* blockreq_queue(const block_request* r);

}  // namespace kern
