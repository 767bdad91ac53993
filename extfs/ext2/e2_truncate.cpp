// ext2 truncation: the blocks of the indirect tree that lie wholly past a new size are freed
// and their slots cleared; a block of pointers that still holds something below the size is
// kept and only its tail is cleared.
//
//   size ends in block 14 (1 KB blocks):  map[0..11] kept, map[12] -> [0..2] kept, [3..] freed,
//                                          map[13], map[14] freed with their whole trees
#include "extfs/ext2/e2_inode.h"
#include "extfs/ext2/e2_ops.h"
#include "vfs/block/block_buffer.h"

namespace kern {

namespace {

struct truncate_walk {
    inode_record* inode;
    e2_fs_info* fs;
    const e2_truncate_hooks* hooks;
    u32 per_block;  // pointers in one block
    u32 run_start, run_len;
    // The slots naming the pending run inside a block of pointers (a journalled walk clears
    // them in the same step that frees the run).
    u32* run_slot_first = nullptr;
    u32* run_slot_end = nullptr;
    block_buffer* run_holder = nullptr;

    bool stopped() { return hooks->stop && hooks->stop(hooks->context); }
    void flush() {
        if (run_len) {
            hooks->free_run(hooks->context, run_start, run_len);
            if (run_slot_first && !stopped() && hooks->slot_access(hooks->context, run_holder)) {
                for (u32* p = run_slot_first; p < run_slot_end; ++p)
                    *p = 0;
                hooks->slot_dirty(hooks->context, run_holder);
            }
        }
        run_len = 0;
        run_slot_first = run_slot_end = nullptr;
        run_holder = nullptr;
    }
    // Contiguous data blocks are freed in one call.
    void free_data(u32 b, u32* slot, block_buffer* holder) {
        if (run_len && b == run_start + run_len && (!slot || slot == run_slot_end)) {
            ++run_len;
            if (slot)
                run_slot_end = slot + 1;
            return;
        }
        flush();
        run_start = b;
        run_len = 1;
        if (slot) {
            run_slot_first = slot;
            run_slot_end = slot + 1;
            run_holder = holder;
        }
    }
    bool in_volume(u32 b) {
        if (e2_data_range_valid(fs, b, 1))
            return true;
        e2_fs_error(fs, "e2_blocks_truncate", "inode %u: block pointer %u outside the data zone", inode->number, b);
        return false;
    }
    // Frees the tree at b (depth 0: a data block) entirely. A journalled walk also clears
    // each child's slot in the block of pointers as the child goes, so that wherever the
    // walk moves to a new transaction, no committed pointer names a freed block:
    //
    //   [b: p0 p1 p2 ...]   free p0's run, clear p0  |  free p1, clear p1  |  ...  |  free b
    //                       one step, one transaction; a new one may start between steps
    void free_tree(u32 b, u32 depth) {
        if (!b || !in_volume(b))
            return;
        if (!depth) {
            free_data(b, nullptr, nullptr);
            return;
        }
        block_buffer* bb = buffer_read_block(fs->device, b, fs->block_size);
        if (!bb || !bb_test(bb, bb_up_to_date)) {
            e2_fs_error(fs, "e2_free_branches", "Read failure, inode=%u, block=%u", inode->number, b);
            if (bb)
                buffer_release(bb);
            bb = nullptr;
        } else {
            u32* words = static_cast<u32*>(buffer_address(bb));
            bool clear = hooks->free_before_clear;
            for (u32 i = 0; i < per_block && !stopped(); ++i) {
                // A block of pointers that names itself is freed once, as itself.
                if (words[i] == b || !words[i])
                    continue;
                if (depth == 1) {
                    if (in_volume(words[i]))
                        free_data(words[i], clear ? &words[i] : nullptr, bb);
                    continue;
                }
                free_tree(words[i], depth - 1);
                if (clear && !stopped() && hooks->slot_access(hooks->context, bb))
                    clear_slot(&words[i], bb);
            }
        }
        flush();
        if (!stopped())
            hooks->free_indirect(hooks->context, bb, b);
        else if (bb)
            buffer_release(bb);
    }
    void clear_slot(u32* slot, block_buffer* holder) {
        e2_mem_inode* ei = e2_i(inode);
        rwlock_write_acquire(&ei->map_lock);
        *slot = 0;
        rwlock_write_release(&ei->map_lock);
        hooks->slot_dirty(hooks->context, holder);
    }
    // Clears and frees the slots of `slots` whose subtrees (`span` logical blocks each,
    // starting at `base`) begin at or after `first`, and descends into the one that straddles.
    // `holder` is the buffer holding the slots (none for the inode's map).
    void trim(u32* slots, u32 count, u32 depth, u64 base, u64 span, u64 first, block_buffer* holder) {
        for (u32 i = 0; i < count && !stopped(); ++i) {
            u64 start = base + u64(i) * span;
            if (start + span <= first || !slots[i])
                continue;
            u32 b = slots[i];
            if (start >= first) {
                if (hooks->free_before_clear) {
                    // A crash in between leaves a pointer to a free block, never a lost one.
                    free_tree(b, depth);
                    flush();
                    if (!stopped() && hooks->slot_access(hooks->context, holder))
                        clear_slot(&slots[i], holder);
                } else {
                    if (hooks->slot_access(hooks->context, holder))
                        clear_slot(&slots[i], holder);
                    free_tree(b, depth);
                }
                continue;
            }
            // Straddles the new end: keep the block, cut below it.
            if (!in_volume(b))
                continue;
            block_buffer* bb = buffer_read_block(fs->device, b, fs->block_size);
            if (!bb || !bb_test(bb, bb_up_to_date)) {
                e2_fs_error(fs, "e2_blocks_truncate", "Read failure, inode=%u, block=%u", inode->number, b);
                if (bb)
                    buffer_release(bb);
                continue;
            }
            trim(static_cast<u32*>(buffer_address(bb)), per_block, depth - 1, start, span / per_block, first, bb);
            buffer_release(bb);
        }
    }
};

// ext2's way: free at once, dirty the holders, forget freed blocks of pointers.
struct e2_truncate_context {
    inode_record* inode;
};
void e2_free_run(void* c, u32 start, u32 len) {
    inode_record* inode = static_cast<e2_truncate_context*>(c)->inode;
    e2_blocks_free(inode, start, len);
    inode_mark_dirty(inode, inode_dirty_all);
}
void e2_free_indirect(void* c, block_buffer* bb, u32 block) {
    inode_record* inode = static_cast<e2_truncate_context*>(c)->inode;
    if (bb)
        buffer_forget(bb);
    e2_blocks_free(inode, block, 1);
    inode_mark_dirty(inode, inode_dirty_all);
}
bool e2_slot_access(void*, block_buffer*) { return true; }
void e2_slot_dirty(void* c, block_buffer* holder) {
    if (holder)
        buffer_mark_dirty_for_inode(holder, static_cast<e2_truncate_context*>(c)->inode);
}

}  // namespace

void e2_tree_truncate(inode_record* inode, u64 first, const e2_truncate_hooks* hooks) {
    e2_fs_info* fs = e2_sb(inode->sb);
    e2_mem_inode* ei = e2_i(inode);
    truncate_walk w{inode, fs, hooks, fs->block_size / 4, 0, 0};
    u64 a = w.per_block;
    w.trim(ei->block_map, ext_direct_blocks, 0, 0, 1, first, nullptr);
    u64 base = ext_direct_blocks, span = 1;
    for (u32 level = 0; level < 3; ++level) {
        span *= a;  // what the indirect slot at this level covers
        w.trim(&ei->block_map[ext_direct_blocks + level], 1, level + 1, base, span, first, nullptr);
        base += span;
    }
    w.flush();
}

void e2_blocks_truncate_core(inode_record* inode, s64 size) {
    e2_fs_info* fs = e2_sb(inode->sb);
    e2_mem_inode* ei = e2_i(inode);
    u64 first = (u64(size) + fs->block_size - 1) >> fs->block_bits;
    e2_truncate_context c{inode};
    const e2_truncate_hooks hooks{&c, false, e2_free_run, e2_free_indirect, e2_slot_access, e2_slot_dirty, nullptr};
    mutex_acquire(&ei->truncate_mutex);
    e2_tree_truncate(inode, first, &hooks);
    inode_mark_dirty(inode, inode_dirty_all);
    e2_reservation_discard(inode);
    mutex_release(&ei->truncate_mutex);
}

void e2_blocks_truncate(inode_record* inode, s64 size) {
    u16 m = inode->mode;
    if (!(mode_is_dir(m) || mode_is_regular(m) || mode_is_link(m)))
        return;
    // A fast link keeps its text in the map words, not blocks.
    if (mode_is_link(m) && inode->blocks == (e2_i(inode)->file_acl ? u64(inode->sb->block_size >> 9) : 0))
        return;
    if (inode->flags & (inode_flag_append | inode_flag_immutable))
        return;
    e2_blocks_truncate_core(inode, size);
}

}  // namespace kern
