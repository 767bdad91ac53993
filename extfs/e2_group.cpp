// ext2 group descriptors: the one lookup every part uses, the totals over all groups and
// where superblock copies and descriptor blocks lie.
#include "extfs/e2_fs.h"
#include "vfs/block/block_buffer.h"

namespace kern {

// The result points into the descriptor block's buffer held in desc_buffers, and no reference is
// taken here, so neither it nor *buffer is the caller's to release. On failure the error is
// reported, null returned and *buffer left unset.
e4_disk_group_desc* e2_group_desc_get(e2_fs_info* fs, u32 group, block_buffer** buffer) {
    if (group >= fs->groups) {
        e2_fs_error(fs, "e2_group_desc_get", "block_group >= groups_count - block_group = %u, groups_count = %u",
                    group, fs->groups);
        return nullptr;
    }
    // The shift and mask agree only while descs_per_block is a power of two and the bits its
    // logarithm: with 128 per block, group 300 is slot 44 of block 2.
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
// A group whose descriptor cannot be had adds nothing, so the total may be low.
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

// The product is 64-bit so that it cannot wrap for n near the 32-bit limit. Starting at base, it
// answers false for 1.
bool power_of(u32 n, u32 base) {
    u64 x = base;
    while (x < n)
        x *= base;
    return x == n;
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

int e2_group_has_superblock(const e2_fs_info* fs, u32 group) {
    if (!(fs->disk->ro_compat_features & ext_ro_compat_sparse_super))
        return 1;
    if (group <= 1)
        return 1;
    // Powers of 3, 5 and 7 are odd: 27 and 49 pass below, 15 does not.
    if (!(group & 1))
        return 0;
    return power_of(group, 3) || power_of(group, 5) || power_of(group, 7);
}

u32 e2_group_desc_block_count(const e2_fs_info* fs, u32 group) {
    return e2_group_has_superblock(fs, group) ? fs->desc_blocks : 0;
}

}  // namespace kern
