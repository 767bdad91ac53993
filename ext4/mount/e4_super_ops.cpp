// The operations the file-system core calls on a mounted ext4 volume besides mounting:
// remount, unmount, sync, freeze and thaw, the superblock write of a volume without a
// journal, statistics, the option text, and block-device pages the journal may hold.
#include "base/assertion.h"
#include "ext4/inode/e4_trace.h"
#include "base/lib/string.h"
#include "core/log/warn.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/admin/e4_mmp.h"
#include "ext4/mount/e4_mount.h"
#include "ext4/mount/e4_tuning.h"
#include "ext4/mount/e4_vol_report.h"
#include "ext4/xattr/e4_xattr.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_stats.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Carries a mounted volume through its later life by keeping three things in step: the journal,
// the on-disk superblock copy in fs->disk and the flags in sb. The recover bit on disk is cleared
// only after the journal has been flushed or destroyed, and thaw sets it again. Superblock changes
// are made in fs->disk first and reach the device through e4_superblock_commit. Remount can be
// refused halfway, so it saves the old settings and puts them back. The two tables at the end
// connect these functions to the file-system core, one for volumes with a journal and one for
// those without.
void e4_super_write(superblock_record* sb);

// Copies the ACL mount option into the superblock flag, in both directions, so a remount that
// drops the option also clears the flag.
void flags_acl_apply(superblock_record* sb, e4_fs_info* fs) {
    if (fs->mount_options & e4_opt_posix_acl)
        sb->flags |= sb_posix_acl;
    else
        sb->flags &= ~sb_posix_acl;
}

// Fits e4_super_write_locked to the write_super slot by dropping its result.
void e4_super_write(superblock_record* sb) { e4_super_write_locked(sb); }

}  // namespace

int e4_bdev_page_free(superblock_record* sb, void* p, u32 flags) {
    auto* page = static_cast<page_record*>(p);
    // The device cache holds the volume's metadata, written through the journal only; a page
    // marked as dirtied through a mapping was written behind its back. Say so, then go on.
    KERN_WARN_IF_FMT(page_flag_test(page, pg_owner_private), "ext4: device page %u released while marked checked\n",
                     page->index);
    // Without buffers there is nothing for the journal or the buffer code to let go of, so 0
    // reports that nothing was released here.
    if (!page_has_buffers(page))
        return 0;
    e4_fs_core* fs = e4_core(sb);
    // The journal may hold buffers of this page, so it decides on their release. The may-sleep bit
    // is taken out of the flags, which keeps that call from waiting.
    if (fs && fs->journal)
        return journal2_page_buffers_release(fs->journal, page, flags & ~alloc_may_sleep);
    return page_buffers_try_free(page);
}

// Starts a commit and, only if wait is set and a commit was reported, waits for the one named by
// tid. With wait at 0 the commit is merely set going; without a journal nothing happens.
int e4_fs_sync(superblock_record* sb, int wait) {
    tracepoint_fire(tracepoint_e4_ev_fs_sync, static_cast<const superblock_record*>(sb), s32(wait));
    e4_fs_info* fs = e4_sb(sb);
    u32 tid = 0;
    if (fs->journal && journal2_start_commit_get(fs->journal, &tid) && wait)
        journal2_wait_commit(fs->journal, tid);
    return 0;
}

// Uses fs->journal without a test, because only the table for volumes with a journal lists this
// operation. A failed flush skips the superblock write, so the recover bit stays set and the log
// can still be replayed. Updates are unlocked on both paths.
int e4_fs_freeze(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    if (sb->flags & sb_read_only)
        return 0;
    journal2_lock_updates(fs->journal);
    int err = journal2_flush(fs->journal);
    if (err >= 0) {
        // A frozen volume needs no recovery: its log is empty and every block home.
        fs->disk->incompat_features &= ~ext_incompat_recover;
        err = e4_superblock_commit(sb, 1);
    }
    journal2_unlock_updates(fs->journal);
    return err < 0 ? err : 0;
}

int e4_fs_thaw(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    if (sb->flags & sb_read_only)
        return 0;
    // New transactions may enter the log from here on, so the disk must again say that recovery is
    // needed, before a crash could leave the log in use. A read-only volume returned earlier, as
    // it did in freeze.
    fs->disk->incompat_features |= ext_incompat_recover;
    e4_superblock_commit(sb, 1);
    return 0;
}

