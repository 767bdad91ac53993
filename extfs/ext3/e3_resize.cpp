// Growing a mounted ext3 volume. Every check of a request happens before anything changes;
// the new group's blocks are prepared first, and the counts that make the new space usable
// (block and inode counts, then the number of groups) are raised last, behind a write barrier,
// so that allocators, which read the group count once without the resize mutex, only ever
// see whole groups.
#include "extfs/ext3/e3_resize.h"

#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "extfs/ext2/e2_disk_check.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/shared/ext_new_group_check.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {

// Credits are asked for in batches of this size. Longer work tops the handle up through
// e3_resize_credits_extend instead of reserving for the worst case.
constexpr s32 resize_credits = 64;
constexpr u32 dind_slot = 13;  // the resize inode's double-indirect block

u32* words_of(block_buffer* b) { return static_cast<u32*>(buffer_address(b)); }
bool debug(e3_fs_info* fs) { return fs->options & e3_opt_debug; }
// Block numbers take 4 bytes, so a 4096-byte block lists 1024. The figure serves both as the
// modulus for slots in the double-indirect block and as the limit on the backup copies one
// reserved block can list.
u32 ptrs_per_block(e3_fs_info* fs) { return fs->e2.block_size / 4; }
// The on-disk field counts only when the resize inode feature is set; without it the volume has no
// reserved blocks whatever the field says.
u32 reserved_desc_count(const e4_disk_superblock* d) {
    return d->compat_features & ext_compat_resize_inode ? d->reserved_desc_blocks : 0;
}

// Bits [from, block size x 8) of a bitmap block set: the space past a group's end is never free.
void bitmap_tail_mark(u32 from, u32 bits, u8* map) {
    // Single bits are set up to the next byte boundary and whole bytes after it. With from 1001
    // and bits 32768, the loop sets bits 1001 to 1007, then memset fills 3970 bytes from byte 126,
    // up to the end of a 4096-byte map. A from at or past bits changes nothing, and bits must be a
    // multiple of 8.
    u32 i = from;
    for (; i < bits && (i & 7); ++i)
        map[i >> 3] |= u8(1u << (i & 7));
    if (i < bits)
        memset(map + (i >> 3), 0xff, (bits - i) >> 3);
}

// Replaces one whole block inside the handle. The old contents are not read, since data and the
// zeroed remainder cover the block. The size must not exceed the block size.
int buffer_copy_to(journal1_handle* h, superblock_record* sb, u32 block, const void* data, u32 size,
                   const char* where) {
    e3_fs_info* fs = e3_sb(sb);
    block_buffer* b = buffer_get(fs->e2.device, block, fs->e2.block_size);
    if (!b)
        return -eio;
    // Journal write access has to come before the first changed byte and the dirty mark after the
    // last one.
    int err = e3_jnl_write_access(where, h, b);
    if (!err) {
        buffer_lock(b);
        memcpy(buffer_address(b), data, size);
        if (size < fs->e2.block_size)
            memset(static_cast<u8*>(buffer_address(b)) + size, 0, fs->e2.block_size - size);
        bb_set(b, bb_up_to_date);
        buffer_unlock(b);
        err = e3_jnl_dirty_metadata(where, h, b);
    }
    buffer_release(b);
    return err;
}

// The new group's description against the volume as it stands; fills in its free count.
int group_input_check(superblock_record* sb, e3_new_group* in) {
    e3_fs_info* fs = e3_sb(sb);
    e2_fs_info* e2 = &fs->e2;
    const e4_disk_superblock* d = e2->disk;
    // A group with a superblock copy starts with that copy, the descriptor blocks and the reserved
    // ones. With 1 descriptor block and 256 reserved, 258 blocks are taken before the group's own
    // bitmaps can begin.
    u32 overhead = e2_group_has_super_copy(d, in->group) ? 1 + e2->desc_blocks + reserved_desc_count(d) : 0;
    // The fields are filled by position, so their order must follow the struct. The fourth says
    // whether the present last group is full: with first block 1, 8192 blocks per group and 81921
    // blocks, 81920 % 8192 is 0, so it is.
    ext_new_group_layout l{in->group,
                           e2->groups,
                           d->blocks_count_lo,
                           (d->blocks_count_lo - d->first_data_block) % e2->blocks_per_group == 0,
                           in->blocks_count,
                           e2->blocks_per_group,
                           in->reserved_blocks,
                           overhead,
                           e2->itable_blocks_per_group,
                           in->block_bitmap,
                           in->inode_bitmap,
                           in->inode_table};
    // Tells whether a block can really be read from the device, and keeps no reference to it
    // whatever the answer.
    auto readable = [&](u64 block) {
        block_buffer* last = buffer_read_block(e2->device, block, e2->block_size);
        bool ok = last && bb_test(last, bb_up_to_date);
        if (last)
            buffer_release(last);
        return ok;
    };
    if (const char* why = ext_new_group_problem(l, readable, &in->free_blocks_count)) {
        e3_fs_warning(fs, "e3_resize_group_add", "group %u (blocks %u): %s", in->group, in->blocks_count, why);
        return -einval;
    }
    return 0;
}

