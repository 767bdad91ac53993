// Growing a mounted ext4 volume: the checks of each request, finishing the last group, the
// batches of a resize to a size, and the copies to the backup groups. Every check comes before
// the first change; the batch code (e4_resize_batch.cpp) makes new groups visible last.
#include "ext4/admin/e4_resize.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/identity/capability.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/mount/e4_vol_report.h"
#include "extfs/shared/ext_backup_walk.h"
#include "extfs/journal/journal1_records.h"
#include "extfs/shared/ext_new_group_check.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// Raises the block count of a mounted volume by three routes that share their last steps. A grown
// last group goes through e4_resize_extend_nocheck, a new group through e4_resize_flex_group_add,
// and a resize to a size uses both: it fills the old last group, then loops over batch_fill,
// batch_tables_place and the add. fs->groups and the superblock's block count tell where the next
// piece begins, so they are read again for each batch. The bit taken by e4_resize_start and
// dropped by e4_resize_finish keeps two resizes apart; the growing functions do not test it
// themselves.
constexpr s32 resize_credits = 64;

bool debug(e4_fs_info* fs) { return fs->mount_options & e4_opt_debug; }

// Without the resize inode feature the superblock field is ignored and the answer is 0, which
// makes the checks below refuse a group that needs a new descriptor block.
u32 reserved_gdt(const e4_fs_info* fs) {
    return e4_has_compat(fs, ext_compat_resize_inode) ? fs->disk->reserved_desc_blocks : 0;
}

// Either checksum feature will do. batch_fill marks new groups uninitialised just when this holds,
// and otherwise has their bitmaps and tables written out in full.
bool has_desc_csum(const e4_fs_info* fs) {
    return e4_has_ro_compat(fs, ext_ro_compat_gdt_csum) || e4_has_ro_compat(fs, ext_ro_compat_metadata_csum);
}

// Layouts this code grows: descriptor blocks in one table, one block per cluster.
int layout_check(e4_fs_info* fs, const char* where) {
    if (e4_has_incompat(fs, ext_incompat_meta_bg)) {
        e4_fs_warning(fs->sb, where, __LINE__, "online resizing with meta groups is not supported");
        return -eopnotsupp;
    }
    if (e4_has_ro_compat(fs, ext_ro_compat_bigalloc)) {
        e4_fs_warning(fs->sb, where, __LINE__, "online resizing with clusters is not supported");
        return -eopnotsupp;
    }
    return 0;
}

// A batch of `count` groups is added in one handle of count x 4 + reserved descriptor blocks
// credits: a journal whose transactions hold fewer cannot take it, which is found before
// anything changes.
int credits_check(e4_fs_info* fs, u32 count, const char* where) {
    // Widened to 64 bits before the multiplication so a large batch cannot wrap. 16 groups with
    // 256 reserved descriptor blocks need 16 x 4 + 256 = 320 credits; without a journal there is
    // no limit to test.
    u64 needed = u64(count) * 4 + reserved_gdt(fs);
    if (fs->journal && needed > fs->journal->max_credits) {
        e4_fs_warning(fs->sb, where, __LINE__, "adding %u groups needs %llu journal credits, a transaction holds %u",
                      count, static_cast<unsigned long long>(needed), fs->journal->max_credits);
        return -enospc;
    }
    return 0;
}

// Reading the block is the test that the device reaches that far, so callers pass the last block
// of the grown volume. The buffer is given back at once; its contents do not matter.
bool block_readable(e4_fs_info* fs, u64 block) {
    block_buffer* b = buffer_read_block(fs->device, block, fs->block_size);
    bool ok = b && bb_test(b, bb_up_to_date);
    e4_buffer_put_checked2(b);
    return ok;
}

