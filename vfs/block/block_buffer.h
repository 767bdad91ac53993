#pragma once
// Block buffers: one device block inside one cached page. The buffers of a page form a ring
// in ascending offset order, hanging off the page's private word (page flag 11 set, one page
// reference held by the ring).
//
//   page ──private──> [b0 @0] -> [b1 @1024] -> [b2 @2048] -> [b3 @3072] ─┐
//                        ^───────────────────────────────────────────────┘
#include "base/lib/list.h"
#include "base/types.h"
#include "memory/cache/page_cache.h"

namespace kern {

struct block_device_record;
struct block_buffer;
struct inode_record;

using buffer_done_fn = void (*)(block_buffer* b, int up_to_date);

struct block_buffer {
    u32 state;
    block_buffer* next_in_page;
    page_record* page;
    u64 block_number;
    u32 size;
    uptr data;
    block_device_record* device;
    buffer_done_fn completion;
    void* private_data;
    list_node inode_link;
    file_mapping_record* inode_mapping;
    s32 count;
};
static_assert(sizeof(block_buffer) == 56);
static_assert(offsetof(block_buffer, block_number) == 12);
static_assert(offsetof(block_buffer, size) == 20);
static_assert(offsetof(block_buffer, device) == 28);
static_assert(offsetof(block_buffer, inode_link) == 40);
static_assert(offsetof(block_buffer, count) == 52);

enum block_buffer_bit : u32 {
    bb_up_to_date = 0,
    bb_dirty = 1,
    bb_locked = 2,
    bb_submitted = 3,
    bb_ring_lock = 4,
    bb_mapped = 5,
    bb_fresh = 6,
    bb_reading = 7,
    bb_writing = 8,
    bb_delayed = 9,
    bb_boundary = 10,
    bb_write_failed = 11,
    bb_unwritten = 12,
    bb_quiet = 13,
};
constexpr u64 block_unassigned = ~0ull;

inline bool bb_test(const block_buffer* b, block_buffer_bit bit) { return __atomic_load_n(&b->state, __ATOMIC_ACQUIRE) & (1u << bit); }
inline void bb_set(block_buffer* b, block_buffer_bit bit) { __atomic_fetch_or(&b->state, 1u << bit, __ATOMIC_ACQ_REL); }
inline void bb_clear(block_buffer* b, block_buffer_bit bit) { __atomic_fetch_and(&b->state, ~(1u << bit), __ATOMIC_ACQ_REL); }
inline bool bb_test_set(block_buffer* b, block_buffer_bit bit) { return __atomic_fetch_or(&b->state, 1u << bit, __ATOMIC_ACQ_REL) & (1u << bit); }
inline bool bb_test_clear(block_buffer* b, block_buffer_bit bit) { return __atomic_fetch_and(&b->state, ~(1u << bit), __ATOMIC_ACQ_REL) & (1u << bit); }
// Sets the bits of `on` and clears those of `off` in one update, and in none when the state
// has them so already. The state before.
inline u32 bb_change(block_buffer* b, u32 on, u32 off) {
    u32 s = __atomic_load_n(&b->state, __ATOMIC_ACQUIRE);
    while ((s & on) != on || (s & off))
        if (__atomic_compare_exchange_n(&b->state, &s, (s | on) & ~off, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            break;
    return s;
}
inline void buffer_hold(block_buffer* b) { __atomic_fetch_add(&b->count, 1, __ATOMIC_ACQ_REL); }
inline u32 buffer_page_offset(const block_buffer* b) { return u32(b->data % page_size); }
inline void* buffer_address(const block_buffer* b) { return static_cast<char*>(page_address(b->page)) + buffer_page_offset(b); }

// Get-block callback: maps a file block to a device block in the buffer.
using get_block_fn = int (*)(inode_record* inode, u64 block, block_buffer* b, int create);

extern s32 buffer_count_limit;
extern u32 buffer_count_excessive;

block_buffer* buffer_get(block_device_record* dev, u64 block, u32 size);
block_buffer* buffer_find_cached(block_device_record* dev, u64 block, u32 size);
block_buffer* buffer_find_slow(block_device_record* dev, u64 block, u32 size);
block_buffer* buffer_read_block(block_device_record* dev, u64 block, u32 size);
void buffer_read_ahead(block_device_record* dev, u64 block, u32 size);
int buffer_read_submit_wait(block_buffer* b);
int buffer_uptodate_or_lock(block_buffer* b);
void buffer_lock(block_buffer* b);
bool buffer_trylock(block_buffer* b);
void buffer_unlock(block_buffer* b);
void buffer_wait_unlocked(block_buffer* b);
void buffer_mark_dirty(block_buffer* b);
// A write's commit of the buffer: up to date, no longer fresh and dirty in one update (none
// when it is so already), then marked dirty as buffer_mark_dirty marks it.
void buffer_commit_dirty(block_buffer* b);
void buffer_mark_dirty_for_inode(block_buffer* b, inode_record* inode);
int mapping_buffers_sync(file_mapping_record* m);
void inode_buffers_detach(inode_record* inode);
int inode_buffers_remove(inode_record* inode);
int inode_has_private_buffers(inode_record* inode);
void buffer_forget(block_buffer* b);
void buffer_release(block_buffer* b);
void buffer_alias_unmap(block_device_record* dev, u64 block);
// One request for the locked buffer: 0, -95 when the device refused the request type, or -12
// when no request could be had (the buffer's completion has then run with failure).
int buffer_submit(u32 mode, block_buffer* b);
void buffers_submit_batch(u32 mode, u32 n, block_buffer** array);
void buffer_write_dirty(block_buffer* b, u32 mode);
int buffer_sync_dirty_with_mode(block_buffer* b, u32 mode);
int buffer_sync_dirty(block_buffer* b);
void buffer_write_following_block(block_device_record* dev, u64 block, u32 size);
void buffer_init_callback(block_buffer* b, buffer_done_fn done, void* private_data);
void buffer_mark_async_write(block_buffer* b);

block_buffer* page_buffers_alloc(page_record* page, u32 size, bool retry);
void page_buffers_create(page_record* page, u32 size, u32 bits);
void page_buffers_attach_chain(page_record* page, block_buffer* chain);
// A locked page takes a chain of temporary buffers as its ring (their state kept, dirty
// added when the page is dirty).
void page_buffers_attach_temporary(page_record* page, block_buffer* chain);
u64 page_buffers_init_for_device(page_record* page, block_device_record* dev, u64 first_block);
int page_buffers_try_free(page_record* page);
int page_buffers_drop(page_record* page, block_buffer** out);
void page_buffers_invalidate(page_record* page, u32 offset);
int page_buffers_mark_dirty(page_record* page);
void page_mark_dirty_from_buffer(page_record* page, file_mapping_record* m, bool warn);
void buffer_chain_free(block_buffer* chain);  // a detached chain or ring
void buffer_lookup_caches_invalidate();

void buffer_read_done_sync(block_buffer* b, int ok);
void buffer_write_done_sync(block_buffer* b, int ok);
void buffer_async_read_done(block_buffer* b, int ok);
void buffer_async_write_done(block_buffer* b, int ok);
void buffer_read_done_keep(block_buffer* b, int ok);

}  // namespace kern
