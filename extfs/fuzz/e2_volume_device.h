#pragma once
#include "base/host/file_block_device.h"

namespace kern {

// Opens the image as a disk with device number (7, minor) and holds its block device.
file_block_device* e2_volume_device_open(const char* path, u32 minor);
// Lets go of the block device (its buffers and cached lookups) and closes the disk.
void e2_volume_device_close(file_block_device* disk);

}  // namespace kern
