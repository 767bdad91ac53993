#pragma once
// The RAM disk: a block device over the boot module, the bytes the boot block says the loader
// left in physical memory. Registered at start-up when there is a module; reads and writes
// copy through the physical-memory window, and every write is stable when it completes.
#include "base/block/block_layer.h"
#include "base/types.h"

namespace kern {

constexpr u32 ramdisk_major = 1;
constexpr u32 ramdisk_device_number = 1u << 20 | 0;  // major 1, minor 0

struct ram_disk {
    u64 phys;    // where the module's bytes start
    u32 bytes;   // the module's length; the disk is the whole sectors within it
    block_queue queue;
    block_disk disk;
};

// The registered RAM disk, or null when there is none.
ram_disk* ramdisk_get();

// Registers a RAM disk over [phys, phys + bytes): 0, -22 for a range that is empty, shorter
// than one sector or not addressable, -17 when the device number is taken.
int ramdisk_setup(ram_disk* rd, u64 phys, u32 bytes);

}  // namespace kern