// Bitmaps, descriptor copies, reserved blocks and inode table of the new group, all written
// before the group exists for anyone else.
int group_blocks_prepare(superblock_record* sb, e3_new_group* in) {
    e3_fs_info* fs = e3_sb(sb);
    e2_fs_info* e2 = &fs->e2;
    const e4_disk_superblock* d = e2->disk;
    // Bit n of the new block bitmap stands for block start + n, so every bit set below is a block
    // number less start.
    u32 start = e2_group_first_block(e2, in->group);
    bool backup = e2_group_has_super_copy(d, in->group);
    u32 reserved = backup ? reserved_desc_count(d) : 0;
    // Credits for every block at once when the journal allows: a restart under the resize
    // mutex waits for a commit that another resizer's open handle (queued on the mutex) holds.
    s32 credits = resize_credits;
    // With a backup, 1 descriptor block, 256 reserved and 512 inode table blocks this gives 3 +
    // 257 + 512 = 772. If the journal cannot grant that in one handle, the batch size is used and
    // the extend calls below make up the rest.
    s32 all = s32(3 + (backup ? e2->desc_blocks + reserved : 0) + e2->itable_blocks_per_group);
    if (fs->journal && all > credits && u32(all) <= fs->journal->max_credits)
        credits = all;
    // The handle is opened before resize_mutex is taken, and e3_resize_group_add and
    // e3_resize_group_extend keep the same order. A path that took the mutex first could wait for
    // the journal while a handle in it waits for the mutex.
    journal1_handle* h = e3_handle_start(sb, credits);
    if (is_err(h))
        return int(ptr_err(h));
    int err = 0;
    block_buffer* map = nullptr;
    mutex_acquire(&fs->resize_mutex);
    // The input was checked without the mutex. If another resize has added a group since then, the
    // number no longer names the next group and its layout is stale.
    if (in->group != e2->groups) {
        err = -ebusy;
        goto out;
    }
    map = e3_resize_clean_block(h, sb, in->block_bitmap);
    if (is_err(map)) {
        err = int(ptr_err(map));
        // Cleared because the exit path releases map, which must not be an error pointer there.
        map = nullptr;
        goto out;
    }
    if (backup) {
        // Bit 0 is the superblock copy. Only its place is taken here; its contents are written
        // later by e3_resize_backups_update, once the new counts are known.
        bit_set_plain(0, words_of(map));
        for (u32 i = 0; i < e2->desc_blocks; ++i) {
            // The bitmap goes along because the handle may be restarted on a new transaction, and
            // write access to it must then be taken again.
            if ((err = e3_resize_credits_extend(h, 1, map)) != 0)
                goto out;
            // Copies the descriptors as they are now, still without the new group. The one block
            // that changes is copied again after the group has been added.
            err = buffer_copy_to(h, sb, start + 1 + i, buffer_address(e2->desc_buffers[i]), e2->block_size,
                                 "e3_resize_group_add");
            if (err)
                goto out;
            bit_set_plain(1 + i, words_of(map));
        }
        for (u32 i = 0; i < reserved; ++i) {
            // Reserved blocks follow the descriptors: with 1 descriptor block and 256 reserved, at
            // runs from 2 to 257.
            u32 at = 1 + e2->desc_blocks + i;
            if ((err = e3_resize_credits_extend(h, 1, map)) != 0)
                goto out;
            block_buffer* b = e3_resize_clean_block(h, sb, start + at);
            if (is_err(b)) {
                err = int(ptr_err(b));
                goto out;
            }
            err = e3_jnl_dirty_metadata("e3_resize_group_add", h, b);
            buffer_release(b);
            if (err)
                goto out;
            bit_set_plain(at, words_of(map));
        }
    }
    // The bitmaps need not sit right after the overhead, so their bits come from their block
    // numbers: with start 98304, a bitmap at 98562 is bit 258.
    bit_set_plain(in->block_bitmap - start, words_of(map));
    bit_set_plain(in->inode_bitmap - start, words_of(map));
    // The inode table is zeroed block by block, so that whatever the device held there before is
    // not taken for inodes.
    for (u32 i = 0; i < e2->itable_blocks_per_group; ++i) {
        if ((err = e3_resize_credits_extend(h, 1, map)) != 0)
            goto out;
        block_buffer* b = e3_resize_clean_block(h, sb, in->inode_table + i);
        if (is_err(b)) {
            err = int(ptr_err(b));
            goto out;
        }
        err = e3_jnl_dirty_metadata("e3_resize_group_add", h, b);
        buffer_release(b);
        if (err)
            goto out;
        bit_set_plain(in->inode_table + i - start, words_of(map));
    }
    // Two credits are asked for at once, for the two bitmaps that are still to be marked dirty.
    if ((err = e3_resize_credits_extend(h, 2, map)) != 0)
        goto out;
    // A last group may be shorter than the bitmap covers. The blocks past its end are marked used
    // until e3_resize_group_extend frees them.
    bitmap_tail_mark(in->blocks_count, e2->block_size * 8, static_cast<u8*>(buffer_address(map)));
    if ((err = e3_jnl_dirty_metadata("e3_resize_group_add", h, map)) != 0)
        goto out;
    buffer_release(map);
    // map now holds the inode bitmap, so the exit path has one buffer to release whichever stage
    // was reached.
    map = e3_resize_clean_block(h, sb, in->inode_bitmap);
    if (is_err(map)) {
        err = int(ptr_err(map));
        map = nullptr;
        goto out;
    }
    // With 8192 inodes per group and 4096-byte blocks, bits 8192 to 32767 are set, that is 3072
    // bytes from byte 1024 on.
    bitmap_tail_mark(e2->inodes_per_group, e2->block_size * 8, static_cast<u8*>(buffer_address(map)));
    err = e3_jnl_dirty_metadata("e3_resize_group_add", h, map);
out:
    e3_buffer_put_checked2(map);
    mutex_release(&fs->resize_mutex);
    // The handle is closed on failure too, and the earlier error wins over that of the close. The
    // blocks written here lie past the volume's block count, so if the second step never happens
    // they belong to nothing.
    int e = e3_handle_stop("e3_resize_group_add", h);
    return err ? err : e;
}

