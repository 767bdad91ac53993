// Adding a batch of groups to a mounted ext4 volume. First the new groups' blocks are written
// (descriptor copies, bitmaps, zeroed tables) where nobody looks yet; then, in one handle, the
// descriptor blocks gain the new descriptors (a reserved descriptor block is taken out of the
// resize inode when a group starts a new one), and the counts that make the space usable
// (blocks and inodes, then, behind a write barrier, the number of groups) are raised last.
#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/alloc/e4_mb.h"
#include "ext4/admin/e4_resize.h"
#include "ext4/mount/e4_vol_report.h"
#include "extfs/shared/ext_backup_walk.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// Takes a batch whose tables are already placed and turns it into usable groups, with
// e4_resize_flex_group_add in charge. It first has batch_blocks_prepare fill the blocks under a
// handle of its own, then opens a second one in which e4_resize_descs_add makes room for the
// descriptors. For that, desc_block_take turns a reserved block into a descriptor block, while
// reserved_backups_add records a new backup group in the reserved blocks. The descriptors are then
// written, the totals raised and, once the handle has ended, the backups refreshed.
// fs->desc_blocks and the reserved count move in step throughout.
constexpr s32 resize_credits = 64;
constexpr u32 dind_slot = 13;  // the resize inode's double-indirect block

u32* words_of(block_buffer* b) { return static_cast<u32*>(buffer_address(b)); }
u32 ptrs_per_block(const e4_fs_info* fs) { return fs->block_size / 4; }
// desc_block_take lowers the field during a batch, so the value is read again where it is needed
// rather than kept across such a step.
u32 reserved_gdt(const e4_fs_info* fs) {
    return e4_has_compat(fs, ext_compat_resize_inode) ? fs->disk->reserved_desc_blocks : 0;
}
// The block holding the superblock in use; descriptor block i follows it at + 1 + i.
u64 sb_block(const e4_fs_info* fs) {
    // The location counts in units of 1024 bytes, with 1 as the default. That gives block 1 with
    // 1024-byte blocks and block 0 with 4096-byte blocks.
    u64 at = fs->sb_location ? fs->sb_location : 1;
    return at * 1024 / fs->block_size;
}
bool has_desc_csum(const e4_fs_info* fs) {
    return e4_has_ro_compat(fs, ext_ro_compat_gdt_csum) || e4_has_ro_compat(fs, ext_ro_compat_metadata_csum);
}
// Block-count changes of the resize inode, in 512-byte units.
u64 sectors(const e4_fs_info* fs, u64 blocks) { return blocks << (fs->block_bits - 9); }

// Null stands for both a failed read and block number 0, which in a block map means nothing is
// mapped. A buffer that is returned is held and must be released by the caller.
block_buffer* read_checked(e4_fs_info* fs, u64 block) {
    block_buffer* b = block ? buffer_read_block(fs->device, block, fs->block_size) : nullptr;
    if (b && !bb_test(b, bb_up_to_date)) {
        buffer_release(b);
        b = nullptr;
    }
    return b;
}

// Data must be a full block long. The caller sees to it that the handle has a credit left, as this
// function does not extend it.
int copy_block(journal2_handle* h, superblock_record* sb, u64 block, const void* data) {
    block_buffer* b = e4_resize_clean_block(h, sb, block);
    if (is_err(b))
        return int(ptr_err(b));
    buffer_lock(b);
    memcpy(buffer_address(b), data, e4_sb(sb)->block_size);
    buffer_unlock(b);
    int err = E4_JNL_DIRTY_METADATA(h, nullptr, b);
    buffer_release(b);
    return err;
}

int zero_block(journal2_handle* h, superblock_record* sb, u64 block) {
    block_buffer* b = e4_resize_clean_block(h, sb, block);
    if (is_err(b))
        return int(ptr_err(b));
    int err = E4_JNL_DIRTY_METADATA(h, nullptr, b);
    buffer_release(b);
    return err;
}

