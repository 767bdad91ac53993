#pragma once
// Writing zeroes over a range of a block device's sectors, waiting for the writes.
#include "base/types.h"

namespace kern {

struct block_device_record;

// Zeroes [first_sector, first_sector + sectors): 0 once every write is on the device, or the
// first error (-12, -5).
int block_zero_range(block_device_record* device, u64 first_sector, u64 sectors);

}  // namespace kern
