#pragma once
// The record of a block device, followed in the same object by the inode whose page cache is
// the device's cache (the buffer cache keeps metadata blocks there).
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "sched/waits/mutex.h"
#include "vfs/objects/inode.h"
#include "vfs/block/device_number.h"

namespace kern {

struct block_disk;
struct block_queue;

struct block_device_record {
    u32 device_number;
    s32 openers;
    inode_record* inode;
    void* mounted_superblock;
    sleeping_mutex open_mutex;
    list_node inode_list;
    void* claiming;
    void* holder;
    s32 holders;
    u8 write_holder;
    list_node holder_disks;
    block_device_record* containing;
    u32 block_size;
    void* partition;
    u32 partition_opens;
    u32 invalidated;
    block_disk* disk;
    block_queue* queue;
    list_node all_link;
    u32 reserved;
    s32 freeze_count;
    sleeping_mutex freeze_mutex;
    u8 read_only;   // set by the read-only control request: write opens by path are refused
};

// The record and its inode in one object.
struct block_device_object {
    block_device_record record;
    inode_record inode;
};


extern spinlock block_device_list_lock;

// Referenced record; null when no record could be made.
block_device_record* block_device_get_by_number(u32 number);
// Referenced record cached in a device-file inode; -12 (as a pointer value) when no record
// could be made.
block_device_record* block_device_of_inode(inode_record* inode);
void block_device_put(block_device_record* dev);
void block_device_hold(block_device_record* dev);
inline block_device_record* inode_to_block_device(inode_record* inode) {
    return reinterpret_cast<block_device_record*>(reinterpret_cast<char*>(inode) - offsetof(block_device_object, inode));
}
// Addressable blocks of the current block size; all-ones when the size is not known (0).
u64 block_device_max_block(const block_device_record* dev);
// Sets the soft block size (512..4096, a power of two, at least the logical block size).
int block_device_set_block_size(block_device_record* dev, u32 size);
int block_device_sync_core(block_device_record* dev, int wait);
int block_device_sync(block_device_record* dev);
u32 block_device_pages_total();
void block_device_forget(inode_record* inode);

// The device cache's release hook for a locked page with buffers: 1 when they went.
int block_device_release_page(page_record* page, allocation_flags flags);

// Drops the clean, unused pages of a mapping (with their buffers); how many went.
u32 mapping_drop_clean_pages(file_mapping_record* m);
// The end of a record: its cache is written out and dropped, and the record leaves the device
// list and is freed: 0. While pages of its cache stay in use the record is kept: -16.
int block_device_evict(block_device_record* dev);

// Opening a block device by its path ("/dev/<disk>" or the disk's name): the opened record, or
// -2 when no disk has that name, -6, -16 for a conflicting exclusive holder
// (vfs/block/block_device_file.cpp).
block_device_record* block_device_open_by_path(const char* path, u32 mode, void* holder);
int block_device_close(block_device_record* dev, u32 mode);

// Device-number hook for tests: makes record creation fail (no inode could be made).
extern bool block_device_alloc_fails;

}  // namespace kern