// Takes the private mutex itself, so a caller must not already hold it; code that does, such as
// remount, calls e4_superblock_commit directly.
int e4_super_write_locked(superblock_record* sb) {
    mutex_acquire(&sb->private_mutex);
    int err = e4_superblock_commit(sb, 1);
    mutex_release(&sb->private_mutex);
    return err;
}

// Flushes the log and then drops the recover bit, but only on a read-only volume: a writable one
// goes on using its log and must keep the bit. The update lock spans both steps, so no new
// transaction can slip in between the flush and the superblock write.
void e4_recovery_done(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    if (!e4_has_compat(fs, ext_compat_journal)) {
        KERN_ASSERT(!fs->journal);
        return;
    }
    if (!fs->journal)
        return;
    journal2_lock_updates(fs->journal);
    if (journal2_flush(fs->journal) >= 0 && (fs->disk->incompat_features & ext_incompat_recover) &&
        (sb->flags & sb_read_only)) {
        fs->disk->incompat_features &= ~ext_incompat_recover;
        e4_superblock_commit(sb, 1);
    }
    journal2_unlock_updates(fs->journal);
}

int e4_fs_remount(superblock_record* sb, u32* flags, char* data) {
    e4_fs_info* fs = e4_sb(sb);
    mutex_acquire(&sb->private_mutex);
    // Every setting the option parser may change is saved before parsing. A new option with a
    // field of its own needs a line here and one in restore, or a refused remount would leave it
    // changed.
    u32 old_flags = sb->flags, old_opt = fs->mount_options, old_opt2 = fs->e4_mount_opt2;
    u32 old_uid = fs->reserved_uid, old_gid = fs->reserved_gid, old_commit = fs->commit_interval;
    u32 old_min = fs->min_batch_time, old_max = fs->max_batch_time;
    u32 old_readahead = fs->inode_readahead_blocks, old_stripe = fs->stripe, old_mult = fs->lazyinit_multiplier;
    // The way out for each refusal after this point: it puts the settings back, hands the old
    // values to the journal again, releases the mutex and passes the error through. A plain return
    // would leave the mutex held.
    auto restore = [&](int e) {
        sb->flags = old_flags;
        fs->mount_options = old_opt;
        fs->e4_mount_opt2 = old_opt2;
        fs->reserved_uid = old_uid;
        fs->reserved_gid = old_gid;
        fs->commit_interval = old_commit;
        fs->min_batch_time = old_min;
        fs->max_batch_time = old_max;
        fs->inode_readahead_blocks = old_readahead;
        fs->stripe = old_stripe;
        fs->lazyinit_multiplier = old_mult;
        if (fs->journal)
            e4_journal_params_set(sb, fs->journal);
        mutex_release(&sb->private_mutex);
        return e;
    };
    e4_parsed_options parsed{};
    // Starts from the current priority, so options that name none leave it as it is.
    parsed.journal_ioprio = fs->journal_ioprio;
    if (!e4_options_parse(data, fs, &parsed, true))
        return restore(-einval);
    if (e4_aborted(fs))
        e4_fs_abort(sb, "e4_fs_remount", __LINE__, "Abort forced by user");
    flags_acl_apply(sb, fs);
    if (fs->journal)
        e4_journal_params_set(sb, fs->journal);
    fs->journal_ioprio = parsed.journal_ioprio;
    e4_disk_superblock* d = fs->disk;
    bool want_ro = *flags & sb_read_only;
    bool is_ro = sb->flags & sb_read_only;
    // Only a change of mode runs the checks below; a remount in the same mode just applies its
    // options.
    if (want_ro != is_ro) {
        if (e4_aborted(fs))
            return restore(-erofs);
        if (want_ro) {
            // The flag is set before e4_recovery_done runs, since that function clears the recover
            // bit only when it finds the volume read-only.
            sb->flags |= sb_read_only;
            e4_mmp_stop(sb);
            // If the volume was clean when mounted but its disk copy no longer says so, the state
            // from mount time is put back, as writing has ended.
            if (!(d->state & ext_state_clean) && (fs->mount_state & ext_state_clean))
                d->state = fs->mount_state;
            if (fs->journal) {
                // e4_recovery_done waits for the journal's update lock, so the private mutex is
                // dropped around the call and taken again afterwards.
                mutex_release(&sb->private_mutex);
                e4_recovery_done(sb);
                mutex_acquire(&sb->private_mutex);
            }
        } else {
            // An unknown bit in this feature set still permits reading, but writing could damage
            // structures this code doesn't understand.
            if (u32 bad = d->ro_compat_features & ~e4_feature_ro_compat_supported) {
                e4v_log(fs, KERN_WARNING, "couldn't remount RDWR because of unsupported optional features (%x)", bad);
                return restore(-erofs);
            }
            if ((d->incompat_features & ext_incompat_mmp) &&
                e4_mmp_protect(sb, u64(d->mmp_block_lo) | u64(d->mmp_block_hi) << 32))
                return restore(-erofs);
            // Writing relies on the group descriptors, so each is verified first, and a single
            // missing or mismatched one refuses the change.
            for (u32 g = 0; g < fs->groups; ++g) {
                e4_disk_group_desc* gd = e4_group_desc_get(fs, g, nullptr);
                if (!gd || !e4_group_desc_checksum_ok(fs, g, gd)) {
                    e4v_log(fs, KERN_ERR, "e4_fs_remount: Checksum for group %u failed (%u!=%u)", g,
                            gd ? e4_group_desc_checksum(fs, g, gd) : 0, gd ? gd->checksum : 0);
                    return restore(-einval);
                }
            }
            if (d->last_orphan) {
                e4v_log(fs, KERN_WARNING,
                        "Couldn't remount RDWR because of unprocessed orphan inode list.  Please umount/remount instead");
                return restore(-einval);
            }
            // An error kept in the journal is moved into the volume's state before it is cleared
            // there, so it isn't lost. The copy to mount_state below comes after this and
            // therefore includes the error bit.
            if (fs->journal && journal2_error_code(fs->journal)) {
                fs->mount_state |= ext_state_errors;
                d->state |= ext_state_errors;
                journal2_clear_error(fs->journal);
                journal2_store_error(fs->journal);
            }
            fs->mount_state = d->state;
            // If the checks object, the remount still succeeds but the volume stays read-only, and
            // *flags tells the caller so.
            if (!e4_mount_checks(sb, 0))
                sb->flags &= ~sb_read_only;
            else
                *flags |= sb_read_only;
        }
    }
    if ((sb->flags & sb_read_only) || !(fs->mount_options & e4_opt_init_inode_table)) {
        e4_lazyinit_unregister(sb);
    } else {
        // Finds where background zeroing of inode tables has to start. If groups 0 to 2 are marked
        // zeroed and 3 is not, g is 3; if all are marked, g equals fs->groups.
        u32 g = 0;
        for (; g < fs->groups; ++g) {
            e4_disk_group_desc* gd = e4_group_desc_get(fs, g, nullptr);
            if (gd && !(gd->flags & ext_bg_inode_zeroed))
                break;
        }
        e4_lazyinit_register(sb, g);
    }
    e4_zone_setup(sb);
    if (!fs->journal && !(old_flags & sb_read_only))
        e4_superblock_commit(sb, 1);
    mutex_release(&sb->private_mutex);
    char shown[160];
    e4_options_format(fs, shown, sizeof shown, 0);
    // Skips the first character, the separator that the options file needs after "ro" or "rw".
    e4v_log(fs, KERN_INFO, "re-mounted. Opts: %s", shown[0] ? shown + 1 : "");
    return 0;
}