// Offset of the block count within its last group: 0 when it ends on a group boundary.
u32 last_group_offset(e4_fs_info* fs, u64 count) {
    // With first data block 1 and 8192 blocks per group, a count of 8193 gives 0 (one full group)
    // and 10001 gives 1808. Callers that want the position of the last block itself pass count -
    // 1.
    return u32((count - fs->disk->first_data_block) % fs->blocks_per_group);
}

// Returns an error pointer on failure, not null, so callers test is_err. On success the caller
// holds the inode and drops it with inode_put.
inode_record* resize_inode_get(superblock_record* sb, const char* where) {
    inode_record* i = e4_inode_get(sb, ext_resize_inode);
    if (is_err(i))
        e4_fs_warning(sb, where, __LINE__, "Error opening resize inode: %d", int(ptr_err(i)));
    return i;
}

// Bitmaps and tables of a batch, one block each for the bitmaps and a whole table each, laid
// consecutively from the first group's free area on; an area ends before the next group that
// holds backups, where the next area begins after that group's backups.
//
//   group:   | s | backups | BB0 BB1 .. | IB0 IB1 .. | IT0 ...  IT1 ... | (next group, no backups) ...
//
// Each placed block is charged to the group it falls in.
int batch_tables_place(e4_fs_info* fs, e4_new_flex_batch* batch, u32 flex_size) {
    superblock_record* sb = fs->sb;
    e4_new_group* g = batch->groups;
    u32 first = g[0].group, last = first + batch->count - 1;
    // Masking off the low bits gives the first group of a flexible group, so first and last must
    // agree. With flex_size 16, groups 18-31 both give 16, while 18-33 give 16 and 32 and are
    // refused.
    if (flex_size > 1 && (first & ~(flex_size - 1)) != (last & ~(flex_size - 1))) {
        e4_fs_error(sb, "e4_resize_to_size", __LINE__, "batch of groups %u-%u crosses a flexible group", first, last);
        return -eio;
    }
    // With flexible groups, a group that receives placed blocks must lose its uninitialised mark,
    // because its bitmap then has to show them. With flex_size 1 the mask has every bit set and
    // the flags stay as batch_fill chose them.
    u16 uninit_mask = flex_size > 1 ? u16(~ext_bg_block_uninit) : u16(~0);
    u32 src = first;
    u64 start = 0, end = 0;
    // The next area: [start, end) in groups src.. up to the next backup group.
    auto next_area = [&]() -> bool {
        if (src > last)
            return false;
        // The area starts behind the group's own superblock copy, descriptor and reserved blocks,
        // if it has them. The loop then joins following groups while their overhead is 0, and src
        // is left at the group where the next area starts.
        start = e4_group_first_block(fs, src) + e4_resize_group_overhead(sb, src);
        end = e4_group_first_block(fs, src) + g[src - first].blocks_count;
        for (++src; src <= last && e4_resize_group_overhead(sb, src) == 0; ++src)
            end += g[src - first].blocks_count;
        return true;
    };
    // Splits a run at group boundaries and takes each part from the free count of the group it
    // lies in. With 32768 blocks per group and first data block 0, 512 blocks from 65400 charge
    // 136 to group 1 and 376 to group 2. The free counts must already be less the group overhead,
    // as batch_fill leaves them.
    auto charge = [&](u64 block, u32 count) {
        while (count) {
            u32 grp = 0;
            e4_block_to_group_offset(fs, block, &grp, nullptr);
            u64 group_end = e4_group_first_block(fs, grp + 1);
            u32 here = u32(block + count <= group_end ? count : group_end - block);
            e4_new_group* in = &g[grp - first];
            in->free_blocks_count -= here;
            batch->flags[grp - first] &= uninit_mask;
            block += here;
            count -= here;
        }
    };
    if (!next_area())
        return -enospc;
    // All block bitmaps are placed first, then all inode bitmaps, then all tables. For groups
    // 16-31 without backups in group 16, 32768 blocks per group and 512-block tables, the bitmaps
    // begin at 524288 and 524304 and the tables at 524320. The 8224 blocks all fall in group 16,
    // which keeps 24544 free.
    for (u32 kind = 0; kind < 3; ++kind) {
        u32 size = kind == 2 ? fs->itable_blocks_per_group : 1;
        for (u32 i = 0; i < batch->count; ++i) {
            // An item is never split between areas: if it does not fit, the rest of the area is
            // passed over and, not being charged, stays free. Running out of areas gives -enospc
            // before anything is written to disk.
            while (start + size > end)
                if (!next_area())
                    return -enospc;
            (kind == 0 ? g[i].block_bitmap : kind == 1 ? g[i].inode_bitmap : g[i].inode_table) = start;
            charge(start, size);
            start += size;
        }
    }
    if (debug(fs))
        for (u32 i = 0; i < batch->count; ++i)
            e4v_log(fs, KERN_DEBUG, "adding group %u: %u blocks (%u free)", g[i].group, g[i].blocks_count,
                    g[i].free_blocks_count);
    return 0;
}

