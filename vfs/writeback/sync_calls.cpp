// Syncing on request: the whole system, one file system, one file, a byte range of a file,
// and after each write on files that ask for synchronous writes. Every waiting sync ends with
// a cache flush of the device, so that what it waited for is on stable media.
#include "vfs/writeback/sync_calls.h"

#include "base/block/block_layer.h"
#include "base/log.h"
#include "sched/waits/rwsem.h"
#include "vfs/block/block_device.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"
#include "vfs/writeback/writeback.h"

namespace kern {

// System-wide and file-system requests share sync_filesystem_pass, run first without waiting and
// then with waiting, so that I/O is under way before anything blocks on it. Requests for a file go
// through file_sync_range, which calls the file system's fsync and then flushes the device.
// Byte-range requests take another path: sync_range_check turns offset and length into an
// inclusive range, and file_sync_range_flags works on the mapping without calling fsync. Calls
// that take a descriptor hold the file reference until their work is done.
constexpr u32 file_status_data_sync = 0x1000;
constexpr u32 file_status_full_sync = 0x100000;
constexpr s64 largest_offset = 0x7fffffffffffffffll;
// With 4 KB pages this is 2^32 pages.
constexpr s64 page_cache_end = s64(1) << 44;  // past the highest page index

int block_device_cache_flush(block_device_record* dev) {
    if (!dev || !dev->queue)
        return 0;
    int err = block_flush_cache(dev, alloc_kernel, nullptr);
    return err == -eopnotsupp ? 0 : err;  // nothing cached: nothing to flush
}

// Inodes go first, then the file system's own sync, then the block device, so that what the
// earlier steps leave in the device's pages is covered by the last. A failing step does not stop
// the later ones; the first error is the one returned.
int sync_filesystem_pass(superblock_record* sb, int wait) {
    if (sb->backing_device == &noop_backing_device)
        return 0;
    int err = 0;
    if (wait)
        err = sb_sync_inodes(sb);
    else
        sb_writeback_start(sb, wb_reason_sync);
    if (sb->ops->sync_fs) {
        int e = sb->ops->sync_fs(sb, wait);
        if (!err)
            err = e;
    }
    int e = block_device_sync_core(sb->block_device, wait);
    return err ? err : e;
}

int fs_superblock_sync(superblock_record* sb) {
    if (sb->flags & sb_read_only)
        return 0;
    // An error from the starting pass is returned at once, without the waiting pass.
    if (int err = sync_filesystem_pass(sb, 0))
        return err;
    return sync_filesystem_pass(sb, 1);
}

namespace {
void pass_nowait(superblock_record* sb, void*) {
    if (!(sb->flags & sb_read_only))
        sync_filesystem_pass(sb, 0);
}
void pass_wait(superblock_record* sb, void*) {
    if (!(sb->flags & sb_read_only))
        sync_filesystem_pass(sb, 1);
}
}  // namespace

long sync_call() {
    flusher_wake_all(0, wb_reason_sync);
    sb_iterate(pass_nowait, nullptr);
    // Waiting starts after the first walk has started I/O on the writable superblocks, so devices
    // work in parallel. Errors of both walks are dropped, and the call returns 0.
    sb_iterate(pass_wait, nullptr);
    backing_devices_stop_idle_timers();
    return 0;
}

long sync_fs_call(int fd) {
    open_file* f = file_from_descriptor(u32(fd));
    if (!f)
        return -ebadf;
    superblock_record* sb = f->inode ? f->inode->sb : nullptr;
    int r = 0;
    if (sb) {
        // Held for reading across both passes so that an unmount cannot take the superblock apart
        // meanwhile. A file without a superblock answers 0.
        rw_sem_read(&sb->umount_sem);
        r = fs_superblock_sync(sb);
        rw_sem_release_read(&sb->umount_sem);
    }
    file_put(f);
    return r;
}

int file_sync_range(open_file* file, s64 start, s64 end, int data_only) {
    if (!file->ops || !file->ops->fsync)
        return -einval;
    int err = file->ops->fsync(file, start, end, data_only);
    // What the file system wrote is in the device's cache until this flush.
    superblock_record* sb = file->inode ? file->inode->sb : nullptr;
    if (!err && sb && sb->backing_device != &noop_backing_device)
        err = block_device_cache_flush(sb->block_device);
    return err;
}

int file_sync_all(open_file* file, int data_only) { return file_sync_range(file, 0, largest_offset, data_only); }

namespace {
long fsync_common(int fd, int data_only) {
    open_file* f = file_from_descriptor(u32(fd));
    if (!f)
        return -ebadf;
    int r = file_sync_all(f, data_only);
    file_put(f);
    return r;
}
}  // namespace

long fsync_call(int fd) { return fsync_common(fd, 0); }
long fdatasync_call(int fd) { return fsync_common(fd, 1); }

// Call it after the write, with the position where the write began. The range end is inclusive:
// pos 4096 and count 100 sync bytes 4096 to 4195. The full-sync bit starts nothing by itself; it
// turns a sync that is already due from data-only into a full one.
int file_write_sync_if_needed(open_file* file, s64 pos, u32 count) {
    inode_record* inode = file->mapping ? file->mapping->owner : file->inode;
    if (!(file->status_flags & file_status_data_sync) && !inode_sync_required(inode))
        return 0;
    return file_sync_range(file, pos, pos + count - 1, !(file->status_flags & file_status_full_sync));
}

// Returns 0 with start and end set, 1 when there is nothing to do, or -einval; the outputs are
// written only for 0. Offset 4096 with length 8192 gives 4096 to 12287, and length 0 means up to
// largest_offset.
int sync_range_check(s64 offset, s64 length, u32 flags, s64* start, s64* end) {
    if (flags & ~u32(sync_range_wait_before | sync_range_write | sync_range_wait_after))
        return -einval;
    // Subtracting keeps the test itself from overflowing; the sum below is formed only once it is
    // known to fit.
    if (offset < 0 || length < 0 || offset > largest_offset - length)
        return -einval;
    s64 stop = offset + length;
    if (offset >= page_cache_end)
        return 1;  // nothing can be cached there
    // A range that reaches past the cacheable end is treated like length 0, so it runs to
    // largest_offset.
    if (stop >= page_cache_end)
        length = 0;
    *start = offset;
    *end = length == 0 ? largest_offset : stop - 1;
    return 0;
}

long sync_range_core(int fd, s64 offset, s64 length, u32 flags) {
    s64 start = 0, end = 0;
    int c = sync_range_check(offset, length, flags, &start, &end);
    if (c)
        return c < 0 ? c : 0;
    open_file* f = file_from_descriptor(u32(fd));
    if (!f)
        return -ebadf;
    long r = file_sync_range_flags(f, start, end, flags);
    file_put(f);
    return r;
}

long sync_range_call(int fd, u32 offset_low, u32 offset_high, u32 length_low, u32 length_high, u32 flags) {
    // The high halves are widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // A set top bit makes the value negative, which sync_range_check refuses.
    return sync_range_core(fd, s64(u64(offset_high) << 32 | offset_low), s64(u64(length_high) << 32 | length_low), flags);
}

long file_sync_range_flags(open_file* f, s64 start, s64 end, u32 flags) {
    long r = 0;
    inode_record* inode = f->inode;
    u16 type = inode ? inode->mode & inode_mode_type_mask : 0;
    if (!inode || !(type == inode_mode_regular || type == inode_mode_directory || type == inode_mode_link ||
                    type == inode_mode_block_device))
        r = -espipe;
    else if (!f->mapping)
        r = -einval;
    // The steps run in this order and each is skipped once an earlier one failed. With no flags
    // set, only the checks on the inode and mapping are made.
    if (!r && (flags & sync_range_wait_before))
        r = mapping_wait_writeback_range(f->mapping, start, end);
    if (!r && (flags & sync_range_write))
        r = mapping_writeout_control(f->mapping, start, end, writeout_none);
    if (!r && (flags & sync_range_wait_after)) {
        r = mapping_wait_writeback_range(f->mapping, start, end);
        superblock_record* sb = inode->sb;
        // The flush needs both the write and the wait-after flag, and follows a successful wait,
        // since pages still in flight would miss it. When the superblock has no block device, the
        // inode's is used.
        if (!r && (flags & sync_range_write) && sb && sb->backing_device != &noop_backing_device)
            r = block_device_cache_flush(sb->block_device ? sb->block_device : inode->block_device);
    }
    return r;
}

}  // namespace kern
