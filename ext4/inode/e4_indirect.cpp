// The indirect block map of inodes without extents: 12 direct slots, then single, double and
// triple indirect blocks of (block size / 4) slots each. Lookups walk the branch, checking
// every block of pointers when it is first read; allocation builds the missing part of a
// branch top-down (each new block of pointers zeroed under create access) and splices it in
// last, so a crash leaves either the old branch or the whole new one.
//
//   link 0: inode slot 13 = 900 ─> link 1: block 900 [5] = 901 ─> link 2: block 901 [7] = 0
//                                                                   └ first missing link
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/process/task_record.h"
#include "ext4/extents/e4_extent_trace.h"
#include "ext4/inode/e4_indirect.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "irq_time/time/timekeeping.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Blocks of block-mapped files are 32-bit numbers.
constexpr u64 ind_block_limit = 0xFFFFFFFFull;

u32 log2_u32(u32 v) { return 31 - u32(__builtin_clz(v)); }

}  // namespace

u32 e4_ind_block_path_compute_bits(u32 block_bits, u32 block, u32 offsets[4], u32* boundary) {
    u32 s = block_bits - 2;  // log2 of the slots per block
    u64 p = 1ull << s;
    u64 i = block;
    u32 depth = 0, final_span = 0;
    if (i < ext_direct_blocks) {
        offsets[depth++] = u32(i);
        final_span = ext_direct_blocks;
    } else if ((i -= ext_direct_blocks) < p) {
        offsets[depth++] = ext_single_indirect;
        offsets[depth++] = u32(i);
        final_span = u32(p);
    } else if ((i -= p) < p * p) {
        offsets[depth++] = ext_double_indirect;
        offsets[depth++] = u32(i >> s);
        offsets[depth++] = u32(i & (p - 1));
        final_span = u32(p);
    } else if (((i -= p * p) >> 2 * s) < p) {
        offsets[depth++] = ext_triple_indirect;
        offsets[depth++] = u32(i >> 2 * s);
        offsets[depth++] = u32((i >> s) & (p - 1));
        offsets[depth++] = u32(i & (p - 1));
        final_span = u32(p);
    } else {
        return 0;
    }
    if (boundary)
        *boundary = final_span - 1 - u32(i & (final_span == ext_direct_blocks ? ~0ull : p - 1));
    return depth;
}

u32 e4_ind_block_path_compute(inode_record* inode, u32 block, u32 offsets[4], u32* boundary) {
    u32 depth = e4_ind_block_path_compute_bits(inode->sb->block_bits, block, offsets, boundary);
    if (depth == 0)
        log_printf(KERN_WARNING "ext4: inode %u: block %u past the triple-indirect range\n", inode->number, block);
    return depth;
}

void e4_ind_chain_release(e4_ind_link* chain, u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (chain[i].buffer) {
            buffer_release(chain[i].buffer);
            chain[i].buffer = nullptr;
        }
}

namespace {

// A block of pointers read from the device is checked entry by entry before any is used.
constexpr block_buffer_bit bb_ind_verified = block_buffer_bit(24);

block_buffer* pointer_block_read(inode_record* inode, u32 block, int* err) {
    e4_fs_geometry geo = e4_env_geometry(inode);
    block_buffer* b = buffer_get(geo.device, block, geo.block_size);
    if (!b) {
        *err = -eio;
        return nullptr;
    }
    if (!bb_test(b, bb_up_to_date)) {
        bb_clear(b, bb_ind_verified);
        buffer_lock(b);
        if (buffer_read_submit_wait(b)) {
            buffer_release(b);
            *err = -eio;
            return nullptr;
        }
    }
    if (!bb_test(b, bb_ind_verified)) {
        if (e4_env_blockref_check(inode, "e4_ind_branch_get", static_cast<const u32*>(buffer_address(b)),
                                  geo.block_size / 4)) {
            buffer_release(b);
            *err = -eio;
            return nullptr;
        }
        bb_set(b, bb_ind_verified);
    }
    return b;
}

}  // namespace

e4_ind_link* e4_ind_branch_get(inode_record* inode, u32 depth, const u32* offsets, e4_ind_link* chain, int* err) {
    e4_inode_mem* ei = e4_i(inode);
    *err = 0;
    e4_ind_link* p = chain;
    p->buffer = nullptr;
    p->slot = &ei->block_map[offsets[0]];
    p->key = __atomic_load_n(p->slot, __ATOMIC_RELAXED);
    if (!p->key)
        return p;
    for (u32 level = 1; level < depth; ++level) {
        block_buffer* b = pointer_block_read(inode, p->key, err);
        if (!b)
            return p;
        ++p;
        p->buffer = b;
        p->slot = static_cast<u32*>(buffer_address(b)) + offsets[level];
        p->key = __atomic_load_n(p->slot, __ATOMIC_RELAXED);
        if (!p->key)
            return p;
    }
    return nullptr;
}