// The next batch of a resize to `n` blocks (whose last block is in group g_new).
void batch_fill(e4_fs_info* fs, e4_new_flex_batch* batch, u32 batch_size, u64 n, u32 g_new) {
    u32 start = fs->groups;
    // New groups begin on a group boundary, so the old last group has to be filled before the
    // first batch. e4_resize_to_size does that through e4_resize_extend_nocheck.
    KERN_ASSERT(last_group_offset(fs, e4_blocks_count(fs)) == 0);
    // batch_size must be a power of two for this. From group 18 with batches of 16, 18 | 15 = 31
    // ends the first batch after 14 groups; the next starts at 32 and is aligned. This keeps a
    // batch inside one flexible group.
    u32 last = start | (batch_size - 1);
    if (last > g_new)
        last = g_new;
    batch->count = last - start + 1;
    bool csum = has_desc_csum(fs);
    for (u32 i = 0; i < batch->count; ++i) {
        e4_new_group* in = &batch->groups[i];
        // The arrays are reused from batch to batch, so the table positions of the previous one
        // are cleared here.
        memset(in, 0, sizeof *in);
        in->group = start + i;
        in->blocks_count = fs->blocks_per_group;
        in->free_blocks_count = fs->blocks_per_group - e4_resize_group_overhead(fs->sb, in->group);
        // With descriptor checksums both bitmaps may stay unwritten and the table is not zeroed
        // here, since the flags say so. Without them the zeroed flag makes batch_blocks_prepare
        // write the bitmaps and clear every table block.
        batch->flags[i] = csum ? u16(ext_bg_inode_uninit | ext_bg_block_uninit) : ext_bg_inode_zeroed;
    }
    if (last == g_new) {
        e4_new_group* in = &batch->groups[batch->count - 1];
        // The last group may be short, and the bits past its end must be set in a real bitmap, so
        // it cannot stay marked as uninitialised.
        if (csum)
            batch->flags[batch->count - 1] &= u16(~ext_bg_block_uninit);
        // For n = 100000, 32768 blocks per group and first data block 0, the last block has offset
        // 1695. The group gets 1696 blocks and its free count falls by 31072. Offset 32767 means a
        // full group, which needs no correction.
        u32 offset = last_group_offset(fs, n - 1);
        if (offset + 1 < fs->blocks_per_group) {
            in->free_blocks_count -= fs->blocks_per_group - (offset + 1);
            in->blocks_count = offset + 1;
        }
    }
}

