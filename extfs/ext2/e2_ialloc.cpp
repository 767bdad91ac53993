// ext2 inode allocation: group choice and inode bitmaps.
#include "base/lib/bitmap.h"
#include "base/lib/random.h"
#include "base/log.h"
#include "extfs/ext2/e2_ialloc.h"
#include "vfs/block/block_buffer.h"

namespace kern {

// Inode numbers are handed out and taken back here, in three layers that must agree: the bitmap
// bit, the group descriptor's counts and the mount-wide counters. A group choice yields a starting
// group, and e2_inode_number_take searches from there, sets the bit, then lowers the descriptor
// count under the group lock and last adjusts the counters. e2_inode_number_free undoes this in
// the same order. Bitmap buffers come back from the reader with a reference that the caller must
// release.
block_buffer* e2_inode_bitmap_read(e2_fs_info* fs, u32 group) {
    e4_disk_group_desc* d = e2_group_desc_get(fs, group, nullptr);
    if (!d)
        return nullptr;
    block_buffer* b = buffer_read_block(fs->device, d->inode_bitmap_lo, fs->block_size);
    // A buffer may come back without valid contents after a failed read; it still holds a
    // reference, which is dropped here.
    if (!b || !bb_test(b, bb_up_to_date)) {
        if (b)
            buffer_release(b);
        e2_fs_error(fs, "e2_inode_bitmap_read", "Cannot read inode bitmap - block_group = %u, inode_bitmap = %u", group,
                    d->inode_bitmap_lo);
        return nullptr;
    }
    return b;
}

// Top-level directories go to the group with the fewest directories among those with at least
// average free inodes and blocks, searched from a random start. Others take the first group from
// the parent onwards that passes the limits on debt, directories and free space. When neither
// finds one, the fallback looks at free inodes alone.
int e2_find_group_orlov(e2_fs_info* fs, u32 parent_group, bool top_level) {
    u32 groups = fs->groups;
    u32 ipg = fs->inodes_per_group;
    s64 freei = batched_counter_read_positive(&fs->free_inodes);
    s64 freeb = batched_counter_read_positive(&fs->free_blocks);
    s64 ndirs = batched_counter_read_positive(&fs->dirs);
    s64 avefreei = freei / groups;
    s64 avefreeb = freeb / groups;
    u32 start = parent_group;
    if (top_level) {
        start = random_u32() % groups;
        s64 best = -1;
        u32 best_ndir = ipg;
        for (u32 i = 0; i < groups; ++i) {
            u32 g = (start + i) % groups;
            const e4_disk_group_desc* d = e2_group_desc_get(fs, g, nullptr);
            if (!d || !d->free_inodes_lo)
                continue;
            // Equality is rejected too, so of several groups with equally few directories the
            // first one met wins.
            if (d->used_dirs_lo >= best_ndir || d->free_inodes_lo < avefreei || d->free_blocks_lo < avefreeb)
                continue;
            best = g;
            best_ndir = d->used_dirs_lo;
        }
        if (best >= 0)
            return int(best);
    } else {
        // ndirs divides the used blocks below, so it must not be zero.
        if (ndirs < 1)
            ndirs = 1;
        s64 max_dirs = ndirs / groups + ipg / 16;
        // Signed arithmetic matters: with 1000 free inodes on average and 8192 per group the limit
        // is 1000 - 2048 = -1048, which every group passes. Unsigned, it would become huge and
        // refuse them all.
        s64 min_inodes = avefreei - ipg / 4;
        s64 min_blocks = avefreeb - fs->blocks_per_group / 4;
        s64 blocks_per_dir = (s64(fs->disk->blocks_count_lo) - freeb) / ndirs;
        if (blocks_per_dir < 0)
            blocks_per_dir = 0;
        s64 cost = blocks_per_dir > e2_orlov_block_cost ? blocks_per_dir : e2_orlov_block_cost;
        // With 32768 blocks per group and the minimum cost of 256, the limit is 128. At 4096
        // inodes per group, 128 * 64 exceeds 4096, so it drops to 64.
        s64 max_debt = fs->blocks_per_group / cost;
        if (max_debt * e2_orlov_inode_cost > ipg)
            max_debt = ipg / e2_orlov_inode_cost;
        // Stored debts stop at this same value; a higher limit could not be reached by any group's
        // debt.
        if (max_debt > e2_orlov_max_debt)
            max_debt = e2_orlov_max_debt;
        // With a limit of 0 even a group without debt would fail the test below.
        if (max_debt == 0)
            max_debt = 1;
        for (u32 i = 0; i < groups; ++i) {
            u32 g = (parent_group + i) % groups;
            const e4_disk_group_desc* d = e2_group_desc_get(fs, g, nullptr);
            if (!d || !d->free_inodes_lo)
                continue;
            if (fs->debts[g] >= max_debt || d->used_dirs_lo >= max_dirs || d->free_inodes_lo < min_inodes ||
                d->free_blocks_lo < min_blocks)
                continue;
            return int(g);
        }
    }
    // Fallback: any group with at least the average of free inodes, then any with one.
    for (;;) {
        for (u32 i = 0; i < groups; ++i) {
            u32 g = (start + i) % groups;
            const e4_disk_group_desc* d = e2_group_desc_get(fs, g, nullptr);
            if (d && d->free_inodes_lo && d->free_inodes_lo >= avefreei)
                return int(g);
        }
        // A zero average means this pass already accepted any free inode, so the loop ends after
        // two passes at most.
        if (!avefreei)
            return -enospc;
        avefreei = 0;
    }
}

// Picks the group with the most free blocks among those with at least the average of free inodes.
// Ties go to the lowest group number. The average comes from the descriptors, not from the batched
// counters.
int e2_find_group_dir_old(e2_fs_info* fs) {
    u32 avefreei = e2_free_inodes_total(fs) / fs->groups;
    int best = -1;
    u32 best_free_blocks = 0;
    for (u32 g = 0; g < fs->groups; ++g) {
        const e4_disk_group_desc* d = e2_group_desc_get(fs, g, nullptr);
        if (!d || !d->free_inodes_lo || d->free_inodes_lo < avefreei)
            continue;
        if (best < 0 || d->free_blocks_lo > best_free_blocks) {
            best = int(g);
            best_free_blocks = d->free_blocks_lo;
        }
    }
    return best >= 0 ? best : -enospc;
}

// Tries the parent's group, then a few probed groups, all needing a free inode and a free block.
// The last scan drops the block condition, since an inode can live in a group whose data blocks
// are full.
int e2_find_group_other(e2_fs_info* fs, u32 parent_group, u32 parent_inode) {
    u32 groups = fs->groups;
    auto room = [&](u32 g, bool need_blocks) {
        const e4_disk_group_desc* d = e2_group_desc_get(fs, g, nullptr);
        return d && d->free_inodes_lo && (!need_blocks || d->free_blocks_lo);
    };
    if (room(parent_group, true))
        return int(parent_group);
    // Quadratic probe from a spot that depends on the directory, so that the files of
    // different directories land in different groups.
    u32 g = (parent_group + parent_inode) % groups;
    // The step doubles: from 3 in 10 groups it visits 4, 6, 0 and 8. Both g and i are below
    // groups, so one subtraction is enough to wrap.
    for (u32 i = 1; i < groups; i <<= 1) {
        g += i;
        if (g >= groups)
            g -= groups;
        if (room(g, true))
            return int(g);
    }
    g = parent_group;
    for (u32 i = 0; i < groups; ++i) {
        // Advancing first makes the scan start after the parent's group and end with it.
        if (++g >= groups)
            g = 0;
        if (room(g, false))
            return int(g);
    }
    return -enospc;
}

int e2_inode_group_choose(e2_fs_info* fs, u16 mode, u32 parent_group, u32 parent_inode, bool parent_is_top) {
    if ((mode & ext_mode_type_mask) == ext_mode_dir) {
        if (fs->options & e2_opt_old_alloc)
            return e2_find_group_dir_old(fs);
        return e2_find_group_orlov(fs, parent_group, parent_is_top);
    }
    return e2_find_group_other(fs, parent_group, parent_inode);
}

// Searches at most one full round of groups from `group`. Returns the number, or a negative error
// with *group_out left alone.
s64 e2_inode_number_take(e2_fs_info* fs, u32 group, bool dir, u32* group_out) {
    u32 ipg = fs->inodes_per_group;
    block_buffer* bitmap = nullptr;
    u32 bit = 0;
    bool found = false;
    for (u32 i = 0; i < fs->groups && !found; ++i) {
        const e4_disk_group_desc* desc = e2_group_desc_get(fs, group, nullptr);
        if (!desc)
            return -eio;
        // Only numbers a new inode may have: past the reserved ones, up to the inodes count.
        u64 base = u64(group) * ipg;
        // With first_inode 11, group 0 starts at bit 10, which is inode 11; groups past the
        // reserved numbers start at bit 0.
        u32 lo = fs->first_inode - 1 > base ? u32(fs->first_inode - 1 - base) : 0;
        u64 count = fs->disk->inodes_count;
        // Cuts off a short last group: with 20000 inodes and 8192 per group, group 2 has 20000 -
        // 16384 = 3616 usable bits.
        u32 hi = count <= base ? 0 : count - base < ipg ? u32(count - base) : ipg;
        // The descriptor's count decides: a bitmap that shows more free than it says is damaged.
        if (desc->free_inodes_lo && lo < hi) {
            bitmap = e2_inode_bitmap_read(fs, group);
            if (!bitmap)
                return -eio;
            if (int err = e2_meta_access(fs, bitmap)) {
                buffer_release(bitmap);
                return err;
            }
            u32* map = static_cast<u32*>(buffer_address(bitmap));
            bit = lo;
            for (;;) {
                bit = bitmap_next_zero(map, hi, bit);
                if (bit >= hi)
                    break;
                // The search alone claims nothing; this atomic step decides which allocator owns
                // the bit.
                if (!bit_test_and_set(bit, map)) {
                    found = true;
                    break;
                }
                // Taken meanwhile by another allocator: look on.
                if (++bit >= hi)
                    break;
            }
            // Leaves before `group` advances and with the bitmap still referenced, as both are
            // needed below.
            if (found)
                break;
            e2_access_release(fs, bitmap);
            buffer_release(bitmap);
            bitmap = nullptr;
        }
        if (++group == fs->groups)
            group = 0;
    }
    if (!found)
        return -enospc;
    // Inode numbers start at 1: bit 5 of group 2 with 8192 per group is inode 16390.
    u64 ino = u64(bit) + u64(group) * ipg + 1;
    block_buffer* desc_buffer = nullptr;
    e4_disk_group_desc* d = e2_group_desc_get(fs, group, &desc_buffer);
    bool counted = false;
    int access_err = d ? e2_meta_access(fs, desc_buffer) : 0;
    // The bit is already set by now, so a refusal for the descriptor block has to clear it again.
    if (access_err) {
        bit_test_and_clear(bit, static_cast<u32*>(buffer_address(bitmap)));
        buffer_release(bitmap);
        return access_err;
    }
    if (d) {
        spinlock_guard guard(e2_group_lock(fs, group));
        // The earlier look at this count was made without the lock, so it is tested again before
        // the decrement, which would otherwise wrap from 0 to 65535.
        if (d->free_inodes_lo) {
            counted = true;
            d->free_inodes_lo = u16(d->free_inodes_lo - 1);
            if (dir) {
                // A new directory raises the group's debt and any other inode lowers it, within 0
                // to 255. This is what pushes later directories to other groups.
                if (fs->debts[group] < e2_orlov_max_debt)
                    fs->debts[group]++;
                d->used_dirs_lo = u16(d->used_dirs_lo + 1);
            } else if (fs->debts[group]) {
                fs->debts[group]--;
            }
        }
    }
    if (!counted) {
        // Others took the group's last free inodes meanwhile: the bitmap had more clear bits
        // than the descriptor free inodes. The bit goes back; the count stays as it is.
        bit_test_and_clear(bit, static_cast<u32*>(buffer_address(bitmap)));
        buffer_release(bitmap);
        e2_fs_error(fs, "e2_inode_new", "free inodes count of group %u disagrees with its bitmap", group);
        return -eio;
    }
    int e1 = e2_meta_dirty(fs, bitmap);
    buffer_release(bitmap);
    batched_counter_add(&fs->free_inodes, -1);
    if (dir)
        batched_counter_add(&fs->dirs, 1);
    e2_sb_dirty_set(fs, true);
    int e2 = e2_meta_dirty(fs, desc_buffer);
    if (e1 || e2)
        return e1 ? e1 : e2;
    *group_out = group;
    return s64(ino);
}

void e2_inode_number_free(e2_fs_info* fs, u32 ino, bool dir) {
    if (ino < fs->first_inode || ino > fs->disk->inodes_count) {
        e2_fs_error(fs, "e2_inode_free", "reserved or nonexistent inode %u", ino);
        return;
    }
    // The inverse of the allocation's formula: inode 16390 gives group 2, bit 5 with 8192 per
    // group.
    u32 group = (ino - 1) / fs->inodes_per_group;
    u32 bit = (ino - 1) % fs->inodes_per_group;
    block_buffer* bitmap = e2_inode_bitmap_read(fs, group);
    if (!bitmap)
        return;
    if (e2_meta_access(fs, bitmap)) {
        buffer_release(bitmap);
        return;
    }
    // A bit that was already clear means a double free; the counts stay untouched, or the same
    // inode would be counted free twice.
    if (!bit_test_and_clear(bit, static_cast<u32*>(buffer_address(bitmap)))) {
        e2_fs_error(fs, "e2_inode_free", "bit already cleared for inode %u", ino);
    } else {
        block_buffer* desc_buffer = nullptr;
        e4_disk_group_desc* d = e2_group_desc_get(fs, group, &desc_buffer);
        if (d && !e2_meta_access(fs, desc_buffer)) {
            {
                // The scope ends the lock before the counters and buffers are handled. The group's
                // debt is not changed by a free.
                spinlock_guard guard(e2_group_lock(fs, group));
                d->free_inodes_lo = u16(d->free_inodes_lo + 1);
                if (dir)
                    d->used_dirs_lo = u16(d->used_dirs_lo - 1);
            }
            // The counter follows the descriptors, as the allocation's decrement did.
            batched_counter_add(&fs->free_inodes, 1);
            if (dir)
                batched_counter_add(&fs->dirs, -1);
            e2_sb_dirty_set(fs, true);
            e2_meta_dirty(fs, desc_buffer);
        }
    }
    e2_meta_dirty(fs, bitmap);
    buffer_release(bitmap);
}

}  // namespace kern