u32 e4_ind_meta_amount(inode_record* inode, u64 block) {
    e4_inode_mem* ei = e4_i(inode);
    if (block < ext_direct_blocks)
        return 0;
    u32 s = inode->sb->block_bits - 2;
    u64 p = 1ull << s;
    u64 b = block - ext_direct_blocks;
    u64 mask = ~(p - 1);
    if (ei->meta_estimate_len && (b & mask) == ei->meta_estimate_last) {
        ++ei->meta_estimate_len;
        return 0;
    }
    ei->meta_estimate_last = u32(b & mask);
    ei->meta_estimate_len = 1;
    // Block 12 (b = 0) needs its single indirect block, and log2 of 0 has no value.
    if (b == 0)
        return 1;
    u32 ceil_log = log2_u32(u32(b)) + ((b & (b - 1)) ? 1 : 0);
    return ceil_log / s + 1;
}

s32 e4_ind_credits(inode_record* inode, u32 blocks, int chunk) {
    u32 p = inode->sb->block_size / 4;
    if (chunk)
        return s32((blocks + p - 1) / p + 4);
    return s32(2 * blocks + 1);
}

namespace {

// The goal of a new block under `partial`: the nearest used slot before it in the same block
// (or the inode), else the block holding those slots, else the inode's group goal.
u64 branch_goal(inode_record* inode, e4_ind_link* partial) {
    e4_inode_mem* ei = e4_i(inode);
    const u32* start = partial->buffer ? static_cast<const u32*>(buffer_address(partial->buffer)) : ei->block_map;
    for (const u32* p = partial->slot - 1; p >= start; --p)
        if (*p)
            return *p;
    if (partial->buffer)
        return partial->buffer->block_number;
    return e4_env_inode_goal(inode);
}

}  // namespace

int e4_ind_branch_alloc(journal2_handle* h, inode_record* inode, u32 block, u32 indirect, u32* count, u64 goal,
                        const u32* offsets, e4_ind_link* branch) {
    e4_fs_geometry geo = e4_env_geometry(inode);
    u32 fresh[4] = {};
    u32 got = 0;
    u32 data_first = 0, data_count = 0;
    int err = 0;
    // Blocks of pointers first, as metadata near the goal; a surplus is the first data block.
    while (got < indirect) {
        u32 n = indirect - got;
        u64 first = e4_env_meta_blocks_new(h, inode, goal, &n, &err);
        if (err)
            goto fail;
        if (first + n - 1 > ind_block_limit) {
            e4_env_inode_error(inode, "e4_ind_branch_alloc", first, "block number past 32 bits");
            e4_env_blocks_free(h, inode, first, n, e4_free_metadata);
            err = -eio;
            goto fail;
        }
        for (u32 i = 0; i < n && got < indirect; ++i)
            fresh[got++] = u32(first + i);
        goal = first + n;
    }
    if (*count) {
        u32 n = *count;
        u64 first = e4_env_data_blocks_new(h, inode, goal, block, &n, &err);
        if (err)
            goto fail;
        if (first + n - 1 > ind_block_limit) {
            e4_env_inode_error(inode, "e4_ind_branch_alloc", first, "block number past 32 bits");
            e4_env_blocks_free(h, inode, first, n, 0);
            err = -eio;
            goto fail;
        }
        data_first = u32(first);
        data_count = n;
    }
    // The new blocks of pointers, each zeroed with its one slot (the last level's with the
    // whole data run) filled, top-down.
    for (u32 i = 0; i < indirect; ++i) {
        block_buffer* b = buffer_get(geo.device, fresh[i], geo.block_size);
        if (!b) {
            err = -eio;
            goto fail_built;
        }
        branch[i + 1].buffer = b;
        buffer_lock(b);
        err = e4_env_create_access(h, b);
        if (err) {
            buffer_unlock(b);
            goto fail_built;
        }
        u32* words = static_cast<u32*>(buffer_address(b));
        memset(words, 0, geo.block_size);
        u32 off = offsets[i + 1];
        u32 next = i + 1 < indirect ? fresh[i + 1] : data_first;
        words[off] = next;
        branch[i + 1].slot = words + off;
        branch[i + 1].key = next;
        if (i + 1 == indirect)
            for (u32 k = 1; k < data_count; ++k)
                words[off + k] = data_first + k;
        bb_set(b, bb_up_to_date);
        bb_set(b, bb_ind_verified);
        buffer_unlock(b);
        err = e4_env_dirty_metadata(h, inode, b);
        if (err)
            goto fail_built;
    }
    branch[0].key = indirect ? fresh[0] : data_first;
    *count = data_count;
    return 0;

fail_built:
    for (u32 i = 0; i < indirect; ++i)
        if (branch[i + 1].buffer) {
            buffer_release(branch[i + 1].buffer);
            branch[i + 1].buffer = nullptr;
        }
fail:
    for (u32 i = 0; i < got; ++i)
        e4_env_blocks_free(h, inode, fresh[i], 1, e4_free_metadata | e4_free_forget);
    if (data_count)
        e4_env_blocks_free(h, inode, data_first, data_count, 0);
    *count = 0;
    return err;
}