// The new group's description against the volume as it stands; fills in its free count.
int group_input_verify(superblock_record* sb, e4_new_group* in) {
    e4_fs_info* fs = e4_sb(sb);
    u64 start = e4_blocks_count(fs);
    // The layout is checked against the current end of the volume: the group must fit the present
    // group count and start, and the fourth value says whether the last group is full.
    ext_new_group_layout l{in->group,        fs->groups,          start,
                           last_group_offset(fs, start) == 0,  in->blocks_count, fs->blocks_per_group,
                           in->reserved_blocks, e4_resize_group_overhead(sb, in->group), fs->itable_blocks_per_group,
                           in->block_bitmap,   in->inode_bitmap,    in->inode_table};
    // Besides finding a problem, the call writes free_blocks_count into the request.
    // e4_resize_flex_group_add later adds that number to the volume's free space, so this check
    // has to come before the add.
    const char* why = ext_new_group_problem(l, [&](u64 b) { return block_readable(fs, b); }, &in->free_blocks_count);
    if (why) {
        e4_fs_warning(sb, "e4_resize_group_add", __LINE__, "group %u (%u blocks): %s", in->group, in->blocks_count, why);
        return -einval;
    }
    return 0;
}

}  // namespace

// The sum does not change when a reserved block becomes a descriptor block, as one count rises and
// the other falls. Backup groups therefore keep one layout through a resize: 1 descriptor block
// and 256 reserved give 258 blocks before and after.
u32 e4_resize_group_overhead(superblock_record* sb, u32 group) {
    e4_fs_info* fs = e4_sb(sb);
    if (!e4_group_has_superblock(fs, group))
        return 0;
    return 1 + fs->desc_blocks + reserved_gdt(fs);
}

// Privilege and recorded errors are tested before the bit is taken, so these refusals leave
// nothing to undo. e4_resize_finish belongs just after a return of 0; calling it after -ebusy
// would clear the bit of the resize that is running.
int e4_resize_start(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    if (!capability_check(capability_sys_resource))
        return -eperm;
    if (fs->mount_state & e4_state_errors) {
        e4_fs_warning(sb, "e4_resize_start", __LINE__, "There are errors in the filesystem, so online resizing is not allowed");
        return -eperm;
    }
    // Setting the bit and learning its old value is one atomic step, so of two callers one sees 0
    // and the other gets -ebusy. The acquire order pairs with the release in e4_resize_finish, so
    // the next resize sees what the last one stored.
    if (__atomic_fetch_or(&fs->resize_flags, 1u, __ATOMIC_ACQUIRE) & 1u)
        return -ebusy;
    return 0;
}

void e4_resize_finish(superblock_record* sb) {
    __atomic_fetch_and(&e4_sb(sb)->resize_flags, ~1u, __ATOMIC_RELEASE);
}

int e4_resize_credits_extend(journal2_handle* h, s32 needed) {
    if (!e4_handle_valid(h) || h->credits >= needed)
        return 0;
    // A negative result is an error. A positive one means the handle could not be extended, and a
    // restart is tried instead. As a restart can move the rest of the work to another transaction,
    // callers ask for credits before they take write access to the next block.
    int err = journal2_extend(h, resize_credits);
    if (err < 0)
        return err;
    if (err)
        err = journal2_restart(h, resize_credits);
    return err;
}

// Gives a zeroed, journalled buffer without reading the disk, as the whole block is to be
// replaced. Failures come back as error pointers, not null. The caller holds the buffer: it fills
// it, marks it dirty in the handle and releases it.
block_buffer* e4_resize_clean_block(journal2_handle* h, superblock_record* sb, u64 block) {
    e4_fs_info* fs = e4_sb(sb);
    block_buffer* b = buffer_get(fs->device, block, fs->block_size);
    if (!b)
        return err_ptr<block_buffer>(-eio);
    if (int err = E4_JNL_WRITE_ACCESS(h, b)) {
        buffer_release(b);
        return err_ptr<block_buffer>(err);
    }
    buffer_lock(b);
    memset(buffer_address(b), 0, fs->block_size);
    // The block was not read, so the flag is set by hand. Without it a later reader would fetch
    // the old disk contents over the new ones.
    bb_set(b, bb_up_to_date);
    buffer_unlock(b);
    return b;
}

