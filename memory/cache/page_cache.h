#pragma once
// The page cache: the data pages of a file by page index, in the mapping's radix tree.
//
// Lookups take no lock: under a read section they read the slot, raise the page's reference
// count only from a non-zero value, and read the slot again; a page freed or moved meanwhile
// is never returned. Every change of the tree, its tags and the page count is made under the
// tree lock with interrupts off (the end of write-back comes from interrupt context).
#include "base/lib/list.h"
#include "base/lib/radix_tree.h"
#include "base/spinlock.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"

namespace kern {

struct inode_record;
struct open_file;
struct file_mapping_record;
struct writeout_request;
struct block_buffer;
struct backing_device_record;

// Tags of the page tree.
constexpr u32 page_tag_dirty = 0;
constexpr u32 page_tag_writeback = 1;
constexpr u32 page_tag_towrite = 2;

// Mapping flag bits above the allocation flags.
constexpr u32 mapping_flag_eio = 1u << 25;
constexpr u32 mapping_flag_enospc = 1u << 26;
constexpr u32 mapping_flag_unevictable = 1u << 28;
constexpr u32 mapping_alloc_mask = (1u << 25) - 1;

// Result of the write-page operation: the page stays locked and active.
constexpr int write_page_activate = 0x80000;
// Result of the read-page operation: the page was truncated meanwhile.
constexpr int read_page_truncated = 0x80001;

// Page indexes are 32 bits wide: no cache holds a byte at 2^44 or beyond. A 64-bit position
// is checked against this before it becomes an index, or the index would wrap to the start.
constexpr u64 page_cache_byte_limit = u64(1) << (32 + page_shift);
// The page index of a byte position; false (the index untouched) when no index reaches it.
inline bool page_index_of(s64 pos, u32* index) {
    if (pos < 0 || u64(pos) >= page_cache_byte_limit) return false;
    *index = u32(u64(pos) >> page_shift);
    return true;
}
// The page index of the last byte of a range, capped at the last index (negative: every page).
inline u32 page_index_last_of(s64 end) {
    return end < 0 || u64(end) >= page_cache_byte_limit ? 0xffffffffu : u32(u64(end) >> page_shift);
}
// The pages that hold `size` bytes, capped at the number of indexes there are.
inline u32 page_count_of_size(s64 size) {
    if (size <= 0) return 0;
    u64 n = (u64(size) + (1u << page_shift) - 1) >> page_shift;
    return n > 0xffffffffu ? 0xffffffffu : u32(n);
}

using page_slot_tree = radix_root;

// The progress of one segment of a buffered read.
struct read_progress {
    u32 copied;        // bytes copied so far
    u32 wanted;        // bytes still wanted
    uptr user_address; // where the next byte goes
    s32 error;
};

// A write-out request. Its first word is the synchronisation mode.
struct writeout_request {
    u32 sync_mode;          // 0 do not wait, 1 wait for all
    s32 pages_to_write;     // budget
    s32 pages_skipped;
    s64 range_start;        // bytes, inclusive
    s64 range_end;
    u32 flags;              // writeout_flag_*
};
constexpr u32 writeout_flag_periodic = 0x1;
constexpr u32 writeout_flag_background = 0x2;
constexpr u32 writeout_flag_tag_pages = 0x4;
constexpr u32 writeout_flag_for_reclaim = 0x8;
// Start at the mapping's write-back cursor and wrap: successive partial passes cover the file.
constexpr u32 writeout_flag_cyclic = 0x10;
// A waiting write-out on behalf of sync or the flusher: its wait leaves the file's error to
// the file's own fsync.
constexpr u32 writeout_flag_keep_error = 0x40;
constexpr u32 writeout_none = 0;
constexpr u32 writeout_all = 1;

struct file_mapping_operation_table {
    int (*write_page)(page_record* page, writeout_request* wbc);
    int (*read_page)(void* file, page_record* page);
    int (*write_pages)(file_mapping_record* mapping, writeout_request* wbc);
    int (*set_page_dirty)(page_record* page);
    int (*read_pages)(open_file* file, file_mapping_record* mapping, list_node* pages, u32 count);
    int (*write_begin)(open_file* file, file_mapping_record* mapping, s64 pos, u32 len, u32 flags,
                       page_record** page, void** private_word);
    int (*write_end)(open_file* file, file_mapping_record* mapping, s64 pos, u32 len, u32 copied,
                     page_record* page, void* private_word);
    u64 (*block_map)(file_mapping_record* mapping, u64 block);
    void (*invalidate_page)(page_record* page, u32 offset);
    int (*release_private)(page_record* page, allocation_flags flags);
    void (*page_freed)(page_record* page);
    long (*direct_io)(int rw, void* request, const void* segments, s64 pos, u32 count);
    void* direct_access;
    void* migrate_page;
    int (*launder_page)(page_record* page);
    int (*partially_up_to_date)(page_record* page, read_progress* progress, u32 offset);
};

struct region_index_root {
    void* root;
    u16 index_bits;
    u16 first_index;
};

struct file_mapping_record {
    inode_record* owner;
    page_slot_tree pages;
    spinlock tree_lock;
    u32 writable_region_count;
    region_index_root region_index;
    list_node nonlinear_regions;
    sleeping_mutex region_mutex;
    u32 page_count;
    u32 writeback_cursor;
    const file_mapping_operation_table* ops;
    u32 flags;
    backing_device_record* backing_device;
    spinlock private_lock;
    list_node private_list;
    file_mapping_record* associated_mapping;
};

void file_mapping_init(file_mapping_record* m, inode_record* owner, allocation_flags flags,
                       const file_mapping_operation_table* ops);
// Page-cache pages are reached by their linear address (buffers, page I/O, directory blocks,
// the RAM disk): never from high memory.
inline allocation_flags mapping_alloc_flags(const file_mapping_record* m) {
    return m->flags & mapping_alloc_mask & ~allocation_flags(alloc_highmem);
}
inline void mapping_set_error(file_mapping_record* m, int err) {
    if (err)
        __atomic_fetch_or(&m->flags, err == -enospc ? mapping_flag_enospc : mapping_flag_eio, __ATOMIC_RELAXED);
}
// The owner word of a page: its file mapping, or null (or an anonymous owner, bit 0).
inline file_mapping_record* page_mapping(const page_record* p) {
    uptr o = reinterpret_cast<uptr>(__atomic_load_n(&p->owner, __ATOMIC_ACQUIRE));
    return (o & 1) ? nullptr : reinterpret_cast<file_mapping_record*>(o);
}
// Whether the mapping's dirty pages count towards the dirty limits (memory-only file systems'
// do not: they are never written anywhere).
bool mapping_accounts_dirty(const file_mapping_record* m);
// A dirty page of an accounting mapping stops counting as dirty (cleaned, cancelled, removed):
// the zone's and the device's counts.
void page_dirty_uncount(page_record* page, file_mapping_record* m);
inline bool page_has_buffers(const page_record* p) { return page_flag_test(p, pg_private); }
inline block_buffer* page_first_buffer(const page_record* p) { return reinterpret_cast<block_buffer*>(p->private_word); }

// Lookups: the page comes back with one extra reference.
page_record* page_cache_find(file_mapping_record* m, u32 index);
page_record* page_cache_find_locked(file_mapping_record* m, u32 index);
u32 page_cache_find_batch(file_mapping_record* m, u32 first, u32 max, page_record** out);
u32 page_cache_find_tagged_batch(file_mapping_record* m, u32* index, u32 tag, u32 max, page_record** out);
u32 page_cache_find_contiguous(file_mapping_record* m, u32 first, u32 max, page_record** out);
bool mapping_has_tag(file_mapping_record* m, u32 tag);

int page_cache_insert(page_record* page, file_mapping_record* m, u32 index, allocation_flags flags);
int page_cache_insert_lru(page_record* page, file_mapping_record* m, u32 index, allocation_flags flags);
// page_cache_insert_lru for pages[0..n), each at its own index (set by the caller), in that order:
// the pages that share a tree leaf go in under one preload and one hold of the tree lock.
// results[i] is what page_cache_insert_lru would have returned for pages[i]. The caller keeps
// its reference to pages[0..keep); the cache takes over the caller's reference to each later
// page it inserts (one not inserted keeps it, for the caller to drop). The pages come fresh
// from the allocator, unlocked and in no tree: their lock bits are set without a locked update.
void page_cache_insert_lru_run(page_record* const* pages, u32 n, file_mapping_record* m, allocation_flags flags,
                               int* results, u32 keep);
// The memory statistic of the in-memory file system's pages: cached, but not reclaimable.
constexpr int stat_shmem = 23;
// A page entering (+1) or leaving (-1) a file's cache: the file-page statistic, and the
// in-memory file system's one for swap-backed pages.
void page_cache_count(page_record* page, int delta);
void page_cache_remove(page_record* page);   // tree lock held
void page_cache_delete(page_record* page);
// Puts `fresh` in place of the locked cached page `old` (same mapping and index), releasing
// the tree's reference on old: 0 or the preload error.
int page_cache_replace(page_record* old, page_record* fresh, allocation_flags flags);
page_record* page_cache_lookup_or_add(file_mapping_record* m, u32 index, allocation_flags flags);
page_record* page_cache_grab_nowait(file_mapping_record* m, u32 index);
int page_release_private(page_record* page, allocation_flags flags);

// The page lock (bit 0) and waits on page bits.
inline bool page_trylock(page_record* p) {
    return !(__atomic_fetch_or(&p->flags, page_flag(pg_locked), __ATOMIC_ACQUIRE) & page_flag(pg_locked));
}
void page_lock_wait(page_record* page);
inline void page_lock(page_record* p) {
    if (!page_trylock(p))
        page_lock_wait(p);
}
// Killable forms: 0, or -4 when a signal is pending (the page left as it was).
int page_lock_wait_killable(page_record* page);
inline int page_lock_killable(page_record* p) { return page_trylock(p) ? 0 : page_lock_wait_killable(p); }
int page_unlock_wait_killable(page_record* page);
// Links a wait entry at the head of the queue that the page's lock bit wakes.
struct wait_entry_record;
void page_wait_queue_add(page_record* page, wait_entry_record* entry);
void page_unlock_and_wake(page_record* page);
void page_bit_clear_wait(page_record* page, u32 bit);

// Write-back state of a page.
void page_writeback_begin(page_record* page);
// A locked page about to be written: the failure of an earlier write was reported already (or
// waits on the mapping), and the page's error bit speaks of this write from now on.
inline void page_error_clear_for_write(page_record* page) {
    if (page_flag_test(page, pg_error))
        page_flag_clear(page, pg_error);
}
void page_writeback_finish(page_record* page);
// For locked pages of one mapping: page_dirty_clear_before_io then page_writeback_begin for
// each, with every tag under one hold of the tree lock.
void page_writeback_begin_run(page_record* const* pages, u32 n);
// page_writeback_finish for each page, those of one mapping under one hold of its tree lock.
void page_writeback_finish_run(page_record* const* pages, u32 n);
// Tags and accounts a page that just became dirty (page dirty bit already set).
void page_dirty_tag(page_record* page, file_mapping_record* m);

// A run of pages a write call dirties one after another: while the running task has a run
// open on a mapping, page_dirty_tag of the page the run awaits (its next page, named just
// before write-end) only keeps the page, referenced; flushing tags and counts the kept pages
// and marks the inode's pages dirty under one hold of the tree lock. The caller flushes when
// the run is full and before the call returns, so nothing waits past the write's end.
constexpr u32 dirty_tag_run_capacity = 32;  // half a bottom node of the tree a flush
struct dirty_tag_run {
    file_mapping_record* mapping;
    page_record* awaited;
    void* outer;   // the run this one hides (a write nested inside another), restored at the end
    u32 count;
    page_record* pages[dirty_tag_run_capacity];
};
void dirty_tag_run_open(dirty_tag_run* run, file_mapping_record* m);
inline void dirty_tag_run_await(dirty_tag_run* run, page_record* page) {
    run->awaited = run->count < dirty_tag_run_capacity ? page : nullptr;
}
void dirty_tag_run_flush(dirty_tag_run* run);
// Flushes and closes the run (the task's earlier run, if any, is open again).
void dirty_tag_run_close(dirty_tag_run* run);
// Clears a locked page's dirty state before it is written; whether it was dirty.
bool page_dirty_clear_before_io(page_record* page);
int page_mark_dirty(page_record* page);
// The page's own dirty bit and tag, without its mapping's set-dirty operation (for that
// operation itself to use).
int page_mark_dirty_page_only(page_record* page);
// A page that write-back passes over: counted as skipped and dirty again (the page only, not
// its buffers); whether it became dirty now.
int page_dirty_again_for_writeback(writeout_request* wbc, page_record* page);

// Write-out and waits (byte positions, inclusive end).
int mapping_writeout_control(file_mapping_record* m, s64 start, s64 end, u32 mode);
int mapping_writeout_all(file_mapping_record* m);
int mapping_writeout_range(file_mapping_record* m, s64 start, s64 end);
int mapping_writeout_start(file_mapping_record* m);
// The waits a file's own fsync, msync or range sync use: they take the file's write-back
// error (-5 before -28), so that it is reported once.
int mapping_wait_writeback_range(file_mapping_record* m, s64 start, s64 end);
int mapping_wait_writeback(file_mapping_record* m);
// The waits of sync, syncfs, the flusher and journal commits: every page under write-back in
// the range is waited for and the error is told but stays for the file's own fsync.
int mapping_wait_writeback_range_keep(file_mapping_record* m, s64 start, s64 end);
int mapping_wait_writeback_keep(file_mapping_record* m);
// The error the mapping holds for its next waiter (-5, -28 or 0), left in place.
int mapping_error_pending(const file_mapping_record* m);
int mapping_writeout_wait_range(file_mapping_record* m, s64 start, s64 end);
int mapping_writeout_wait(file_mapping_record* m);
// Walks the dirty pages of the request's range in index order, calling the callback with each
// locked dirty page (dirty state still set); 0 or the first error.
using page_write_callback = int (*)(page_record* page, writeout_request* wbc, void* data);
int mapping_write_dirty_pages(file_mapping_record* m, writeout_request* wbc, page_write_callback cb, void* data);
// The same walk for a callback that may keep pages it was given locked: before_wait(data) lets
// them go before the walk sleeps on another page's lock or write-back.
int mapping_write_dirty_pages_holding(file_mapping_record* m, writeout_request* wbc, page_write_callback cb,
                                      void (*before_wait)(void*), void* data);
int mapping_writepages_generic(file_mapping_record* m, writeout_request* wbc);

}  // namespace kern
