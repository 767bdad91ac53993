// ext3 inode numbers: new inodes through the shared allocator (group choice, bitmap and
// descriptor counts change inside the task's handle), freeing, and the check of an orphan
// named by the on-disk chain before recovery trusts it.
#include "base/lib/bitmap.h"
#include "extfs/ext3/e3_trace.h"
#include "base/log.h"
#include "core/process/task_record.h"
#include "extfs/ext2/e2_ialloc.h"
#include "extfs/ext3/e3_inode.h"
#include "vfs/block/block_buffer.h"
#include "vfs/names/attr_change.h"

namespace kern {

namespace {
constexpr u32 iflag_no_quota = 0x20;
}  // namespace

// Returns the new inode still locked as new, so the caller must call inode_new_unlock once it is
// set up. Failures come back as error pointers, and a directory that has lost its last link is
// refused with -eperm.
inode_record* e3_inode_new(journal1_handle* h, inode_record* dir, const char* name, u16 mode) {
    if (!dir || !dir->link_count)
        return err_ptr<inode_record>(-eperm);
    tracepoint_fire(tracepoint_e3_ev_inode_request, static_cast<const inode_record*>(dir), mode);
    e3_fs_info* fs = e3_sb(dir->sb);
    inode_record* inode = e2_inode_new(dir, mode);
    if (is_err(inode))
        return inode;
    e3_inode_mem* ei = e3_i(inode);
    ei->disk_size = 0;
    ei->state = 1u << e3_state_new;
    list_init(&ei->orphan_link);
    // The same condition as in e3_inode_get, so a fresh inode gets the extra size that a later
    // read from disk would accept.
    ei->extra_isize = inode->number > fs->e2.first_inode && fs->e2.inode_size > ext_inode_base_size ? 4 : 0;
    if (inode_sync_required(inode) || (mode_is_dir(mode) && (dir->sb->flags & sb_dir_sync)))
        h->flags |= j1_handle_sync;
    e3_inode_ops_set(inode);
    int err = e3_acl_init(h, inode, dir);
    if (!err)
        err = e3_security_init(h, inode, dir, name);
    // Writing the record comes last, so that whatever the two steps before it changed in the inode
    // is part of the copy. Each step is skipped after a failure, and the first error is the one
    // reported.
    if (!err)
        err = e3_inode_mark_dirty(h, inode);
    if (err) {
        e3_error_std(fs, "e3_inode_new", err);
        ei->e2.flags |= iflag_no_quota;
        // With no links left, e3_inode_evict treats the inode as deleted when the last reference
        // goes, and that is what gives the number back. The new state must end before the
        // reference is put.
        inode_link_clear(inode);
        inode_new_unlock(inode);
        inode_put(inode);
        return err_ptr<inode_record>(err);
    }
    tracepoint_fire(tracepoint_e3_ev_inode_allocated, static_cast<const inode_record*>(inode),
                    static_cast<const inode_record*>(dir));
    return inode;
}

void e3_inode_free(journal1_handle*, inode_record* inode) {
    e3_fs_info* fs = e3_sb(inode->sb);
    // A count of 1 is the evicting caller's own reference. With a count of 2, or any link left,
    // the number stays allocated and only the log tells of it.
    if (inode->use_count > 1 || inode->link_count) {
        log_printf(KERN_ERR "ext3: inode %u still in use (count %d, links %u)\n", inode->number, inode->use_count,
                   inode->link_count);
        return;
    }
    tracepoint_fire(tracepoint_e3_ev_inode_free, static_cast<const inode_record*>(inode));
    e2_inode_number_free(&fs->e2, inode->number, mode_is_dir(inode->mode));
}

block_buffer* e3_inode_bitmap_read(superblock_record* sb, u32 group) {
    return e2_inode_bitmap_read(&e3_sb(sb)->e2, group);
}

// Gives a referenced inode or an error pointer, not null. The checks run from cheap to costly: the
// number's range, its bitmap bit, then the inode itself.
inode_record* e3_orphan_inode_fetch(superblock_record* sb, u32 ino) {
    e3_fs_info* fs = e3_sb(sb);
    const e4_disk_superblock* d = fs->e2.disk;
    if (ino > d->inodes_count || ino < fs->e2.first_inode) {
        e3_fs_warning(fs, "e3_orphan_inode_fetch", "bad orphan ino %u!  e2fsck was run?", ino);
        return err_ptr<inode_record>(-eio);
    }
    // Inode numbers start at 1. With 8192 inodes in a group, 8192 is bit 8191 of group 0 and 8193
    // is bit 0 of group 1.
    u32 group = (ino - 1) / fs->e2.inodes_per_group;
    u32 bit = (ino - 1) % fs->e2.inodes_per_group;
    block_buffer* bitmap = e3_inode_bitmap_read(sb, group);
    if (!bitmap) {
        e3_fs_warning(fs, "e3_orphan_inode_fetch", "inode bitmap error for orphan %u", ino);
        return err_ptr<inode_record>(-eio);
    }
    bool in_use = bit_test(bit, static_cast<u32*>(buffer_address(bitmap)));
    // Kept for the message below, because the buffer may not be touched after its release.
    u64 bitmap_block = bitmap->block_number;
    buffer_release(bitmap);
    inode_record* inode = nullptr;
    int err = -eio;
    // An orphan that still has links waits for a truncation, so it must be of a kind that can be
    // truncated. On the chain delete_time holds the next orphan's number, which is why it is
    // compared with inodes_count.
    if (in_use) {
        inode = e3_inode_get(sb, ino);
        if (is_err(inode)) {
            err = int(ptr_err(inode));
            inode = nullptr;
        } else if ((inode->link_count && !e3_truncate_allowed(inode)) ||
                   e3_i(inode)->e2.delete_time > d->inodes_count) {
            // Bad below.
        } else {
            return inode;
        }
    }
    e3_fs_warning(fs, "e3_orphan_inode_fetch", "bad orphan inode %u!  e2fsck was run?", ino);
    log_printf(KERN_NOTICE "ext3: bit %u (%s) of bitmap block %llu, inode %p\n", bit, in_use ? "set" : "clear",
               static_cast<unsigned long long>(bitmap_block), static_cast<void*>(inode));
    if (inode) {
        log_printf(KERN_NOTICE "ext3: is_bad_inode %d, next orphan %u, inodes %u, links %u\n", bad_inode_test(inode),
                   e3_i(inode)->e2.delete_time, d->inodes_count, inode->link_count);
        // An unlinked bad orphan frees nothing.
        if (!inode->link_count)
            inode->blocks = 0;
        inode_put(inode);
    }
    return err_ptr<inode_record>(err);
}

}  // namespace kern
