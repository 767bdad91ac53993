// The operations the file-system core calls on a mounted ext3 volume: inode records, sync,
// freeze and thaw, unmount, statistics, the option text, and block-device pages the
// journal may still hold.
#include "base/assertion.h"
#include "extfs/ext3/e3_trace.h"
#include "base/journal/journal1.h"
#include "base/log.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/journal/journal1_access.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_stats.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/objects/text_iterator.h"
#include "extfs/ext3/e3_namei.h"

namespace kern {

namespace {

// Carries out the volume-wide calls of a mounted ext3 and hands them to the core through two
// tables at the end, e3_superblock_ops and the export table behind e3_export_ops. Freeze, thaw and
// unmount turn on the journal and on the recover flag in the disk superblock: freeze and unmount
// clear the flag after dealing with the journal, and thaw sets it again. A freeze that succeeds on
// a writable volume returns with journal updates still locked, and thaw unlocks them, so the two
// must pair. File handles carry an inode number and a generation, which e3_export_inode_get checks
// on the way back in.
int e3_fs_sync(superblock_record* sb, int wait) {
    tracepoint_fire(tracepoint_e3_ev_fs_sync, static_cast<const superblock_record*>(sb), s32(wait));
    e3_fs_info* fs = e3_sb(sb);
    u32 tid = 0;
    // `tid` is used only when the kick returns nonzero. Without `wait` the commit is started and
    // left to run.
    if (journal1_commit_kick(fs->journal, &tid) && wait)
        journal1_wait_commit(fs->journal, tid);
    return 0;
}

int e3_fs_freeze(superblock_record* sb) {
    e3_fs_info* fs = e3_sb(sb);
    if (sb->flags & sb_read_only)
        return 0;
    // New updates are shut out first, so none can enter the log between the flush and the
    // superblock write. On success the lock is still held at return.
    journal1_updates_lock(fs->journal);
    int err = journal1_flush(fs->journal);
    if (err >= 0) {
        // A frozen volume needs no recovery: its log is empty and every block home.
        fs->e2.disk->incompat_features &= ~ext_incompat_recover;
        err = e3_superblock_commit(fs);
    }
    // A failed flush skips the superblock write, and either failure lands here. The volume stays
    // unfrozen, so the lock has to be dropped now.
    if (err < 0) {
        journal1_updates_unlock(fs->journal);
        return err;
    }
    return 0;
}

int e3_fs_thaw(superblock_record* sb) {
    e3_fs_info* fs = e3_sb(sb);
    // Must mirror the test in e3_fs_freeze: a read-only volume took no updates lock there, so
    // there is none to drop here.
    if (sb->flags & sb_read_only)
        return 0;
    mutex_acquire(&sb->private_mutex);
    // The flag goes back before updates are let in. In the other order a crash could leave new
    // transactions in the log of a volume marked as needing no recovery.
    fs->e2.disk->incompat_features |= ext_incompat_recover;
    e3_superblock_commit(fs);
    mutex_release(&sb->private_mutex);
    journal1_updates_unlock(fs->journal);
    return 0;
}

void e3_unmount_release(superblock_record* sb) {
    e3_fs_info* fs = e3_sb(sb);
    if (!fs)
        return;
    e3_xattr_device_purge(sb);
    // The pointer is cleared before the journal is destroyed, so code that tests fs->journal, such
    // as e3_bdev_page_free, finds null and not a dying journal.
    journal1_journal* j = fs->journal;
    fs->journal = nullptr;
    if (j && journal1_destroy(j) < 0)
        e3_fs_abort(fs, "e3_unmount_release", "Couldn't clean up the journal");
    // Has to follow journal1_destroy: with the recover flag cleared while transactions were still
    // only in the log, the next mount would have no sign that they need replaying.
    if (!(sb->flags & sb_read_only)) {
        fs->e2.disk->incompat_features &= ~ext_incompat_recover;
        fs->e2.disk->state = fs->e2.mount_state;
        e3_superblock_commit(fs);
    }
    // The leftover inodes are logged before the assertion so that a failure names them. Their
    // links run through the list head inside fs, which is about to be freed.
    if (!list_empty(&fs->orphans)) {
        e2_log_message(&fs->e2, KERN_ERR, "sb orphan head is %u", fs->e2.disk->last_orphan);
        for (list_node* n = fs->orphans.next; n != &fs->orphans; n = n->next) {
            inode_record* inode = &container_of(n, e3_inode_mem, orphan_link)->e2.vfs;
            log_printf(KERN_ERR "  inode %s:%u at %p: mode %o, nlink %u\n", sb->id, inode->number,
                       static_cast<void*>(inode), inode->mode, inode->link_count);
        }
        KERN_ASSERT(list_empty(&fs->orphans));
    }
    e3_fs_info_free(fs);
    sb->private_data = nullptr;
}

int e3_fs_stats(direntry* entry, void* stats) {
    e3_fs_info* fs = e3_sb(entry->sb);
    auto* st = static_cast<fs_stats_record*>(stats);
    u32 overhead = e2_stats_overhead(&fs->e2);
    const e4_disk_superblock* d = fs->e2.disk;
    s64 free_blocks = batched_counter_sum(&fs->e2.free_blocks);
    s64 free_inodes = batched_counter_sum(&fs->e2.free_inodes);
    // Clamped because the cast to u64 below would turn a sum of -1 into an enormous count.
    if (free_blocks < 0)
        free_blocks = 0;
    if (free_inodes < 0)
        free_inodes = 0;
    st->type = ext_super_magic;
    st->block_size = s32(fs->e2.block_size);
    st->blocks = d->blocks_count_lo - overhead;
    st->free_blocks = u64(free_blocks);
    // With 200 blocks reserved, 1000 free blocks give 800 available; 150 free give 0, where a
    // plain unsigned subtraction would wrap.
    st->available_blocks = u64(free_blocks) >= d->reserved_blocks_lo ? u64(free_blocks) - d->reserved_blocks_lo : 0;
    st->files = d->inodes_count;
    st->free_files = u64(free_inodes);
    st->name_length = 255;
    e2_stats_identifier(d, st->id);
    return 0;
}

int e3_options_text(text_iterator* it, direntry* root) {
    char text[320];
    e3_options_show(e3_sb(root->sb), text, sizeof text);
    // The leading comma joins the text to what was printed before it, so an empty text must print
    // nothing at all.
    return text[0] ? text_printf(it, ",%s", text) : 0;
}

int e3_bdev_page_free(superblock_record* sb, void* p, u32 flags) {
    auto* page = static_cast<page_record*>(p);
    if (!page_has_buffers(page))
        return 0;
    e3_fs_info* fs = e3_sb(sb);
    // While a journal is attached it decides whether the buffers can go, and bit 0x10 of the flags
    // is withheld from it. Without one the plain buffer routine is enough.
    if (fs && fs->journal)
        return journal1_page_buffers_free(fs->journal, page, flags & ~0x10u);
    return page_buffers_try_free(page);
}

}  // namespace

inode_record* e3_export_inode_get(superblock_record* sb, u64 number, u32 generation) {
    e3_fs_info* fs = e3_sb(sb);
    // Reserved inodes other than the root, and numbers past the table, name nothing.
    if ((number < fs->e2.first_inode && number != ext_root_inode) || number > fs->e2.disk->inodes_count)
        return err_ptr<inode_record>(-estale);
    inode_record* inode = e3_inode_get(sb, u32(number));
    if (is_err(inode))
        return inode;
    // A reused inode number gets a new generation, so a mismatch means the handle's file is gone.
    // Generation 0 in the handle matches any inode. The reference just taken must be dropped
    // before the error is returned.
    if (generation && inode->generation != generation) {
        inode_put(inode);
        return err_ptr<inode_record>(-estale);
    }
    return inode;
}

direntry* e3_handle_to_entry(superblock_record* sb, const u32* handle, int length, int type) {
    return file_handle_to_entry(sb, handle, length, type, e3_export_inode_get);
}

direntry* e3_handle_to_parent(superblock_record* sb, const u32* handle, int length, int type) {
    return file_handle_to_parent_entry(sb, handle, length, type, e3_export_inode_get);
}

// On entry *length is the room in 32-bit words, on return the words used or needed. The unnamed
// last argument has no effect on the result.
int e3_handle_encode(inode_record* inode, u32* handle, int* length, int) {
    // {number, generation}: the parent is found through the name "..".
    if (*length < 2) {
        *length = 2;
        // No handle was written; *length now tells the caller how much room to bring.
        return 255;
    }
    handle[0] = inode->number;
    handle[1] = inode->generation;
    *length = 2;
    return memfs_handle_ino32;
}

namespace {

// The table is published as a plain `const void*`, so the compiler cannot check its layout. Member
// order and signatures must agree with what the reader of e3_export_ops expects.
struct e3_export_table {
    int (*encode)(inode_record* inode, u32* handle, int* length, int connectable);
    direntry* (*to_entry)(superblock_record* sb, const u32* handle, int length, int type);
    direntry* (*get_parent)(direntry* entry);
    direntry* (*to_parent)(superblock_record* sb, const u32* handle, int length, int type);
};
constexpr e3_export_table export_table = {
    .encode = e3_handle_encode,
    .to_entry = e3_handle_to_entry,
    .get_parent = e3_parent_lookup,
    .to_parent = e3_handle_to_parent,
};

}  // namespace

// A const object at namespace scope has internal linkage by default in C++; `extern` makes the
// pointer visible to other translation units.
extern const void* const e3_export_ops = &export_table;

const superblock_ops e3_superblock_ops = {
    .alloc_inode = e3_inode_alloc,
    .destroy_inode = e3_inode_destroy,
    .dirty_inode = e3_inode_dirtied,
    .write_inode = e3_inode_write,
    .drop_inode = e3_inode_drop_check,
    .evict_inode = e3_inode_evict,
    .put_super = e3_unmount_release,
    .sync_fs = e3_fs_sync,
    .freeze_fs = e3_fs_freeze,
    .unfreeze_fs = e3_fs_thaw,
    .statfs = e3_fs_stats,
    .remount_fs = e3_fs_remount,
    .show_options = e3_options_text,
    .release_block_page = e3_bdev_page_free,
};

}  // namespace kern
