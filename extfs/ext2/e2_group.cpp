// ext2 group descriptors: the one lookup every part uses, the totals over all groups and
// where superblock copies and descriptor blocks lie.
#include "extfs/ext2/e2_disk_check.h"
#include "extfs/ext2/e2_fs.h"
#include "vfs/block/block_buffer.h"

namespace kern {

// Every access to a group's descriptor in this code goes through one lookup, which maps a group
// number to a slot in the buffers held by fs->desc_buffers. The totals walk all groups with it,
// and the range check uses it to find the bitmaps and inode table that a data range must not
// touch. No reference is taken on the buffer, so callers do not release it. On failure the error
// is reported, null comes back and *buffer keeps its old value.
e4_disk_group_desc* e2_group_desc_get(e2_fs_info* fs, u32 group, block_buffer** buffer) {
    if (group >= fs->groups) {
        e2_fs_error(fs, "e2_group_desc_get", "block_group >= groups_count - block_group = %u, groups_count = %u",
                    group, fs->groups);
        return nullptr;
    }
    // Shift and mask replace a division, so descs_per_block must be a power of two with
    // descs_per_block_bits as its exponent. With 128 per block (7 bits), group 300 is slot 44 of
    // block 2.
    u32 block = group >> fs->descs_per_block_bits;
    u32 slot = group & (fs->descs_per_block - 1);
    block_buffer* b = fs->desc_buffers ? fs->desc_buffers[block] : nullptr;
    if (!b) {
        e2_fs_error(fs, "e2_group_desc_get", "Group descriptor not loaded - block_group = %u, group_desc = %u, desc = %u",
                    group, block, slot);
        return nullptr;
    }
    if (buffer)
        *buffer = b;
    return static_cast<e4_disk_group_desc*>(buffer_address(b)) + slot;
}

namespace {
// A group whose lookup fails adds nothing. No group lock is held, so the sum may mix counts from
// slightly different moments.
template <typename F>
u32 sum_over_groups(e2_fs_info* fs, F field) {
    u32 total = 0;
    for (u32 g = 0; g < fs->groups; ++g) {
        const e4_disk_group_desc* d = e2_group_desc_get(fs, g, nullptr);
        if (d)
            total += field(d);
    }
    return total;
}
}  // namespace

u32 e2_free_blocks_total(e2_fs_info* fs) {
    return sum_over_groups(fs, [](const e4_disk_group_desc* d) { return u32(d->free_blocks_lo); });
}
u32 e2_free_inodes_total(e2_fs_info* fs) {
    return sum_over_groups(fs, [](const e4_disk_group_desc* d) { return u32(d->free_inodes_lo); });
}
u32 e2_dirs_total(e2_fs_info* fs) {
    return sum_over_groups(fs, [](const e4_disk_group_desc* d) { return u32(d->used_dirs_lo); });
}

int e2_group_has_superblock(const e2_fs_info* fs, u32 group) { return e2_group_has_super_copy(fs->disk, group); }

u32 e2_group_desc_block_count(const e2_fs_info* fs, u32 group) {
    return e2_group_has_superblock(fs, group) ? fs->desc_blocks : 0;
}

bool e2_data_range_valid(e2_fs_info* fs, u64 first, u32 count) {
    const e4_disk_superblock* d = fs->disk;
    // One past the last block: blocks 8190 and 8191 give 8192, still valid on a volume of 8192
    // blocks.
    u64 end = first + count;
    if (count == 0 || first < d->first_data_block || end > d->blocks_count_lo)
        return false;
    if (count == 1) {
        // One block, the common question of every chain walk: all in 32 bits.
        u32 b = u32(first);
        u32 g = (b - d->first_data_block) / fs->blocks_per_group;
        if (b - e2_group_first_block(fs, g) < e2_group_head_blocks(d, fs->desc_blocks, fs->descs_per_block, g))
            return false;
        const e4_disk_group_desc* desc = e2_group_desc_get(fs, g, nullptr);
        // The first comparison keeps the unsigned subtraction from wrapping for blocks below the
        // table.
        return desc && b != desc->block_bitmap_lo && b != desc->inode_bitmap_lo &&
               (b < desc->inode_table_lo || b - desc->inode_table_lo >= fs->itable_blocks_per_group);
    }
    // Half-open ranges: one that starts exactly at `end` does not overlap, nor does an empty one.
    auto overlaps = [&](u64 from, u64 length) { return length && first < from + length && from < end; };
    // The range lies below blocks_count, a 32-bit count: 32-bit divisions find its groups.
    u32 last_group = (u32(end - 1) - d->first_data_block) / fs->blocks_per_group;
    for (u32 g = (u32(first) - d->first_data_block) / fs->blocks_per_group; g <= last_group; ++g) {
        if (overlaps(e2_group_first_block(fs, g), e2_group_head_blocks(d, fs->desc_blocks, fs->descs_per_block, g)))
            return false;
        const e4_disk_group_desc* desc = e2_group_desc_get(fs, g, nullptr);
        // Without a descriptor the group's metadata cannot be located, so the range is refused.
        if (!desc || overlaps(desc->block_bitmap_lo, 1) || overlaps(desc->inode_bitmap_lo, 1) ||
            overlaps(desc->inode_table_lo, fs->itable_blocks_per_group))
            return false;
    }
    return true;
}

}  // namespace kern
