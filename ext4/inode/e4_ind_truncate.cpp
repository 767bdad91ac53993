// Truncation of block-mapped inodes: every block past the new end is freed bottom up, inside
// handles that are extended or restarted as their credits run out. A slot is cleared only
// after the subtree under it is gone, so every transaction leaves a tree that the next
// truncate (or the orphan walk after a crash) can finish.
//
//   size ends inside slot 13's tree:   map[0..12] kept; map[13] -> [0..k] kept, [k+1..] freed;
//                                      map[14] freed whole
#include "base/assertion.h"
#include "base/log.h"
#include "ext4/inode/e4_indirect.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/inode/e4_trace.h"
#include "irq_time/time/timekeeping.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

constexpr s32 low_credits = 12;

bool all_zero(const u32* from, const u32* to) {
    for (const u32* p = from; p < to; ++p)
        if (*p)
            return false;
    return true;
}

u32 slots_per_block(inode_record* inode) { return inode->sb->block_size / 4; }

}  // namespace

s32 e4_truncate_credits(inode_record* inode) {
    u64 blocks = inode->blocks >> (inode->sb->block_bits - 9);
    s32 needed = s32(blocks < 2 ? 2 : blocks > 64 ? 64 : blocks);
    return needed + (e4_env_has_extents_feature(inode) ? 31 : 12);
}

// 0 when the handle may go on, 1 when it must be restarted.
int e4_ind_credits_extend(journal2_handle* h, inode_record* inode) {
    if (!e4_env_real_handle(h) || e4_env_handle_credits(h) > low_credits)
        return 0;
    return e4_env_handle_extend(h, e4_truncate_credits(inode)) == 0 ? 0 : 1;
}

// Frees the run [block, block + count) whose slots are [first, last) of `holder` (the inode's
// map when null): 0, 1 for a run outside the data space (reported, nothing freed), or error.
int e4_ind_blocks_clear(journal2_handle* h, inode_record* inode, block_buffer* holder, u64 block, u32 count,
                        u32* first, u32* last) {
    u32 flags = e4_free_forget | e4_free_validated;
    if (mode_is_dir(inode->mode) || mode_is_link(inode->mode))
        flags |= e4_free_metadata;
    if (!e4_env_data_range_valid(inode, block, count)) {
        e4_env_inode_error(inode, "e4_ind_blocks_clear", block, "attempt to clear invalid blocks (len %u)", count);
        return 1;
    }
    if (e4_ind_credits_extend(h, inode)) {
        int err = 0;
        if (holder)
            err = e4_env_dirty_metadata(h, inode, holder);
        if (!err)
            err = e4_inode_mark_dirty(h, inode);
        if (!err)
            err = e4_truncate_restart(h, inode, e4_truncate_credits(inode));
        if (!err && holder)
            err = e4_env_write_access(h, holder);
        if (err) {
            e4_env_error_std(inode, "e4_ind_blocks_clear", err);
            return err;
        }
    }
    for (u32* p = first; p < last; ++p)
        *p = 0;
    e4_env_blocks_free(h, inode, block, count, flags);
    return 0;
}

// Frees the data blocks named by slots [first, last) of `holder` (the inode's map when null)
// in runs of consecutive numbers.
void e4_ind_data_free(journal2_handle* h, inode_record* inode, block_buffer* holder, u32* first, u32* last) {
    if (holder && e4_env_write_access(h, holder))
        return;
    u64 run = 0;
    u32 count = 0;
    u32* run_slot = nullptr;
    int err = 0;
    for (u32* p = first; p < last; ++p) {
        u32 nr = *p;
        if (!nr)
            continue;
        if (count == 0) {
            run = nr;
            run_slot = p;
            count = 1;
        } else if (nr == run + count) {
            ++count;
        } else {
            err = e4_ind_blocks_clear(h, inode, holder, run, count, run_slot, p);
            if (err < 0)
                break;
            run = nr;
            run_slot = p;
            count = 1;
        }
    }
    if (count && err >= 0)
        e4_ind_blocks_clear(h, inode, holder, run, count, run_slot, last);
    if (!holder)
        return;
    // A block of pointers that named itself was freed (and forgotten) above: its buffer
    // left the journal and must not be dirtied into it.
    if (e4_env_has_journal(inode) && !e4_env_buffer_tracked(holder)) {
        e4_env_inode_error(inode, "e4_ind_data_free", holder->block_number, "circular indirect block detected");
        return;
    }
    e4_env_dirty_metadata(h, inode, holder);
}