// A reserved descriptor block lists its copies in the backup groups below the group count,
// in backup order: the number of them, or -22 (a wrong entry), -27 (more than fit).
int reserved_block_verify(e3_fs_info* fs, block_buffer* b) {
    e2_fs_info* e2 = &fs->e2;
    u32 primary = u32(b->block_number);
    const u32* p = words_of(b);
    // The walk yields the groups that hold backups. With sparse superblocks, 32768 blocks per
    // group and primary block 2, the entries expected are 32770 for group 1, 98306 for group 3 and
    // 163842 for group 5.
    ext_backup_walk walk(e2->disk->ro_compat_features & ext_ro_compat_sparse_super);
    u32 n = 0;
    for (u32 g = walk.next(); g < e2->groups; g = walk.next()) {
        // Tested before p[n] is read, so the index stays inside the block.
        if (n >= ptrs_per_block(fs))
            return -efbig;
        u32 want = g * e2->blocks_per_group + primary;
        if (p[n] != want) {
            e3_fs_warning(fs, "e3_resize_group_add", "reserved descriptor block %u misses group %u (%u)", primary, g,
                          want);
            return -einval;
        }
        ++n;
    }
    // The count is also the index of the first unused entry, which is where backups_register puts
    // the next group.
    return int(n);
}

