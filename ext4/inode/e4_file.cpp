// The file operations of regular ext4 files: open (the mount's path recorded once, the
// journal's ordered-data record for writers), writes bounded for block-mapped files, shared
// mappings whose first write allocates, seek by the file's size limit, release and fsync.
#include "base/sched_api.h"
#include "base/assertion.h"
#include "base/lib/string.h"
#include "ext4/inode/e4_aops.h"
#include "ext4/mount/e4_control.h"
#include "ext4/alloc/e4_delalloc.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/inode/e4_io.h"
#include "ext4/extents/e4_extent_ops.h"
#include "memory/cache/file_io.h"
#include "memory/cache/filemap_fault.h"
#include "memory/cache/page_cache.h"
#include "memory/space/address_space.h"
#include "memory/space/remote_access.h"
#include "base/block/block_layer.h"
#include "extfs/journal/journal1_records.h"
#include "vfs/block/async_request.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/names/path_render.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/writeback.h"
#include "ext4/inode/e4_trace.h"

namespace kern {

namespace {

const region_operation_table e4_region_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = mapping_fault_handler,
    .page_becomes_writable = e4_fault_write,
    .remote_access = nullptr,
};

// The first open of a writable mount notes where it is mounted in the superblock.
void mount_path_record(e4_fs_info* fs, open_file* file) {
    superblock_record* sb = file->inode->sb;
    if (sb->flags & sb_read_only)
        return;
    // Read before the claim: every open on every CPU comes here, and after the first the bit is
    // set for good, so a plain read keeps the line shared rather than taking it from the others.
    if (__atomic_load_n(&fs->mount_flags, __ATOMIC_RELAXED) & e4_mf_mntdir_sample)
        return;
    if (__atomic_fetch_or(&fs->mount_flags, e4_mf_mntdir_sample, __ATOMIC_ACQ_REL) & e4_mf_mntdir_sample)
        return;
    if (!file->path.mount)
        return;
    char buffer[64];
    path_pair root{file->path.mount, file->path.mount->root};
    char* p = path_render(&root, buffer, sizeof buffer);
    if (is_err(p))
        return;
    u32 n = 0;
    while (p[n] && n < 63) {
        fs->disk->last_mounted[n] = u8(p[n]);
        ++n;
    }
    memset(fs->disk->last_mounted + n, 0, sizeof fs->disk->last_mounted - n);
    if (!fs->journal)
        buffer_mark_dirty(fs->super_buffer);
}

int e4_file_open_hook(inode_record* inode, open_file* file) {
    e4_fs_info* fs = e4_sb(inode->sb);
    mount_path_record(fs, file);
    if (fs->journal && (file->mode & 0x2))
        if (int err = e4_inode_track_attach(inode))
            return err;
    return open_size_limit_check(inode, file);
}

long e4_file_write_entry(async_request* request, const void* segments, u32 count, s64 position) {
    inode_record* inode = request->file->inode;
    e4_inode_mem* ei = e4_i(inode);
    if (!e4_has_extents(ei)) {
        // Block-mapped files end where their map does.
        s64 limit = e4_sb(inode->sb)->max_indirect_file_size;
        const auto* segs = static_cast<const io_segment*>(segments);
        u64 n = 0;
        for (u32 i = 0; i < count; ++i)
            n += segs[i].length;
        if (position > limit || (position == limit && n > 0))
            return -efbig;
        if (s64(position + n) > limit) {
            // The caller's array is its own copy: shortened in place.
            count = iovec_trim(const_cast<io_segment*>(segs), count, u32(limit - position));
        }
    }
    long r = file_write_locked(request, segments, count, position);
    e4_delalloc_stock_release(inode);
    return r;
}

int e4_file_map_setup(open_file* file, region_record* region) {
    file_mapping_record* m = file->mapping;
    if (!m || !m->ops || !m->ops->read_page)
        return -enoexec;
    if (!(file->status_flags & file_status_no_atime))
        access_time_touch(&file->path);
    region->ops = &e4_region_ops;
    region->flags |= rf_may_nonlinear;
    return 0;
}

s64 e4_file_seek(open_file* file, s64 offset, int origin) {
    inode_record* inode = file->inode;
    s64 limit = e4_has_extents(e4_i(inode)) ? inode->sb->max_file_size : e4_sb(inode->sb)->max_indirect_file_size;
    return seek_with_size_limit(file, offset, origin, limit);
}

int e4_file_release(inode_record* inode, open_file* file) {
    e4_inode_mem* ei = e4_i(inode);
    if (e4_state_test(ei, e4_state_flush_on_close)) {
        // Truncated to 0 and rewritten: its new data goes out now, as a replacing writer expects.
        e4_state_clear(ei, e4_state_flush_on_close);
        e4_delalloc_flush(inode);
    }
    if ((file->mode & 0x2) && __atomic_load_n(&inode->writers, __ATOMIC_ACQUIRE) == 1 && !ei->reserved_data) {
        rw_sem_write(&ei->data_sem);
        e4_env_prealloc_discard(inode);
        rw_sem_release_write(&ei->data_sem);
    }
    return 0;
}

// Without a journal a new file's name lives in blocks of every new parent up the chain.
int new_entries_sync(inode_record* inode) {
    int err = 0;
    inode_record* at = inode;
    inode_hold(at);
    while (!err && e4_state_test(e4_i(at), e4_state_newentry)) {
        e4_state_clear(e4_i(at), e4_state_newentry);
        direntry* alias = direntry_find_alias(at);
        if (!alias)
            break;
        direntry* parent = direntry_parent_get(alias);
        direntry_put(alias);
        if (!parent || !parent->inode) {
            if (parent)
                direntry_put(parent);
            break;
        }
        inode_record* dir = parent->inode;
        inode_hold(dir);
        direntry_put(parent);
        err = mapping_buffers_sync(&dir->data);
        if (!err)
            err = inode_sync_metadata(dir, 1);
        inode_put(at);
        at = dir;
    }
    inode_put(at);
    return err;
}

}  // namespace

