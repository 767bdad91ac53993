#pragma once
// Control requests of block devices: sizes, the read-only switch, flushing the cache and
// re-reading the partition table.
#include "base/types.h"

namespace kern {

struct block_device_record;
struct open_file;

constexpr u32 blk_ioctl_read_only_set = 0x125d;
constexpr u32 blk_ioctl_read_only_get = 0x125e;
constexpr u32 blk_ioctl_reread_partitions = 0x125f;
constexpr u32 blk_ioctl_size_sectors = 0x1260;
constexpr u32 blk_ioctl_flush_buffers = 0x1261;
constexpr u32 blk_ioctl_sector_size = 0x1268;
constexpr u32 blk_ioctl_block_size = 0x80041270;
constexpr u32 blk_ioctl_size_bytes = 0x80041272;
constexpr u32 blk_ioctl_physical_sector_size = 0x127b;
constexpr u32 blk_ioctl_io_min = 0x1278;
constexpr u32 blk_ioctl_io_opt = 0x1279;
constexpr u32 blk_ioctl_alignment_offset = 0x127a;
constexpr u32 blk_ioctl_geometry = 0x0301;

// The request on the device, for an open of the given mode: the answer or a negative error
// (-25 for requests block devices do not know, -14 for a bad user pointer).
long block_device_ioctl(block_device_record* dev, u32 mode, u32 command, uptr argument);
// The same from kernel code, with kernel pointers and no open mode.
long block_device_ioctl_kernel(block_device_record* dev, u32 command, uptr argument);
long block_device_file_ioctl(open_file* file, u32 command, uptr argument);
bool block_device_is_read_only(const block_device_record* dev);

}  // namespace kern