// The first group of a new descriptor block takes the next reserved descriptor block out of
// the resize inode. Every check and access comes first; past them nothing can fail.
int desc_block_take(journal1_handle* h, superblock_record* sb, inode_record* resize, block_buffer** primary_out) {
    e3_fs_info* fs = e3_sb(sb);
    e2_fs_info* e2 = &fs->e2;
    e4_disk_superblock* d = e2->disk;
    // The block numbers below are counted from sb_block and are right only when that is the
    // primary superblock.
    if (fs->sb_block != d->first_data_block) {
        e3_fs_warning(fs, "e3_resize_group_add", "mounted from the backup superblock at %u: not growing", fs->sb_block);
        return -eperm;
    }
    // Descriptor blocks follow the superblock directly. With the superblock in block 0 and 1
    // descriptor block in use, index is 1, the block to take is 2, and the resize inode must list
    // it in slot 1.
    u32 index = e2->desc_blocks;
    u32 block = fs->sb_block + 1 + index;
    block_buffer* primary = buffer_read_block(e2->device, block, e2->block_size);
    if (!primary || !bb_test(primary, bb_up_to_date)) {
        e3_buffer_put_checked2(primary);
        return -eio;
    }
    block_buffer* dind = nullptr;
    e3_inode_location loc{};
    block_buffer** array = nullptr;
    u32 slot = index % ptrs_per_block(fs);
    // Must run while the block still holds its list of copies, because it is zeroed further down
    // to become a descriptor block. The count is needed for the inode's block total as well.
    int backups = reserved_block_verify(fs, primary);
    int err = backups < 0 ? backups : 0;
    if (err)
        goto fail;
    dind = buffer_read_block(e2->device, e3_i(resize)->e2.block_map[dind_slot], e2->block_size);
    if (!e3_i(resize)->e2.block_map[dind_slot] || !dind || !bb_test(dind, bb_up_to_date)) {
        err = -eio;
        goto fail;
    }
    if (words_of(dind)[slot] != block) {
        e3_fs_warning(fs, "e3_resize_group_add", "new descriptor block %u is not reserved", block);
        err = -einval;
        goto fail;
    }
    // Write access to all three buffers is gained before any of them changes, so a refusal leaves
    // the resize inode and the descriptors as they were.
    if ((err = e3_jnl_write_access("e3_resize_group_add", h, primary)) != 0 ||
        (err = e3_jnl_write_access("e3_resize_group_add", h, dind)) != 0 ||
        (err = e3_inode_write_prepare(h, resize, &loc)) != 0)
        goto fail;
    // With index 1 and 256 reserved blocks the new array has 257 places, of which the first is
    // copied and the rest start out null.
    if (index + 1 > fs->desc_capacity) {
        // Room for every reserved block at once: the array is swapped at most once a mount.
        u32 capacity = index + d->reserved_desc_blocks;
        array = static_cast<block_buffer**>(sized_alloc(sizeof(block_buffer*) * capacity, alloc_kernel | alloc_zero));
        if (!array) {
            e3_fs_warning(fs, "e3_resize_group_add", "not enough memory for %u descriptor blocks", capacity);
            err = -enomem;
            goto fail;
        }
        memcpy(array, e2->desc_buffers, sizeof(block_buffer*) * index);
        fs->desc_capacity = capacity;
    }
    // From here on the change goes through whole.
    words_of(dind)[slot] = 0;
    e3_jnl_dirty_metadata("e3_resize_group_add", h, dind);
    buffer_release(dind);
    {
        // The inode gives up the block itself and all its copies, counted in 512-byte units. With
        // 3 backups and 4096-byte blocks that is 4 << 3 = 32. The subtraction stops at 0, as a
        // total that is too small would otherwise wrap to a huge one.
        u64 units = u64(backups + 1) << (e2->block_bits - 9);
        spinlock_guard guard(&resize->lock);
        resize->blocks = resize->blocks > units ? resize->blocks - units : 0;
    }
    e3_inode_to_disk(h, resize, &loc);
    buffer_release(loc.buffer);
    buffer_lock(primary);
    memset(buffer_address(primary), 0, e2->block_size);
    buffer_unlock(primary);
    e3_jnl_dirty_metadata("e3_resize_group_add", h, primary);
    // Either way the pointer is in place before desc_blocks is raised below, so a reader that sees
    // the new count also finds a buffer at its last index.
    if (array) {
        block_buffer** old = e2->desc_buffers;
        array[index] = primary;
        __atomic_store_n(&e2->desc_buffers, array, __ATOMIC_RELEASE);
        // Readers take the array without a lock: the old one stays until the unmount.
        if (fs->retired_desc_buffers)
            object_free(fs->retired_desc_buffers);
        fs->retired_desc_buffers = old;
    } else {
        __atomic_store_n(&e2->desc_buffers[index], primary, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&e2->desc_blocks, index + 1, __ATOMIC_RELEASE);
    // The block has moved from reserved to used, so the sum of both counts stays the same. Write
    // access to the superblock buffer was taken by e3_resize_group_add before this call.
    d->reserved_desc_blocks = u16(d->reserved_desc_blocks - 1);
    e3_jnl_dirty_metadata("e3_resize_group_add", h, e2->sb_buffer);
    *primary_out = primary;
    // The reference taken by the read now belongs to the descriptor array. The caller takes one of
    // its own if it goes on using the buffer.
    return 0;
fail:
    if (loc.buffer)
        buffer_release(loc.buffer);
    e3_buffer_put_checked2(dind);
    buffer_release(primary);
    return err;
}

// A new backup group: each reserved descriptor block (listed in the resize inode's
// double-indirect block from the current descriptor-block count on) gains the new group's copy.
int backups_register(journal1_handle* h, superblock_record* sb, inode_record* resize, u32 group) {
    e3_fs_info* fs = e3_sb(sb);
    e2_fs_info* e2 = &fs->e2;
    u32 reserved = e2->disk->reserved_desc_blocks;
    u32 apb = ptrs_per_block(fs);
    auto** blocks = static_cast<block_buffer**>(sized_alloc(sizeof(block_buffer*) * reserved, alloc_kernel | alloc_zero));
    if (!blocks)
        return -enomem;
    int err = 0;
    int count = 0;
    u32 got = 0;
    e3_inode_location loc{};
    u32 dind_at = e3_i(resize)->e2.block_map[dind_slot];
    block_buffer* dind = dind_at ? buffer_read_block(e2->device, dind_at, e2->block_size) : nullptr;
    if (!dind || !bb_test(dind, bb_up_to_date)) {
        err = -eio;
        goto out;
    }
    for (u32 i = 0; i < reserved; ++i) {
        // The same arithmetic as in desc_block_take, for each reserved block: with the superblock
        // in block 0 and 1 descriptor block, the first one is block 2 in slot 1 and the next is
        // block 3 in slot 2.
        u32 slot = (e2->desc_blocks + i) % apb;
        u32 want = fs->sb_block + 1 + e2->desc_blocks + i;
        if (words_of(dind)[slot] != want) {
            e3_fs_warning(fs, "e3_resize_group_add", "reserved block %u not at slot %u", want, slot);
            err = -einval;
            goto out;
        }
        blocks[i] = buffer_read_block(e2->device, want, e2->block_size);
        if (!blocks[i] || !bb_test(blocks[i], bb_up_to_date)) {
            err = -eio;
            goto out;
        }
        got = i + 1;
        // Each block must list the same backup groups, checked against a group count that the
        // caller's mutex keeps still, so the last count holds for all of them.
        count = reserved_block_verify(fs, blocks[i]);
        if (count < 0) {
            err = count;
            goto out;
        }
    }
    // The new entry goes to index count, which must still lie inside the block.
    if (u32(count) >= apb) {
        err = -efbig;
        goto out;
    }
    // Access to every block, and to the inode after them, is gained before the first entry is
    // written. A failure up to that point leaves all lists as they were.
    for (u32 i = 0; i < reserved; ++i)
        if ((err = e3_jnl_write_access("e3_resize_group_add", h, blocks[i])) != 0)
            goto out;
    if ((err = e3_inode_write_prepare(h, resize, &loc)) != 0)
        goto out;
    for (u32 i = 0; i < reserved; ++i) {
        // If only group 1 is listed so far, count is 1. Adding group 3 with 32768 blocks per group
        // then puts 98306 into word 1 of reserved block 2.
        words_of(blocks[i])[count] = group * e2->blocks_per_group + u32(blocks[i]->block_number);
        if ((err = e3_jnl_dirty_metadata("e3_resize_group_add", h, blocks[i])) != 0)
            break;
    }
    {
        spinlock_guard guard(&resize->lock);
        // The inode gains one block for each reserved block: 256 of them at 4096 bytes are 2048
        // units of 512 bytes.
        resize->blocks += u64(reserved) << (e2->block_bits - 9);
    }
    if (int e = e3_inode_to_disk(h, resize, &loc); e && !err)
        err = e;
    buffer_release(loc.buffer);
out:
    for (u32 i = 0; i < got; ++i)
        e3_buffer_put_checked2(blocks[i]);
    e3_buffer_put_checked2(dind);
    object_free(blocks);
    return err;
}

// Per-group counters sized at mount must cover the new group before it counts. Room for
// every group the descriptor blocks (used and reserved) can describe, so that the array is
// swapped at most once; the old one stays for readers until the unmount.
int group_arrays_grow(e3_fs_info* fs, u32 groups) {
    e2_fs_info* e2 = &fs->e2;
    if (groups <= fs->debts_capacity)
        return 0;
    // With 1 used and 256 reserved descriptor blocks of 128 descriptors each, there is room for
    // 32896 groups. The test below covers volumes where this still falls short of the groups asked
    // for.
    u32 capacity = (e2->desc_blocks + reserved_desc_count(e2->disk)) * e2->descs_per_block;
    if (capacity < groups)
        capacity = groups;
    auto* debts = static_cast<u8*>(sized_alloc(capacity, alloc_kernel | alloc_zero));
    if (!debts) {
        e3_fs_warning(fs, "e3_resize_group_add", "not enough memory for %u groups", capacity);
        return -enomem;
    }
    // Counters of the existing groups are carried over, and those beyond them start at zero from
    // the allocation. The array is published only after this copy, so readers do not meet a partly
    // filled one.
    memcpy(debts, e2->debts, e2->groups);
    object_free(fs->retired_debts);
    fs->retired_debts = e2->debts;
    __atomic_store_n(&e2->debts, debts, __ATOMIC_RELEASE);
    fs->debts_capacity = capacity;
    return 0;
}

}  // namespace

