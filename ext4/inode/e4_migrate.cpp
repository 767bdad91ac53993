// Turning a block-mapped file into an extent-mapped one in place. The block map is walked
// twice: first to check every block of pointers and count the runs (nothing changes when a
// pointer lies outside the data space), then to build the extents in a temporary inode,
// whose 60-byte root is swapped into the file at the end; the old pointer blocks are freed.
//
// All of it is one transaction. The temporary tree names the file's data blocks, so it must
// never reach the disk without the swap: an unlinked inode the checker or the next mount
// finds in a committed state would have its blocks, the file's data, freed.
//
//   12 direct | indirect -> p | double -> p x p | triple -> p x p x p   (p = block size / 4)
//        \__________ runs of consecutive blocks ____________/ -> extents of <= 32768 blocks
#include "base/assertion.h"
#include "base/lib/string.h"
#include "ext4/inode/e4_aops.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/extents/e4_extent.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"

namespace kern {

void (*e4_migrate_swap_hook)(inode_record* inode) = nullptr;

namespace {

// The run being collected (first_phys 0: none open).
struct migrate_run {
    u32 first, last;
    u64 first_phys, last_phys;
};

struct walker {
    inode_record* inode;  // the block-mapped file
    u32 per_block;
    u64 current;  // the logical block the next pointer maps
    migrate_run run;
    // Counting pass.
    u32 runs, pointer_blocks;
    // Building pass (null while counting).
    journal2_handle* h;
    inode_record* tmp;
    e4_ext_path* path;
};

// Keeps `credits` in the handle without leaving the transaction: 0, or -28 when the
// transaction cannot grow.
int credits_keep(journal2_handle* h, s32 credits) {
    if (!e4_env_real_handle(h) || e4_env_handle_credits(h) >= credits)
        return 0;
    return e4_env_handle_extend(h, credits) == 0 ? 0 : -enospc;
}

int run_finish(walker* w) {
    migrate_run& r = w->run;
    if (!r.first_phys)
        return 0;
    u32 length = r.last - r.first + 1;
    u64 start = r.first_phys;
    r.first_phys = 0;
    if (!w->h) {
        ++w->runs;
        return 0;
    }
    e4_extent_leaf ext{};
    ext.first_block = r.first;
    e4_ext_length_set(&ext, length, false);
    e4_ext_start_set(&ext, start);
    e4_ext_path* p = e4_ext_find_path(w->tmp, ext.first_block, w->path);
    if (is_err(p))
        return int(ptr_err(p));
    int err = credits_keep(w->h, e4_ext_single_credits(w->tmp, length, p));
    if (!err)
        err = e4_ext_insert(w->h, w->tmp, p, &ext, 0);
    e4_ext_path_release(p);
    return err;
}

int block_feed(walker* w, u64 phys) {
    migrate_run& r = w->run;
    u64 logical = w->current++;
    if (logical > e4_ext_no_block - 1)
        return -efbig;
    if (r.first_phys && r.last - r.first + 1 < ext_extent_init_max && phys == r.last_phys + 1 &&
        logical == u64(r.last) + 1) {
        r.last = u32(logical);
        r.last_phys = phys;
        return 0;
    }
    if (int err = run_finish(w))
        return err;
    r = {u32(logical), u32(logical), phys, phys};
    return 0;
}

u64 span_of(walker* w, u32 level) {
    u64 span = 1;
    for (u32 i = 0; i < level; ++i)
        span *= w->per_block;
    return span;
}

// A block of pointers at `level` (1: pointers to data), checked before any of it is used.
int level_walk(walker* w, u32 block, u32 level) {
    if (!block) {
        w->current += span_of(w, level);
        return 0;
    }
    e4_fs_geometry geo = e4_env_geometry(w->inode);
    block_buffer* b = buffer_read_block(geo.device, block, geo.block_size);
    if (!b) {
        e4_env_inode_error(w->inode, "e4_migrate_to_extents", block, "pointer block unreadable");
        return -eio;
    }
    const u32* slots = static_cast<const u32*>(buffer_address(b));
    int err = e4_env_blockref_check(w->inode, "e4_migrate_to_extents", slots, w->per_block);
    if (!w->h)
        ++w->pointer_blocks;
    for (u32 i = 0; i < w->per_block && !err; ++i) {
        if (level == 1) {
            if (slots[i])
                err = block_feed(w, slots[i]);
            else
                ++w->current;
        } else {
            err = level_walk(w, slots[i], level - 1);
        }
    }
    buffer_release(b);
    return err;
}

int map_walk(walker* w) {
    const u32* map = e4_i(w->inode)->block_map;
    if (int err = e4_env_blockref_check(w->inode, "e4_migrate_to_extents", map, ext_block_map_words))
        return err;
    w->current = 0;
    w->run = {};
    for (u32 i = 0; i < ext_direct_blocks; ++i) {
        if (map[i]) {
            if (int err = block_feed(w, map[i]))
                return err;
        } else {
            ++w->current;
        }
    }
    for (u32 level = 1; level <= 3; ++level)
        if (int err = level_walk(w, map[ext_single_indirect + level - 1], level))
            return err;
    return run_finish(w);
}

// Frees a block of pointers and, above level 1, the blocks of pointers below it.
int pointer_tree_free(journal2_handle* h, inode_record* inode, u32 block, u32 level) {
    if (!block)
        return 0;
    if (level > 1) {
        e4_fs_geometry geo = e4_env_geometry(inode);
        block_buffer* b = buffer_read_block(geo.device, block, geo.block_size);
        if (!b)
            return -eio;
        const u32* slots = static_cast<const u32*>(buffer_address(b));
        int err = 0;
        for (u32 i = 0; i < geo.block_size / 4 && !err; ++i)
            err = pointer_tree_free(h, inode, slots[i], level - 1);
        buffer_release(b);
        if (err)
            return err;
    }
    if (int err = credits_keep(h, 3))
        return err;
    e4_env_blocks_free(h, inode, block, 1, e4_free_metadata | e4_free_forget);
    return 0;
}

// Frees the index and leaf blocks under `header` (at `depth`) of the temporary tree.
int tree_blocks_free(journal2_handle* h, inode_record* tmp, e4_extent_header* header) {
    if (header->depth == 0)
        return 0;
    e4_fs_geometry geo = e4_env_geometry(tmp);
    e4_extent_index* ix = e4_ext_first_index(header);
    for (u32 i = 0; i < header->entries; ++i, ++ix) {
        u64 child = e4_ext_child(ix);
        block_buffer* b = buffer_read_block(geo.device, child, geo.block_size);
        if (!b)
            return -eio;
        int err = tree_blocks_free(h, tmp, static_cast<e4_extent_header*>(buffer_address(b)));
        buffer_release(b);
        if (!err)
            err = credits_keep(h, 3);
        if (err)
            return err;
        e4_env_blocks_free(h, tmp, child, 1, e4_free_metadata | e4_free_forget);
    }
    return 0;
}

// Credits for the whole migration in one handle: the tree's nodes with their bitmaps and
// descriptors, the freed pointer blocks likewise, both inodes and the temporary inode's
// allocation and release.
s32 migrate_credits(inode_record* inode, u32 runs, u32 pointer_blocks) {
    u32 cap = e4_ext_block_capacity(inode->sb->block_size);
    u64 nodes = 0;
    for (u64 level = runs; level > ext_extent_root_entries;) {
        level = (level + cap - 1) / cap;
        nodes += level + 1;  // and the copy of the root when the tree grows
    }
    u64 credits = 3 * nodes + 3 * u64(pointer_blocks) + 24;
    return credits > 0x7FFFFFF ? 0x7FFFFFF : s32(credits);
}

}  // namespace

int e4_migrate_to_extents(inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    if (!e4_env_has_extents_feature(inode) || e4_has_extents(ei))
        return -einval;
    if (!mode_is_regular(inode->mode) && !mode_is_link(inode->mode))
        return -einval;
    if (mode_is_link(inode->mode) && !e4_truncate_allowed(inode))
        return 0;  // a fast link's text is no block map
    if (e4_state_test(ei, e4_state_migrating))
        return -eagain;
    walker w{};
    w.inode = inode;
    w.per_block = inode->sb->block_size / 4;
    // First pass: every pointer block checked and the runs counted, before anything changes.
    rw_sem_read(&ei->data_sem);
    int err = map_walk(&w);
    rw_sem_release_read(&ei->data_sem);
    if (err)
        return err;
    journal2_handle* h = e4_env_handle_start(inode, migrate_credits(inode, w.runs, w.pointer_blocks));
    if (is_err(h))
        return int(ptr_err(h));
    superblock_record* sb = inode->sb;
    e4_fs_info* fs = e4_sb(sb);
    u32 goal = ((inode->number - 1) / fs->inodes_per_group) * fs->inodes_per_group + 1;
    u32 owner[2] = {inode->owner, inode->group};
    inode_record* tmp = e4_inode_new(h, sb->root->inode, inode_mode_regular, nullptr, goal, owner);
    if (is_err(tmp)) {
        e4_env_handle_stop(h, "e4_migrate_to_extents");
        return int(ptr_err(tmp));
    }
    e4_inode_mem* ti = e4_i(tmp);
    inode_size_write(tmp, inode_size_read(inode));
    inode_link_clear(tmp);
    ti->flags |= ext_iflag_extents;
    err = e4_ext_root_setup(h, tmp);
    rw_sem_read(&ei->data_sem);
    e4_state_set(ei, e4_state_migrating);
    rw_sem_release_read(&ei->data_sem);
    if (!err) {
        w.path = static_cast<e4_ext_path*>(
            sized_alloc(sizeof(e4_ext_path) * e4_ext_path_levels, alloc_kernel | alloc_zero));
        err = w.path ? 0 : -enomem;
    }
    if (!err) {
        w.h = h;
        w.tmp = tmp;
        w.runs = 0;
        rw_sem_read(&ei->data_sem);
        err = map_walk(&w);
        rw_sem_release_read(&ei->data_sem);
    }
    if (w.path)
        object_free(w.path);
    if (!err && e4_migrate_swap_hook)
        e4_migrate_swap_hook(inode);
    u32 old_map[ext_block_map_words];
    bool swapped = false;
    if (!err) {
        rw_sem_write(&ei->data_sem);
        // A block allocated since the walk is not in the new tree.
        if (!e4_state_test(ei, e4_state_migrating)) {
            err = -eagain;
        } else {
            e4_state_clear(ei, e4_state_migrating);
            memcpy(old_map, ei->block_map, sizeof old_map);
            memcpy(ei->block_map, ti->block_map, sizeof ei->block_map);
            ei->flags |= ext_iflag_extents;
            e4_ext_cache_clear(inode);
            {
                spinlock_guard guard(&inode->lock);
                inode->blocks += tmp->blocks;
            }
            swapped = true;
        }
        rw_sem_release_write(&ei->data_sem);
    }
    e4_state_clear(ei, e4_state_migrating);
    if (!swapped) {
        // The temporary tree goes, data untouched.
        int e = tree_blocks_free(h, tmp, e4_ext_root_header(ti->block_map));
        if (!err)
            err = e;
    }
    // The temporary inode keeps nothing, in the swap's own transaction.
    {
        spinlock_guard guard(&tmp->lock);
        tmp->blocks = 0;
    }
    inode_size_write(tmp, 0);
    ti->disk_size = 0;
    int e = e4_ext_root_setup(h, tmp);
    if (!err && !swapped)
        err = e;
    if (swapped) {
        e4_inode_mark_dirty(h, inode);
        for (u32 level = 1; level <= 3; ++level) {
            int fe = pointer_tree_free(h, inode, old_map[ext_single_indirect + level - 1], level);
            if (fe && !err) {
                e4_env_inode_error(inode, "e4_migrate_to_extents", 0, "old pointer blocks not freed (%d)", fe);
                err = fe;
            }
        }
        e4_inode_mark_dirty(h, inode);
    }
    inode_new_unlock(tmp);
    inode_put(tmp);
    // Direct transfers are for block-mapped files only: an extent file takes the other table.
    if (swapped && mode_is_regular(inode->mode))
        e4_data_ops_choose(inode);
    int stop = e4_env_handle_stop(h, "e4_migrate_to_extents");
    return err ? err : stop;
}

}  // namespace kern