// Frees the subtrees of depth `depth` named by slots [first, last) of `parent` (the inode's
// map when null), last to first; a slot of a parent block is cleared after its subtree.
void e4_ind_branches_free(journal2_handle* h, inode_record* inode, block_buffer* parent, u32* first, u32* last,
                          u32 depth) {
    if (e4_env_handle_aborted(h))
        return;
    if (depth == 0) {
        e4_ind_data_free(h, inode, parent, first, last);
        return;
    }
    e4_fs_geometry geo = e4_env_geometry(inode);
    u32 per = slots_per_block(inode);
    for (u32* p = last; p-- > first;) {
        u32 nr = *p;
        if (!nr)
            continue;
        if (!e4_env_data_range_valid(inode, nr, 1)) {
            e4_env_inode_error(inode, "e4_ind_branches_free", nr, "invalid indirect mapped block (level %u)", depth);
            break;
        }
        block_buffer* b = buffer_read_block(geo.device, nr, geo.block_size);
        if (!b || !bb_test(b, bb_up_to_date)) {
            if (b)
                buffer_release(b);
            e4_env_inode_error(inode, "e4_ind_branches_free", nr, "read failure");
            continue;
        }
        u32* words = static_cast<u32*>(buffer_address(b));
        e4_ind_branches_free(h, inode, b, words, words + per, depth - 1);
        buffer_release(b);
        if (e4_env_handle_aborted(h))
            return;
        if (e4_ind_credits_extend(h, inode)) {
            e4_inode_mark_dirty(h, inode);
            if (e4_truncate_restart(h, inode, e4_truncate_credits(inode)))
                return;
        }
        e4_env_blocks_free(h, inode, nr, 1, e4_free_metadata | e4_free_forget);
        if (parent) {
            if (e4_env_write_access(h, parent))
                continue;
            *p = 0;
            e4_env_dirty_metadata(h, inode, parent);
        }
    }
}

void e4_ind_size_truncate(inode_record* inode) {
    e4_inode_mem* ei = e4_i(inode);
    u32 per = slots_per_block(inode);
    journal2_handle* h = e4_env_handle_start(inode, e4_truncate_credits(inode));
    if (is_err(h))
        return;
    u32 bs = inode->sb->block_size;
    s64 size = inode_size_read(inode);
    u64 last_block = (u64(size) + bs - 1) >> inode->sb->block_bits;
    u64 max_block = (u64(e4_env_max_bitmap_size(inode)) + bs - 1) >> inode->sb->block_bits;
    u32 offsets[4] = {};
    u32 n = 0;
    bool locked = false;
    if (size & (page_size - 1)) {
        if (e4_block_tail_zero(h, inode, size))
            goto out;
    }
    if (last_block != max_block) {
        n = e4_ind_block_path_compute(inode, u32(last_block), offsets, nullptr);
        if (n == 0)
            goto out;
    }
    if (e4_orphan_list_insert(h, inode))
        goto out;
    rw_sem_write(&ei->data_sem);
    locked = true;
    e4_env_prealloc_discard(inode);
    ei->disk_size = size;
    if (last_block == max_block)
        goto done;
    if (n == 1) {
        e4_ind_data_free(h, inode, nullptr, &ei->block_map[offsets[0]], &ei->block_map[ext_direct_blocks]);
    } else {
        // The shared branch: the links from the inode down to the last kept block; what
        // hangs right of it is freed, and the part below the first freed entry goes whole.
        e4_ind_link chain[4] = {};
        u32 k = n;
        while (k > 1 && offsets[k - 1] == 0)
            --k;
        int err = 0;
        e4_ind_link* partial = e4_ind_branch_get(inode, k, offsets, chain, &err);
        if (!partial)
            partial = &chain[k - 1];
        u32 top = 0;
        e4_ind_link* p = partial;
        if (err) {
            e4_env_inode_error(inode, "e4_ind_size_truncate", 0, "branch unreadable, truncate stops");
            e4_ind_chain_release(chain, k);
            goto done;
        }
        if (!(partial->key == 0 && *partial->slot != 0)) {
            auto block_start = [](e4_ind_link* l) { return static_cast<u32*>(buffer_address(l->buffer)); };
            while (p > chain && all_zero(block_start(p), p->slot))
                --p;
            if (p == &chain[k - 1] && p > chain)
                --p->slot;
            else
                top = *p->slot;
        }
        for (e4_ind_link* q = partial; q > p; --q)
            if (q->buffer) {
                buffer_release(q->buffer);
                q->buffer = nullptr;
            }
        u32 level = u32(p - chain);
        if (top) {
            if (p == chain) {
                u32 tmp = top;
                e4_ind_branches_free(h, inode, nullptr, &tmp, &tmp + 1, n - 1 - level);
                *p->slot = 0;
            } else {
                e4_ind_branches_free(h, inode, p->buffer, p->slot, p->slot + 1, n - 1 - level);
            }
        }
        for (e4_ind_link* q = p; q > chain; --q) {
            u32 l = u32(q - chain);
            u32* words = static_cast<u32*>(buffer_address(q->buffer));
            e4_ind_branches_free(h, inode, q->buffer, q->slot + 1, words + per, n - 1 - l);
            buffer_release(q->buffer);
            q->buffer = nullptr;
        }
    }
    // The indirect trees right of the top slot go whole.
    for (u32 slot = offsets[0] < ext_direct_blocks ? ext_single_indirect : offsets[0] + 1;
         slot <= ext_triple_indirect; ++slot) {
        u32* s = &ei->block_map[slot];
        if (*s) {
            e4_ind_branches_free(h, inode, nullptr, s, s + 1, slot - ext_single_indirect + 1);
            *s = 0;
        }
    }
done:
    if (locked)
        rw_sem_release_write(&ei->data_sem);
    inode->modify_time = inode->change_time = {wall_seconds(), 0};
    e4_inode_mark_dirty(h, inode);
    if (inode_sync_required(inode))
        e4_env_handle_sync(h);
out:
    if (inode->link_count)
        e4_orphan_list_remove(h, inode);
    e4_env_handle_stop(h, "e4_ind_size_truncate");
    tracepoint_fire(tracepoint_e4_ev_truncate_end, static_cast<const inode_record*>(inode));
}

}  // namespace kern