// Returns a zeroed buffer that the caller owns and has write access to, or an error pointer, but
// not null. It is not yet marked dirty: the caller fills it in first, then calls
// e3_jnl_dirty_metadata and releases it.
block_buffer* e3_resize_clean_block(journal1_handle* h, superblock_record* sb, u32 block) {
    e3_fs_info* fs = e3_sb(sb);
    block_buffer* b = buffer_get(fs->e2.device, block, fs->e2.block_size);
    if (!b)
        return err_ptr<block_buffer>(-eio);
    if (int err = e3_jnl_write_access("e3_resize_clean_block", h, b)) {
        buffer_release(b);
        return err_ptr<block_buffer>(err);
    }
    buffer_lock(b);
    memset(buffer_address(b), 0, fs->e2.block_size);
    bb_set(b, bb_up_to_date);
    buffer_unlock(b);
    return b;
}

// Makes sure at least threshold credits are left, for instance 1 before each new block. With
// enough in hand nothing happens; otherwise 64 more are asked for.
int e3_resize_credits_extend(journal1_handle* h, s32 threshold, block_buffer* b) {
    if (h->credits >= threshold)
        return 0;
    int err = journal1_credits_add(h, resize_credits);
    if (err < 0)
        return err;
    // A positive result means the running transaction has no room. The handle then moves on to a
    // new one, which knows nothing of b, so write access is taken again before the caller changes
    // it further.
    if (err) {
        if ((err = journal1_handle_renew(h, resize_credits)) != 0)
            return err;
        err = e3_jnl_write_access("e3_resize_credits_extend", h, b);
    }
    return err;
}

