#pragma once
// The memory devices of major 1 (mem, null, zero, full, random, urandom).
#include "base/types.h"

namespace kern {

struct file_ops;

// Physical memory (minor 1): base/physical_memory_device.cpp.
extern const file_ops physical_memory_ops;

// The operations of a memory device by minor number, or null.
const file_ops* memory_device_ops(u32 minor);

}  // namespace kern