// A bitmap block with bits [0, used) and [valid, end of block) set.
int bitmap_write(journal2_handle* h, superblock_record* sb, u64 block, u32 used, u32 valid) {
    e4_fs_info* fs = e4_sb(sb);
    block_buffer* b = e4_resize_clean_block(h, sb, block);
    if (is_err(b))
        return int(ptr_err(b));
    buffer_lock(b);
    u8* map = static_cast<u8*>(buffer_address(b));
    // For a block bitmap with 258 overhead blocks in a group of 1696, in 4096-byte blocks, bits
    // 0-257 and 1696-32767 are set. The tail bits stand for blocks that do not exist and must
    // never look free.
    e4_bitmap_end_mark(0, used, map);
    e4_bitmap_end_mark(valid, fs->block_size * 8, map);
    // Marks the buffer as a bitmap already set up in memory, in addition to the plain up-to-date
    // flag from e4_resize_clean_block.
    bb_set(b, e4_bb_bitmap_up_to_date);
    buffer_unlock(b);
    int err = E4_JNL_DIRTY_METADATA(h, nullptr, b);
    buffer_release(b);
    return err;
}

// Step 1 of a batch: every block of the new groups, before any of them counts.
int batch_blocks_prepare(superblock_record* sb, e4_new_flex_batch* batch) {
    e4_fs_info* fs = e4_sb(sb);
    journal2_handle* h = e4_handle_start(sb, resize_credits);
    if (is_err(h))
        return int(ptr_err(h));
    int err = 0;
    // The loop stops at the first error. The group and block counts have not changed by then, so
    // the written blocks still lie outside the volume.
    for (u32 i = 0; i < batch->count && !err; ++i) {
        e4_new_group* in = &batch->groups[i];
        u16 flags = batch->flags[i];
        u64 start = e4_group_first_block(fs, in->group);
        u32 overhead = e4_resize_group_overhead(sb, in->group);
        if (overhead) {
            // These are copies of the descriptor blocks as they stand now, without the new groups.
            // The blocks that the batch changes are copied again by e4_resize_backups_update at
            // the end.
            for (u32 k = 0; k < fs->desc_blocks && !err; ++k)
                if (!(err = e4_resize_credits_extend(h, 1)))
                    err = copy_block(h, sb, start + 1 + k, buffer_address(fs->desc_buffers[k]));
            // Reserved blocks in the new group start out zeroed, right behind the descriptor
            // copies, which matches the layout e4_resize_group_overhead counts.
            for (u32 k = 0; k < reserved_gdt(fs) && !err; ++k)
                if (!(err = e4_resize_credits_extend(h, 1)))
                    err = zero_block(h, sb, start + 1 + fs->desc_blocks + k);
        }
        // A table can take more blocks than the handle has credits, so one credit is secured
        // before each block instead of reserving for the whole table.
        if (flags & ext_bg_inode_zeroed)
            for (u32 k = 0; k < fs->itable_blocks_per_group && !err; ++k)
                if (!(err = e4_resize_credits_extend(h, 1)))
                    err = zero_block(h, sb, in->inode_table + k);
        // Marks just the group's own overhead and its missing tail. Bitmaps and tables, which may
        // lie in another group of the batch, are marked afterwards by e4_resize_flexbg_bitmap_set.
        if (!err && !(flags & ext_bg_block_uninit) && !(err = e4_resize_credits_extend(h, 1)))
            err = bitmap_write(h, sb, in->block_bitmap, overhead, in->blocks_count);
        if (!err && !(flags & ext_bg_inode_uninit) && !(err = e4_resize_credits_extend(h, 1)))
            err = bitmap_write(h, sb, in->inode_bitmap, 0, fs->inodes_per_group);
    }
    // Has to follow the loop: it reads back the block bitmaps written there, and a table of a
    // later group may occupy blocks in an earlier one.
    if (!err)
        err = e4_resize_flexbg_bitmap_set(h, sb, batch);
    int e = E4_HANDLE_STOP(h);
    return err ? err : e;
}