// Copies one primary block to the same place in each backup group, where offset is the primary's
// own block number. For a superblock in block 1 with 8192 blocks per group, the copy in group 1 is
// block 8193. Nothing is returned: the change to the volume already stands, so a failure only
// leads to a warning and a check.
void e3_resize_backups_update(superblock_record* sb, u32 offset, const void* data, u32 size) {
    e3_fs_info* fs = e3_sb(sb);
    e2_fs_info* e2 = &fs->e2;
    // Starts at 1 so that the warning has a group to name when not even the handle could be
    // opened.
    u32 group = 1;
    int err = 0;
    journal1_handle* h = e3_handle_start(sb, resize_credits);
    if (is_err(h)) {
        err = int(ptr_err(h));
    } else {
        ext_backup_walk walk(e2->disk->ro_compat_features & ext_ro_compat_sparse_super);
        // Pairs with the release store in e3_resize_group_add, so a group that was just added gets
        // its superblock copy here as well.
        u32 groups = __atomic_load_n(&e2->groups, __ATOMIC_ACQUIRE);
        for (group = walk.next(); group < groups; group = walk.next()) {
            // The handle is extended if possible and renewed if not. Only a failed renewal stops
            // the loop, since a refused extension alone is no error.
            if (h->credits <= 0 && journal1_credits_add(h, resize_credits) != 0 &&
                (err = journal1_handle_renew(h, resize_credits)) != 0)
                break;
            err = buffer_copy_to(h, sb, group * e2->blocks_per_group + offset, data, size, "e3_resize_backups_update");
            if (err)
                break;
        }
        int e = e3_handle_stop("e3_resize_backups_update", h);
        if (!err)
            err = e;
    }
    if (err) {
        e3_fs_warning(fs, "e3_resize_backups_update", "backup copy in group %u not updated (error %d): the volume is checked at the next mount",
                      group, err);
        // Taking away the clean state is what makes the next mount call for a check. The handle is
        // closed by now, so the buffer is marked dirty directly.
        e2->mount_state &= u16(~ext_state_clean);
        e2->disk->state &= u16(~ext_state_clean);
        buffer_mark_dirty(e2->sb_buffer);
    }
}

