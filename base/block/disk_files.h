#pragma once
// Each registered disk as a directory of the kernel-object tree, block/<disk>: its number
// ("dev"), size in sectors, number range, removable and read-only flags, holders and slaves
// directories (links to the disks stacked on it and to those it is stacked on), and a
// directory per partition of the last table read (dev, size, start, partition number,
// read-only flag, holders). Each also holds the block tracer's trace/ files.
#include "base/types.h"

namespace kern {

struct block_disk;
struct kernel_object;

// Start-up, once the tree exists: the block directory and every disk registered before it.
int block_disk_files_publish();
// The disk layer's calls: a disk came or went, or its table was read again.
void block_disk_files_add(block_disk* disk);
void block_disk_files_remove(block_disk* disk);
void block_disk_partition_files_refresh(block_disk* disk);
// Stacked disks: holders/<holder> in the directory of the disk's partition (0: the whole disk),
// pointing at the holder's directory, and slaves/<device> in the holder's, pointing back. 0, or
// the tree's error with neither made; 1 when a directory is not published (nothing made).
// Removal takes away what is left of the two.
int block_disk_holder_links_add(block_disk* disk, u32 partition, block_disk* holder);
void block_disk_holder_links_remove(block_disk* disk, u32 partition, block_disk* holder);
// The device number a disk's or partition's directory stands for.
u32 block_disk_object_number(kernel_object* obj);
// The disk's directory while published, or null.
kernel_object* block_disk_object(block_disk* disk);

#if !KERN_IMAGE
// Host tests: the tree was emptied, so the directories are forgotten (not removed).
void block_disk_files_forget();
#endif

}  // namespace kern