void e4_resize_backups_update(superblock_record* sb, u64 offset, const void* data, u32 size) {
    e4_fs_info* fs = e4_sb(sb);
    // Gives the warning below a group number when the journal start fails before the walk begins.
    u32 group = 1;
    int err = 0;
    journal2_handle* h = e4_handle_start(sb, resize_credits);
    if (is_err(h)) {
        err = int(ptr_err(h));
    } else {
        ext_backup_walk walk(e4_has_ro_compat(fs, ext_ro_compat_sparse_super));
        // Pairs with the release store of the group count in e4_resize_flex_group_add, so the walk
        // also covers backup groups that were just added.
        u32 groups = __atomic_load_n(&fs->groups, __ATOMIC_ACQUIRE);
        for (group = walk.next(); group < groups; group = walk.next()) {
            if (e4_handle_valid(h) && h->credits <= 0 && (err = e4_resize_credits_extend(h, 1)) != 0)
                break;
            // The offset is the block number of the primary copy. Descriptor block 1 with 32768
            // blocks per group goes to block 98305 for group 3. The superblock uses
            // first_data_block as its offset.
            block_buffer* b = buffer_get(fs->device, u64(group) * fs->blocks_per_group + offset, fs->block_size);
            if (!b) {
                err = -eio;
                break;
            }
            err = E4_JNL_WRITE_ACCESS(h, b);
            if (!err) {
                buffer_lock(b);
                memcpy(buffer_address(b), data, size);
                // A superblock copy is shorter than a 4096-byte block, so the tail is cleared. For
                // a descriptor block size equals the block size and nothing is left to clear.
                memset(static_cast<u8*>(buffer_address(b)) + size, 0, fs->block_size - size);
                bb_set(b, bb_up_to_date);
                buffer_unlock(b);
                err = E4_JNL_DIRTY_METADATA(h, nullptr, b);
            }
            buffer_release(b);
            if (err)
                break;
        }
        // The handle is stopped after a failure too, and the first error is the one kept.
        int e = E4_HANDLE_STOP(h);
        if (!err)
            err = e;
    }
    if (err) {
        e4_fs_warning(sb, "e4_resize_backups_update", __LINE__,
                      "can't update backup for group %u (err %d): the volume is checked at the next mount", group, err);
        // The function returns nothing, since by now the primary copies already hold the new size.
        // The clean bit is dropped both in memory and in the superblock, and the buffer is marked
        // dirty directly because the handle has ended.
        fs->mount_state &= u16(~ext_state_clean);
        fs->disk->state &= u16(~ext_state_clean);
        buffer_mark_dirty(fs->super_buffer);
    }
}

// Does the change without checking it: the new blocks must lie in the present last group and exist
// on the device. Both callers limit added to what that group lacks, which is also why it fits the
// u32 passed on below.
int e4_resize_extend_nocheck(superblock_record* sb, u64 old_count, u64 added) {
    e4_fs_info* fs = e4_sb(sb);
    journal2_handle* h = e4_handle_start(sb, 3);
    if (is_err(h)) {
        int err = int(ptr_err(h));
        e4_fs_warning(sb, "e4_resize_extend_nocheck", __LINE__, "error %d on journal start", err);
        return err;
    }
    int err = E4_JNL_WRITE_ACCESS(h, fs->super_buffer);
    if (err) {
        e4_fs_warning(sb, "e4_resize_extend_nocheck", __LINE__, "error %d on journal write access", err);
        E4_HANDLE_STOP(h);
        return err;
    }
    e4_disk_superblock* d = fs->disk;
    e4_sb_blocks_count_set(d, old_count + added);
    e4_sb_free_blocks_set(d, e4_sb_free_blocks64(d) + added);
    // The padding past the old end is set in the group's bitmap: freeing it makes it usable.
    err = e4_group_blocks_add(h, sb, old_count, u32(added));
    // The superblock counts have already changed, so it is marked dirty even when freeing the
    // blocks failed; that first error is still the one returned.
    int e = E4_JNL_DIRTY_SUPER(h, sb);
    if (!err)
        err = e;
    e = E4_HANDLE_STOP(h);
    if (!err)
        err = e;
    if (err)
        return err;
    if (debug(fs))
        e4v_log(fs, KERN_DEBUG, "extended group to %llu blocks", static_cast<unsigned long long>(e4_blocks_count(fs)));
    // Runs after the handle has stopped, as the copying starts a handle of its own. A failure
    // there does not change the result.
    e4_resize_backups_update(sb, d->first_data_block, d, sizeof *d);
    return 0;
}