// Adds one group in two transactions. The first writes the group's own blocks, which nobody can
// reach yet; the second links the group in and raises the counts. The mutex is dropped in between,
// so the second step checks the group number again. Backup copies follow once that has succeeded.
int e3_resize_group_add(superblock_record* sb, e3_new_group* input) {
    e3_fs_info* fs = e3_sb(sb);
    e2_fs_info* e2 = &fs->e2;
    e4_disk_superblock* d = e2->disk;
    // With 128 descriptors per block, group 130 is entry 2 of block 1. An offset of 0, as for
    // group 128, means that no descriptor block covers the group yet and a reserved one has to be
    // taken.
    u32 desc_block = input->group / e2->descs_per_block;
    u32 offset = input->group % e2->descs_per_block;
    bool sparse = d->ro_compat_features & ext_ro_compat_sparse_super;
    if (d->incompat_features & ext_incompat_meta_bg) {
        // Descriptor blocks of meta groups live elsewhere: this layout alone is grown here.
        e3_fs_warning(fs, "e3_resize_group_add", "groups are not added to a volume with meta groups");
        return -eperm;
    }
    if (offset == 0 && !sparse) {
        e3_fs_warning(fs, "e3_resize_group_add", "a volume without sparse superblocks takes no further descriptor block");
        return -eperm;
    }
    // Added in 64 bits, because the 32-bit sum could wrap to a small number and pass.
    if (u64(d->blocks_count_lo) + input->blocks_count > 0xffffffffull) {
        e3_fs_warning(fs, "e3_resize_group_add", "blocks count too large");
        return -einval;
    }
    if (u64(d->inodes_count) + e2->inodes_per_group > 0xffffffffull) {
        e3_fs_warning(fs, "e3_resize_group_add", "inodes count too large");
        return -einval;
    }
    bool backup = e2_group_has_super_copy(d, input->group);
    u32 reserved = backup ? reserved_desc_count(d) : 0;
    inode_record* resize = nullptr;
    // Only these two cases change the resize inode. From here on each exit has to drop the
    // reference taken below.
    if (backup || offset == 0) {
        if (!(d->compat_features & ext_compat_resize_inode) || !d->reserved_desc_blocks) {
            e3_fs_warning(fs, "e3_resize_group_add", "no reserved descriptor blocks to grow with");
            return -eperm;
        }
        resize = e3_inode_get(sb, ext_resize_inode);
        if (is_err(resize)) {
            int err = int(ptr_err(resize));
            e3_fs_warning(fs, "e3_resize_group_add", "error opening the resize inode: %d", err);
            return err;
        }
    }
    int err = group_input_check(sb, input);
    if (!err)
        err = group_blocks_prepare(sb, input);
    if (err) {
        if (resize)
            inode_put(resize);
        return err;
    }
    // Without a backup the most that changes is four blocks: the superblock, the descriptor block,
    // the double-indirect block and the resize inode's. With one it is the first two, the inode's
    // and every reserved block. The two cases do not meet, since a sparse backup group is odd and
    // a group that opens a descriptor block is not.
    journal1_handle* h = e3_handle_start(sb, backup ? s32(3 + reserved) : 4);
    if (is_err(h)) {
        if (resize)
            inode_put(resize);
        return int(ptr_err(h));
    }
    block_buffer* primary = nullptr;
    mutex_acquire(&fs->resize_mutex);
    if (input->group != e2->groups) {
        e3_fs_warning(fs, "e3_resize_group_add", "another resize changed the volume meanwhile");
        err = -ebusy;
    }
    // The counters must have room for the group before the group count includes it, as readers
    // index them without the mutex.
    if (!err)
        err = group_arrays_grow(fs, input->group + 1);
    // Taken before desc_block_take, which changes the superblock and counts on having access
    // already.
    if (!err)
        err = e3_jnl_write_access("e3_resize_group_add", h, e2->sb_buffer);
    if (!err && offset) {
        // The array keeps its own reference and this one is for the work below. The other branch
        // takes one as well, so a single release at the end fits both.
        primary = e2->desc_buffers[desc_block];
        buffer_hold(primary);
        err = e3_jnl_write_access("e3_resize_group_add", h, primary);
        if (!err && reserved && e2_group_desc_block_count(e2, input->group))
            err = backups_register(h, sb, resize, input->group);
    } else if (!err) {
        err = desc_block_take(h, sb, resize, &primary);
        if (!err)
            buffer_hold(primary);
    }
    if (!err) {
        auto* desc = static_cast<e4_disk_group_desc*>(buffer_address(primary)) + offset;
        // Clears the whole entry, so that fields not set below do not keep old bytes.
        memset(desc, 0, sizeof *desc);
        desc->block_bitmap_lo = input->block_bitmap;
        desc->inode_bitmap_lo = input->inode_bitmap;
        desc->inode_table_lo = input->inode_table;
        desc->free_blocks_lo = u16(input->free_blocks_count);
        desc->free_inodes_lo = u16(e2->inodes_per_group);
        d->blocks_count_lo += input->blocks_count;
        d->inodes_count += e2->inodes_per_group;
        // Everything of the group is in place before anyone may allocate from it.
        __atomic_store_n(&e2->groups, e2->groups + 1, __ATOMIC_RELEASE);
        err = e3_jnl_dirty_metadata("e3_resize_group_add", h, primary);
        d->reserved_blocks_lo += input->reserved_blocks;
        // The running totals and the superblock image are raised by the same amounts, so that they
        // go on agreeing.
        batched_counter_add(&e2->free_blocks, input->free_blocks_count);
        batched_counter_add(&e2->free_inodes, e2->inodes_per_group);
        d->free_blocks_lo += input->free_blocks_count;
        d->free_inodes += e2->inodes_per_group;
        if (int e = e3_jnl_dirty_metadata("e3_resize_group_add", h, e2->sb_buffer); e && !err)
            err = e;
    }
    mutex_release(&fs->resize_mutex);
    int e = e3_handle_stop("e3_resize_group_add", h);
    if (!err)
        err = e;
    // The backups are touched only after the change itself has succeeded, each in a handle of its
    // own. Until then they describe the smaller volume.
    if (!err) {
        e3_resize_backups_update(sb, d->first_data_block, d, sizeof *d);
        e3_resize_backups_update(sb, u32(primary->block_number), buffer_address(primary), e2->block_size);
    }
    e3_buffer_put_checked2(primary);
    if (resize)
        inode_put(resize);
    return err;
}