// A reserved descriptor block becomes descriptor block `index` (the first of group g).
int desc_block_take(journal2_handle* h, superblock_record* sb, inode_record* resize, u32 g) {
    e4_fs_info* fs = e4_sb(sb);
    e4_disk_superblock* d = fs->disk;
    u32 index = fs->desc_blocks;
    // The position of the new descriptor block is worked out from the superblock in use, so that
    // has to be the primary one. With a backup in use the sum below would point into another
    // group.
    if (sb_block(fs) != d->first_data_block) {
        e4_fs_warning(sb, "e4_resize_descs_add", __LINE__, "won't resize using backup superblock at %llu",
                      static_cast<unsigned long long>(sb_block(fs)));
        return -eperm;
    }
    if (!resize || index >= fs->desc_capacity)
        return -eperm;
    u64 block = sb_block(fs) + 1 + index;
    block_buffer* primary = read_checked(fs, block);
    if (!primary)
        return -eio;
    block_buffer* dind = nullptr;
    e4_inode_location loc{};
    // The double-indirect block lists a reserved block at its descriptor index, wrapped at the
    // pointers per block. With 4096-byte blocks, index 5 is at slot 5 and index 1030 at slot 6.
    u32 slot = index % ptrs_per_block(fs);
    // The reserved block must list its copy in each backup group below g. The number found is also
    // needed further down to correct the inode's block count.
    int backups = e4_resize_reserved_gdt_check(sb, g, primary);
    int err = backups < 0 ? backups : 0;
    if (!err && !(dind = read_checked(fs, e4_i(resize)->block_map[dind_slot])))
        err = -eio;
    // The slot is 32 bits wide and is compared with a 64-bit number, so a block beyond 32 bits
    // cannot match and is refused.
    if (!err && words_of(dind)[slot] != block) {
        e4_fs_warning(sb, "e4_resize_descs_add", __LINE__, "new group %u GDT block %llu not reserved", g,
                      static_cast<unsigned long long>(block));
        err = -einval;
    }
    // Everything that can refuse is gathered here: write access to the three buffers, the inode's
    // place on disk and the memory for group information. Moving one of these below the first
    // change would leave a half-taken descriptor block on failure.
    if (!err && !(err = E4_JNL_WRITE_ACCESS(h, fs->super_buffer)) && !(err = E4_JNL_WRITE_ACCESS(h, primary)) &&
        !(err = E4_JNL_WRITE_ACCESS(h, dind)))
        err = e4_inode_write_prepare(h, resize, &loc);
    if (!err && fs->group_info && (err = e4_group_info_chunk_add(fs, index)) != 0)
        e4_fs_warning(sb, "e4_resize_descs_add", __LINE__, "not enough memory for %u groups", g);
    if (err) {
        if (loc.buffer)
            buffer_release(loc.buffer);
        e4_buffer_put_checked2(dind);
        buffer_release(primary);
        return err;
    }
    // From here on the change goes through whole.
    words_of(dind)[slot] = 0;
    E4_JNL_DIRTY_METADATA(h, nullptr, dind);
    buffer_release(dind);
    {
        // The primary block and its backups leave the resize inode together. With 3 backups and
        // 4096-byte blocks that is 4 blocks, or 32 units of 512 bytes.
        u64 units = sectors(fs, u64(backups) + 1);
        spinlock_guard guard(&resize->lock);
        resize->blocks = resize->blocks > units ? resize->blocks - units : 0;
    }
    e4_inode_to_disk(h, resize, &loc);
    buffer_release(loc.buffer);
    buffer_lock(primary);
    // Until now the block held the list of its backups. It is cleared, as the same bytes are about
    // to hold group descriptors.
    memset(buffer_address(primary), 0, fs->block_size);
    buffer_unlock(primary);
    E4_JNL_DIRTY_METADATA(h, nullptr, primary);
    // The pointers are stored before the raised count, each with release order, so a reader that
    // loads the new count with acquire also finds the buffer. The hold on primary passes to the
    // array, which is why it is not released here.
    __atomic_store_n(&fs->desc_buffers[index], primary, __ATOMIC_RELEASE);
    if (fs->desc_data)
        __atomic_store_n(&fs->desc_data[index], static_cast<u8*>(buffer_address(primary)), __ATOMIC_RELEASE);
    __atomic_store_n(&fs->desc_blocks, index + 1, __ATOMIC_RELEASE);
    // Goes down as desc_blocks goes up, so their sum and with it the overhead of each backup group
    // stay the same.
    d->reserved_desc_blocks = u16(d->reserved_desc_blocks - 1);
    return E4_JNL_DIRTY_SUPER(h, sb);
}