int e4_resize_group_extend(superblock_record* sb, e4_disk_superblock* d, u64 n) {
    e4_fs_info* fs = e4_sb(sb);
    if (int err = layout_check(fs, "e4_resize_group_extend"))
        return err;
    u64 old = e4_sb_blocks_count64(d);
    if (debug(fs))
        e4v_log(fs, KERN_DEBUG, "extending last group from %llu to %llu blocks", static_cast<unsigned long long>(old),
                static_cast<unsigned long long>(n));
    if (n == 0 || n == old)
        return 0;
    // Shifted into 512-byte sectors, the block count must still fit 64 bits. With 4096-byte blocks
    // the limit is 2^64 - 1 shifted right by 3, which is 2^61 - 1 blocks.
    if (n > (~0ull >> (fs->block_bits - 9))) {
        e4v_log(fs, KERN_ERR, "filesystem too large to resize to %llu blocks safely", static_cast<unsigned long long>(n));
        return -einval;
    }
    if (n < old) {
        e4_fs_warning(sb, "e4_resize_group_extend", __LINE__, "can't shrink FS - resize aborted");
        return -einval;
    }
    u32 last = last_group_offset(fs, old);
    if (last == 0) {
        e4_fs_warning(sb, "e4_resize_group_extend", __LINE__, "the last group is full: add a group to grow further");
        return -eperm;
    }
    // With 32768 blocks per group, first data block 0 and old = 40000, the last group holds 7232
    // blocks and lacks 25536. A request for 50000 adds 10000; one for 100000 adds 25536, ends at
    // 65536 and still returns 0 after the warning below.
    u64 add = fs->blocks_per_group - last;
    if (add > n - old)
        add = n - old;
    if (old + add < n)
        e4_fs_warning(sb, "e4_resize_group_extend", __LINE__, "will only finish group (%llu blocks, %llu new)",
                      static_cast<unsigned long long>(old + add), static_cast<unsigned long long>(add));
    if (!block_readable(fs, old + add - 1)) {
        e4_fs_warning(sb, "e4_resize_group_extend", __LINE__, "can't read last block, resize aborted");
        return -enospc;
    }
    return e4_resize_extend_nocheck(sb, old, add);
}