namespace {

int fsync_inner(open_file* file, s64 start, s64 end, int data_only) {
    inode_record* inode = file->inode;
    e4_inode_mem* ei = e4_i(inode);
    e4_fs_info* fs = e4_sb(inode->sb);
    KERN_ASSERT(!e4_current_handle());
    int err = mapping_writeout_wait_range(&inode->data, start, end);
    if (err)
        return err;
    mutex_acquire(&inode->mutex);
    if (inode->sb->flags & sb_read_only) {
        mutex_release(&inode->mutex);
        return 0;
    }
    // Written unwritten extents become data before the metadata goes to the disk.
    err = e4_completed_io_run(inode);
    if (err) {
        mutex_release(&inode->mutex);
        return err;
    }
    if (!fs->journal) {
        err = mapping_buffers_sync(&inode->data);
        u32 dirty = data_only ? inode_dirty_datasync : inode_dirty_sync | inode_dirty_datasync;
        if (__atomic_load_n(&inode->state, __ATOMIC_ACQUIRE) & dirty) {
            int e = inode_sync_metadata(inode, 1);
            if (!err)
                err = e;
        }
        if (!err)
            err = new_entries_sync(inode);
    } else if (e4_inode_journal_mode(inode) == e4_opt_data_journal) {
        err = e4_commit_force(inode->sb);
    } else {
        u32 tid = data_only ? ei->datasync_tid : ei->sync_tid;
        // The data went home outside the log: a commit that sends no flush of its own (it
        // may have been done already) leaves it in the device's cache.
        bool flush = (fs->journal->flags & j1_flag_barrier) && !journal2_trans_data_barrier(fs->journal, tid);
        journal2_start_commit(fs->journal, tid);
        err = journal2_wait_commit(fs->journal, tid);
        if (flush && !err) {
            int e = block_flush_cache(fs->device, alloc_kernel, nullptr);
            if (e != -eopnotsupp)
                err = e;
        }
    }
    mutex_release(&inode->mutex);
    return err;
}

}  // namespace

int e4_fsync(open_file* file, s64 start, s64 end, int data_only) {
    tracepoint_fire(tracepoint_e4_ev_fsync_begin, static_cast<const open_file*>(file), s32(data_only));
    int err = fsync_inner(file, start, end, data_only);
    tracepoint_fire(tracepoint_e4_ev_fsync_end, static_cast<const inode_record*>(file->inode), s32(err));
    return err;
}

const file_ops e4_file_ops = {
    .owner = nullptr,
    .seek = e4_file_seek,
    .aio_read = file_read_through_cache,
    .aio_write = e4_file_write_entry,
    .ioctl = e4_control_request,
    .mmap = e4_file_map_setup,
    .open = e4_file_open_hook,
    .release = e4_file_release,
    .fsync = e4_fsync,
    .fallocate = e4_space_preallocate,
};

}  // namespace kern