// The order matters: the attribute files go first, as their readers use fs, then the background
// work, then the journal, and only then is the final superblock written. fs is freed last. A
// volume without private data has nothing to release.
void e4_unmount_release(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    if (!fs)
        return;
    e4_volume_files_withdraw(sb);
    e4_lazyinit_unregister(sb);
    e4_mmp_stop(sb);
    mutex_acquire(&sb->private_mutex);
    journal2_journal* j = fs->journal;
    if (j) {
        fs->journal = nullptr;
        if (journal2_destroy(j) < 0)
            e4_fs_abort(sb, "e4_unmount_release", __LINE__, "Couldn't clean up the journal");
    }
    e4_xattr_device_purge(sb);
    e4_zone_release(sb);
    e4_allocator_release(sb);
    // With the journal gone, a writable volume needs no replay, and its state returns to the one
    // held in memory. A read-only volume keeps its disk fields and is written only if marked
    // dirty.
    if (!(sb->flags & sb_read_only)) {
        fs->disk->incompat_features &= ~ext_incompat_recover;
        fs->disk->state = fs->mount_state;
    }
    if (sb->dirty || !(sb->flags & sb_read_only))
        e4_superblock_commit(sb, 1);
    mutex_release(&sb->private_mutex);
    if (!list_empty(&fs->orphans)) {
        e4v_log(fs, KERN_ERR, "sb orphan head is %u", fs->disk->last_orphan);
        KERN_ASSERT(list_empty(&fs->orphans));
    }
    e4_fs_info_free(fs);
    sb->private_data = nullptr;
}

