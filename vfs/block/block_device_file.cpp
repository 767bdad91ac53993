// Opening and closing block devices, with the exclusive-holder claims, and the file operations
// of block special files.
//
// An exclusive open claims in two phases: the claim is published in the whole disk's claiming
// field before the open (concurrent exclusive opens of the disk or any partition wait on it),
// and becomes holder counts after the open succeeds.
#include "vfs/block/block_device_file.h"

#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "base/vfs_security_hooks.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "memory/cache/file_io.h"
#include "sched/waits/wait.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_ioctl.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/superblock.h"
#include "vfs/block/async_io.h"
#include "vfs/pipes/splice.h"

namespace kern {

namespace {

constexpr int enotblk = 15;

// The holder a whole disk gets while one of its partitions is held.
char whole_held_through_partition;
wait_head_record claim_waiters = WAIT_HEAD_INIT(claim_waiters);

// A disk's open answers these: it is going away (look it up again), it has no medium.
constexpr int open_restart = 512;
constexpr int no_medium = 123;

constexpr u32 file_status_no_delay = 0x800;
constexpr u32 file_status_exclusive = 0x80;
constexpr u32 file_status_large = 0x8000;

bool claim_allowed(const block_device_record* dev, const block_device_record* whole, void* holder) {
    if (dev->holder == holder)
        return true;
    if (dev->holder)
        return false;
    if (dev == whole)
        return true;
    if (whole->holder == &whole_held_through_partition)
        return true;
    return whole->holder == nullptr;
}

u32 logical_block_size(const block_device_record* dev) {
    return dev->queue && dev->queue->logical_block_size ? dev->queue->logical_block_size : 512;
}

}  // namespace

void block_device_size_set(block_device_record* dev, s64 size) {
    u32 bs = logical_block_size(dev);
    mutex_acquire(&dev->inode->mutex);
    inode_size_write(dev->inode, size);
    // The largest power of two up to 4096 that divides the size.
    while (bs < 4096 && !(u32(size) & bs)) bs <<= 1;
    bool changed = dev->block_size != bs;
    dev->block_size = bs;
    dev->inode->block_bits = u8(__builtin_ctz(bs));
    mutex_release(&dev->inode->mutex);
    // Page I/O on the cache counts blocks in the new size: buffers of the old one (from
    // lookups before the open) are written out and dropped, or a write-back would skip them.
    if (changed) {
        block_device_sync(dev);
        block_device_cache_kill(dev);
    }
}

int block_device_block_size_set(block_device_record* dev, u32 size) {
    if (size < 512 || size > 4096 || (size & (size - 1)) || size < logical_block_size(dev))
        return -einval;
    if (dev->block_size != size) {
        block_device_sync(dev);
        block_device_set_block_size(dev, size);
        block_device_cache_kill(dev);
    }
    return 0;
}

u32 sb_block_size_set(superblock_record* sb, u32 size) {
    if (block_device_block_size_set(sb->block_device, size))
        return 0;
    sb->block_size = size;
    sb->block_bits = u8(__builtin_ctz(size));
    return size;
}

u32 sb_block_size_set_min(superblock_record* sb, u32 size) {
    u32 l = logical_block_size(sb->block_device);
    return sb_block_size_set(sb, size < l ? l : size);
}

namespace {

// The whole disk's table is read again on an open after it was marked invalidated (first use,
// a media change or a resize).
void partitions_reread_if_invalidated(block_device_record* dev, block_disk* disk) {
    // Never under a partition someone has open: its record points into the table.
    if (!dev->invalidated || dev->partition_opens)
        return;
    disk_partitions_rescan(disk, dev);
    dev->invalidated = 0;
}

// The whole disk's own open operation, with what a first or later open does around it: a
// table marked invalidated is read again on success, and a disk without a medium has none.
int whole_disk_open(block_device_record* dev, block_disk* disk, u32 mode) {
    int r = disk->ops && disk->ops->open ? disk->ops->open(dev, mode) : 0;
    if (r == 0) {
        if (dev->openers == 0)
            block_device_size_set(dev, s64(disk->capacity) * 512);
        partitions_reread_if_invalidated(dev, disk);
    } else if (r == -no_medium && dev->invalidated && !dev->partition_opens) {
        disk_partitions_invalidate(disk);
    }
    return r;
}

}  // namespace

int blockdev_open(block_device_record* dev, u32 mode, int for_part) {
    int perm = ((mode & 1) ? 4 : 0) | ((mode & 2) ? 2 : 0);
    if (!for_part && dev->inode->device_number && mode_is_special(dev->inode->mode)) {
        if (int r = device_access_check(dev->inode, perm)) {
            block_device_put(dev);
            return r;
        }
    }
    for (;;) {
        u32 part = 0;
        block_disk* disk = block_disk_lookup(dev->device_number, &part);
        if (!disk) {
            block_device_put(dev);
            return -enxio;
        }
        disk_events_block(disk);
        mutex_acquire(&dev->open_mutex);
        int r = 0;
        if (dev->openers == 0) {
            dev->disk = disk;
            dev->queue = disk->queue;
            dev->containing = dev;
            if (part == 0) {
                dev->partition = nullptr;
                r = whole_disk_open(dev, disk, mode);
                if (r == -open_restart) {
                    // The disk is going away: look it up again (it may be gone by then).
                    dev->disk = nullptr;
                    dev->queue = nullptr;
                    dev->containing = nullptr;
                    mutex_release(&dev->open_mutex);
                    disk_events_unblock(disk);
                    continue;
                }
            } else {
                // A partition opens its whole disk first (nesting that disk's open mutex inside
                // its own) and then takes the extent the table gave it.
                KERN_ASSERT(!for_part);
                block_device_record* whole = block_device_get_by_number(disk->device_number);
                if (!whole) {
                    r = -enomem;
                } else if ((r = blockdev_open(whole, mode, 1)) == 0) {
                    dev->containing = whole;
                    const disk_partition_record* p =
                        (disk->flags & disk_flag_up) ? disk_partition_find(disk, part) : nullptr;
                    if (!p) {
                        r = -enxio;
                    } else {
                        dev->partition = const_cast<disk_partition_record*>(p);
                        block_device_size_set(dev, s64(p->count) * 512);
                    }
                }
            }
            if (r) {
                block_device_record* whole = dev->containing;
                dev->partition = nullptr;
                dev->disk = nullptr;
                dev->queue = nullptr;
                dev->containing = nullptr;
                mutex_release(&dev->open_mutex);
                if (whole && whole != dev)
                    block_device_close_core(whole, mode, 1);
                disk_events_unblock(disk);
                block_device_put(dev);
                return r;
            }
        } else if (part == 0) {
            // A later open's refusal leaves the openers before it as they were.
            r = whole_disk_open(dev, disk, mode);
            if (r == -open_restart) {
                mutex_release(&dev->open_mutex);
                disk_events_unblock(disk);
                continue;
            }
            if (r) {
                mutex_release(&dev->open_mutex);
                disk_events_unblock(disk);
                block_device_put(dev);
                return r;
            }
        }
        dev->openers++;
        if (for_part)
            dev->partition_opens++;
        mutex_release(&dev->open_mutex);
        disk_events_unblock(disk);
        return 0;
    }
}

int block_device_open_mode(block_device_record* dev, u32 mode, void* holder) {
    if (!(mode & blk_open_exclusive))
        return blockdev_open(dev, mode, 0);
    if (!holder) {
        KERN_WARN_ONCE_IF(true);
        return blockdev_open(dev, mode & ~blk_open_exclusive, 0);
    }
    u32 part = 0;
    if (!block_disk_lookup(dev->device_number, &part)) {
        block_device_put(dev);
        return -enxio;
    }
    block_device_record* whole = part ? block_device_get_by_number(dev->device_number - part) : dev;
    if (!whole) {
        block_device_put(dev);
        return -enomem;
    }
    if (whole == dev)
        block_device_hold(whole);
    spinlock_acquire(&block_device_list_lock);
    for (;;) {
        if (!claim_allowed(dev, whole, holder)) {
            spinlock_release(&block_device_list_lock);
            block_device_put(whole);
            block_device_put(dev);
            return -ebusy;
        }
        if (!whole->claiming) {
            whole->claiming = holder;
            break;
        }
        wait_entry_record e;
        wait_entry_init(&e, current_task(), wait_entry_default_wake);
        wait_entry_prepare(&claim_waiters, &e, task_uninterruptible);
        spinlock_release(&block_device_list_lock);
        run_scheduler();
        wait_entry_finish(&claim_waiters, &e);
        spinlock_acquire(&block_device_list_lock);
    }
    spinlock_release(&block_device_list_lock);

    int r = blockdev_open(dev, mode, 0);
    mutex_acquire(&dev->open_mutex);
    spinlock_acquire(&block_device_list_lock);
    if (r == 0) {
        KERN_ASSERT(claim_allowed(dev, whole, holder));
        whole->holders++;
        whole->holder = &whole_held_through_partition;
        dev->holders++;
        dev->holder = holder;
    }
    KERN_ASSERT(whole->claiming == holder);
    whole->claiming = nullptr;
    spinlock_release(&block_device_list_lock);
    wait_queue_wake(&claim_waiters, task_uninterruptible, 0, nullptr);
    // An exclusive writer keeps the disk from reporting media events that would drop its cache
    // under it, when the disk asks for that.
    if (r == 0 && (mode & 2) && !dev->write_holder && (dev->disk->flags & disk_flag_events_on_exclusive_write)) {
        dev->write_holder = 1;
        disk_events_block(dev->disk);
    }
    mutex_release(&dev->open_mutex);
    block_device_put(whole);
    return r;
}

block_device_record* block_device_lookup_path(const char* path) {
    if (!path || !*path)
        return err_ptr<block_device_record>(-einval);
    path_pair p;
    int r = path_lookup_kernel(path, lookup_follow, &p);
    if (r == 0) {
        inode_record* inode = p.entry->inode;
        block_device_record* dev;
        if ((inode->mode & inode_mode_type_mask) != inode_mode_block_device)
            dev = err_ptr<block_device_record>(-enotblk);
        else if (p.mount->flags & mnt_no_dev)
            dev = err_ptr<block_device_record>(-eacces);
        else
            dev = block_device_of_inode(inode);
        path_drop(&p);
        return dev;
    }
    if (r != -enoent)
        return err_ptr<block_device_record>(r);
    // No node names it (start-up, before /dev is populated): "/dev/<disk>" or a disk's name.
    const char* name = strncmp(path, "/dev/", 5) == 0 ? path + 5 : path;
    u32 number = block_device_number_by_name(name);
    if (!number)
        return err_ptr<block_device_record>(-enoent);
    block_device_record* dev = block_device_get_by_number(number);
    return dev ? dev : err_ptr<block_device_record>(-enomem);
}

void block_disks_partitions_scan() {
    block_disk_ident disks[16];
    u32 n = block_disks_copy(disks, 16);
    for (u32 i = 0; i < n; i++) {
        block_disk* disk = block_disk_lookup(disks[i].device_number, nullptr);
        if (!disk || !disk_partitionable(disk))
            continue;
        block_device_record* dev = block_device_open_by_number(disks[i].device_number, file_mode_read, nullptr);
        if (!is_err(dev))
            block_device_close(dev, file_mode_read);
    }
}

block_device_record* block_device_open_by_number(u32 number, u32 mode, void* holder) {
    block_device_record* dev = block_device_get_by_number(number);
    if (!dev)
        return err_ptr<block_device_record>(-enomem);
    if (int r = block_device_open_mode(dev, mode, holder))
        return err_ptr<block_device_record>(r);
    return dev;
}

block_device_record* block_device_open_by_path(const char* path, u32 mode, void* holder) {
    block_device_record* dev = block_device_lookup_path(path);
    if (is_err(dev))
        return dev;
    if (int r = block_device_open_mode(dev, mode, holder))
        return err_ptr<block_device_record>(r);
    if ((mode & file_mode_write) && block_device_is_read_only(dev)) {
        block_device_close(dev, mode);
        return err_ptr<block_device_record>(-13);
    }
    return dev;
}

int block_device_close_core(block_device_record* dev, u32 mode, int for_part) {
    mutex_acquire(&dev->open_mutex);
    if (for_part)
        dev->partition_opens--;
    block_device_record* whole = nullptr;
    block_disk* disk = dev->disk;
    bool whole_disk = disk && dev->containing == dev;
    if (--dev->openers == 0) {
        KERN_WARN_ONCE_IF(dev->holders != 0);
        block_device_sync(dev);
        block_device_cache_kill(dev);
    }
    if (whole_disk && disk->ops && disk->ops->release)
        disk->ops->release(disk, mode);
    if (dev->openers == 0) {
        if (dev->containing != dev)
            whole = dev->containing;
        dev->partition = nullptr;
        dev->containing = nullptr;
    }
    mutex_release(&dev->open_mutex);
    block_device_put(dev);
    if (whole)
        block_device_close_core(whole, mode, 1);
    return 0;
}

int block_device_close(block_device_record* dev, u32 mode) {
    mutex_acquire(&dev->open_mutex);
    if (mode & blk_open_exclusive) {
        // The device and its containing device each lose one; a whole disk is its own
        // containing device and was counted twice.
        spinlock_guard g(&block_device_list_lock);
        block_device_record* whole = dev->containing ? dev->containing : dev;
        for (block_device_record* d : {dev, whole}) {
            KERN_WARN_ONCE_IF(d->holders <= 0);
            if (--d->holders <= 0) {
                d->holders = 0;
                d->holder = nullptr;
            }
        }
    }
    if (dev->holders == 0 && dev->write_holder) {
        dev->write_holder = 0;
        disk_events_unblock(dev->disk);
    }
    if (dev->disk)
        disk_events_flush(dev->disk, event_media_change);
    mutex_release(&dev->open_mutex);
    return block_device_close_core(dev, mode, 0);
}

superblock_record* block_device_freeze(block_device_record* dev) {
    mutex_acquire(&dev->freeze_mutex);
    if (dev->freeze_count++ > 0) {
        // Already frozen: the superblock mounted on it, looked up and let go again.
        superblock_record* sb = sb_get_by_block_device(dev);
        if (sb) {
            rw_sem_release_read(&sb->umount_sem);
            sb_put(sb);
        }
        mutex_release(&dev->freeze_mutex);
        return sb;
    }
    superblock_record* sb = sb_get_active_by_block_device(dev);
    if (sb) {
        int r = sb_freeze(sb);
        sb_deactivate(sb);
        if (r) {
            dev->freeze_count--;
            mutex_release(&dev->freeze_mutex);
            return err_ptr<superblock_record>(r);
        }
    }
    block_device_sync(dev);
    mutex_release(&dev->freeze_mutex);
    return sb;
}

int block_device_thaw(block_device_record* dev, superblock_record*) {
    mutex_acquire(&dev->freeze_mutex);
    int r = 0;
    if (dev->freeze_count == 0) {
        r = -einval;
    } else if (--dev->freeze_count == 0) {
        // The freezer holds no reference on the superblock it was given: it may be gone. The one
        // mounted on the device now is looked up again.
        if (superblock_record* sb = sb_get_active_by_block_device(dev)) {
            r = sb_thaw(sb);
            sb_deactivate(sb);
        }
        if (r)
            dev->freeze_count++;
    }
    mutex_release(&dev->freeze_mutex);
    return r;
}

int block_device_file_open(inode_record* inode, open_file* file) {
    file->status_flags |= file_status_large;
    u32 mode = file->mode & (file_mode_read | file_mode_write);
    if (file->status_flags & file_status_no_delay)
        mode |= blk_open_no_delay;
    if (file->status_flags & file_status_exclusive)
        mode |= blk_open_exclusive;
    // Access mode 3 asks for read and write; it is not a request for write control alone.
    block_device_record* dev = block_device_of_inode(inode);
    if (is_err(dev))
        return int(ptr_err(dev));
    file->mapping = dev->inode->mapping;
    file->private_data = reinterpret_cast<void*>(uptr(mode));
    return block_device_open_mode(dev, mode, file);
}

int block_device_file_release(inode_record* inode, open_file* file) {
    block_device_record* dev = inode->block_device;
    if (!dev)
        return 0;
    return block_device_close(dev, u32(uptr(file->private_data)));
}

s64 block_device_seek(open_file* file, s64 offset, int whence) {
    inode_record* bi = file->mapping ? file->mapping->owner : nullptr;
    if (!bi)
        return -einval;
    mutex_acquire(&bi->mutex);
    s64 at = offset;
    if (whence == 2)
        at += inode_size_read(bi);
    else if (whence == 1)
        at += file->position;
    else if (whence != 0)
        at = -1;
    s64 r = -einval;
    if (at >= 0 && at <= inode_size_read(bi)) {
        file->position = at;
        r = at;
    }
    mutex_release(&bi->mutex);
    return r;
}

// Writes to a device need no inode mutex: nothing about the device's size changes.
long block_device_file_write(async_request* request, const void* segments, u32 count, s64 position) {
    KERN_ASSERT(request->position == position);
    io_plug plug;
    io_plug_start(&plug);
    long r = file_write_core(request, static_cast<const io_segment*>(segments), count, &request->position);
    if (r > 0 || r == async_queued) {
        int err = file_write_sync_if_needed(request->file, position, u32(r > 0 ? r : 0));
        if (err < 0 && r > 0)
            r = err;
    }
    io_plug_finish(&plug);
    return r;
}

int block_device_file_fsync(open_file* file, s64, s64, int) {
    inode_record* bi = file->mapping ? file->mapping->owner : nullptr;
    if (!bi)
        return -einval;
    block_device_record* dev = bi->block_device;
    if (int r = mapping_writeout_wait(bi->mapping))
        return r;
    int r = block_flush_cache(dev, 0xd0, nullptr);
    return r == -eopnotsupp ? 0 : r;
}

const file_ops block_device_file_operations = {
    .seek = block_device_seek,
    .aio_read = file_read_through_cache,
    .aio_write = block_device_file_write,
    .ioctl = block_device_file_ioctl,
    .open = block_device_file_open,
    .release = block_device_file_release,
    .fsync = block_device_file_fsync,
    .aio_fsync = file_aio_fsync,
    .splice_write = splice_page_cache_write,
    .splice_read = splice_page_cache_read,
};

}  // namespace kern