int e4_resize_group_add(superblock_record* sb, e4_new_group* input) {
    e4_fs_info* fs = e4_sb(sb);
    e4_disk_superblock* d = fs->disk;
    if (int err = layout_check(fs, "e4_resize_group_add"))
        return err;
    u32 g = input->group;
    // The descriptor of such a group opens a descriptor block that does not exist yet. With 64
    // descriptors per block, group 128 is the first of descriptor block 2.
    bool starts_block = g % fs->descs_per_block == 0;
    if (starts_block && !e4_has_ro_compat(fs, ext_ro_compat_sparse_super)) {
        e4_fs_warning(sb, "e4_resize_group_add", __LINE__, "Can't resize non-sparse filesystem further");
        return -eperm;
    }
    // The first test catches a sum that wraps 64 bits, the second one that needs more than the 32
    // bits available without the 64bit feature.
    if (e4_blocks_count(fs) + input->blocks_count < e4_blocks_count(fs) ||
        (!e4_has_incompat(fs, ext_incompat_64bit) && e4_blocks_count(fs) + input->blocks_count > 0xFFFFFFFFull)) {
        e4_fs_warning(sb, "e4_resize_group_add", __LINE__, "blocks_count overflow");
        return -einval;
    }
    if (u64(d->inodes_count) + fs->inodes_per_group > 0xFFFFFFFFull) {
        e4_fs_warning(sb, "e4_resize_group_add", __LINE__, "inodes_count overflow");
        return -einval;
    }
    inode_record* resize = nullptr;
    // The resize inode is needed in two cases: a backup group adds its blocks to that inode's
    // lists, and a new descriptor block is taken out of it. Other groups pass null on.
    if (e4_group_has_superblock(fs, g) || starts_block) {
        if (!reserved_gdt(fs)) {
            e4_fs_warning(sb, "e4_resize_group_add", __LINE__, "No reserved GDT blocks, can't resize");
            return -eperm;
        }
        resize = resize_inode_get(sb, "e4_resize_group_add");
        if (is_err(resize))
            return int(ptr_err(resize));
    }
    int err = group_input_verify(sb, input);
    if (!err)
        err = credits_check(fs, 1, "e4_resize_group_add");
    if (!err) {
        // The table of an added group is zeroed here: the space past the old end may hold
        // anything, and a checker reads every inode of a group not marked uninitialised.
        u16 flags = ext_bg_inode_zeroed;
        // A batch of one that points at the caller's own request, so the free count computed by
        // the check is used directly and is visible to the caller afterwards.
        e4_new_flex_batch batch{1, input, &flags};
        err = e4_resize_flex_group_add(sb, resize, &batch);
    }
    if (resize)
        inode_put(resize);
    return err;
}

