#pragma once
#include <cstddef>
#include <cstdint>
#include "base/host/file_block_device.h"

namespace kern {

// Opens the image as a disk with device number (7, minor) and holds its block device.
file_block_device* e2_volume_device_open(const char* path, u32 minor);
// Lets go of the block device (its buffers and cached lookups) and closes the disk.
void e2_volume_device_close(file_block_device* disk);
// The open disk's block device (null when none is open).
struct block_device_record;
block_device_record* e2_volume_device_record();

// The fake machine, fresh for every input: memory node and object allocator, identity tables,
// a running root task, mount tables and the file-system type under test.
struct fs_type_record;
bool ext_fuzz_world_build(fs_type_record* type, const char* name);
void ext_fuzz_log_to_stderr(const char* text, size_t len);
void ext_fuzz_log_drop(const char* text, size_t len);
// The device size for an input of `bytes`: the size its superblock claims (blocks count
// times block size) when that is larger and at most `most`, so that a shortened input still
// mounts (the mount refuses a volume longer than its device); else `bytes`.
size_t ext_fuzz_device_bytes(const uint8_t* data, size_t bytes, size_t most);

}  // namespace kern
