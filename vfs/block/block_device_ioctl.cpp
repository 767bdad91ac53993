// Block-device control requests.
#include "vfs/block/block_device_ioctl.h"

#include "base/block/block_layer.h"
#include "base/block/partition_table.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "trace/block/blk_trace.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_device_file.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

// The type argument fixes how many bytes land at the user address, so each request must name the
// width its callers expect: put<u64> writes 8 bytes, put<s32> writes 4.
template <class T>
long put(uptr argument, T value) {
    return copy_to_user_space(reinterpret_cast<void*>(argument), &value, sizeof value) ? -14 : 0;
}

// The result is never 0: a device without a queue, or whose queue has no size set yet, counts as
// having 512-byte sectors.
u32 logical_size(const block_device_record* dev) {
    return dev->queue && dev->queue->logical_block_size ? dev->queue->logical_block_size : 512;
}

}  // namespace

// The flag is a lone byte that orders no other data, so relaxed loads are enough.
bool block_device_is_read_only(const block_device_record* dev) {
    if (__atomic_load_n(&dev->read_only, __ATOMIC_RELAXED)) return true;
    // A partition is read-only when its whole disk is.
    const block_device_record* whole = dev->containing;
    return whole && whole != dev && __atomic_load_n(&whole->read_only, __ATOMIC_RELAXED);
}

long block_device_ioctl(block_device_record* dev, u32, u32 command, uptr argument) {
    s64 bytes = dev->inode ? inode_size_read(dev->inode) : 0;
    switch (command) {
    case blk_ioctl_size_sectors:
        // The answer has 32 bits. A device of exactly 2 TiB has 0x100000000 sectors and gets -27,
        // while one sector less still fits.
        if (u64(bytes) >> 9 > 0xffffffffull) return -27;
        return put<u32>(argument, u32(u64(bytes) >> 9));
    case blk_ioctl_size_bytes: return put<u64>(argument, u64(bytes));
    case blk_ioctl_sector_size:
    case blk_ioctl_physical_sector_size: return put<s32>(argument, s32(logical_size(dev)));
    case blk_ioctl_block_size: return put<s32>(argument, s32(dev->block_size ? dev->block_size : logical_size(dev)));
    case blk_ioctl_read_only_get: return put<s32>(argument, block_device_is_read_only(dev) ? 1 : 0);
    case blk_ioctl_read_only_set: {
        if (!capability_check(capability_sys_admin)) return -13;
        s32 on;
        if (copy_from_user_space(&on, reinterpret_cast<const void*>(argument), sizeof on)) return -14;
        // Any non-zero value is stored as 1. Clearing the flag on a partition does not make it
        // writable while its whole disk has the flag set, since block_device_is_read_only looks at
        // both.
        __atomic_store_n(&dev->read_only, u8(on != 0), __ATOMIC_RELAXED);
        return 0;
    }
    case blk_ioctl_flush_buffers:
        if (!capability_check(capability_sys_admin)) return -13;
        // The sync comes first because the invalidation drops clean pages; pages still dirty would
        // stay in the cache.
        block_device_fs_sync(dev);
        block_device_cache_invalidate(dev);
        return 0;
    case blk_ioctl_reread_partitions: {
        if (!capability_check(capability_sys_admin)) return -13;
        // Only a whole disk has a table; it is read again while none of its partitions is open.
        block_disk* disk = dev->disk;
        if (!disk || (dev->containing && dev->containing != dev) || dev->partition) return -22;
        if (!disk_partitionable(disk)) return -22;
        mutex_acquire(&dev->open_mutex);
        // The count is read under open_mutex, which is held until the scan is over. With a
        // partition open the request ends in -16 and leaves the cache and the table alone.
        long r = dev->partition_opens ? -16 : 0;
        if (!r) {
            block_device_cache_invalidate(dev);
            int n = disk_partitions_rescan(disk, dev);
            // A scan's non-negative result becomes 0, so callers see just success or a negative
            // error.
            r = n < 0 ? n : 0;
            dev->invalidated = 0;
        }
        mutex_release(&dev->open_mutex);
        return r;
    }
    case blk_ioctl_geometry: {
        // A made-up geometry of 255 heads and 63 sectors a track, and where the partition starts.
        const auto* part = static_cast<const disk_partition_record*>(dev->partition);
        // A cylinder is 255 * 63 = 16065 sectors, so a 1 GiB device (2097152 sectors) reports 130.
        // Counts above 65535 are clamped below to fit the 16-bit field.
        u64 cylinders = (u64(bytes) >> 9) / (255 * 63);
        struct {
            u8 heads, sectors;
            u16 cylinders;
            u32 start;
        } g = {255, 63, u16(cylinders > 0xffff ? 0xffff : cylinders), part ? u32(part->start) : 0};
        // The fields fill 8 bytes without padding, so copying the whole struct sends no unset
        // stack bytes to the user.
        return put(argument, g);
    }
    case blk_ioctl_io_min: return put<u32>(argument, logical_size(dev));
    case blk_ioctl_io_opt:
    case blk_ioctl_alignment_offset: return put<s32>(argument, 0);
    case blk_trace_cmd_setup:
    case blk_trace_cmd_start:
    case blk_trace_cmd_stop:
    case blk_trace_cmd_teardown: return blk_trace_control(dev, command, argument);
    default: return -25;
    }
}

long block_device_ioctl_kernel(block_device_record* dev, u32 command, uptr argument) {
    // The guard must live until the request returns, because the copies inside block_device_ioctl
    // are given kernel addresses here.
    kernel_address_limit_guard kernel_pointers;
    return block_device_ioctl(dev, 0, command, argument);
}

long block_device_file_ioctl(open_file* file, u32 command, uptr argument) {
    // The device is found through the mapping's owner rather than through the inode the file was
    // opened by. A file without such a mapping gets -25, like an unknown request.
    inode_record* bi = file->mapping ? file->mapping->owner : nullptr;
    block_device_record* dev = bi ? bi->block_device : nullptr;
    if (!dev) return -25;
    // No-delay as the file has it now, not as it was opened.
    u32 mode = u32(uptr(file->private_data)) & ~blk_open_no_delay;
    if (file->status_flags & 0x800) mode |= blk_open_no_delay;
    return block_device_ioctl(dev, mode, command, argument);
}

}  // namespace kern