int e4_resize_to_size(superblock_record* sb, u64 n) {
    e4_fs_info* fs = e4_sb(sb);
    if (int err = layout_check(fs, "e4_resize_to_size"))
        return err;
    u64 old = e4_blocks_count(fs);
    if (debug(fs))
        e4v_log(fs, KERN_DEBUG, "resizing filesystem from %llu to %llu blocks", static_cast<unsigned long long>(old),
                static_cast<unsigned long long>(n));
    if (n < old) {
        e4_fs_warning(sb, "e4_resize_to_size", __LINE__, "can't shrink FS - resize aborted");
        return -einval;
    }
    if (n == old)
        return 0;
    if ((!e4_has_incompat(fs, ext_incompat_64bit) && n > 0xFFFFFFFFull) || n > (~0ull >> (fs->block_bits - 9))) {
        e4_fs_warning(sb, "e4_resize_to_size", __LINE__, "%llu blocks do not fit the volume's block numbers",
                      static_cast<unsigned long long>(n));
        return -einval;
    }
    u32 per = fs->descs_per_block;
    u64 first = fs->disk->first_data_block;
    // Uses old - 1, the last block itself: a count on a group boundary would otherwise give the
    // group after it.
    u32 g_old = u32((old - 1 - first) / fs->blocks_per_group);
    {
        // A new last group too short for its own tables and some room is left out, as an
        // offline resize leaves it.
        u64 g = (n - 1 - first) / fs->blocks_per_group;
        u64 rest = (n - first) % fs->blocks_per_group;
        u64 tables = 2 + fs->itable_blocks_per_group +
                     (g < 0xFFFFFFFFull && e4_group_has_superblock(fs, u32(g)) ? 1 + fs->desc_blocks + reserved_gdt(fs) : 0);
        // With 512-block tables and no backups, tables is 514, so a new last group of fewer than
        // 564 blocks is dropped and n falls back to the group boundary. The test g > g_old keeps
        // this from touching a request that stays inside the present last group.
        if (g > g_old && rest && rest < tables + 50) {
            e4_fs_warning(sb, "e4_resize_to_size", __LINE__, "last group of %llu blocks is too small: left out",
                          static_cast<unsigned long long>(rest));
            n -= rest;
            if (n == old)
                return 0;
        }
    }
    u64 g_new64 = (n - 1 - first) / fs->blocks_per_group;
    // Both quotients round up to whole descriptor blocks. With 64 per block, growing from 60
    // groups to last group 130 gives 194 / 64 = 3 less 123 / 64 = 1, so two more are needed. Each
    // comes from a reserved block and takes a slot in the descriptor array, whose capacity is the
    // other limit.
    u64 new_descs = (g_new64 + per) / per - (u64(fs->groups) + per - 1) / per;
    if (g_new64 >= 0xFFFFFFFFull || (new_descs && reserved_gdt(fs) < new_descs) ||
        fs->desc_blocks + new_descs > fs->desc_capacity) {
        e4_fs_warning(sb, "e4_resize_to_size", __LINE__, "No reserved GDT blocks, can't resize");
        return -eperm;
    }
    u32 g_new = u32(g_new64);
    inode_record* resize = nullptr;
    if (reserved_gdt(fs)) {
        resize = resize_inode_get(sb, "e4_resize_to_size");
        if (is_err(resize))
            return int(ptr_err(resize));
    }
    int err = 0;
    // Zeroed because each jump to out frees both arrays, even before they are allocated. It is
    // declared ahead of the first goto, as C++ does not allow a jump past an initialisation.
    e4_new_flex_batch batch{};
    u32 batch_size = 1;
    if (!block_readable(fs, n - 1)) {
        e4_fs_warning(sb, "e4_resize_to_size", __LINE__, "can't read last block, resize aborted");
        err = -enospc;
        goto out;
    }
    if (e4_has_incompat(fs, ext_incompat_flex_bg) && fs->log_groups_per_flex)
        batch_size = e4_flex_size(fs);
    // The cap stays a power of two, which batch_fill relies on.
    if (batch_size > e4_flex_batch_max)
        batch_size = 1u << 24;
    // The largest batch that can occur is tested, limited by the number of groups to add, so a
    // lack of credits shows up before the last group is extended.
    if (g_new > g_old && (err = credits_check(fs, batch_size < g_new - g_old ? batch_size : g_new - g_old,
                                               "e4_resize_to_size")) != 0)
        goto out;
    {
        // Finish the last group first.
        u64 added = g_new == g_old ? n - old : fs->blocks_per_group - (last_group_offset(fs, old - 1) + 1);
        if (added && (err = e4_resize_extend_nocheck(sb, old, added)) != 0)
            goto out;
    }
    batch.groups = static_cast<e4_new_group*>(sized_alloc(sizeof(e4_new_group) * batch_size, alloc_kernel | alloc_zero));
    batch.flags = static_cast<u16*>(sized_alloc(sizeof(u16) * batch_size, alloc_kernel | alloc_zero));
    if (!batch.groups || !batch.flags) {
        err = -enomem;
        goto out;
    }
    // Each batch that succeeds raises the block count and the group count, which moves the loop
    // on. Batches finish separately: if one fails, the earlier ones stay and the volume keeps the
    // size reached so far.
    while (!err && e4_blocks_count(fs) < n) {
        batch_fill(fs, &batch, batch_size, n, g_new);
        err = batch_tables_place(fs, &batch, batch_size);
        if (err)
            e4_fs_warning(sb, "e4_resize_to_size", __LINE__, "no room for the tables of groups %u-%u",
                          batch.groups[0].group, batch.groups[0].group + batch.count - 1);
        else if ((err = e4_resize_flex_group_add(sb, resize, &batch)) != 0)
            e4_fs_warning(sb, "e4_resize_to_size", __LINE__, "adding groups %u-%u failed: %d", batch.groups[0].group,
                          batch.groups[0].group + batch.count - 1, err);
    }
out:
    object_free(batch.groups);
    object_free(batch.flags);
    if (resize && !is_err(resize))
        inode_put(resize);
    if (debug(fs))
        e4v_log(fs, KERN_DEBUG, "resized filesystem to %llu", static_cast<unsigned long long>(e4_blocks_count(fs)));
    return err;
}

}  // namespace kern
