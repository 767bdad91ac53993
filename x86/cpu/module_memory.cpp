// Module memory: page by page from the kernel virtual-area range, mapped executable.
#include "memory/objects/kvirt_area.h"
#include "x86/cpu/module_arch.h"

namespace kern {

uptr module_area_start() { return kvirt_range_start(); }
uptr module_area_end() { return kvirt_range_end(); }

void* module_memory_alloc(u32 size) {
    u64 rounded = (u64(size) + 4095) & ~u64(4095);
    if (!size || rounded > module_area_end() - module_area_start()) return nullptr;
    return kvirt_alloc_range(size, 1, module_area_start(), module_area_end(), alloc_kernel_high,
                             kvirt_kernel_exec_prot, -1, __builtin_return_address(0));
}

void module_memory_free(void* address) {
    if (address) kvirt_free(address);
}

}  // namespace kern
