// Shrinking files and deleting inodes safely across crashes: a file being cut short, or an
// unlinked inode whose blocks are being freed, sits on the orphan list with its new on-disk
// size until the work is done, so that the next mount finishes it after a crash.
#include "base/assertion.h"
#include "ext4/inode/e4_trace.h"
#include "base/log.h"
#include "ext4/mount/e4_error.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_io.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/xattr/e4_xattr.h"
#include "extfs/shared/ext_acl.h"
#include "irq_time/time/timekeeping.h"
#include "memory/cache/truncate.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_page_io.h"
#include "vfs/block/direct_io.h"
#include "vfs/files/open_file.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/superblock.h"

namespace kern {

int e4_truncate_allowed(inode_record* inode) {
    u16 m = inode->mode;
    if (mode_is_regular(m) || mode_is_dir(m))
        return 1;
    if (!mode_is_link(m))
        return 0;
    // A fast link has no blocks besides its attribute block.
    u64 acl_sectors = e4_i(inode)->xattr_block ? inode->sb->block_size >> 9 : 0;
    return inode->blocks != acl_sectors;
}

int e4_size_truncate(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    if (!e4_truncate_allowed(inode))
        return 0;
    tracepoint_fire(tracepoint_e4_ev_truncate_begin, static_cast<const inode_record*>(inode));
    ei->flags &= ~e4_iflag_eof_blocks;
    if (inode_size_read(inode) == 0 && !(fs->mount_options & e4_opt_no_auto_da_alloc))
        e4_state_set(ei, e4_state_flush_on_close);
    if (e4_has_extents(ei)) {
        int err = e4_ext_size_truncate(inode);
        tracepoint_fire(tracepoint_e4_ev_truncate_end, static_cast<const inode_record*>(inode));
        return err;
    }
    e4_ind_size_truncate(inode);  // fires the end itself
    return 0;
}

int e4_truncate_restart(journal2_handle* h, inode_record* inode, s32 credits) {
    e4_inode_mem* ei = e4_i(inode);
    KERN_ASSERT(e4_env_has_journal(inode));
    // Safe to let go: the cache past the new size is gone and writers wait on the inode mutex.
    rw_sem_release_write(&ei->data_sem);
    int err = e4_env_real_handle(h) ? e4_env_handle_restart(h, credits) : 0;
    rw_sem_write(&ei->data_sem);
    e4_env_prealloc_discard(inode);
    return err;
}

int e4_hole_punch(open_file* file, s64 offset, s64 length) {
    inode_record* inode = file->path.entry ? file->path.entry->inode : file->inode;
    // Only extent-mapped regular files on volumes whose clusters are blocks are punched.
    if (!mode_is_regular(inode->mode) || !e4_has_extents(e4_i(inode)) || e4_sb(inode->sb)->cluster_ratio != 1)
        return -eopnotsupp;
    return e4_ext_hole_punch(file, offset, length);
}

int e4_block_tail_zero(journal2_handle*, inode_record* inode, s64 offset) {
    if ((offset & (inode->sb->block_size - 1)) == 0)
        return 0;
    return block_truncate_partial_page(&inode->data, offset, e4_block_map_cb);
}

int e4_attr_change(direntry* entry, attr_change_request* request) {
    inode_record* inode = entry->inode;
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    int err = attr_change_allowed(inode, request);
    if (err)
        return err;
    if (((request->valid & attr_owner) && request->owner != inode->owner) ||
        ((request->valid & attr_group) && request->group != inode->group)) {
        journal2_handle* h = e4_env_handle_start(inode, 3);
        if (is_err(h)) {
            err = int(ptr_err(h));
            E4_ERROR_STD(inode->sb, err);
            return err;
        }
        if (request->valid & attr_owner)
            inode->owner = request->owner;
        if (request->valid & attr_group)
            inode->group = request->group;
        err = e4_inode_mark_dirty(h, inode);
        e4_env_handle_stop(h, "e4_attr_change");
        if (err)
            return err;
    }
    bool orphan = false;
    int dirty_err = 0;
    if (request->valid & attr_size) {
        inode_direct_io_wait(inode);
        if (!e4_has_extents(ei) && request->size > fs->max_indirect_file_size)
            return -efbig;
        if (int e = inode_new_size_check(inode, request->size))
            return e;
        if (mode_is_regular(inode->mode) && request->size < inode_size_read(inode)) {
            // On the orphan list with the new size before a block goes: a crash finishes it.
            journal2_handle* h = e4_env_handle_start(inode, 3);
            if (is_err(h)) {
                err = int(ptr_err(h));
                goto out;
            }
            if (e4_env_real_handle(h)) {
                err = e4_orphan_list_insert(h, inode);
                orphan = !err;
            }
            ei->disk_size = request->size;
            dirty_err = e4_inode_mark_dirty(h, inode);
            e4_env_handle_stop(h, "e4_attr_change");
            if (!err && fs->journal && ei->jinode && e4_data_mode(fs) == e4_opt_data_ordered) {
                tracepoint_fire(tracepoint_e4_ev_ordered_truncate_begin, static_cast<const inode_record*>(inode),
                                s64(request->size));
                err = e4_env_ordered_truncate(inode, request->size);
                if (err) {
                    journal2_handle* h2 = e4_env_handle_start(inode, 3);
                    e4_orphan_list_remove(is_err(h2) ? nullptr : h2, inode);
                    if (!is_err(h2))
                        e4_env_handle_stop(h2, "e4_attr_change");
                    orphan = false;
                    goto out;
                }
            }
        }
        if (request->size != inode_size_read(inode))
            inode_set_size_and_truncate(inode, request->size);
        if (int e = e4_size_truncate(inode); e && !err)
            err = e;
    }
    if (!dirty_err) {
        attr_copy_to_inode(inode, request);
        inode_mark_dirty(inode, inode_dirty_all);
        if (request->valid & attr_mode)
            if (int e = ext_acl_mode_apply(inode); e && !err)
                err = e;
    }
out:
    // A truncate that could not get its handle leaves the inode listed in memory only.
    if (orphan && inode->link_count)
        e4_orphan_list_remove(nullptr, inode);
    if (!err)
        err = dirty_err;
    if (err)
        E4_ERROR_STD(inode->sb, err);
    return err;
}

void e4_inode_evict(inode_record* inode) {
    tracepoint_fire(tracepoint_e4_ev_inode_evict, static_cast<const inode_record*>(inode));
    e4_fs_info* fs = e4_sb(inode->sb);
    e4_inode_mem* ei = e4_i(inode);
    bool deleted = inode->link_count == 0 && !bad_inode_test(inode);
    // Completed writes into unwritten extents are converted (or dropped) before the map goes.
    e4_completed_io_run(inode);
    e4_io_pending_wait(inode);
    if (!deleted) {
        if (inode->link_count && fs->journal && inode->number != ext_journal_inode &&
            (mode_is_regular(inode->mode) || mode_is_link(inode->mode)) &&
            (ei->flags & ext_iflag_journal_data || e4_data_mode(fs) == e4_opt_data_journal)) {
            // Journalled data lives only in the journal until it is checkpointed.
            e4_env_commit_wait(inode, ei->datasync_tid);
            mapping_buffers_sync(&inode->data);
        }
        mapping_truncate_from(&inode->data, 0);
        e4_env_prealloc_discard(inode);
        inode_buffers_detach(inode);
        inode_clear_for_evict(inode);
        return;
    }
    if (fs->journal && ei->jinode && e4_data_mode(fs) == e4_opt_data_ordered) {
        tracepoint_fire(tracepoint_e4_ev_ordered_truncate_begin, static_cast<const inode_record*>(inode), s64(0));
        e4_env_ordered_truncate(inode, 0);
    }
    mapping_truncate_from(&inode->data, 0);
    u64 blocks = inode->blocks >> (inode->sb->block_bits - 9);
    s32 credits = (e4_has_incompat(fs, ext_incompat_extents) ? 31 : 12) +
                  s32(blocks < 2 ? 2 : blocks > 64 ? 64 : blocks) + 3;
    journal2_handle* h = e4_env_handle_start(inode, credits);
    if (is_err(h)) {
        E4_ERROR_STD(inode->sb, int(ptr_err(h)));
        // The chain keeps it: the next mount's walk deletes it.
        e4_orphan_list_remove(nullptr, inode);
        inode_buffers_detach(inode);
        inode_clear_for_evict(inode);
        return;
    }
    if (inode_sync_required(inode))
        e4_env_handle_sync(h);
    inode_size_write(inode, 0);
    int err = e4_inode_mark_dirty(h, inode);
    if (err) {
        e4_env_warning(inode, "e4_inode_evict", "couldn't mark inode dirty (err %d)", err);
        goto fail;
    }
    // A tree the removal refused keeps its blocks: the inode stays on the on-disk orphan list
    // with them, for the checker, rather than being freed over blocks it still maps.
    if (inode->blocks && e4_size_truncate(inode))
        goto fail;
    if (e4_env_real_handle(h) && e4_env_handle_credits(h) < 3 && e4_env_handle_extend(h, 3) != 0) {
        err = e4_env_handle_restart(h, 3);
        if (err) {
            e4_env_warning(inode, "e4_inode_evict", "couldn't extend journal (err %d)", err);
            goto fail;
        }
    }
    e4_xattr_inode_delete(h, inode);
    e4_orphan_list_remove(h, inode);
    {
        // A deleted inode's time is never 0 (0 reads as live), whatever the clock says.
        s32 now = wall_seconds();
        ei->delete_time = now > 0 ? u32(now) : 1;
    }
    err = e4_inode_mark_dirty(h, inode);
    inode_buffers_detach(inode);
    inode_clear_for_evict(inode);
    if (!err)
        e4_env_inode_free(h, inode);
    e4_env_handle_stop(h, "e4_inode_evict");
    return;
fail:
    e4_env_handle_stop(h, "e4_inode_evict");
    e4_orphan_list_remove(nullptr, inode);
    inode_buffers_detach(inode);
    inode_clear_for_evict(inode);
}

}  // namespace kern
