// ext2 block mapping of an inode's file blocks through its indirect tree, allocating the
// missing part of a branch when asked.
//
// A branch is the chain of slots from the inode's own map down to the data block's slot:
//
//   link 0: inode map[13] = 900 ─> link 1: block 900 [5] = 901 ─> link 2: block 901 [7] = 0
//                                                                   └ first missing link
//
// Lookups walk without the truncate mutex and check, under the map's read lock, that every
// slot of the chain still holds its key; a truncation that changed it makes them walk again.
#include "core/process/task_record.h"
#include "extfs/ext2/e2_alloc_map.h"
#include "extfs/ext2/e2_block_map.h"
#include "extfs/ext2/e2_inode.h"
#include "vfs/block/block_buffer.h"

namespace kern {

// Maps a run of file blocks to device blocks and describes it in the result buffer.
// e2_block_map_cb turns the buffer's byte size into a block count for e2_map_blocks, which walks
// with e2_ind_branch_get and hands a complete chain to e2_mapped_run. To fill a hole it takes the
// truncate mutex, checks the chain again, allocates through e2_branch_blocks_new, fills the new
// pointer blocks and only then stores the slot that makes them reachable, under the map's write
// lock. The chain's links own their buffer references until e2_chain_release drops them.
bool e2_chain_verified(e2_mem_inode* ei, const e2_chain_link* from, const e2_chain_link* to) {
    rwlock_read_acquire(&ei->map_lock);
    bool ok = true;
    for (const e2_chain_link* p = from; p <= to && ok; ++p)
        ok = __atomic_load_n(p->slot, __ATOMIC_RELAXED) == p->key;
    rwlock_read_release(&ei->map_lock);
    return ok;
}

// Clears each pointer it releases, so a chain may be released twice, and links the walk did not
// reach are skipped as null. The link at last is included.
void e2_chain_release(e2_chain_link* chain, e2_chain_link* last) {
    for (e2_chain_link* p = chain; p <= last; ++p)
        if (p->buffer) {
            buffer_release(p->buffer);
            p->buffer = nullptr;
        }
}

// Picks where the allocator starts looking: after the last allocated block if the file grows in
// sequence, else at the nearest block named before this slot in the same holder, else at the
// pointer block itself, else in the inode's group.
u32 e2_block_goal(inode_record* inode, u32 block, e2_chain_link* partial) {
    e2_mem_inode* ei = e2_i(inode);
    e2_fs_info* fs = e2_sb(inode->sb);
    if (ei->alloc && ei->alloc->last_logical + 1 == block && ei->alloc->last_physical)
        return ei->alloc->last_physical + 1;
    const u32* start = partial->buffer ? static_cast<const u32*>(buffer_address(partial->buffer)) : ei->block_map;
    for (const u32* p = partial->slot - 1; p >= start; --p)
        if (*p)
            return *p;
    if (partial->buffer)
        return u32(partial->buffer->block_number);
    // Processes start in different sixteenths of the group: with 8192 blocks per group, thread
    // group 35 gives 3 * 512 = 1536.
    u32 colour = (u32(current_task() ? current_task()->thread_group_id : 0) % 16) * (fs->blocks_per_group / 16);
    return e2_group_first_block(fs, ei->block_group) + colour;
}

namespace {

void map_result(e2_fs_info* fs, block_buffer* result, u32 block, u32 count, u32 boundary) {
    result->device = fs->device;
    result->block_number = block;
    result->size = fs->block_size;
    bb_set(result, bb_mapped);
    // boundary counts the slots after the first, so a run of boundary + 1 blocks takes in the last
    // slot of its holder.
    if (count > boundary)
        bb_set(result, bb_boundary);
}

}  // namespace

u32 e2_block_path_compute(inode_record* inode, s64 block, u32 offsets[4], u32* boundary) {
    return e2_block_path_compute_bits(inode->block_bits, block, offsets, boundary);
}

// Returns null when the whole branch is mapped, else the link where the walk stopped. *err then
// tells a hole (0) from a failed read or bad pointer (-eio) and a changed chain (-eagain). Buffers
// already in the chain stay referenced for the caller to release.
e2_chain_link* e2_ind_branch_get(inode_record* inode, u32 depth, const u32* offsets, e2_chain_link* chain, int* err) {
    e2_mem_inode* ei = e2_i(inode);
    e2_fs_info* fs = e2_sb(inode->sb);
    *err = 0;
    e2_chain_link* p = chain;
    p->slot = &ei->block_map[offsets[0]];
    p->key = __atomic_load_n(p->slot, __ATOMIC_RELAXED);
    p->buffer = nullptr;
    // Every pointer of the branch, the data block's too, must name data space: one into the
    // superblock, descriptors, bitmaps or inode table would be read or written as file data.
    auto key_bad = [&](const e2_chain_link* at) {
        if (e2_data_range_valid(fs, at->key, 1))
            return false;
        e2_fs_error(fs, "e2_ind_branch_get", "inode %u: block pointer %u outside the data zone", inode->number,
                    at->key);
        *err = -eio;
        return true;
    };
    if (!p->key || key_bad(p))
        return p;
    for (u32 level = 1; level < depth; ++level) {
        block_buffer* b = buffer_read_block(fs->device, p->key, fs->block_size);
        if (!b || !bb_test(b, bb_up_to_date)) {
            if (b)
                buffer_release(b);
            *err = -eio;
            return p;
        }
        // The read may sleep while a truncation frees this block, so its contents count only if
        // the keys that led here still stand. b is not in the chain yet and must be released by
        // hand.
        if (!e2_chain_verified(ei, chain, p)) {
            buffer_release(b);
            *err = -eagain;
            return p;
        }
        ++p;
        p->slot = static_cast<u32*>(buffer_address(b)) + offsets[level];
        p->key = __atomic_load_n(p->slot, __ATOMIC_RELAXED);
        p->buffer = b;
        if (!p->key || key_bad(p))
            return p;
    }
    return nullptr;
}

int e2_branch_blocks_new(inode_record* inode, u64 block, e2_chain_link* chain, u32 depth, e2_chain_link* partial,
                         u32 max, u32 boundary, e2_branch_blocks* out) {
    e2_mem_inode* ei = e2_i(inode);
    if (mode_is_regular(inode->mode) && !ei->alloc)
        e2_alloc_cursor_init(inode);
    u32 goal = e2_block_goal(inode, u32(block), partial);
    // With depth 3, a hole at link 0 needs 2 pointer blocks and one at link 2 needs none.
    u32 missing = u32((chain + depth) - partial - 1);  // indirect blocks to allocate
    u32 count;
    if (missing > 0) {
        count = max < boundary + 1 ? max : boundary + 1;
    } else {
        count = 1;
        while (count < max && count <= boundary && __atomic_load_n(partial->slot + count, __ATOMIC_RELAXED) == 0)
            ++count;
    }
    // The indirect blocks first, then at least one data block.
    *out = {};
    out->missing = missing;
    u32 got_indirect = 0;
    u32 target = missing + count;
    int err = 0;
    while (true) {
        u32 n = target;
        u32 b = e2_blocks_new(inode, goal, &n, &err);
        if (err) {
            for (u32 i = 0; i < got_indirect; ++i)
                e2_blocks_free(inode, out->fresh[i], 1);
            return err;
        }
        // A grant may be smaller than asked. With 2 pointer blocks missing and 4 data blocks
        // wanted, grants of 1 at 900 and then 3 at 901 give fresh 900 and 901 and data blocks 902
        // and 903, a shorter run than wanted.
        target -= n;
        while (got_indirect < missing && n) {
            out->fresh[got_indirect++] = b++;
            --n;
        }
        if (n > 0) {
            out->data_first = b;
            out->data_count = n;
            break;
        }
        goal = b;
    }
    // Ending the list with the data block lets the caller store fresh[i + 1] in block i, and
    // fresh[0] in the missing slot even when no pointer block is needed.
    out->fresh[missing] = out->data_first;
    return 0;
}

int e2_mapped_run(inode_record* inode, e2_chain_link* chain, u32 depth, u32 max, u32 boundary, block_buffer* result) {
    e2_mem_inode* ei = e2_i(inode);
    e2_fs_info* fs = e2_sb(inode->sb);
    // Count the following slots that continue the run on disk.
    e2_chain_link* last = chain + depth - 1;
    u32 first = last->key;
    u32 count = 1;
    while (count < max && count <= boundary) {
        // A changed chain gives 0 and leaves the buffers to the caller, which releases them and,
        // if creating, walks again.
        if (!e2_chain_verified(ei, chain, last))
            return 0;
        if (__atomic_load_n(last->slot + count, __ATOMIC_RELAXED) != first + count ||
            !e2_data_range_valid(fs, first + count, 1))
            break;
        ++count;
    }
    bb_clear(result, bb_fresh);
    map_result(fs, result, first, count, boundary);
    e2_chain_release(chain, last);
    return int(count);
}

int e2_map_blocks(inode_record* inode, u64 block, u32 max, block_buffer* result, int create) {
    e2_mem_inode* ei = e2_i(inode);
    e2_fs_info* fs = e2_sb(inode->sb);
    u32 offsets[4], boundary = 0;
    u32 depth = e2_block_path_compute(inode, s64(block), offsets, &boundary);
    if (depth == 0)
        return -eio;
    e2_chain_link chain[4] = {};
    int err = 0;
    bool locked = false;
    e2_chain_link* partial = e2_ind_branch_get(inode, depth, offsets, chain, &err);
    for (;;) {
        if (!partial) {
            int count = e2_mapped_run(inode, chain, depth, max, boundary, result);
            if (count > 0) {
                if (locked)
                    mutex_release(&ei->truncate_mutex);
                return count;
            }
            err = -eagain;
            partial = chain + depth - 1;
        }
        if (!create || err == -eio) {
            if (locked)
                mutex_release(&ei->truncate_mutex);
            e2_chain_release(chain, chain + depth - 1);
            // A lookup that met a changed chain answers 0, as it does for a hole.
            return err == -eagain ? 0 : err;
        }
        if (!locked) {
            mutex_acquire(&ei->truncate_mutex);
            locked = true;
        }
        // The first walk ran without the mutex, so another writer may have filled the hole
        // meanwhile; its slot then no longer holds the key 0.
        if (err == -eagain || !e2_chain_verified(ei, chain, partial)) {
            // A truncation changed the chain: walk again, now that none can run.
            e2_chain_release(chain, chain + depth - 1);
            partial = e2_ind_branch_get(inode, depth, offsets, chain, &err);
            if (!partial || err)
                continue;
        }
        break;
    }

    e2_branch_blocks nb{};
    err = e2_branch_blocks_new(inode, block, chain, depth, partial, max, boundary, &nb);
    if (err) {
        inode_mark_dirty(inode, inode_dirty_all);
        mutex_release(&ei->truncate_mutex);
        e2_chain_release(chain, chain + depth - 1);
        return err;
    }
    u32 missing = nb.missing, data_first = nb.data_first, data_count = nb.data_count;
    u32* fresh = nb.fresh;
    // Build the new part of the branch below the missing slot, each block of pointers
    // zeroed with its one slot (and, at the last level, the further data blocks) filled.
    bool sync_dir = mode_is_dir(inode->mode) && ((e2_flags(fs) & (e2_sb_synchronous | e2_sb_dir_sync)) ||
                                                 (inode->flags & (inode_flag_sync | inode_flag_dir_sync)));
    for (u32 i = 0; i < missing; ++i) {
        block_buffer* b = buffer_get(fs->device, fresh[i], fs->block_size);
        if (!b) {
            err = -eio;
            // No slot of the inode's tree names the new blocks yet, so all of them can be given
            // back.
            for (u32 k = 0; k < missing; ++k)
                e2_blocks_free(inode, fresh[k], 1);
            e2_blocks_free(inode, data_first, data_count);
            mutex_release(&ei->truncate_mutex);
            e2_chain_release(chain, chain + depth - 1);
            return err;
        }
        buffer_lock(b);
        u32* words = static_cast<u32*>(buffer_address(b));
        for (u32 w = 0; w < fs->block_size / 4; ++w)
            words[w] = 0;
        u32 level = u32(partial - chain) + 1 + i;
        // With depth 3 and the hole at link 0, fresh[0] gets fresh[1] at offsets[1], and fresh[1]
        // gets the first data block at offsets[2].
        words[offsets[level]] = fresh[i + 1];
        if (i + 1 == missing)
            for (u32 k = 1; k < data_count; ++k)
                words[offsets[level] + k] = data_first + k;
        bb_set(b, bb_up_to_date);
        buffer_unlock(b);
        buffer_mark_dirty_for_inode(b, inode);
        if (sync_dir)
            buffer_sync_dirty(b);
        buffer_release(b);
    }
    // Splice it in: from here on readers see the new blocks.
    {
        rwlock_write_acquire(&ei->map_lock);
        __atomic_store_n(partial->slot, fresh[0], __ATOMIC_RELEASE);
        // When pointer blocks were added, the further data blocks are already entered in the last
        // of them; otherwise they follow the slot in its own holder.
        if (missing == 0)
            for (u32 k = 1; k < data_count; ++k)
                partial->slot[k] = data_first + k;
        rwlock_write_release(&ei->map_lock);
    }
    // After 4 blocks at 902 for file block 10, the cursor holds 13 and 905, so a request for block
    // 14 aims at 906.
    if (ei->alloc) {
        ei->alloc->last_logical = u32(block) + data_count - 1;
        ei->alloc->last_physical = data_first + data_count - 1;
    }
    if (partial->buffer)
        buffer_mark_dirty_for_inode(partial->buffer, inode);
    inode->change_time = {wall_seconds(), 0};
    inode_mark_dirty(inode, inode_dirty_all);
    mutex_release(&ei->truncate_mutex);
    bb_set(result, bb_fresh);
    map_result(fs, result, data_first, data_count, boundary);
    e2_chain_release(chain, chain + depth - 1);
    return int(data_count);
}

int e2_block_map_cb(inode_record* inode, u64 block, block_buffer* result, int create) {
    // With 1024-byte blocks, a size of 4096 asks for 4 blocks, and a run of 3 sets it to 3072. A
    // hole returns 0 and leaves the size as it was.
    u32 max = result->size >> inode->block_bits;
    if (max == 0)
        max = 1;
    int n = e2_map_blocks(inode, block, max, result, create);
    if (n > 0) {
        result->size = u32(n) << inode->block_bits;
        return 0;
    }
    return n;
}

}  // namespace kern