// A new backup group g: each reserved descriptor block (listed in the resize inode's
// double-indirect block from the descriptor-block count on) gains g's copy.
int reserved_backups_add(journal2_handle* h, superblock_record* sb, inode_record* resize, u32 g) {
    e4_fs_info* fs = e4_sb(sb);
    u32 reserved = reserved_gdt(fs);
    u32 apb = ptrs_per_block(fs);
    auto** blocks = static_cast<block_buffer**>(sized_alloc(sizeof(block_buffer*) * reserved, alloc_kernel | alloc_zero));
    if (!blocks)
        return -enomem;
    int err = 0, count = 0;
    u32 got = 0;
    e4_inode_location loc{};
    block_buffer* dind = resize ? read_checked(fs, e4_i(resize)->block_map[dind_slot]) : nullptr;
    if (!dind)
        err = -eio;
    for (u32 i = 0; i < reserved && !err; ++i) {
        // The list starts at the present descriptor count, since earlier slots belong to blocks
        // already taken. With 2 descriptor blocks in use, 4096-byte blocks and the superblock in
        // block 0, slot 2 must name block 3.
        u32 slot = (fs->desc_blocks + i) % apb;
        u64 want = sb_block(fs) + 1 + fs->desc_blocks + i;
        if (words_of(dind)[slot] != want) {
            e4_fs_warning(sb, "e4_resize_descs_add", __LINE__, "reserved GDT %llu missing grp %u (%u)",
                          static_cast<unsigned long long>(want), g, words_of(dind)[slot]);
            err = -einval;
            break;
        }
        if (!(blocks[i] = read_checked(fs, want))) {
            err = -eio;
            break;
        }
        got = i + 1;
        // All reserved blocks must list the same number of backups, because the new entry goes to
        // one common index in each of them. A differing count means the lists do not agree, and
        // nothing has been changed yet.
        int n = e4_resize_reserved_gdt_check(sb, g, blocks[i]);
        if (n < 0)
            err = n;
        else if (i && n != count)
            err = -einval;
        count = n;
    }
    // The new entry is written at index count, which must still lie inside the block: with 1024
    // pointers, 1023 is the last index possible.
    if (!err && u32(count) >= apb)
        err = -efbig;
    for (u32 i = 0; i < reserved && !err; ++i)
        err = E4_JNL_WRITE_ACCESS(h, blocks[i]);
    if (!err)
        err = e4_inode_write_prepare(h, resize, &loc);
    if (!err) {
        for (u32 i = 0; i < reserved; ++i) {
            // For group 9 with backups in 1, 3, 5 and 7 listed, count is 4. With 32768 blocks per
            // group, the entry of reserved block 2 becomes 9 x 32768 + 2 = 294914. Errors no
            // longer stop the loop, so every block gets its entry, and the first error is
            // returned.
            words_of(blocks[i])[count] = u32(u64(g) * fs->blocks_per_group + blocks[i]->block_number);
            if (int e = E4_JNL_DIRTY_METADATA(h, nullptr, blocks[i]); e && !err)
                err = e;
        }
        {
            spinlock_guard guard(&resize->lock);
            // Group 9's copies of all reserved blocks now belong to the resize inode, which adds
            // one block for each.
            resize->blocks += sectors(fs, reserved);
        }
        if (int e = e4_inode_to_disk(h, resize, &loc); e && !err)
            err = e;
        buffer_release(loc.buffer);
    }
    // got covers the buffers that were read successfully, so entries of the array that were never
    // filled are not touched.
    for (u32 i = 0; i < got; ++i)
        e4_buffer_put_checked2(blocks[i]);
    e4_buffer_put_checked2(dind);
    object_free(blocks);
    return err;
}

