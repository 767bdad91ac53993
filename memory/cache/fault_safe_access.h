#pragma once
// Reads and writes of kernel memory at an address that may have no mapping (code patching,
// tracing): a fault gives -14 instead of stopping the system.
#include "base/types.h"

namespace kern {

// 0, or -14 when any byte could not be copied.
long fault_safe_kernel_read(void* destination, const void* source, u32 bytes);
long fault_safe_kernel_write(void* destination, const void* source, u32 bytes);

}  // namespace kern
