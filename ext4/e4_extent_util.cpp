// The small helpers every extent-tree change uses: the one-extent cache, where new blocks
// should go, journal credits, the metadata estimate for delayed blocks, and the journal access
// of one path level (the root lives in the inode, so its "buffer" is the inode).
#include "base/assertion.h"
#include "ext4/e4_extent.h"
#include "ext4/e4_fs.h"
#include "ext4/e4_handle.h"
#include "ext4/e4_inode.h"
#include "ext4/e4_inode_env.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/superblock.h"

namespace kern {

// Keeps small per-inode hints beside the extent tree and hides the difference between the root and
// the deeper levels from code that changes it. The cached extent and the running metadata estimate
// both live in the in-memory inode under reservation_lock. A tree change asks for write access to
// a path level before touching it and marks the same level dirty afterwards.
void e4_ext_cache_put(inode_record* inode, u32 first, u32 length, u64 start) {
    KERN_ASSERT(length != 0);
    e4_inode_mem* ei = e4_i(inode);
    spinlock_guard guard(&ei->reservation_lock);
    ei->ext_cache = {first, length, start};
}

void e4_ext_cache_clear(inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    spinlock_guard guard(&ei->reservation_lock);
    ei->ext_cache = {};
}

bool e4_ext_cache_find(inode_record* inode, u32 block, u32* first, u32* length, u64* start) {
    e4_inode_mem* ei = e4_i(inode);
    spinlock_guard guard(&ei->reservation_lock);
    const e4_ext_cache& c = ei->ext_cache;
    // Length zero marks an empty cache, which is what clearing leaves. A hit may still be a hole,
    // stored with start 0, so callers must test the start. The sum is 64-bit because an extent
    // ending at block 2^32 would wrap to 0 in 32 bits.
    if (c.length == 0 || block < c.first || u64(block) >= u64(c.first) + c.length)
        return false;
    *first = c.first;
    *length = c.length;
    *start = c.start;
    return true;
}

// Aims for the physical place that keeps the file contiguous around the extent found: with block
// 100 at 5000, block 110 aims at 5010 and block 90 at 4990.
u64 e4_ext_goal(inode_record* inode, const e4_ext_path* path, u32 block) {
    if (path) {
        u32 depth = path[0].depth;
        const e4_ext_path* leaf = &path[depth];
        if (const e4_extent_leaf* ex = leaf->ext) {
            u64 start = e4_ext_start(ex);
            if (block > ex->first_block)
                return start + (block - ex->first_block);
            // An extent too near the volume's start to step back that far gives its own start, so
            // the subtraction cannot wrap.
            u64 back = ex->first_block - block;
            return start > back ? start - back : start;
        }
        // An empty leaf outside the inode draws the data near itself; an empty root has no buffer
        // and falls through to the inode's goal.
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
    e4_inode_mem* ei = e4_i(inode);
    u32 f = e4_ext_block_capacity(inode->sb->block_size);
    spinlock_guard guard(&ei->reservation_lock);
    if (ei->meta_estimate_len && block == ei->meta_estimate_last + 1) {
        u32 len = ei->meta_estimate_len;
        u64 f2 = u64(f) * f, f3 = f2 * f;
        // With f = 4, the first block of a run costs depth + 1, the next three cost 0, the fifth
        // (len 4) costs 1 for another leaf, and len 16 costs 2 because an index block fills as
        // well. At f3 the length returns to 0, so the next block starts a new run.
        u32 n = (len % f == 0) + (len % f2 == 0) + (len % f3 == 0);
        ei->meta_estimate_len = len % f3 == 0 ? 0 : len + 1;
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
    // The inode's own journalling flag counts only while delayed allocation is off.
    if (!(e4_i(inode)->flags & e4_inode_flag_journal_data) || (fs->mount_options & e4_opt_delalloc))
        return 1;
    return 0;
}

}  // namespace kern
