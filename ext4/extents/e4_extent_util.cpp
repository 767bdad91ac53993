// The small helpers every extent-tree change uses: the one-extent cache, where new blocks
// should go, journal credits, the metadata estimate for delayed blocks, and the journal access
// of one path level (the root lives in the inode, so its "buffer" is the inode).
#include "base/assertion.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/extents/e4_extent_trace.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "irq_time/time/seq_count.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Writers hold the reservation lock; lookups read the cache without it and retry when a writer
// changed it meanwhile (every lookup asks the cache first, so it must be cheap).
void cache_store(e4_inode_mem* ei, u32 first, u32 length, u64 start, u32 gap) {
    e4_ext_cache& c = ei->ext_cache;
    spinlock_guard guard(&ei->reservation_lock);
    seq_write_begin(&c.seq);
    __atomic_store_n(&c.first, first, __ATOMIC_RELAXED);
    __atomic_store_n(&c.length, length, __ATOMIC_RELAXED);
    __atomic_store_n(&c.start_low, u32(start), __ATOMIC_RELAXED);
    __atomic_store_n(&c.start_high, u32(start >> 32), __ATOMIC_RELAXED);
    __atomic_store_n(&c.gap, gap, __ATOMIC_RELAXED);
    seq_write_end(&c.seq);
}

}  // namespace

void e4_ext_cache_put(inode_record* inode, u32 first, u32 length, u64 start, u32 gap) {
    KERN_ASSERT(length != 0);
    KERN_ASSERT(start || !gap);
    tracepoint_fire(tracepoint_e4_ev_extent_cache_put, static_cast<const inode_record*>(inode), first, length, start);
    cache_store(e4_i(inode), first, length, start, gap);
}

void e4_ext_cache_clear(inode_record* inode) { cache_store(e4_i(inode), 0, 0, 0, 0); }

bool e4_ext_cache_find(inode_record* inode, u32 block, u32* first, u32* length, u64* start) {
    const e4_ext_cache& c = e4_i(inode)->ext_cache;
    u32 f, n, gap;
    u64 s;
    for (;;) {
        u32 seq = seq_read_begin(&c.seq);
        f = __atomic_load_n(&c.first, __ATOMIC_RELAXED);
        n = __atomic_load_n(&c.length, __ATOMIC_RELAXED);
        s = __atomic_load_n(&c.start_low, __ATOMIC_RELAXED) |
            u64(__atomic_load_n(&c.start_high, __ATOMIC_RELAXED)) << 32;
        gap = __atomic_load_n(&c.gap, __ATOMIC_RELAXED);
        if (!seq_read_retry(&c.seq, seq))
            break;
    }
    if (n == 0 || block < f)
        return false;
    u64 end = u64(f) + n;
    if (block >= end) {
        if (block >= end + gap)
            return false;
        *first = u32(end);
        *length = gap;
        *start = 0;
        return true;
    }
    *first = f;
    *length = n;
    *start = s;
    return true;
}

u64 e4_ext_goal(inode_record* inode, const e4_ext_path* path, u32 block) {
    if (path) {
        u32 depth = path[0].depth;
        const e4_ext_path* leaf = &path[depth];
        if (const e4_extent_leaf* ex = leaf->ext) {
            u64 start = e4_ext_start(ex);
            if (block > ex->first_block)
                return start + (block - ex->first_block);
            u64 back = ex->first_block - block;
            return start > back ? start - back : start;
        }
        if (leaf->buffer)
            return leaf->buffer->block_number;
    }
    return e4_env_inode_goal(inode);
}

s32 e4_ext_single_credits(inode_record* inode, u32 blocks, const e4_ext_path* path) {
    if (path) {
        u32 depth = path[0].depth;
        const e4_extent_header* h = path[depth].header;
        // Room in the leaf: the leaf, the bitmap, the descriptor, the inode, the superblock,
        // the quota files.
        if (h && h->entries < h->max_entries)
            return 8;
    }
    return e4_chunk_credits(inode, blocks);
}

s32 e4_ext_index_credits(inode_record* inode, u32, int chunk) {
    u32 depth = e4_ext_tree_depth(e4_i(inode)->block_map);
    return s32(chunk ? depth * 2 : depth * 3);
}

u32 e4_ext_meta_amount(inode_record* inode, u32 block) {
    spinlock_guard guard(&e4_i(inode)->reservation_lock);
    return e4_ext_meta_amount_locked(inode, block);
}

u32 e4_ext_meta_amount_locked(inode_record* inode, u32 block) {
    e4_inode_mem* ei = e4_i(inode);
    u32 f = e4_ext_block_capacity(inode->sb->block_size);
    if (ei->meta_estimate_len && block == ei->meta_estimate_last + 1) {
        u32 len = ei->meta_estimate_len;
        u64 f2 = u64(f) * f, f3 = f2 * f;
        // Every page written asks this: the higher capacities are multiples of the lower, so
        // they are tried only where the lower divides (one remainder in most calls), and
        // 32-bit remainders where the capacities fit (all but the largest blocks).
        bool top = false;
        u32 n = 0;
        if (len % f == 0) {
            n = 1;
            if (f2 <= 0xffffffffull ? len % u32(f2) == 0 : len % f2 == 0) {
                n = 2;
                top = f3 <= 0xffffffffull ? len % u32(f3) == 0 : len % f3 == 0;
                n += top;
            }
        }
        ei->meta_estimate_len = top ? 0 : len + 1;
        ei->meta_estimate_last = block;
        return n;
    }
    ei->meta_estimate_len = 1;
    ei->meta_estimate_last = block;
    return e4_ext_tree_depth(ei->block_map) + 1;
}

int e4_ext_write_access(journal2_handle* h, inode_record*, e4_ext_path* level) {
    if (!level->buffer)
        return 0;
    return E4_JNL_WRITE_ACCESS(h, level->buffer);
}

int e4_ext_level_dirty(journal2_handle* h, inode_record* inode, e4_ext_path* level) {
    if (!level->buffer)
        return e4_inode_mark_dirty(h, inode);
    return E4_JNL_DIRTY_METADATA(h, inode, level->buffer);
}

void e4_ext_setup(superblock_record*) {}
void e4_ext_teardown(superblock_record*) {}

int e4_data_not_journalled(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    if (!fs->journal)
        return 1;
    if (!mode_is_regular(inode->mode))
        return 0;
    u32 mode = e4_data_mode(fs);
    KERN_ASSERT(mode != 0);
    if (mode == e4_opt_data_journal)
        return 0;
    if (!(e4_i(inode)->flags & e4_inode_flag_journal_data) || (fs->mount_options & e4_opt_delalloc))
        return 1;
    return 0;
}

}  // namespace kern