// Fills up the last group and goes no further, even when more was asked for. A count of 0 or the
// present size succeeds without doing anything.
int e3_resize_group_extend(superblock_record* sb, e4_disk_superblock* d, u32 new_blocks_count) {
    e3_fs_info* fs = e3_sb(sb);
    e2_fs_info* e2 = &fs->e2;
    u32 old = d->blocks_count_lo;
    if (debug(fs))
        e2_log_message(e2, KERN_DEBUG, "extending last group from %u to %u blocks", old, new_blocks_count);
    if (new_blocks_count == 0 || new_blocks_count == old)
        return 0;
    if (u64(new_blocks_count) > (~0ull >> (e2->block_bits - 9))) {
        e2_log_message(e2, KERN_ERR, "%s: %u blocks lie past what sector numbers reach", sb->id,
                       new_blocks_count);
        return -einval;
    }
    if (new_blocks_count < old) {
        e3_fs_warning(fs, "e3_resize_group_extend", "the volume cannot shrink");
        return -ebusy;
    }
    // With first block 0, 32768 blocks per group and 100000 blocks, the last group holds 1696, so
    // 31072 more would fill it. A request for 110000 adds 10000; one for 140000 is cut to 31072
    // and ends at 131072.
    u32 last = (old - d->first_data_block) % e2->blocks_per_group;
    if (last == 0) {
        e3_fs_warning(fs, "e3_resize_group_extend", "the last group is full: add a group to grow further");
        return -eperm;
    }
    u32 add = e2->blocks_per_group - last;
    // The 32-bit sum wraps past the largest block number, and then comes out smaller than old.
    if (old + add < old) {
        e3_fs_warning(fs, "e3_resize_group_extend", "blocks count overflow");
        return -einval;
    }
    if (old + add > new_blocks_count)
        add = new_blocks_count - old;
    if (old + add < new_blocks_count)
        e3_fs_warning(fs, "e3_resize_group_extend", "growing only to the end of the last group (%u blocks, %u new)", old + add, add);
    // Reading the last block to be added shows that the device reaches that far, before anything
    // is changed.
    block_buffer* b = buffer_read_block(e2->device, old + add - 1, e2->block_size);
    bool readable = b && bb_test(b, bb_up_to_date);
    e3_buffer_put_checked2(b);
    if (!readable) {
        e3_fs_warning(fs, "e3_resize_group_extend", "the new last block cannot be read");
        return -enospc;
    }
    journal1_handle* h = e3_handle_start(sb, 3);
    if (is_err(h)) {
        int err = int(ptr_err(h));
        e3_fs_warning(fs, "e3_resize_group_extend", "error %d on journal start", err);
        return err;
    }
    int err = 0;
    mutex_acquire(&fs->resize_mutex);
    // All the figures above come from a count read without the mutex, so they hold only if it is
    // still the same.
    if (d->blocks_count_lo != old) {
        e3_fs_warning(fs, "e3_resize_group_extend", "another resize changed the volume meanwhile");
        err = -ebusy;
    } else if ((err = e3_jnl_write_access("e3_resize_group_extend", h, e2->sb_buffer)) != 0) {
        e3_fs_warning(fs, "e3_resize_group_extend", "error %d on journal write access", err);
    } else {
        // The count is raised before the blocks are freed, so that they already lie inside the
        // volume when e3_blocks_free_sb gets them.
        d->blocks_count_lo = old + add;
        if ((err = e3_jnl_dirty_metadata("e3_resize_group_extend", h, e2->sb_buffer)) != 0)
            e3_fs_warning(fs, "e3_resize_group_extend", "error %d on the superblock", err);
    }
    mutex_release(&fs->resize_mutex);
    // The handle has to be closed on this path too, but the error already known is the one
    // returned.
    if (err) {
        e3_handle_stop("e3_resize_group_extend", h);
        return err;
    }
    u32 freed = 0;
    // The blocks past the old end were marked used in the group's bitmap. Freeing them within the
    // same handle is what makes them available to allocators.
    e3_blocks_free_sb(h, sb, old, add, &freed);
    err = e3_handle_stop("e3_resize_group_extend", h);
    if (err)
        return err;
    if (debug(fs))
        e2_log_message(e2, KERN_DEBUG, "extended to %u blocks", d->blocks_count_lo);
    e3_resize_backups_update(sb, d->first_data_block, d, sizeof *d);
    return 0;
}

}  // namespace kern