namespace {

int ind_blocks_map(journal2_handle* h, inode_record* inode, e4_map_request* map, u32 flags) {
    e4_inode_mem* ei = e4_i(inode);
    KERN_ASSERT(!e4_has_extents(ei));
    KERN_ASSERT(!(flags & e4_get_create) || h);
    u32 offsets[4], boundary = 0;
    u32 depth = e4_ind_block_path_compute(inode, map->logical, offsets, &boundary);
    if (depth == 0)
        return -eio;
    e4_ind_link chain[4] = {};
    int err = 0;
    e4_ind_link* partial = e4_ind_branch_get(inode, depth, offsets, chain, &err);
    u32 count = 0;
    if (!partial) {
        // Mapped: the run goes on while the next slots of the same block hold the next numbers.
        e4_ind_link* last = &chain[depth - 1];
        u32 first = last->key;
        count = 1;
        while (count < map->length && count <= boundary && last->slot[count] == first + count)
            ++count;
        map->flags |= e4_map_mapped;
        map->physical = first;
        map->length = count;
        if (count > boundary)
            map->flags |= e4_map_boundary;
        e4_ind_chain_release(chain, depth);
        return int(count);
    }
    if (!(flags & e4_get_create) || err) {
        e4_ind_chain_release(chain, depth);
        return err;
    }
    if (e4_env_bigalloc(inode)) {
        e4_env_inode_error(inode, "e4_ind_blocks_map", 0, "can't allocate blocks for non-extent mapped inodes with bigalloc");
        e4_ind_chain_release(chain, depth);
        return -enospc;
    }
    u64 goal = branch_goal(inode, partial);
    u32 indirect = u32(&chain[depth - 1] - partial);
    if (indirect) {
        count = map->length < boundary + 1 ? map->length : boundary + 1;
    } else {
        count = 1;
        while (count < map->length && count <= boundary && partial->slot[count] == 0)
            ++count;
    }
    // The branch below the missing slot: partial is link k, the new links k+1 .. depth-1.
    u32 k = u32(partial - chain);
    e4_ind_link branch[4] = {};
    branch[0] = *partial;
    err = e4_ind_branch_alloc(h, inode, map->logical, indirect, &count, goal, offsets + k, branch);
    if (err) {
        e4_ind_chain_release(chain, depth);
        return err;
    }
    // Splice: the one slot that makes the branch reachable, changed last.
    u32 data_first = indirect ? branch[indirect].key : branch[0].key;
    if (partial->buffer)
        err = e4_env_write_access(h, partial->buffer);
    bool stored = false;
    if (!err) {
        stored = true;
        __atomic_store_n(partial->slot, branch[0].key, __ATOMIC_RELEASE);
        if (indirect == 0)
            for (u32 i = 1; i < count; ++i)
                partial->slot[i] = data_first + i;
        if (partial->buffer)
            err = e4_env_dirty_metadata(h, inode, partial->buffer);
        else
            err = e4_inode_mark_dirty(h, inode);
    }
    for (u32 i = 1; i <= indirect; ++i) {
        // A failed splice frees the new blocks of pointers, forgetting their buffers.
        buffer_release(branch[i].buffer);
        if (err)
            e4_env_blocks_free(h, inode, branch[i - 1].key, 1, e4_free_metadata | e4_free_forget);
        branch[i].buffer = nullptr;
    }
    if (err) {
        if (stored)
            for (u32 i = 0; i < (indirect ? 1 : count); ++i)
                partial->slot[i] = 0;
        e4_env_blocks_free(h, inode, data_first, count, 0);
        e4_ind_chain_release(chain, depth);
        return err;
    }
    ei->datasync_tid = ei->sync_tid = e4_env_handle_tid(h, ei->sync_tid);
    inode->change_time = {wall_seconds(), 0};
    map->flags |= e4_map_new | e4_map_mapped;
    map->physical = data_first;
    map->length = count;
    if (count > boundary)
        map->flags |= e4_map_boundary;
    e4_ind_chain_release(chain, depth);
    return int(count);
}

}  // namespace

int e4_ind_blocks_map(journal2_handle* h, inode_record* inode, e4_map_request* map, u32 flags) {
    tracepoint_fire(tracepoint_e4_ev_indirect_map_begin, static_cast<const inode_record*>(inode), map->logical,
                    map->length, flags);
    int result = ind_blocks_map(h, inode, map, flags);
    tracepoint_fire(tracepoint_e4_ev_indirect_map_end, static_cast<const inode_record*>(inode),
                    static_cast<const e4_map_request*>(map), s32(result));
    return result;
}

}  // namespace kern