// With 64 descriptors per block of 64 bytes each, group 130 lies in descriptor block 2 at byte
// 128. The block must already be in the array, so e4_resize_descs_add has to run first.
e4_disk_group_desc* new_desc(e4_fs_info* fs, u32 group) {
    block_buffer* b = fs->desc_buffers[group >> fs->descs_per_block_bits];
    return reinterpret_cast<e4_disk_group_desc*>(static_cast<u8*>(buffer_address(b)) +
                                                 (group & (fs->descs_per_block - 1)) * fs->desc_size);
}

}  // namespace

int e4_resize_reserved_gdt_check(superblock_record* sb, u32 end_group, block_buffer* primary) {
    e4_fs_info* fs = e4_sb(sb);
    u64 block = primary->block_number;
    const u32* p = words_of(primary);
    ext_backup_walk walk(e4_has_ro_compat(fs, ext_ro_compat_sparse_super));
    u32 n = 0;
    // With sparse superblocks the walk gives 1, 3, 5, 7, 9, 25 and so on, and entry n must name
    // the copy in the n-th of these. For block 2 and 32768 blocks per group the list begins 32770,
    // 98306, 163842.
    for (u32 g = walk.next(); g < end_group; g = walk.next()) {
        if (n >= ptrs_per_block(fs))
            return -efbig;
        u64 want = u64(g) * fs->blocks_per_group + block;
        if (p[n] != want) {
            e4_fs_warning(sb, "e4_resize_reserved_gdt_check", __LINE__, "reserved GDT %llu missing grp %u (%llu)",
                          static_cast<unsigned long long>(block), g, static_cast<unsigned long long>(want));
            return -einval;
        }
        ++n;
    }
    return int(n);
}

int e4_resize_flexbg_bitmap_set(journal2_handle* h, superblock_record* sb, e4_new_flex_batch* batch) {
    e4_fs_info* fs = e4_sb(sb);
    u32 first = batch->groups[0].group;
    // Runs of placed blocks, each cut at its group's end; consecutive runs merged.
    auto mark = [&](u64 block, u32 count) -> int {
        while (count) {
            u32 grp = 0, off = 0;
            e4_block_to_group_offset(fs, block, &grp, &off);
            // Cuts the run at the group's end: at offset 32700 of 32768 a run of 512 sets 68 bits
            // here and goes on with 444 in the next group.
            u32 here = fs->blocks_per_group - off < count ? fs->blocks_per_group - off : count;
            u32 i = grp - first;
            // The subtraction above wraps for a group before the batch, hence the separate test
            // against first. A group still marked uninitialised has no bitmap on disk to update
            // and is skipped.
            if (grp >= first && i < batch->count && !(batch->flags[i] & ext_bg_block_uninit)) {
                if (int err = e4_resize_credits_extend(h, 1))
                    return err;
                block_buffer* b = read_checked(fs, batch->groups[i].block_bitmap);
                if (!b)
                    return -eio;
                int err = E4_JNL_WRITE_ACCESS(h, b);
                if (!err) {
                    buffer_lock(b);
                    e4_bits_set(static_cast<u8*>(buffer_address(b)), off, here);
                    buffer_unlock(b);
                    err = E4_JNL_DIRTY_METADATA(h, nullptr, b);
                }
                buffer_release(b);
                if (err)
                    return err;
            }
            block += here;
            count -= here;
        }
        return 0;
    };
    u64 run = 0;
    u32 len = 0;
    auto add = [&](u64 block, u32 count) -> int {
        // Tables placed one after another join into a single run. 16 groups with 512-block tables
        // in one area give one run of 8224 blocks, so their bitmap is updated once instead of 48
        // times.
        if (len && run + len == block) {
            len += count;
            return 0;
        }
        int err = len ? mark(run, len) : 0;
        run = block;
        len = count;
        return err;
    };
    int err = 0;
    for (u32 i = 0; i < batch->count && !err; ++i)
        err = add(batch->groups[i].block_bitmap, 1);
    for (u32 i = 0; i < batch->count && !err; ++i)
        err = add(batch->groups[i].inode_bitmap, 1);
    for (u32 i = 0; i < batch->count && !err; ++i)
        err = add(batch->groups[i].inode_table, fs->itable_blocks_per_group);
    // The last run is still pending when the loops end, as add writes a run out just when the next
    // one does not continue it.
    return err ? err : mark(run, len);
}

