// ext3 in-memory inodes: their records, reading them from the inode table, writing them back
// inside a journal handle, dirtying, eviction (the final deletion of an unlinked inode) and
// attribute changes.
#include "base/journal/journal1.h"
#include "extfs/ext3/e3_trace.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/process/task_record.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext2/e2_inode_raw.h"
#include "extfs/ext3/e3_inode.h"

#include "extfs/shared/posix_acl.h"
#include "irq_time/time/timekeeping.h"
#include "memory/cache/truncate.h"
#include "memory/objects/sized_alloc.h"
#include "memory/reclaim/reclaim.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"

namespace kern {

namespace {

constexpr u32 xattr_in_inode_magic = 0xEA020000;

// Steps from the callback head to the inode, and from there to the e3_inode_mem around it, which
// is the block that e3_inode_alloc obtained.
void rcu_free(rcu_callback_head* head) {
    inode_record* inode = container_of(head, inode_record, rcu);
    object_free(e3_i(inode));
}

// The newest transaction that may hold a just-read inode's changes.
u32 current_tid(journal1_journal* j) {
    rwlock_write_guard guard(&j->state_lock);
    // The lock keeps both pointers steady between the test and the read of the tid. With 12
    // running and 11 committing the answer is 12; with only 11 committing it is 11; with neither,
    // the journal's commit_sequence stands in.
    if (j->running)
        return j->running->tid;
    if (j->committing)
        return j->committing->tid;
    return j->commit_sequence;
}

}  // namespace

// Hands out the generic inode embedded in a zeroed e3_inode_mem, or null when memory is short.
// Fields not set here start as zero, and e3_inode_destroy is the way back.
inode_record* e3_inode_alloc(superblock_record*) {
    auto* ei = static_cast<e3_inode_mem*>(sized_alloc(sizeof(e3_inode_mem), alloc_kernel | alloc_zero));
    if (!ei)
        return nullptr;
    rwlock_init_named(&ei->e2.map_lock, "e3_map_lock", nullptr);
    mutex_init_named(&ei->e2.truncate_mutex, "e3_truncate_mutex", nullptr);
    mutex_init_named(&ei->xattr_mutex, "e3_xattr_mutex", nullptr);
    list_init(&ei->orphan_link);
    inode_init_once_fields(&ei->e2.vfs);
    ei->e2.alloc = nullptr;
    ei->sync_tid = ei->datasync_tid = 0;
    ei->e2.vfs.version = 1;
    return &ei->e2.vfs;
}

void e3_inode_destroy(inode_record* inode) {
    e3_inode_mem* ei = e3_i(inode);
    // Only reported: the record is freed all the same, and the list would then point into freed
    // memory. Eviction therefore takes the inode off the list on each of its deletion paths.
    if (!list_empty(&ei->orphan_link))
        log_printf(KERN_ERR "ext3: inode %u destroyed while on the orphan list\n", inode->number);
    // Cached access lists go with the inode (each is freed after its own grace period).
    for (void** list : {&inode->access_list, &inode->default_access_list}) {
        // Null and the not-cached marker hold no reference, so neither is released.
        if (*list && *list != access_list_not_cached())
            pacl_release(*list);
        *list = access_list_not_cached();
    }
    // Lookups under RCU may still be reading this inode, so the memory goes only after a grace
    // period.
    rcu_defer_call(&inode->rcu, rcu_free);
}

// Nonzero means the inode is not to be kept in the cache after its last reference: it has no
// links, or it is no longer hashed and cannot be found by number.
int e3_inode_drop_check(inode_record* inode) {
    int drop = inode->link_count == 0 || !inode->hash_back;
    tracepoint_fire(tracepoint_e3_ev_inode_drop, static_cast<const inode_record*>(inode), s32(drop));
    return drop;
}

// The order of the tests matters: without a journal even a directory gives false, with one
// whatever is not a regular file gives true. Only regular files depend on the mount's data mode or
// on their own flag.
bool e3_inode_journals_data(inode_record* inode) {
    e3_fs_info* fs = e3_sb(inode->sb);
    if (!fs->journal)
        return false;
    if (!mode_is_regular(inode->mode))
        return true;
    return e3_data_mode(fs) == e3_opt_data_journal || (e3_i(inode)->e2.flags & ext_iflag_journal_data);
}

// Returns a referenced inode or an error pointer. A cached inode comes back as it is; a new one is
// filled from the inode table while locked, so other lookups of the number do not see it half
// read.
inode_record* e3_inode_get(superblock_record* sb, u32 ino) {
    inode_record* inode = inode_get_locked(sb, ino);
    if (!inode)
        return err_ptr<inode_record>(-enomem);
    if (!(inode->state & inode_state_new))
        return inode;
    e3_fs_info* fs = e3_sb(sb);
    e3_inode_mem* ei = e3_i(inode);
    // Every failure after this point has to leave through here: it drops the table buffer, if
    // there is one, and ends the new inode, which would otherwise stay locked.
    auto fail = [&](block_buffer* b, int err) {
        if (b)
            buffer_release(b);
        inode_get_failed(inode);
        return err_ptr<inode_record>(err);
    };
    block_buffer* b = nullptr;
    e4_disk_inode* raw = e2_inode_raw_get(&fs->e2, ino, &b);
    if (is_err(raw))
        return fail(nullptr, -eio);
    ei->e2.alloc = nullptr;
    // Without links the inode is deleted, unless orphan recovery is finishing it.
    if (raw->links_count == 0 && !(raw->mode && (fs->e2.mount_state & e3_state_orphan_recovery)))
        return fail(b, -estale);
    e2_inode_fields_from_disk(&fs->e2, inode, raw, fs->options & e3_opt_uid16);
    ei->state = 0;
    ei->e2.state = 0;
    ei->e2.dir_lookup_start = 0;
    // Both sizes start equal. They part later, for instance while a file shrinks, and disk_size is
    // the one e3_inode_to_disk writes.
    ei->disk_size = inode_size_read(inode);
    list_init(&ei->orphan_link);
    if (fs->journal) {
        // Nothing tells which transaction last changed this inode, so the newest candidate is
        // taken. A wait on either tid then also covers a change made before the inode was read.
        u32 tid = current_tid(fs->journal);
        ei->sync_tid = ei->datasync_tid = tid;
    }
    ei->extra_isize = 0;
    if (ino > fs->e2.first_inode && fs->e2.inode_size > ext_inode_base_size) {
        u32 extra = raw->extra_size;
        // With a base of 128 and records of 256 bytes, an extra size of 28 ends at 156 and passes,
        // while 200 would end at 328 and fails the read.
        if (ext_inode_base_size + extra > fs->e2.inode_size) {
            e3_fs_error(fs, "e3_inode_get", "bad extra_isize (%u != %u) in inode %u", extra, fs->e2.inode_size, ino);
            return fail(b, -eio);
        }
        // Applies to the memory copy only; the slot gets the 4 when the inode is next written by
        // e3_inode_to_disk.
        if (extra == 0)
            extra = 4;
        ei->extra_isize = u16(extra);
        // The four bytes of the magic must also fit. With the sizes above, an extra size of 128
        // fills the record exactly, so it passes the first check but no word is read past the end.
        if (ext_inode_base_size + extra + 4 <= fs->e2.inode_size) {
            const u8* word = reinterpret_cast<const u8*>(raw) + ext_inode_base_size + extra;
            // Put together byte by byte, lowest first, so the result depends on neither the
            // alignment nor the byte order of the machine.
            u32 magic = u32(word[0]) | u32(word[1]) << 8 | u32(word[2]) << 16 | u32(word[3]) << 24;
            if (magic == xattr_in_inode_magic)
                e3_state_set(ei, e3_state_xattr);
        }
    }
    e2_inode_special_init(inode, raw);
    // Must come before the next test, which recognises a fast symlink by the operations chosen
    // here.
    e3_inode_ops_set(inode);
    if (inode->ops == &e3_fast_symlink_inode_ops)
        e2_fast_link_terminate(inode);
    buffer_release(b);
    e2_inode_flags_to_vfs(&ei->e2);
    // Last step: from here on other tasks may use the inode, so every field has to be in place.
    inode_new_unlock(inode);
    return inode;
}

// On success loc->buffer carries a reference that the caller releases. On failure loc is left
// untouched.
int e3_inode_location_get(inode_record* inode, e3_inode_location* loc) {
    e3_fs_info* fs = e3_sb(inode->sb);
    block_buffer* b = nullptr;
    e4_disk_inode* raw = e2_inode_raw_get(&fs->e2, inode->number, &b);
    if (is_err(raw))
        return -eio;
    loc->buffer = b;
    loc->offset = u32(reinterpret_cast<u8*>(raw) - static_cast<u8*>(buffer_address(b)));
    loc->group = (inode->number - 1) / fs->e2.inodes_per_group;
    return 0;
}

// First half of a write, with e3_inode_to_disk as the second. The journal must grant write access
// before the block is modified, so this cannot be skipped when there is a handle. Success leaves
// the buffer referenced for the caller; failure leaves nothing to release.
int e3_inode_write_prepare(journal1_handle* h, inode_record* inode, e3_inode_location* loc) {
    int err = e3_inode_location_get(inode, loc);
    if (!err && h) {
        err = e3_jnl_write_access("e3_inode_write_prepare", h, loc->buffer);
        if (err) {
            buffer_release(loc->buffer);
            loc->buffer = nullptr;
        }
    }
    if (err)
        e3_error_std(e3_sb(inode->sb), "e3_inode_write_prepare", err);
    return err;
}

// Copies the inode into its slot and hands the block to the journal, or just marks it dirty
// without a handle. It holds its own reference, so the caller's stays valid and is still the
// caller's to release. The loop goes round again only after the superblock had to change.
int e3_inode_to_disk(journal1_handle* h, inode_record* inode, e3_inode_location* loc) {
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    block_buffer* b = loc->buffer;
    buffer_hold(b);
    int err = 0;
    for (;;) {
        buffer_lock(b);
        auto* raw = reinterpret_cast<e4_disk_inode*>(static_cast<u8*>(buffer_address(b)) + loc->offset);
        // A new inode (made here or by the shared allocator) clears its whole slot first.
        if (e3_state_test(ei, e3_state_new) || (ei->e2.state & e2_state_new))
            memset(raw, 0, fs->e2.inode_size);
        e2_inode_flags_from_vfs(&ei->e2);
        // Read before the copy overwrites them. The high half counts for regular files only.
        u32 old_lo = raw->size_lo, old_hi = raw->size_high;
        e2_inode_fields_to_disk(&fs->e2, inode, raw, fs->options & e3_opt_uid16, ei->disk_size);
        bool datasync_needed = raw->size_lo != old_lo || (mode_is_regular(inode->mode) && raw->size_high != old_hi);
        if (ei->extra_isize && fs->e2.inode_size > ext_inode_base_size)
            raw->extra_size = ei->extra_isize;
        // A size past 2 GB needs the large-file feature, set in the same handle.
        if (mode_is_regular(inode->mode) && ei->disk_size > 0x7FFFFFFF &&
            (!e2_has_ro_compat(&fs->e2, ext_ro_compat_large_file) || fs->e2.disk->rev_level == 0) && h) {
            // Unlocked first because the loop locks the buffer again at its top and would wait for
            // itself. A disk_size of 0x7FFFFFFF does not come here, 0x80000000 does. As with any
            // journaled block, write access precedes the change and the dirty call follows it.
            buffer_unlock(b);
            err = e3_jnl_write_access("e3_inode_to_disk", h, fs->e2.sb_buffer);
            if (err)
                break;
            {
                spinlock_guard guard(&fs->e2.sb_lock);
                e2_dynamic_rev_upgrade(&fs->e2);
                fs->e2.disk->ro_compat_features |= ext_ro_compat_large_file;
            }
            h->flags |= j1_handle_sync;
            err = e3_jnl_dirty_metadata("e3_inode_to_disk", h, fs->e2.sb_buffer);
            if (err)
                break;
            continue;
        }
        buffer_unlock(b);
        if (h)
            err = e3_jnl_dirty_metadata("e3_inode_to_disk", h, b);
        else
            buffer_mark_dirty(b);
        // Cleared only after the copy, so a repeated pass still wipes a new slot. Later writes
        // then keep the bytes of the slot that the copy does not set.
        e3_state_clear(ei, e3_state_new);
        ei->e2.state &= u16(~e2_state_new);
        // sync_tid follows every journaled write of the inode, datasync_tid only one that changed
        // the size. A wait for the data alone need not cover a mere change of times.
        if (h && h->transaction) {
            ei->sync_tid = h->transaction->tid;
            if (datasync_needed)
                ei->datasync_tid = h->transaction->tid;
        }
        break;
    }
    buffer_release(b);
    if (err)
        e3_error_std(fs, "e3_inode_to_disk", err);
    return err;
}

// Prepares, copies and releases the buffer reference in one go. The change becomes part of the
// caller's handle, so that handle must have room for the inode's block.
int e3_inode_mark_dirty(journal1_handle* h, inode_record* inode) {
    tracepoint_fire(tracepoint_e3_ev_inode_mark_dirty, static_cast<const inode_record*>(inode),
                    u32(uptr(__builtin_return_address(0))));
    e3_inode_location loc{};
    int err = e3_inode_write_prepare(h, inode, &loc);
    if (!err) {
        err = e3_inode_to_disk(h, inode, &loc);
        buffer_release(loc.buffer);
    }
    return err;
}

// Takes no handle, so it works out from the task's current one what to do. The inode is either
// journaled at once or marked for the running file write to copy. A failed handle start is dropped
// silently, as there is no result to return.
void e3_inode_dirtied(inode_record* inode, u32) {
    e3_fs_info* fs = e3_sb(inode->sb);
    journal1_handle* current = e3_current_handle();
    if (current) {
        // Inside a handle of this journal the change joins it (a nested open).
        if (current->transaction && current->transaction->journal != fs->journal) {
            log_printf(KERN_EMERG "ext3: inode %u dirtied inside another journal's transaction\n", inode->number);
            return;
        }
    }
    // The pointer is only compared with this task's own handle and not followed, so a relaxed load
    // is enough.
    if (current && __atomic_load_n(&e3_i(inode)->write_handle, __ATOMIC_RELAXED) == current) {
        // A file write's allocation: its end copies the inode within the same handle.
        e3_state_set(e3_i(inode), e3_state_copy_pending);
        return;
    }
    journal1_handle* h = e3_handle_start(inode->sb, 2);
    if (is_err(h))
        return;
    e3_inode_mark_dirty(h, inode);
    e3_handle_stop("e3_inode_dirtied", h);
}

// Copies nothing, because dirtying already put the inode into a transaction. A synchronous call
// thus only needs that transaction committed, and any other call has nothing to do.
int e3_inode_write(inode_record* inode, int sync) {
    task_record* t = current_task();
    if (t && (t->task_flags & task_flag_reclaimer))
        return 0;
    // Waiting for a commit with a handle open would wait for a transaction that cannot finish
    // until this very handle stops.
    if (e3_current_handle()) {
        log_printf(KERN_ERR "ext3: inode %u written back from inside a handle\n", inode->number);
        return -eio;
    }
    if (!sync)
        return 0;
    return e3_commit_force(inode->sb);
}

// A live inode only loses its cached state; an unlinked one also loses its blocks, its attributes
// and its number, inside one handle. Each path ends in inode_clear_for_evict.
void e3_inode_evict(inode_record* inode) {
    tracepoint_fire(tracepoint_e3_ev_inode_evict, static_cast<const inode_record*>(inode));
    e3_fs_info* fs = e3_sb(inode->sb);
    e3_inode_mem* ei = e3_i(inode);
    // A bad inode is not deleted even with no links, since its fields did not come from a good
    // read and could name blocks of other files.
    bool deleted = inode->link_count == 0 && !bad_inode_test(inode);
    // Blocks a write mapped ahead and never reached (a kernel writer without an open file
    // has no release to give them back).
    if (!deleted && e3_ahead_pending(ei))
        e3_ahead_drop(inode);
    if (!deleted && fs->journal && e3_inode_journals_data(inode) &&
        (mode_is_regular(inode->mode) || mode_is_link(inode->mode))) {
        // Its dirty data lives only in the journal until the commit.
        journal1_start_commit(fs->journal, ei->datasync_tid);
        journal1_wait_commit(fs->journal, ei->datasync_tid);
        // Has to finish before the pages are dropped below, as those pages are the copy being
        // written to the file's own blocks.
        mapping_buffers_sync(&inode->data);
    }
    mapping_truncate_from(&inode->data, 0);
    e3_reservation_discard(inode);
    if (ei->e2.alloc) {
        object_free(ei->e2.alloc);
        ei->e2.alloc = nullptr;
    }
    if (!deleted) {
        inode_buffers_detach(inode);
        inode_clear_for_evict(inode);
        return;
    }
    journal1_handle* h = e3_handle_start(inode->sb, e3_truncate_credits(inode));
    if (is_err(h)) {
        // Without a handle the chain keeps it: the next mount's recovery deletes it.
        e3_orphan_list_remove(nullptr, inode);
        inode_buffers_detach(inode);
        inode_clear_for_evict(inode);
        return;
    }
    if (inode_sync_required(inode))
        h->flags |= j1_handle_sync;
    // Truncation cuts to the inode's size, so a size of 0 makes it free every block.
    inode_size_write(inode, 0);
    if (inode->blocks)
        e3_size_truncate(inode);
    // delete_time doubles as the link to the next orphan, so the inode leaves the chain before the
    // time is written over it. Both changes share the handle, and a crash leaves either an orphan
    // or a finished deletion.
    e3_orphan_list_remove(h, inode);
    // A deleted inode's time is never 0 (0 would read as live), whatever the clock says.
    s32 now = wall_seconds();
    ei->e2.delete_time = now > 0 ? u32(now) : 1;
    int err = e3_inode_mark_dirty(h, inode);
    inode_buffers_detach(inode);
    // The number is freed only once the record is journaled as deleted; otherwise it could be
    // handed out while its slot still looks live. Clearing comes before freeing because a new
    // inode may take the number right afterwards.
    if (!err) {
        e3_xattr_inode_delete(h, inode);
        inode_clear_for_evict(inode);
        e3_inode_free(h, inode);
    } else {
        inode_clear_for_evict(inode);
    }
    e3_handle_stop("e3_inode_evict", h);
}

// Works in stages: permission check, owner and group in a handle of their own, size, then the
// remaining attributes. An owner change is already in place when a later size step fails.
int e3_attr_change(direntry* entry, attr_change_request* request) {
    inode_record* inode = entry->inode;
    e3_fs_info* fs = e3_sb(inode->sb);
    int err = attr_change_allowed(inode, request);
    if (err)
        return err;
    if (((request->valid & attr_owner) && request->owner != inode->owner) ||
        ((request->valid & attr_group) && request->group != inode->group)) {
        journal1_handle* h = e3_handle_start(inode->sb, 3);
        if (is_err(h))
            return int(ptr_err(h));
        if (request->valid & attr_owner)
            inode->owner = request->owner;
        if (request->valid & attr_group)
            inode->group = request->group;
        err = e3_inode_mark_dirty(h, inode);
        int e = e3_handle_stop("e3_attr_change", h);
        // The handle is stopped in either case, and the earlier error wins over the one from the
        // stop.
        if (err || e)
            return err ? err : e;
    }
    if ((request->valid & attr_size) && request->size != inode_size_read(inode)) {
        // A size raised over blocks mapped ahead would show what they held before.
        e3_ahead_drop(inode);
        if (!e3_truncate_allowed(inode))
            return -einval;
        if (inode->flags & (inode_flag_append | inode_flag_immutable))
            return -eperm;
        if (int e = inode_new_size_check(inode, request->size))
            return e;
        // Only shrinking needs this protection. Going from 10000 to 4096 bytes, disk_size becomes
        // 4096 here while the inode's size in memory stays 10000 until the page tail has been
        // dealt with.
        if (mode_is_regular(inode->mode) && request->size < inode_size_read(inode)) {
            // On the orphan list with the new size before a block goes: a crash finishes it.
            journal1_handle* h = e3_handle_start(inode->sb, 3);
            if (is_err(h))
                return int(ptr_err(h));
            err = e3_orphan_list_insert(h, inode);
            if (!err) {
                e3_i(inode)->disk_size = request->size;
                err = e3_inode_mark_dirty(h, inode);
                if (err)
                    e3_orphan_list_remove(nullptr, inode);
            }
            int e = e3_handle_stop("e3_attr_change", h);
            if (err || e)
                return err ? err : e;
            err = e3_truncate_page_tail(inode, request->size);
            // The inode must leave the orphan list even when no handle can be had; the null handle
            // then takes it off the list in memory.
            if (err) {
                journal1_handle* h2 = e3_handle_start(inode->sb, 3);
                e3_orphan_list_remove(is_err(h2) ? nullptr : h2, inode);
                if (!is_err(h2))
                    e3_handle_stop("e3_attr_change", h2);
                return err;
            }
        }
        // Needs the old size, so it runs before the inode gets the new one.
        cached_file_tail_zero(&inode->data, inode_size_read(inode), request->size);
        inode_size_write(inode, request->size);
        // Follows the size change, so a page past the new end cannot be brought back once dropped.
        // The blocks go last, when no cached page stands for them any more.
        mapping_truncate_from(&inode->data, request->size);
        e3_size_truncate(inode);
    }
    attr_copy_to_inode(inode, request);
    inode_mark_dirty(inode, inode_dirty_all);
    // The new mode is already in the inode by now, which is where e3_acl_mode_apply has to find
    // it.
    if (request->valid & attr_mode)
        err = e3_acl_mode_apply(inode);
    // Earlier failures have all returned, so an error here can only come from the access list. The
    // other attributes remain changed.
    if (err)
        e3_error_std(fs, "e3_attr_change", err);
    return err;
}

}  // namespace kern