int e4_fs_stats(direntry* entry, void* stats) {
    e4_fs_info* fs = e4_sb(entry->sb);
    auto* st = static_cast<fs_stats_record*>(stats);
    const e4_disk_superblock* d = fs->disk;
    // Clusters promised to delayed writes count as used. With cluster_bits 4, 100 free and 10
    // dirty clusters give 90, or 1440 blocks; a reserve of 1500 blocks then makes available_blocks
    // 0 instead of wrapping around.
    s64 free = batched_counter_sum(&fs->free_clusters) - batched_counter_sum(&fs->dirty_clusters);
    if (free < 0)
        free = 0;
    u64 free_blocks = u64(free) << fs->cluster_bits;
    u64 reserved = e4_sb_reserved_blocks64(d);
    s64 free_inodes = batched_counter_sum(&fs->free_inodes);
    st->type = ext_super_magic;
    st->block_size = s32(fs->block_size);
    // 64-bit: the overhead in blocks can pass 2^32 on large volumes with clusters.
    u64 overhead_blocks = u64(fs->overhead) << fs->cluster_bits;
    u64 total = e4_blocks_count(fs);
    st->blocks = total > overhead_blocks ? total - overhead_blocks : 0;
    st->free_blocks = free_blocks;
    st->available_blocks = free_blocks >= reserved ? free_blocks - reserved : 0;
    st->files = d->inodes_count;
    st->free_files = u64(free_inodes < 0 ? 0 : free_inodes);
    st->name_length = 255;
    const u8* id = d->volume_id;
    // Folds the 16-byte volume id into two words: bytes 0-3 with 8-11, and bytes 4-7 with 12-15.
    st->id[0] = le32_get(id) ^ le32_get(id + 8);
    st->id[1] = le32_get(id + 4) ^ le32_get(id + 12);
    return 0;
}

int e4_options_show(text_iterator* it, direntry* root) {
    char text[320];
    e4_options_format(e4_sb(root->sb), text, sizeof text, 0);
    return text[0] ? text_printf(it, "%s", text) : 0;
}

const superblock_ops e4_superblock_ops = {
    .alloc_inode = e4_inode_alloc,
    .destroy_inode = e4_inode_destroy,
    .dirty_inode = e4_inode_dirtied,
    .write_inode = e4_inode_write,
    .drop_inode = e4_inode_drop_check,
    .evict_inode = e4_inode_evict,
    .put_super = e4_unmount_release,
    .sync_fs = e4_fs_sync,
    .freeze_fs = e4_fs_freeze,
    .unfreeze_fs = e4_fs_thaw,
    .statfs = e4_fs_stats,
    .remount_fs = e4_fs_remount,
    .show_options = e4_options_show,
    .release_block_page = e4_bdev_page_free,
};

// Has write_super in place of sync_fs, freeze_fs and unfreeze_fs, which work through the journal.
const superblock_ops e4_superblock_ops_nojournal = {
    .alloc_inode = e4_inode_alloc,
    .destroy_inode = e4_inode_destroy,
    .dirty_inode = e4_inode_dirtied,
    .write_inode = e4_inode_write,
    .drop_inode = e4_inode_drop_check,
    .evict_inode = e4_inode_evict,
    .put_super = e4_unmount_release,
    .write_super = e4_super_write,
    .statfs = e4_fs_stats,
    .remount_fs = e4_fs_remount,
    .show_options = e4_options_show,
    .release_block_page = e4_bdev_page_free,
};

}  // namespace kern