int e4_resize_descs_add(journal2_handle* h, superblock_record* sb, inode_record* resize, e4_new_flex_batch* batch) {
    e4_fs_info* fs = e4_sb(sb);
    // Goes in rising group order: when a group opens a new descriptor block, desc_block_take puts
    // the buffer in the array, and the groups after it use that buffer.
    for (u32 i = 0; i < batch->count; ++i) {
        u32 g = batch->groups[i].group;
        int err;
        // A nonzero remainder means the group's descriptor block exists and needs write access; a
        // backup group also gets its copies listed. Zero means a new block. With sparse
        // superblocks such a group is no backup group, as a multiple of a power of two is not a
        // power of 3, 5 or 7.
        if (g % fs->descs_per_block) {
            err = E4_JNL_WRITE_ACCESS(h, fs->desc_buffers[g / fs->descs_per_block]);
            if (!err && e4_group_has_superblock(fs, g) && fs->desc_blocks && reserved_gdt(fs))
                err = reserved_backups_add(h, sb, resize, g);
        } else {
            err = desc_block_take(h, sb, resize, g);
        }
        if (err)
            return err;
    }
    return 0;
}

int e4_resize_flex_group_add(superblock_record* sb, inode_record* resize, e4_new_flex_batch* batch) {
    e4_fs_info* fs = e4_sb(sb);
    e4_disk_superblock* d = fs->disk;
    // The batch must start right at the present group count. A gap would raise the count over
    // groups whose descriptors were never written.
    KERN_ASSERT(batch->count && batch->groups[0].group == fs->groups);
    int err = batch_blocks_prepare(sb, batch);
    if (err)
        return err;
    // The same sum credits_check tests in advance: 4 for each group plus one for each reserved
    // descriptor block. It is worked out before descriptor blocks are taken, while the reserved
    // count is at its highest.
    journal2_handle* h = e4_handle_start(sb, s32(batch->count * 4 + reserved_gdt(fs)));
    if (is_err(h))
        return int(ptr_err(h));
    u32 first_group = fs->groups;
    err = E4_JNL_WRITE_ACCESS(h, fs->super_buffer);
    if (!err)
        err = e4_resize_descs_add(h, sb, resize, batch);
    u64 blocks = 0, free = 0;
    for (u32 i = 0; i < batch->count && !err; ++i) {
        e4_new_group* in = &batch->groups[i];
        e4_disk_group_desc* gd = new_desc(fs, in->group);
        // The slot lies past the old group count and may hold leftovers, so fields that are not
        // set below become 0.
        memset(gd, 0, fs->desc_size);
        e4_gd_block_bitmap_set(fs, gd, in->block_bitmap);
        e4_gd_inode_bitmap_set(fs, gd, in->inode_bitmap);
        e4_gd_inode_table_set(fs, gd, in->inode_table);
        e4_gd_free_clusters_set(fs, gd, in->free_blocks_count >> fs->cluster_bits);
        e4_gd_free_inodes_set(fs, gd, fs->inodes_per_group);
        if (has_desc_csum(fs))
            e4_gd_itable_unused_set(fs, gd, fs->inodes_per_group);
        gd->flags = batch->flags[i];
        // The checksum covers the descriptor, so it is set after the flags and counts; a field
        // changed later would need it computed again.
        e4_group_desc_csum_set(fs, in->group, gd);
        err = E4_JNL_DIRTY_METADATA(h, nullptr, fs->desc_buffers[in->group / fs->descs_per_block]);
        if (err) {
            E4_ERROR_STD(sb, err);
            break;
        }
        // The allocator's record of the group is built from the finished descriptor and has to
        // exist before the group count rises and allocations can reach the group.
        if ((err = e4_mb_group_info_add(sb, in->group, gd)) != 0)
            break;
        blocks += in->blocks_count;
        free += in->free_blocks_count;
    }
    if (!err) {
        // Taken before the new count is stored, because the share of reserved blocks further down
        // is measured against the old size.
        u64 old_blocks = e4_blocks_count(fs);
        u32 inodes = fs->inodes_per_group * batch->count;
        e4_sb_blocks_count_set(d, old_blocks + blocks);
        e4_sb_free_blocks_set(d, e4_sb_free_blocks64(d) + free);
        d->inodes_count += inodes;
        d->free_inodes += inodes;
        // Everything of the new groups is in place before anyone may allocate from them.
        __atomic_store_n(&fs->groups, first_group + batch->count, __ATOMIC_RELEASE);
        // Limits the groups to those whose block numbers fit 32 bits. With 32768 blocks per group
        // that is 131071.
        u32 max_bf = 0xFFFFFFFFu / fs->blocks_per_group;
        fs->blockfile_groups = fs->groups < max_bf ? fs->groups : max_bf;
        u64 reserved = e4_sb_reserved_blocks64(d);
        // Keeps the reserved share in whole percent. With 5000 of 100000 blocks reserved the share
        // is 5, and 32768 new blocks reserve 1638 more. A share under 1 percent rounds to 0 and
        // adds nothing.
        u64 more = blocks * (reserved * 100 / old_blocks) / 100;
        d->reserved_blocks_lo = u32(reserved + more);
        d->reserved_blocks_hi = u32((reserved + more) >> 32);
        // The running counters are separate from the superblock fields changed above, so both are
        // raised by the same amounts.
        batched_counter_add(&fs->free_clusters, s64(free >> fs->cluster_bits));
        batched_counter_add(&fs->free_inodes, inodes);
        if (fs->flex_groups) {
            for (u32 i = 0; i < batch->count; ++i) {
                u32 f = e4_flex_group(fs, batch->groups[i].group);
                // A flexible group beyond the end of the array has no totals to raise, so its
                // groups are left out of them.
                if (f >= fs->flex_groups_count)
                    continue;
                __atomic_fetch_add(&fs->flex_groups[f].free_clusters,
                                   u64(batch->groups[i].free_blocks_count >> fs->cluster_bits), __ATOMIC_RELAXED);
                __atomic_fetch_add(&fs->flex_groups[f].free_inodes, fs->inodes_per_group, __ATOMIC_RELAXED);
            }
        }
        e4_overhead_count(sb);
        if (fs->mount_options & e4_opt_debug)
            e4v_log(fs, KERN_DEBUG, "added %u groups: %llu blocks, %llu free, %u inodes", batch->count,
                    static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(free), inodes);
        err = E4_JNL_DIRTY_SUPER(h, sb);
    }
    // The handle is stopped on the error paths as well, and an error from the stop counts if
    // nothing failed earlier.
    int e = E4_HANDLE_STOP(h);
    if (!err)
        err = e;
    if (err)
        return err;
    // The group count is already raised, so new backup groups in the batch receive their copies
    // too. A failure is reported there and does not undo the batch.
    e4_resize_backups_update(sb, d->first_data_block, d, sizeof *d);
    u32 last = first_group + batch->count - 1;
    // Covers just the descriptor blocks the batch touched. With 64 per block, groups 60-130 give
    // blocks 0 to 2.
    for (u32 b = first_group / fs->descs_per_block; b <= last / fs->descs_per_block; ++b)
        e4_resize_backups_update(sb, fs->desc_buffers[b]->block_number, buffer_address(fs->desc_buffers[b]),
                                 fs->block_size);
    return 0;
}

}  // namespace kern
