#pragma once
// Block-device files: opening and closing a device with exclusive holders, the block-size
// rules, the file operations of device nodes, and freezing the file system mounted on a device.
#include "base/types.h"

namespace kern {

struct block_device_record;
struct inode_record;
struct open_file;
struct superblock_record;
struct file_ops;
struct block_disk;
struct async_request;

// Open-mode bits beyond read (0x1) and write (0x2).
constexpr u32 blk_open_no_delay = 0x40;
constexpr u32 blk_open_exclusive = 0x80;
constexpr u32 blk_open_write_ioctl = 0x100;  // control requests that need write permission

// The referenced record a path names: -22 for no path, -2 when nothing has that name, -12.
block_device_record* block_device_lookup_path(const char* path);
int blockdev_open(block_device_record* dev, u32 mode, int for_part);
int block_device_open_mode(block_device_record* dev, u32 mode, void* holder);
block_device_record* block_device_open_by_number(u32 number, u32 mode, void* holder);
int block_device_close_core(block_device_record* dev, u32 mode, int for_part);

void block_device_size_set(block_device_record* dev, s64 size);
int block_device_block_size_set(block_device_record* dev, u32 size);
u32 sb_block_size_set(superblock_record* sb, u32 size);
u32 sb_block_size_set_min(superblock_record* sb, u32 size);

// Freezing: the superblock frozen (or null when none is mounted) or an error value; thaw 0,
// -22 when the device is not frozen, or the file system's error.
superblock_record* block_device_freeze(block_device_record* dev);
int block_device_thaw(block_device_record* dev, superblock_record* sb);

// The mounted file system's sync, or the device's when none is mounted.
int block_device_fs_sync(block_device_record* dev);
// Dropping the cache: every clean page (kill), also those parked on per-CPU lists (invalidate),
// and with the mounted file system's unused names and inodes (-16 when inodes stayed busy).
void block_device_cache_kill(block_device_record* dev);
void block_device_cache_invalidate(block_device_record* dev);
int block_device_caches_invalidate(block_device_record* dev, bool kill_dirty);
// After a media change or resize: caches dropped, the partition table to be read again.
void block_device_flush_disk(block_device_record* dev, bool kill_dirty);
// 1 when the medium changed (the caches are then dropped and the disk revalidated), else 0.
int block_device_media_check(block_device_record* dev);
int block_device_revalidate(block_disk* disk);

// Queues a thaw of every frozen file system on a device.
void emergency_thaw_request();

// Stacked disks: the holder and slave links between a device and a disk built on it.
int block_device_holder_link(block_device_record* dev, block_disk* disk);
void block_device_holder_unlink(block_device_record* dev, block_disk* disk);

// Reads every partitionable disk's table by opening it once.
void block_disks_partitions_scan();

// File operations of block special files.
int block_device_file_open(inode_record* inode, open_file* file);
int block_device_file_release(inode_record* inode, open_file* file);
s64 block_device_seek(open_file* file, s64 offset, int whence);
long block_device_file_write(async_request* request, const void* segments, u32 count, s64 position);
int block_device_file_fsync(open_file* file, s64 start, s64 end, int data_only);
extern const file_ops block_device_file_operations;

}  // namespace kern
